/*
 * Tests Bit, a set of non-negative 64-bit ids. It covers put, member, remove and length; ordered
 * walks through map, rmap and rewind/next; moves; the static lt and eq comparisons; and the
 * set-algebra functions, whose operands may be null. The helpers of, ascending, descending and
 * iterated build a set and read it back as a vector, so expectations compare in order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Bit.hpp"

using namespace vrel;

namespace {

// 2^32: adding it to a small id keeps the low 32 bits, so a set that folded ids to 32 bits would
// confuse 5 with G4+5.
constexpr int64_t G4 = int64_t(1) << 32;

Bit of(std::initializer_list<int64_t> members) {
    Bit b;
    for (int64_t n : members)
        b.put(n);
    return b;
}

std::vector<int64_t> ascending(const Bit &b) {
    std::vector<int64_t> v;
    b.map([&](int64_t n) { v.push_back(n); });
    return v;
}

std::vector<int64_t> descending(const Bit &b) {
    std::vector<int64_t> v;
    b.rmap([&](int64_t n) { v.push_back(n); });
    return v;
}

// rewind resets the cursor. The end is -1, which can never be a member, because put rejects
// negatives.
std::vector<int64_t> iterated(Bit &b) {
    std::vector<int64_t> v;
    b.rewind();
    for (int64_t n = b.next(); n != -1; n = b.next())
        v.push_back(n);
    return v;
}

} // namespace

TEST(Bit, PutMemberRemoveAndLength) {
    Bit b;
    // put and remove report whether the set changed: true only for the first put and the first
    // remove of 7.
    EXPECT_TRUE(b.put(7));
    EXPECT_FALSE(b.put(7));
    EXPECT_EQ(b.length(), 1);
    EXPECT_TRUE(b.member(7));
    EXPECT_FALSE(b.member(8));
    EXPECT_TRUE(b.remove(7));
    EXPECT_FALSE(b.remove(7));
    EXPECT_EQ(b.length(), 0);
    // A negative id is simply absent for member and remove, but put asserts on it.
    EXPECT_FALSE(b.member(-1));
    EXPECT_FALSE(b.remove(-1));
    EXPECT_TRUE(raises<AssertException>([&] { b.put(-1); }, "n >= 0"));
}

// Ids from the 64-bit sequence must not fold onto their low 32 bits.
TEST(Bit, IdsAbove32BitsStayDistinct) {
    // The members span 0 to INT64_MAX and are put out of order. Both map and next must return them
    // sorted.
    Bit b = of({5, G4 + 5, G4 * 1024, INT64_MAX, 0});
    EXPECT_EQ(b.length(), 5);
    EXPECT_TRUE(b.member(G4 + 5));
    EXPECT_FALSE(b.member(G4 + 6));
    std::vector<int64_t> expected{0, 5, G4 + 5, G4 * 1024, INT64_MAX};
    EXPECT_EQ(ascending(b), expected);
    EXPECT_EQ(iterated(b), expected);
    // Removing G4+5 must leave 5 alone.
    EXPECT_TRUE(b.remove(G4 + 5));
    EXPECT_TRUE(b.member(5));
}

TEST(Bit, MapOrders) {
    Bit b = of({7, 3, 900});
    EXPECT_EQ(ascending(b), (std::vector<int64_t>{3, 7, 900}));
    EXPECT_EQ(descending(b), (std::vector<int64_t>{900, 7, 3}));
    Bit empty;
    EXPECT_TRUE(ascending(empty).empty());
    EXPECT_TRUE(descending(empty).empty());
}

TEST(Bit, MapRaisesWhenTheSetChangesDuringTheWalk) {
    Bit b = of({1, 2, 3});
    // Each callback changes the set while it is being walked, so the walk asserts on a timestamp
    // mismatch. Both putting a new id and removing one count as changes.
    EXPECT_TRUE(raises<AssertException>([&] { b.map([&](int64_t n) { b.put(n + 10); }); }, "timestamp_ == stamp"));
    EXPECT_TRUE(raises<AssertException>([&] { b.rmap([&](int64_t n) { b.remove(n); }); }, "timestamp_ == stamp"));
    // putting a member that is already there changes nothing
    EXPECT_NO_THROW(b.map([&](int64_t n) { b.put(n); }));
}

TEST(Bit, IterationWithNext) {
    Bit b;
    // On an empty set, next returns -1 right after rewind.
    b.rewind();
    EXPECT_EQ(b.next(), -1);
    b.put(G4 + 1);
    b.put(2);
    b.rewind();
    EXPECT_EQ(b.next(), 2);
    EXPECT_EQ(b.next(), G4 + 1);
    EXPECT_EQ(b.next(), -1);
    // Past the end, next keeps returning -1 until the next rewind.
    EXPECT_EQ(b.next(), -1);
    b.rewind();
    EXPECT_EQ(b.next(), 2);
    b.clear();
    EXPECT_EQ(b.length(), 0);
    b.rewind();
    EXPECT_EQ(b.next(), -1);
}

TEST(Bit, MovedSetKeepsItsMembers) {
    Bit a = of({1, G4});
    Bit b = std::move(a);
    EXPECT_EQ(ascending(b), (std::vector<int64_t>{1, G4}));
    // A moved-from set reports length 0 and can be assigned to again.
    EXPECT_EQ(a.length(), 0);
    a = std::move(b);
    EXPECT_EQ(a.length(), 2);
}

TEST(Bit, SubsetAndEquality) {
    Bit one = of({1}), oneTwo = of({1, 2}), oneTwoAgain = of({1, 2}), oneThree = of({1, 3}), three = of({3}), empty;
    // lt means every member of s is in t and t has more. eq means the same members. A null s
    // counts as below any existing t, and a null t is never above anything.
    struct Case {
        const Bit *s, *t;
        bool lt, eq;
    } cases[] = {
        {&one, &oneTwo, true, false},
        {&oneTwo, &oneTwo, false, true},
        {&oneTwo, &oneTwoAgain, false, true},
        {&oneTwo, &one, false, false},
        {&oneThree, &oneTwo, false, false},
        {&three, &oneTwo, false, false},
        {&empty, &one, true, false},
        {&empty, &empty, false, true},
        {nullptr, &one, true, false},
        {nullptr, &empty, true, false}, // no set at all is below an empty one that exists
        {&one, nullptr, false, false},
    };
    for (const Case &c : cases) {
        // The trace shows each operand's size, with -1 for null.
        SCOPED_TRACE(testing::Message() << "s " << (c.s ? ascending(*c.s).size() : -1) << " t "
                                        << (c.t ? ascending(*c.t).size() : -1));
        EXPECT_EQ(Bit::lt(c.s, c.t), c.lt);
        EXPECT_EQ(Bit::eq(c.s, c.t), c.eq);
    }
    // With both operands null, lt asserts instead of answering.
    EXPECT_TRUE(raises<AssertException>([] { Bit::lt(nullptr, nullptr); }, "t"));
}

TEST(Bit, SetAlgebra) {
    // s and t share 2 and 10, and each has one member above 2^32, so results mix both ranges.
    Bit s = of({1, 2, G4 + 3, 10}), t = of({2, 10, G4 * 7});
    using V = std::vector<int64_t>;
    // A null operand acts as empty: union and diff with null give the other set, inter gives
    // nothing, and minus gives s or nothing. diff is the symmetric difference.
    struct Case {
        const char *name;
        Bit result;
        V expected;
    } cases[] = {
        {"union", Bit::union_(&s, &t), V{1, 2, 10, G4 + 3, G4 * 7}},
        {"inter", Bit::inter(&s, &t), V{2, 10}},
        {"inter swapped", Bit::inter(&t, &s), V{2, 10}},
        {"minus", Bit::minus(&s, &t), V{1, G4 + 3}},
        {"minus swapped", Bit::minus(&t, &s), V{G4 * 7}},
        {"diff", Bit::diff(&s, &t), V{1, G4 + 3, G4 * 7}},
        {"union null", Bit::union_(nullptr, &t), V{2, 10, G4 * 7}},
        {"inter null", Bit::inter(&s, nullptr), V{}},
        {"minus null t", Bit::minus(&s, nullptr), V{1, 2, 10, G4 + 3}},
        {"minus null s", Bit::minus(nullptr, &t), V{}},
        {"diff null", Bit::diff(nullptr, &t), V{2, 10, G4 * 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ascending(c.result), c.expected);
    }
    // operands are left as they were
    EXPECT_EQ(ascending(s), (V{1, 2, 10, G4 + 3}));
    EXPECT_EQ(ascending(t), (V{2, 10, G4 * 7}));

    // With both operands null, every operation asserts. minus fails on its s check rather than its
    // t check.
    EXPECT_TRUE(raises<AssertException>([] { Bit::union_(nullptr, nullptr); }, "t"));
    EXPECT_TRUE(raises<AssertException>([] { Bit::inter(nullptr, nullptr); }, "t"));
    EXPECT_TRUE(raises<AssertException>([] { Bit::diff(nullptr, nullptr); }, "t"));
    EXPECT_TRUE(raises<AssertException>([] { Bit::minus(nullptr, nullptr); }, "s"));
}

TEST(Bit, ManySparseMembers) {
    Bit b;
    // The ids are 1000003 apart, starting at 2^32: i=0 gives G4 and i=1 gives G4+1000003.
    for (int64_t i = 0; i < 20000; i++)
        b.put(i * 1000003 + G4);
    EXPECT_EQ(b.length(), 20000);
    int64_t previous = -1, count = 0;
    // map must deliver each member once, in strictly increasing order.
    b.map([&](int64_t n) {
        EXPECT_GT(n, previous);
        previous = n;
        count++;
    });
    EXPECT_EQ(count, 20000);
    Bit half;
    for (int64_t i = 0; i < 20000; i += 2)
        half.put(i * 1000003 + G4);
    // half holds every other id, so it is a proper subset, and minus leaves the other 10000.
    EXPECT_TRUE(Bit::lt(&half, &b));
    EXPECT_EQ(Bit::minus(&b, &half).length(), 10000);
}
