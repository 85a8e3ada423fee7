/*
 * Tests Scheduler, which hands out Task records by printf-style name and runs their worker on a
 * fixed number of threads. A run fires when a task's one-shot delay, absolute time or periodic
 * wall-clock grid comes due. A Task needs a worker and one timing type before start. Cancel stops
 * further firings but not a run already begun or already handed to the workers. Runs is reached
 * through the task's data pointer and records start times, the task's lastRun values and how many
 * runs overlap, so the tests can check timing, non-overlap, error logging, record reuse and what
 * destruction waits for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Wait.hpp"
#include "exceptions/Exception.hpp"
#include "thread/Scheduler.hpp"

using namespace vrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock seconds since the epoch, the same scale as nextRun and lastRun, as the grid test's
// fmod against the epoch shows.
double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// What a task's runs did; the task's data points at it.
struct Runs {
    std::mutex mutex;
    std::vector<Clock::time_point> started;
    std::vector<double> lastRun;
    std::atomic<int> running{0};
    // Highest number of runs of this task seen at the same time; 1 means runs never overlapped.
    std::atomic<int> maxRunning{0};
    std::chrono::milliseconds busy{0};
    bool fail = false;

    size_t count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    static void worker(Task &task) {
        auto *r = static_cast<Runs *>(task.getData());
        int now = ++r->running;
        int seen = r->maxRunning.load();
        // Raises maxRunning to now if it is larger. On failure, compare_exchange_weak reloads
        // seen, so the loop ends once seen is at least now.
        while (now > seen && !r->maxRunning.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(r->mutex);
            r->started.push_back(Clock::now());
            r->lastRun.push_back(task.lastRun());
        }
        std::this_thread::sleep_for(r->busy);
        // Decremented before the throw, so a failing run does not leave running raised.
        --r->running;
        if (r->fail)
            THROW(IOException, "run %zu failed", r->count());
    }
};

Task *makeTask(Scheduler &s, Runs &runs, const char *name) {
    Task *t = s.task("%s", name);
    t->setWorker(&Runs::worker);
    t->setData(&runs);
    return t;
}

} // namespace

TEST(Scheduler, AOneShotTaskFiresOnceAfterItsDelay) {
    Scheduler s(2);
    Runs runs;
    Task *t = makeTask(s, runs, "once");
    t->once(1);
    auto start = Clock::now();
    double wallStart = wallNow();
    t->start();
    EXPECT_TRUE(t->isStarted());
    // nextRun is an absolute wall-clock time, about one second after start.
    EXPECT_NEAR(t->nextRun(), wallStart + 1, 0.5);
    ASSERT_TRUE(waitUntil([&] { return runs.count() == 1; }));
    EXPECT_GE(std::chrono::duration<double>(runs.started[0] - start).count(), 0.95);
    EXPECT_GE(runs.lastRun[0], wallStart + 0.9);
    // A fired one-shot reports 0 until it is armed again.
    EXPECT_EQ(t->nextRun(), 0); // fired: no longer armed
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runs.count(), 1u);
    EXPECT_STREQ(t->getName(), "once");
}

TEST(Scheduler, RestartMovesAOneShotAndArmsItAgainAfterItFired) {
    Scheduler s(2);
    Runs runs;
    Task *t = makeTask(s, runs, "mover");
    t->once(2);
    t->start();
    std::this_thread::sleep_for(1s);
    auto restarted = Clock::now();
    // Trace: started at t0 with a 2 s delay, so due at t0+2. Restarting at t0+1 makes it due at
    // t0+3.
    t->restart(); // now 2 s from here, not from the start
    ASSERT_TRUE(waitUntil([&] { return runs.count() == 1; }));
    EXPECT_GE(std::chrono::duration<double>(runs.started[0] - restarted).count(), 1.95);
    // A new delay takes effect on the next restart, which arms a one-shot again even after it has
    // fired.
    t->once(0.2); // a new delay for the next restart
    t->restart();
    EXPECT_TRUE(waitUntil([&] { return runs.count() == 2; }));
}

TEST(Scheduler, ATaskAtAPastTimeFiresAtOnce) {
    Scheduler s(1);
    Runs runs;
    Task *t = makeTask(s, runs, "at");
    // A time 100 s in the past is due at once rather than skipped.
    t->at(wallNow() - 100);
    t->start();
    EXPECT_TRUE(waitUntil([&] { return runs.count() == 1; }, 10));
}

TEST(Scheduler, APeriodicTaskFiresOnItsWallClockGrid) {
    Scheduler s(2);
    Runs runs;
    Task *t = makeTask(s, runs, "grid");
    // Offset 1 and interval 2 put the grid on every odd second since the epoch. nextRun lands
    // exactly on a grid point, so fmod gives 0.
    const double offset = 1, interval = 2; // every odd second since the epoch
    t->periodic(offset, interval);
    t->start();
    double next = t->nextRun();
    EXPECT_EQ(std::fmod(next - offset, interval), 0.0) << std::fixed << next;
    EXPECT_GT(next, wallNow() - 0.1);
    ASSERT_TRUE(waitUntil([&] { return runs.count() >= 2; }));
    std::lock_guard lock(runs.mutex);
    for (double at : runs.lastRun)
        EXPECT_LT(std::fmod(at - offset, interval), 1.5) << std::fixed << at; // just after a grid point
    EXPECT_EQ(std::fmod(t->nextRun() - offset, interval), 0.0);
}

TEST(Scheduler, ARunLongerThanTheIntervalIsNeverOverlappedAndFiringsMeanwhileAreLost) {
    Scheduler s(4);
    Runs runs;
    // With 350 ms runs on a 100 ms grid and four threads, maxRunning stays 1 and firings during a
    // run are dropped. Over 1.5 s that allows at most about five runs.
    runs.busy = 350ms;
    Task *t = makeTask(s, runs, "slow");
    t->periodic(0, 0.1);
    t->start();
    std::this_thread::sleep_for(1500ms);
    t->cancel();
    // Cancel does not stop a run in progress, so the test waits for it before reading the counts.
    ASSERT_TRUE(waitUntil([&] { return runs.running == 0; }));
    EXPECT_EQ(runs.maxRunning.load(), 1);
    EXPECT_GE(runs.count(), 2u);
    EXPECT_LE(runs.count(), 6u); // at most one run per 350 ms, not one per 100 ms firing
}

TEST(Scheduler, AFailingRunIsLoggedAndTheTaskStaysScheduled) {
    ErrorCapture errors;
    Scheduler s(1);
    Runs runs;
    runs.fail = true;
    Task *t = makeTask(s, runs, "failing");
    t->periodic(0, 0.1);
    t->start();
    ASSERT_TRUE(waitUntil([&] { return runs.count() >= 2; }));
    // The first run fails with count 1, and the log line carries the task's name. The task keeps
    // firing after the failure.
    EXPECT_TRUE(errors.contains("Scheduler: task failing: IOException: run 1 failed\n")) << errors.text();
}

TEST(Scheduler, ACancelledRecordIsReusedOnceNotRunning) {
    Scheduler s(1);
    Runs runs;
    Task *t = makeTask(s, runs, "first");
    t->once(60);
    t->start();
    EXPECT_GT(t->nextRun(), 0);
    t->cancel();
    EXPECT_EQ(t->nextRun(), 0);
    EXPECT_FALSE(t->isStarted());
    // A cancelled task can be neither cancelled nor started again.
    EXPECT_THROW(t->cancel(), AssertException);
    EXPECT_THROW(t->start(), AssertException);
    Task *again = s.task("second %d", 2);
    // The next task call reuses the cancelled record, renames it and clears its data. Since this
    // call took that record, the following one gets a new record.
    EXPECT_EQ(again, t);
    EXPECT_STREQ(again->getName(), "second 2");
    EXPECT_EQ(again->getData(), nullptr);
    EXPECT_NE(s.task("third"), t);
}

TEST(Scheduler, MisuseRaises) {
    Scheduler s(1);
    Runs runs;
    Task *t = s.task("misuse");
    // Start checks the worker first and the timing type second.
    EXPECT_THROW(t->start(), AssertException); // no worker
    t->setWorker(&Runs::worker);
    t->setData(&runs);
    EXPECT_THROW(t->start(), AssertException); // no type
    try {
        t->periodic(0, 0);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "interval > 0");
    }
    t->once(60);
    // A task holds one timing type, so at after once is refused. Restart requires a started task.
    EXPECT_THROW(t->at(1), AssertException);
    EXPECT_THROW(t->restart(), AssertException); // not started
    t->start();
    try {
        t->start();
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "state_ == Task_Initial");
    }
    EXPECT_THROW(t->setWorker(nullptr), AssertException);
}

TEST(Scheduler, FreeWaitsForARunningTaskAndRunsOneAlreadyHandedToTheWorkers) {
    Runs slow, queued;
    slow.busy = 500ms;
    // A single worker thread: while "slow" runs, "queued" waits for it.
    auto s = std::make_unique<Scheduler>(1); // one worker: the second task waits in the queue
    Task *a = makeTask(*s, slow, "slow");
    Task *b = makeTask(*s, queued, "queued");
    a->once(0);
    a->start();
    ASSERT_TRUE(waitUntil([&] { return slow.running == 1; }));
    b->once(0);
    b->start();
    // nextRun dropping to 0 shows that b fired and was handed to the busy worker.
    ASSERT_TRUE(waitUntil([&] { return b->nextRun() == 0; })); // fired: handed to the busy worker
    // The destructor waits for the running task and still runs the one already handed over.
    s.reset();
    EXPECT_EQ(slow.count(), 1u);
    EXPECT_EQ(slow.running.load(), 0);
    EXPECT_EQ(queued.count(), 1u);
}

// Cancel does not stop a run that has begun or one already handed to the workers: an owner that frees
// the task's data waits until the task no longer runs.
TEST(Scheduler, ACancelledTaskRunsUntilItsRunAndOneAlreadyHandedToTheWorkersEnd) {
    Runs slow, queued;
    slow.busy = 300ms;
    Scheduler s(1);
    Task *a = makeTask(s, slow, "slow");
    Task *b = makeTask(s, queued, "queued");
    EXPECT_FALSE(a->isRunning());
    a->once(0);
    a->start();
    ASSERT_TRUE(waitUntil([&] { return slow.running == 1; }));
    b->once(0);
    b->start();
    ASSERT_TRUE(waitUntil([&] { return b->nextRun() == 0; }));
    a->cancel();
    b->cancel();
    // Both still count as running after cancel: a is in its run and b is waiting for the worker,
    // which has not yet started it.
    EXPECT_TRUE(a->isRunning());
    EXPECT_TRUE(b->isRunning()) << "handed to the busy worker";
    EXPECT_EQ(queued.count(), 0u);
    ASSERT_TRUE(waitUntil([&] { return !a->isRunning() && !b->isRunning(); }));
    EXPECT_EQ(slow.running.load(), 0);
    EXPECT_EQ(queued.count(), 1u) << "the queued run still ran after the cancel";
}
