#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../support/Wait.hpp"
#include "exceptions/Exception.hpp"
#include "thread/Cache.hpp"

using namespace vrel;
using namespace std::chrono_literals;

namespace {

struct Host {
    int id;
    int value = 0;
};

using HostCache = Cache<int64_t, Host>;

// Runs f on its own thread and tells whether it finished in time; a call stuck on a lock fails the test
// instead of hanging it (the stuck thread is left behind).
bool finishes(std::function<void()> f, std::chrono::milliseconds within = 20s) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    std::thread([f = std::move(f), done] {
        f();
        done->set_value();
    }).detach();
    return result.wait_for(within) == std::future_status::ready;
}

// True while f is still blocked after a short while.
bool blocks(std::future<void> &f) { return f.wait_for(150ms) == std::future_status::timeout; }

class CacheTest : public ::testing::Test {
protected:
    Host a{1}, b{2}, c{3};
    HostCache cache{16};
    void SetUp() override {
        cache.put(1, &a);
        cache.put(2, &b);
        cache.put(3, &c);
    }
};

} // namespace

TEST_F(CacheTest, PutReplacesAndRemoveHandsTheValueBack) {
    Host other{1};
    EXPECT_EQ(cache.put(1, &other), &a);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.remove(1), &other);
    EXPECT_EQ(cache.remove(1), nullptr);
    EXPECT_FALSE(cache.has(1));
    EXPECT_TRUE(cache.has(2));
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(CacheTest, AMissingKeyBorrowsNothingAndLeavesTheCacheUnlocked) {
    EXPECT_EQ(cache.getForRead(9), nullptr);
    EXPECT_EQ(cache.getForWrite(9), nullptr);
    EXPECT_TRUE(finishes([&] { cache.put(9, &a); }));
    try {
        cache.returnBorrowed(42);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "e");
    }
}

TEST_F(CacheTest, TwoReadersShareAnObjectAndAWriterWaitsForBoth) {
    ASSERT_EQ(cache.getForRead(1), &a);
    std::promise<void> secondReturn;
    auto second = std::async(std::launch::async, [&] {
        EXPECT_EQ(cache.getForRead(1), &a); // shared while the first reader holds it
        secondReturn.get_future().wait();
        cache.returnBorrowed(1);
    });
    std::this_thread::sleep_for(50ms);
    auto writer = std::async(std::launch::async, [&] {
        Host *h = cache.getForWrite(1);
        h->value = 7;
        cache.returnBorrowed(1);
    });
    EXPECT_TRUE(blocks(writer));
    cache.returnBorrowed(1);
    EXPECT_TRUE(blocks(writer));
    secondReturn.set_value();
    EXPECT_EQ(writer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.value, 7);
    // Other objects stay free for writers meanwhile.
    EXPECT_TRUE(finishes([&] {
        cache.getForWrite(2);
        cache.returnBorrowed(2);
    }));
}

