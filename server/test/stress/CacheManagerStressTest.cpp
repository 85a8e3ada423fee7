// The cache manager under load, built and run under the thread sanitizer too (make tsan): walks over
// the hosts that borrow the visited host again and walk the host groups inside, borrowing one of them;
// writers that hold a host while they read a host group (the engine's lock order); puts and removes of
// both caches from other threads, which queue behind every walk. A deadlock, a torn object or a lost
// write fails the run; the watchdog ends a hung one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Watchdog.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "db/Sequence.hpp"

using namespace corvan;

namespace {

// Writers keep left == right; every reader checks it.
struct Object : CachedObject {
    long long left = 0;
    long long right = 0;
    Object(int slot, long long id) : CachedObject{slot, id} {}
};

constexpr int Keys = 32;
constexpr int Rounds = 20000;

class CacheManagerStress : public test::EngineDatabaseTest {};

TEST_P(CacheManagerStress, NestedWalksBorrowsPutsAndRemoves) {
    Watchdog watchdog("the cache manager stress run", std::chrono::seconds(240));
    Sequence::init(*pool_);
    auto manager = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
    CacheManager &C = *manager;
    std::vector<std::unique_ptr<Object>> objects;
    for (int slot : {CacheSlot_Host, CacheSlot_HostGroup})
        for (long long id = 0; id < Keys; id++)
            C.put(slot, id, objects.emplace_back(std::make_unique<Object>(slot, id)).get());

    std::atomic<long long> torn{0}, writes{0}, nested{0};
    std::atomic<bool> running{true};
    auto check = [&](const CachedObject *o, int slot, long long id) {
        auto *x = static_cast<const Object *>(o);
        if (o->kind != slot || (id >= 0 && o->id != id) || x->left != x->right)
            torn++;
    };

    std::vector<std::thread> bounded; // run their rounds
    for (int w = 0; w < 4; w++) {
        bounded.emplace_back([&, w] {
            std::mt19937 random{static_cast<unsigned>(w)};
            for (int i = 0; i < Rounds; i++) {
                long long host = random() % Keys, group = random() % Keys;
                WriteBorrow<Object> h(C.getForWrite(CacheSlot_Host, host));
                if (!h)
                    continue; // taken out just now
                check(h.get(), CacheSlot_Host, host);
                h->left++;
                if (ReadBorrow<CachedObject> g = C.getForRead(CacheSlot_HostGroup, group)) // host, then host group
                    check(g.get(), CacheSlot_HostGroup, group);
                h->right++;
                writes++;
            }
        });
    }
    for (int r = 0; r < 2; r++) {
        bounded.emplace_back([&, r] {
            std::mt19937 random{static_cast<unsigned>(100 + r)};
            for (int i = 0; i < Rounds / 40; i++) {
                C.mapRead(CacheSlot_Host, [&](CachedObject *h) {
                    check(h, CacheSlot_Host, -1);
                    // The visited host again: a nested reader of the object the walk holds.
                    if (ReadBorrow<CachedObject> again = C.getForRead(CacheSlot_Host, h->id)) {
                        check(again.get(), CacheSlot_Host, h->id);
                        nested++;
                    }
                    if (random() % 8)
                        return;
                    long long pick = random() % Keys;
                    C.mapRead(CacheSlot_HostGroup, [&](CachedObject *g) {
                        check(g, CacheSlot_HostGroup, -1);
                        if (g->id != pick)
                            return;
                        if (C.getForRead(CacheSlot_HostGroup, pick))
                            nested++;
                    });
                });
            }
        });
    }
    // Host-group writers, walking with write borrows.
    bounded.emplace_back([&] {
        for (int i = 0; i < Rounds / 40; i++)
            C.mapWrite(CacheSlot_HostGroup, [&](CachedObject *g) {
                auto *x = static_cast<Object *>(g);
                check(g, CacheSlot_HostGroup, -1);
                x->left++;
                x->right++;
                writes++;
            });
    });
    // Takes objects of both caches out and puts them back; each waits for every borrow of its cache.
    std::vector<std::thread> churn;
    for (int slot : {CacheSlot_Host, CacheSlot_HostGroup}) {
        churn.emplace_back([&, slot] {
            std::mt19937 random{static_cast<unsigned>(200 + slot)};
            while (running) {
                long long id = random() % Keys;
                if (CachedObject *o = C.remove(slot, id)) {
                    check(o, slot, id);
                    std::this_thread::yield();
                    if (C.put(slot, id, o))
                        torn++; // nobody else puts this id
                }
            }
        });
    }
    for (auto &t : bounded)
        t.join();
    running = false;
    for (auto &t : churn)
        t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(nested.load(), 0);
    long long total = 0;
    for (auto &o : objects)
        total += o->left;
    EXPECT_EQ(total, writes.load()); // no write lost
    EXPECT_EQ(C.size(CacheSlot_Host), size_t(Keys));
    EXPECT_EQ(C.size(CacheSlot_HostGroup), size_t(Keys));
    CacheManager::free(manager);
}

INSTANTIATE_TEST_SUITE_P(SQLite, CacheManagerStress, ::testing::Values("sqlite"), marlo::test::dialectName);

} // namespace
