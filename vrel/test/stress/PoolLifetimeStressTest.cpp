#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/Watchdog.hpp"
#include "thread/Dispatcher.hpp"
#include "thread/Scheduler.hpp"

using namespace vrel;

// Pools made and freed over and over while their workers are busy or just leaving: freeing waits for
// every worker, so none touches the pool after it is gone (the sanitizers see it if one does).
TEST(PoolLifetimeStress, DispatchersFreedWhileWorkersRunAndLeave) {
    Watchdog watchdog("the dispatcher lifetime run", std::chrono::seconds(240));
    std::atomic<int> ran{0};
    int queued = 0;
    for (int round = 0; round < 300; round++) {
        Dispatcher d(4, 1, [&](void *) { ran++; });
        for (int i = 0; i < round % 20; i++, queued++)
            d.add(&ran);
        if (round % 50 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // let idle workers leave
    }
    EXPECT_EQ(ran.load(), queued);
}

TEST(PoolLifetimeStress, SchedulersFreedWhileTasksRun) {
    Watchdog watchdog("the scheduler lifetime run", std::chrono::seconds(240));
    static std::atomic<int> ran;
    ran = 0;
    for (int round = 0; round < 40; round++) {
        Scheduler s(2);
        for (int i = 0; i < 3; i++) {
            Task *t = s.task("round %d task %d", round, i);
            t->setWorker([](Task &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ran++;
            });
            t->periodic(0, 0.001);
            t->start();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(ran.load(), 0);
}
