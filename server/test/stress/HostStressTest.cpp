// Hosts under load, built and run under the thread sanitizer too (make tsan): collectors that borrow
// hosts for writing, change them and queue their writes; sorted walks in every order; deletions racing
// the writes; and the statistics manager's broadcast, whose observers borrow each host for writing. A
// deadlock, a torn host or a lost row fails the run; the watchdog ends a hung one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Wait.hpp"
#include "../../../vrel/test/support/Watchdog.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "services/Services.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "statistics/StatisticsStore.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"

using namespace corvan;

namespace {

// With random() % Hosts, collectors pick one of agent-0 to agent-39, so some picks land on hosts
// the deleter has already removed.
constexpr int Hosts = 40;
// The deleter removes ids[0] to ids[9] one by one, so 40 - 10 = 30 hosts must remain in the cache
// and in the host table at the end.
constexpr int Deleted = 10; // the first ten go during the run
constexpr int Rounds = 3000;

// The observable lives inside the test body, so TearDown clears the global pointer to it before
// dropping the host tables.
class HostStress : public test::EngineDatabaseTest {
protected:
    void TearDown() override {
        corvan::Observable = nullptr;
        if (db_)
            vrel::test::dropTables(db_, test::HostTables);
        EngineDatabaseTest::TearDown();
    }
};

// Fills out[n] with the current timeframe of t at each aggregate level n, from 0 to Levels - 1, as
// setAggregate expects.
void frames(int64_t t, int64_t (&out)[StatisticsAggregate::Levels]) {
    for (int n = 0; n < StatisticsAggregate::Levels; n++)
        out[n] = StatisticsAggregate::getCurrentTimeframe(t, n);
}

TEST_P(HostStress, WritesWalksDeletesAndStatisticsStores) {
    Watchdog watchdog("the host stress run", std::chrono::seconds(240));
    vrel::test::makeTables(db_, dialect_, test::HostTables);
    Sequence::init(*pool_);
    vrel::Observable observable;
    corvan::Observable = &observable;
    // The cache manager gets this queue: saved and updated hosts are written only when invoke
    // runs, and waitUntil holds until it is empty.
    auto queue = std::make_unique<vrel::OperationQueue>(1, 5);
    auto manager = std::make_unique<CacheManager>(*pool_, queue.get());
    std::vector<long long> ids;
    for (int n = 0; n < Hosts; n++) {
        // Each host gets a sequence id, the vigilid "agent-n" that collectors look it up by, a
        // name and a monitored system service.
        auto *H = new HostObject(Sequence::next());
        ids.push_back(H->id);
        H->vigilid = "agent-" + std::to_string(n);
        H->nameid = Name::id(("host-" + std::to_string(n)).c_str());
        ServiceObject &system = H->addService(Name::id("system"));
        system.type = ServiceType_System;
        system.monitoringstate = MonitoringState_Monitored;
        HostObject::save(&H);
    }
    // All 40 first writes finish before any thread starts, so every host row exists when the
    // counts are taken.
    queue->invoke();
    ASSERT_TRUE(waitUntil([&] { return queue->size() == 0; }));

    std::atomic<long long> torn{0}, walks{0}, stores{0}, deleted{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> collectors;
    for (int w = 0; w < 3; w++) {
        collectors.emplace_back([&, w] {
            std::mt19937 random{static_cast<unsigned>(w)};
            // A fixed start time; frames(t + i * 7) moves each round 7 seconds on, e.g. round 3
            // uses 1700000021.
            int64_t t = 1700000000;
            for (int i = 0; i < Rounds; i++) {
                std::string vigilid = "agent-" + std::to_string(random() % Hosts);
                HostObject *H = HostObject::getByVigilId(vigilid.c_str());
                if (!H)
                    continue; // deleted
                // Between borrows serviceup always equals servicedown, so a mismatch means another
                // writer's change was seen half done.
                if (H->serviceup != H->servicedown)
                    torn++;
                H->serviceup++;
                int64_t f[StatisticsAggregate::Levels];
                frames(t + i * 7, f);
                if (ServiceObject *S = H->getServiceByType(5))
                    S->setAggregate(StatisticsType_CpuUser, nullptr, f, static_cast<double>(i % 100));
                H->servicedown++;
                // Both counters have moved by one here, so the host goes back consistent; H is not
                // touched after this call.
                HostObject::update(&H);
            }
        });
    }
    std::thread walker([&] {
        std::mt19937 random{7};
        while (running) {
            int visited = 0;
            // The sort key is one of six values and the direction one of two; since deletions only
            // shrink the set, a walk seeing more than 40 hosts is wrong.
            HostObject::mapSort(random() % 6, random() % 2, [&](HostObject &H) {
                visited++;
                if (H.kind != CacheSlot_Host)
                    torn++;
            });
            if (visited > Hosts)
                torn++;
            walks++;
        }
    });
    // Each pass builds a store on its own connection and broadcasts it; its now value grows by 60
    // per pass.
    std::thread broadcaster([&] {
        marlo::Connection db = pool_->getConnectionOrException();
        int64_t now = 1700000000;
        while (running) {
            StatisticsStore R;
            R.connection = &db;
            R.save = &Statistics::prepareSave(db);
            R.remove = &Statistics::prepareDelete(db);
            R.saveAggregate = &Statistics::prepareSaveAggregate(db, 1);
            R.saveString = &Statistics::prepareSaveString(db);
            R.now = now += 60;
            observable.notifyObservers("statistics store", &R);
            db.clear();
            stores++;
        }
    });
    std::thread deleter([&] {
        // n advances only after a removal succeeds, so a host whose write is pending is tried
        // again after the 5 ms sleep.
        for (int n = 0; n < Deleted;) {
            try {
                HostObject::remove(ids[n]);
                deleted++;
                n++;
            } catch (const vrel::AssertException &) {
                std::this_thread::yield(); // its first write is still pending
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Collectors and deleter run their fixed work first; only then are the endless walker and
    // broadcaster stopped.
    for (auto &t : collectors)
        t.join();
    deleter.join();
    running = false;
    walker.join();
    broadcaster.join();
    // The queue is drained so the host table holds every queued change before it is counted.
    queue->invoke();
    ASSERT_TRUE(waitUntil([&] { return queue->size() == 0; }));
    queue->invoke();
    ASSERT_TRUE(waitUntil([&] { return queue->size() == 0; }));

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(stores.load(), 0);
    EXPECT_EQ(deleted.load(), Deleted);
    EXPECT_EQ(HostObject::number(), Hosts - Deleted);
    EXPECT_EQ(number("SELECT COUNT(*) FROM host;"), Hosts - Deleted) << "no row lost, none left behind";
    long long up = 0;
    // Each collector round that found its host added one to serviceup, so the cache sum must match
    // the table's SUM.
    HostObject::mapRead([&](HostObject &H) {
        up += H.serviceup;
        if (H.serviceup != H.servicedown)
            torn++;
    });
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(number("SELECT SUM(serviceup) FROM host;"), up) << "every change was written";
    // The manager holds the queue's pointer, so it is freed before the queue.
    CacheManager::free(manager);
    queue.reset();
}

INSTANTIATE_TEST_SUITE_P(SQLite, HostStress, ::testing::Values("sqlite"), marlo::test::dialectName);

} // namespace