TEST_F(CacheTest, RemoveWaitsWhileAnyObjectIsBorrowed) {
    ASSERT_EQ(cache.getForRead(1), &a);
    auto remover = std::async(std::launch::async, [&] { EXPECT_EQ(cache.remove(2), &b); });
    EXPECT_TRUE(blocks(remover));
    cache.returnBorrowed(1);
    EXPECT_EQ(remover.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(cache.has(2));
}

// A fleet's new agents join while the reports of known ones hold their hosts: a new key waits neither
// for a borrow nor for a walk in progress (which may or may not visit it), and a replaced value still
// waits until nothing is borrowed.
TEST_F(CacheTest, ANewKeyJoinsWhileObjectsAreBorrowedAReplacementWaits) {
    ASSERT_EQ(cache.getForWrite(1), &a);
    std::atomic<int> visited{0};
    auto walker = std::async(std::launch::async, [&] { cache.mapRead([&](int64_t, Host *) { visited++; }); });
    EXPECT_TRUE(finishes([&] { EXPECT_EQ(cache.put(4, &c), nullptr); }));
    Host *joined = nullptr;
    EXPECT_TRUE(finishes([&] {
        joined = cache.getForWrite(4);
        cache.returnBorrowed(4);
    }));
    EXPECT_EQ(joined, &c);
    auto replacer = std::async(std::launch::async, [&] { EXPECT_EQ(cache.put(4, &b), &c); });
    EXPECT_TRUE(blocks(replacer));
    cache.returnBorrowed(1);
    EXPECT_EQ(replacer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(walker.wait_for(20s), std::future_status::ready);
    EXPECT_GE(visited, 3);
    EXPECT_EQ(cache.size(), 4u);
}

TEST_F(CacheTest, AnExceptionInAWalkReleasesEveryLock) {
    EXPECT_THROW(cache.mapWrite([](int64_t, Host *&) { THROW(IOException, "walk"); }), IOException);
    EXPECT_THROW(cache.mapRead([](int64_t, Host *) { THROW(IOException, "walk"); }), IOException);
    EXPECT_TRUE(finishes([&] {
        cache.put(4, &a);
        cache.getForWrite(1);
        cache.returnBorrowed(1);
    }));
}

TEST_F(CacheTest, AWalkMayBorrowOtherObjectsForReadingWhileAWriterWaits) {
    std::future<void> putter;
    int visited = 0;
    EXPECT_TRUE(finishes([&] {
        cache.mapRead([&](int64_t key, Host *h) {
            EXPECT_EQ(h->id, key);
            if (visited++ == 0) {
                putter = std::async(std::launch::async, [&] { cache.put(5, &c); });
                std::this_thread::sleep_for(100ms); // the put now waits for the cache's write lock
            }
            int64_t other = key % 3 + 1;
            Host *o = cache.getForRead(other);
            EXPECT_EQ(o->id, other);
            cache.returnBorrowed(other);
        });
        putter.wait();
    }));
    EXPECT_EQ(visited, 3);
    EXPECT_TRUE(cache.has(5));
}

TEST_F(CacheTest, ChangingTheTableWhileHoldingABorrowRaisesInsteadOfWaitingForItself) {
    ASSERT_EQ(cache.getForRead(1), &a);
    EXPECT_THROW(cache.put(4, &a), AssertException);
    EXPECT_THROW(cache.remove(2), AssertException);
    cache.returnBorrowed(1);
    EXPECT_THROW(cache.mapRead([&](int64_t, Host *) { cache.remove(1); }), AssertException);
    EXPECT_EQ(cache.remove(2), &b);
}

TEST_F(CacheTest, WalkingForWritingMayReplaceValues) {
    Host replacement{2, 99};
    cache.mapWrite([&](int64_t key, Host *&h) {
        if (key == 2)
            h = &replacement;
    });
    Host *h = cache.getForRead(2);
    EXPECT_EQ(h, &replacement);
    cache.returnBorrowed(2);
}

TEST_F(CacheTest, TheCachesOwnLockExcludesBorrowers) {
    cache.lockWrite();
    auto reader = std::async(std::launch::async, [&] {
        cache.getForRead(1);
        cache.returnBorrowed(1);
    });
    EXPECT_TRUE(blocks(reader));
    cache.unlock();
    EXPECT_EQ(reader.wait_for(20s), std::future_status::ready);
    cache.lockRead();
    cache.lockRead();
    EXPECT_TRUE(finishes([&] {
        cache.getForRead(3);
        cache.returnBorrowed(3);
    }));
    cache.unlock();
    cache.unlock();
    EXPECT_TRUE(finishes([&] { cache.remove(3); }));
}

// A borrow that must not wait gives nothing whenever a plain one would wait, leaves nothing locked
// then, and is a whole write borrow when it succeeds.
TEST_F(CacheTest, ATryBorrowGivesNothingWhereABorrowWouldWait) {
    struct Case {
        const char *what;
        std::function<void()> hold, release; // on another thread, which keeps it until release
        bool given;
    };
    const Case cases[] = {
        {"nothing held", [] {}, [] {}, true},
        {"the object borrowed for writing", [&] { cache.getForWrite(1); }, [&] { cache.returnBorrowed(1); }, false},
        {"the object borrowed for reading", [&] { cache.getForRead(1); }, [&] { cache.returnBorrowed(1); }, false},
        {"the whole cache locked", [&] { cache.lockWrite(); }, [&] { cache.unlock(); }, false},
        {"another object borrowed for writing", [&] { cache.getForWrite(2); }, [&] { cache.returnBorrowed(2); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<void> held, done;
        auto holder = std::async(std::launch::async, [&] {
            c.hold();
            held.set_value();
            done.get_future().wait();
            c.release();
        });
        held.get_future().wait();
        Host *got = cache.tryGetForWrite(1);
        EXPECT_EQ(got, c.given ? &a : nullptr);
        if (got) {
            // Held for writing: a reader elsewhere waits until it is returned.
            auto reader = std::async(std::launch::async, [&] {
                cache.getForRead(1);
                cache.returnBorrowed(1);
            });
            EXPECT_TRUE(blocks(reader));
            cache.returnBorrowed(1);
            EXPECT_EQ(reader.wait_for(20s), std::future_status::ready);
        }
        done.set_value();
        ASSERT_EQ(holder.wait_for(20s), std::future_status::ready);
        // Nothing stays locked either way.
        EXPECT_TRUE(finishes([&] {
            cache.remove(3);
            cache.put(3, &this->c);
        }));
    }
    EXPECT_EQ(cache.tryGetForWrite(9), nullptr);
    EXPECT_TRUE(finishes([&] { cache.remove(1); }));
}
