/*
 * Four worker threads, launched from a control thread, create timers while the main thread runs
 * the reactor loop in start(). Each round either schedules a short timer whose handler bumps
 * fired, or schedules a long one and cancels it at once. Once the workers finish, control waits
 * for every short timer to fire, then schedules a zero-delay timer that stops the loop, which lets
 * the main thread join and free the reactor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "../support/Wait.hpp"
#include "../support/Watchdog.hpp"
#include "base/ContainerGlobals.hpp"
#include "event/Reactor.hpp"

using namespace vrel;

namespace {
// At namespace scope so the captureless handler lambdas can reach it; reset at test start.
std::atomic<int> fired{0};
}

// Threads make, schedule and cancel timers while the loop runs: everything they start takes effect,
// nothing they cancel fires, and records come back to the pool instead of piling up.
TEST(ReactorStress, TimersFromManyThreads) {
    Watchdog watchdog("the reactor stress run", std::chrono::seconds(240));
    constexpr int Threads = 4, Rounds = 2000;
    ContainerGlobals::Concurrency = 64;
    Reactor *r = Reactor::getInstance();
    std::atomic<int> shortOnes{0}, highestId{0};
    std::atomic<bool> cancelledFired{false};
    fired = 0;
    std::thread control([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < Threads; t++) {
            workers.emplace_back([&, t] {
                std::mt19937 random((unsigned)t);
                for (int i = 0; i < Rounds; i++) {
                    Timer *timer = r->createTimer();
                    int id;
                    if (random() % 2) {
                        timer->setHandler([](Timer *) { fired++; });
                        // A delay of 0, 1 or 2, against 60000 for the cancelled ones, which
                        // therefore cannot come due during the run.
                        id = r->scheduleTimer(timer, random() % 3, 0);
                        shortOnes++;
                    } else {
                        timer->setData(&cancelledFired);
                        timer->setHandler([](Timer *t) { static_cast<std::atomic<bool> *>(t->getData())->store(true); });
                        id = r->scheduleTimer(timer, 60000, 0);
                        r->cancelTimer(id);
                    }
                    // Raises highestId to the largest id seen; on failure compare_exchange_weak
                    // reloads seen, and the loop ends once seen >= id.
                    int seen = highestId.load();
                    while (id > seen && !highestId.compare_exchange_weak(seen, id)) {
                    }
                    if (i % 64 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        for (auto &w : workers)
            w.join();
        EXPECT_TRUE(waitUntil([&] { return fired == shortOnes; }, 60));
        Timer *stop = r->createTimer();
        stop->setHandler([](Timer *) { Reactor::getInstance()->stop(); });
        r->scheduleTimer(stop, 0, 0);
    });
    r->start();
    control.join();
    Reactor::free();
    EXPECT_EQ(fired.load(), shortOnes.load());
    EXPECT_FALSE(cancelledFired.load());
    // 4 * 2000 / 4 = 2000, a quarter of the 8000 timers made.
    EXPECT_LT(highestId.load(), Threads * Rounds / 4); // reused, not one record per timer
}
