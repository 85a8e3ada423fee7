// The cache manager's borrow protocol on its four slots (put, borrow, return, remove, walks and
// whole-cache locks, and their assertions), nested readers that a waiting writer or put must not
// block, and the index's growth, removal and sorted walks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Watchdog.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/Index.hpp"
#include "db/Sequence.hpp"
#include "values/Sort.hpp"

using namespace corvan;

namespace {

struct Item : CachedObject {
    int value = 0;
    Item(int slot, long long id) : CachedObject{slot, id} {}
};

class CacheManagerTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        Sequence::init(*pool_);
        manager_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
    }

    void TearDown() override {
        if (manager_)
            CacheManager::free(manager_);
        EngineDatabaseTest::TearDown();
    }

    Item *item(int slot, long long id) { return items_.emplace_back(std::make_unique<Item>(slot, id)).get(); }

    std::unique_ptr<CacheManager> manager_;
    std::vector<std::unique_ptr<Item>> items_;
};

/** Runs f on a thread of its own and waits until it finished. */
template <class F>
void onAnotherThread(F &&f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

TEST_P(CacheManagerTest, PutBorrowReturnRemove) {
    Item *a = item(CacheSlot_Host, 7), *b = item(CacheSlot_Host, 7);
    EXPECT_EQ(manager_->put(CacheSlot_Host, 7, a), nullptr);
    EXPECT_EQ(manager_->put(CacheSlot_Host, 7, b), a) << "a put of a cached id hands the old object back";
    EXPECT_TRUE(manager_->has(CacheSlot_Host, 7));
    EXPECT_FALSE(manager_->has(CacheSlot_HostGroup, 7)) << "each slot is a cache of its own";
    EXPECT_EQ(manager_->size(CacheSlot_Host), 1u);

    EXPECT_FALSE(manager_->getForRead(CacheSlot_Host, 8));
    EXPECT_FALSE(manager_->getForWrite(CacheSlot_Host, 8));
    // Nothing stayed locked: a put on this thread goes through.
    EXPECT_EQ(manager_->put(CacheSlot_Host, 8, item(CacheSlot_Host, 8)), nullptr);

    {
        WriteBorrow<Item> w(manager_->getForWrite(CacheSlot_Host, 7));
        ASSERT_EQ(w.get(), b);
        w->value = 42;
    }
    {
        ReadBorrow<Item> r(manager_->getForRead(CacheSlot_Host, 7));
        EXPECT_EQ(r->value, 42);
        // A handle moves; the borrow stays one and goes back once.
        ReadBorrow<Item> moved = std::move(r);
        EXPECT_FALSE(r);
        EXPECT_EQ(moved->value, 42);
    }

    EXPECT_EQ(manager_->remove(CacheSlot_Host, 7), b);
    EXPECT_EQ(manager_->remove(CacheSlot_Host, 7), nullptr);
    EXPECT_EQ(manager_->size(CacheSlot_Host), 1u);
}

TEST_P(CacheManagerTest, ArgumentsAreChecked) {
    for (int slot : {-1, CacheManager::Slots})
        EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->size(slot); }, "slot >= 0 && slot < Slots"));
    EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->mapRead(CacheSlot_User, nullptr); }, "apply"));
    EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->mapWrite(CacheSlot_User, nullptr); }, "apply"));
}

TEST_P(CacheManagerTest, WalksVisitEveryObjectOnce) {
    for (long long id = 1; id <= 20; id++)
        manager_->put(CacheSlot_HostGroup, id, item(CacheSlot_HostGroup, id));
    manager_->mapWrite(CacheSlot_HostGroup, [](CachedObject *o) { static_cast<Item *>(o)->value += int(o->id); });
    long long sum = 0;
    int visits = 0;
    manager_->mapRead(CacheSlot_HostGroup, [&](CachedObject *o) {
        visits++;
        sum += static_cast<Item *>(o)->value;
        EXPECT_EQ(o->kind, CacheSlot_HostGroup);
    });
    EXPECT_EQ(visits, 20);
    EXPECT_EQ(sum, 210);
}

TEST_P(CacheManagerTest, PutIntoTheCacheOneHoldsRaisesButOtherCachesNest) {
    manager_->put(CacheSlot_Host, 1, item(CacheSlot_Host, 1));
    WriteBorrow<CachedObject> host = manager_->getForWrite(CacheSlot_Host, 1);
    ASSERT_TRUE(host);
    // Waiting for its own borrow would never end: the put refuses instead.
    EXPECT_THROW(manager_->put(CacheSlot_Host, 2, item(CacheSlot_Host, 2)), vrel::AssertException);
    EXPECT_THROW(manager_->remove(CacheSlot_Host, 1), vrel::AssertException);
    // A host borrowed for writing while a host group is put, borrowed and returned.
    EXPECT_EQ(manager_->put(CacheSlot_HostGroup, 3, item(CacheSlot_HostGroup, 3)), nullptr);
    EXPECT_TRUE(manager_->getForRead(CacheSlot_HostGroup, 3));
    host.reset();
    EXPECT_EQ(manager_->put(CacheSlot_Host, 2, item(CacheSlot_Host, 2)), nullptr);
}

