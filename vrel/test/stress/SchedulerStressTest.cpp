// A one-shot task moved earlier by several threads at once, as the rule manager and the alert
// processors move theirs: whatever the interleaving, the earliest time asked for wins. Built and run
// under the thread sanitizer too, which also sees a delay written beside the loop's arming.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "../support/Watchdog.hpp"
#include "thread/Scheduler.hpp"

using namespace vrel;

namespace {

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void idle(Task &) {}

TEST(SchedulerStress, TheEarliestOfMovesAtOnceWins) {
    Watchdog watchdog("the scheduler stress run", std::chrono::seconds(120));
    constexpr int Rounds = 300;
    // Each thread asks for its own delay; the first one's is the earliest.
    const std::vector<double> delays = {1, 30, 60, 600};
    Scheduler scheduler(2);
    Task *task = scheduler.task("moved");
    task->once(3600);
    task->setWorker(idle);
    task->start();

    std::atomic<int> wrong{0};
    std::barrier sync((std::ptrdiff_t)delays.size() + 1);
    std::vector<std::thread> threads;
    for (double delay : delays)
        threads.emplace_back([&, delay] {
            for (int r = 0; r < Rounds; r++) {
                sync.arrive_and_wait(); // the round starts
                task->runWithin(delay);
                sync.arrive_and_wait(); // the round ends
            }
        });
    for (int r = 0; r < Rounds; r++) {
        task->once(3600);
        task->restart();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // Every move of this round was armed before now: the earliest fires no later than now + 1 s.
        double next = task->nextRun(), limit = wallNow() + delays[0] + 0.05;
        if (next == 0 || next > limit)
            wrong++;
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << "rounds of " << Rounds << " where a later time won";
    task->cancelAndWait();
}

} // namespace
