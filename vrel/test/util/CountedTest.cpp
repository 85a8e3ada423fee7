#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "util/Counted.hpp"

using namespace vrel;

namespace {

// Frees itself at zero, as a process does; records the release so a test sees when it happened.
struct Tracked : Counted {
    explicit Tracked(int *freed) : freed_(freed) {}
    void increment() noexcept { incrementCount(); }
    void decrement() noexcept {
        if (decrementCount()) {
            (*freed_)++;
            delete this;
        }
    }
    virtual ~Tracked() = default;

private:
    int *freed_;
};

struct Derived : Tracked {
    using Tracked::Tracked;
};

// Owned elsewhere: the count reaching zero is only reported, as a session tells its manager.
struct Kept : Counted {
    int released = 0;
    void increment() noexcept { incrementCount(); }
    void decrement() noexcept {
        if (decrementCount())
            released++;
    }
};

} // namespace

TEST(Counted, CopiesCountAndTheLastHolderReleases) {
    int freed = 0;
    Tracked *object = new Tracked(&freed);
    {
        Ref<Tracked> a(object);
        EXPECT_EQ(object->refcount(), 1);
        {
            Ref<Tracked> b = a;
            Ref<Tracked> c;
            c = b;
            EXPECT_EQ(object->refcount(), 3);
            EXPECT_TRUE(b == a);
        }
        EXPECT_EQ(object->refcount(), 1);
        EXPECT_EQ(freed, 0);
    }
    EXPECT_EQ(freed, 1);
}

TEST(Counted, MovesHandOverWithoutCounting) {
    Kept kept;
    Ref<Kept> a(&kept);
    Ref<Kept> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), &kept);
    Ref<Kept> c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(kept.refcount(), 1);
    std::vector<Ref<Kept>> held;
    for (int i = 0; i < 100; i++)
        held.push_back(c); // the vector moves its handles as it grows
    EXPECT_EQ(kept.refcount(), 101);
    held.clear();
    EXPECT_EQ(kept.released, 0);
    c.reset();
    EXPECT_EQ(kept.refcount(), 0);
    EXPECT_EQ(kept.released, 1);
    c.reset(); // an empty handle drops nothing
    EXPECT_EQ(kept.released, 1);
}

TEST(Counted, SelfAssignmentKeepsTheReference) {
    Kept kept;
    Ref<Kept> a(&kept);
    Ref<Kept> &same = a;
    a = same;
    a = std::move(same);
    EXPECT_EQ(a.get(), &kept);
    EXPECT_EQ(kept.refcount(), 1);
    EXPECT_EQ(kept.released, 0);
}

// A function that counted a reference for its caller hands it over by adopt; detach gives one back.
TEST(Counted, AdoptAndDetachPassAReferenceAcrossRawPointers) {
    Kept kept;
    Ref<Kept> taken(&kept);
    Kept *raw = taken.detach();
    EXPECT_FALSE(taken);
    EXPECT_EQ(kept.refcount(), 1);
    {
        Ref<Kept> back = Ref<Kept>::adopt(raw);
        EXPECT_EQ(kept.refcount(), 1);
    }
    EXPECT_EQ(kept.refcount(), 0);
    EXPECT_EQ(kept.released, 1);
    EXPECT_FALSE(Ref<Kept>(nullptr));
}

TEST(Counted, ADerivedHandleBecomesABaseHandle) {
    int freed = 0;
    Ref<Derived> derived(new Derived(&freed));
    Ref<Tracked> copied = derived;
    EXPECT_EQ(derived->refcount(), 2);
    Ref<Tracked> moved = std::move(derived);
    EXPECT_FALSE(derived);
    EXPECT_EQ(moved->refcount(), 2);
    copied.reset();
    EXPECT_EQ(freed, 0);
    moved.reset();
    EXPECT_EQ(freed, 1);
}