TEST_P(CacheManagerTest, WholeCacheLocks) {
    manager_->put(CacheSlot_Host, 1, item(CacheSlot_Host, 1));
    manager_->lockRead(CacheSlot_Host);
    ASSERT_TRUE(manager_->getForRead(CacheSlot_Host, 1)); // the walk in sort order borrows inside
    std::atomic<bool> borrowed{false};
    onAnotherThread([&] { // readers of other threads pass a read lock
        borrowed = static_cast<bool>(manager_->getForRead(CacheSlot_Host, 1));
    });
    EXPECT_TRUE(borrowed);
    manager_->unlock(CacheSlot_Host);

    manager_->lockWrite(CacheSlot_Host);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        manager_->getForRead(CacheSlot_Host, 1);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "a borrow waits while the cache is held for writing";
    manager_->unlock(CacheSlot_Host);
    reader.join();
    EXPECT_TRUE(done);
}

// A walk borrows inside its callback, also the very object it visits, while another thread waits to
// write that object or to put into the cache: the nested reader must pass the waiting writer.
TEST_P(CacheManagerTest, NestedReadersPassWaitingWriters) {
    Watchdog watchdog("nested readers", std::chrono::seconds(60));
    for (long long id = 1; id <= 3; id++)
        manager_->put(CacheSlot_Host, id, item(CacheSlot_Host, id));
    struct Waiter {
        const char *what;
        std::function<void(CacheManager &)> wait;
    } waiters[] = {
        {"write borrow of the visited object",
         [](CacheManager &C) { C.getForWrite(CacheSlot_Host, 1); }},
        // A new key joins at once; a replaced value waits for every borrow.
        {"put replacing a cached object", [this](CacheManager &C) { C.put(CacheSlot_Host, 2, item(CacheSlot_Host, 2)); }},
    };
    for (const Waiter &w : waiters) {
        SCOPED_TRACE(w.what);
        std::atomic<bool> writerDone{false};
        std::thread writer;
        int nested = 0;
        manager_->mapRead(CacheSlot_Host, [&](CachedObject *o) {
            if (o->id != 1)
                return;
            writer = std::thread([&] {
                w.wait(*manager_);
                writerDone = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the writer queues up
            for (long long id = 1; id <= 3; id++) {
                if (manager_->getForRead(CacheSlot_Host, id))
                    nested++;
            }
            EXPECT_FALSE(writerDone);
        });
        writer.join();
        EXPECT_EQ(nested, 3);
        EXPECT_TRUE(writerDone);
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, CacheManagerTest, ::testing::Values("sqlite"), marlo::test::dialectName);

int ascending(const void *a, const void *b) {
    int x = **static_cast<int *const *>(a), y = **static_cast<int *const *>(b);
    return (x > y) - (x < y);
}
int descending(const void *a, const void *b) { return ascending(b, a); }

std::string walk(Index &index, int direction) {
    std::string order;
    index.map(direction, [&](void *item) { order += std::to_string(*static_cast<int *>(item)) + " "; });
    return order;
}

TEST(IndexTest, GrowsByHundredWhenFull) {
    std::vector<int> values(11);
    Index index(ascending, descending, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(index.put(&values[i]), i + 1);
    EXPECT_EQ(index.capacity(), 10);
    EXPECT_EQ(index.put(&values[10]), 11);
    EXPECT_EQ(index.capacity(), 110);
}

TEST(IndexTest, SortedWalksAndRemoval) {
    int v[] = {5, 3, 9, 1, 7};
    Index index(ascending, descending, 2);
    for (int &x : v)
        index.put(&x);
    EXPECT_EQ(walk(index, SortDirection_Ascending), "1 3 5 7 9 ");
    EXPECT_EQ(walk(index, SortDirection_Descending), "9 7 5 3 1 ");
    index.remove(&v[0]); // 5: the order of the rest stays
    EXPECT_EQ(walk(index, SortDirection_Descending), "9 7 3 1 ");
    int absent = 4;
    index.remove(&absent);
    EXPECT_EQ(index.count(), 4);
    index.put(&v[0]); // no duplicate check
    index.put(&v[0]);
    EXPECT_EQ(walk(index, SortDirection_Ascending), "1 3 5 5 7 9 ");
    EXPECT_TRUE(raises<vrel::AssertException>(
        [&] { walk(index, 2); }, "direction == SortDirection_Ascending || direction == SortDirection_Descending"));
    EXPECT_TRUE(raises<vrel::AssertException>([&] { index.map(SortDirection_Ascending, nullptr); }, "apply"));
}

} // namespace
