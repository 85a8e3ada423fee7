/*
 * Exercises Dispatcher, built from a thread maximum, a second argument the idle test lowers to 1
 * so workers leave, and an engine called with each added item, plus AtomicThread, a restartable
 * thread record with its own mutex and condition. The Gate struct holds engine calls until
 * released, so tests can count how many run at once and on which threads. Several tests rely on a
 * Dispatcher's destruction waiting until every queued item has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Wait.hpp"
#include "exceptions/Exception.hpp"
#include "thread/AtomicThread.hpp"
#include "thread/Dispatcher.hpp"

using namespace vrel;

namespace {

// Items that block in the engine until released, so a test can see how many run at once.
struct Gate {
    // One mutex guards open, running and threads; the one condition both wakes waitRunning and
    // frees the blocked passers.
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    int running = 0;
    std::set<std::thread::id> threads;

    // Counts the caller and notes its thread before blocking, so each engine call keeps its worker
    // busy until release.
    void pass() {
        std::unique_lock lock(mutex);
        running++;
        threads.insert(std::this_thread::get_id());
        cond.notify_all();
        cond.wait(lock, [this] { return open; });
    }
    // Gives false after 20 seconds, so a missing worker fails the test instead of hanging it.
    bool waitRunning(int n) {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(20), [&] { return running >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cond.notify_all();
    }
};

} // namespace

TEST(Dispatcher, OneThreadRunsItemsInQueueOrderAndFreeDrainsTheQueue) {
    std::vector<intptr_t> order;
    std::mutex m;
    std::atomic<int> concurrent{0}, maxConcurrent{0};
    {
        // The sleep widens the window in which a second worker could overlap, so a maxConcurrent
        // of 1 shows a single thread.
        Dispatcher d(1, 60, [&](void *item) {
            int now = ++concurrent;
            maxConcurrent = std::max(maxConcurrent.load(), now);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                std::lock_guard lock(m);
                order.push_back((intptr_t)item);
            }
            --concurrent;
        });
        for (intptr_t i = 1; i <= 50; i++)
            ASSERT_TRUE(d.add((void *)i));
    } // the destructor returns only once every queued item has run
    ASSERT_EQ(order.size(), 50u);
    for (intptr_t i = 1; i <= 50; i++)
        EXPECT_EQ(order[(size_t)i - 1], i);
    EXPECT_EQ(maxConcurrent.load(), 1);
}

TEST(Dispatcher, GrowsOneThreadPerAddUpToTheMaximum) {
    Gate gate;
    std::atomic<int> done{0};
    {
        Dispatcher d(3, 60, [&](void *) {
            gate.pass();
            done++;
        });
        // Five adds with a maximum of 3: three workers block in pass and two items wait queued;
        // after release the same three threads run them, hence threads.size() of 3.
        for (int i = 0; i < 5; i++)
            d.add(&gate);
        ASSERT_TRUE(gate.waitRunning(3));
        EXPECT_EQ(d.threadCount(), 3);
        {
            std::lock_guard lock(gate.mutex);
            EXPECT_EQ(gate.running, 3); // the other two wait in the queue
        }
        gate.release();
    }
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(gate.threads.size(), 3u);

    Gate two;
    // With a maximum of 8, two adds start only two threads: growth follows adds.
    Dispatcher d(8, 60, [&](void *) { two.pass(); });
    d.add(&two);
    d.add(&two);
    ASSERT_TRUE(two.waitRunning(2));
    EXPECT_EQ(d.threadCount(), 2);
    two.release();
}

TEST(Dispatcher, IdleWorkersLeaveAndTheNextAddStartsOne) {
    std::atomic<int> runs{0};
    // The second argument of 1 lets the lone worker leave once idle, so the next add must start a
    // new one.
    Dispatcher d(4, 1, [&](void *) { runs++; });
    d.add(&runs);
    ASSERT_TRUE(waitUntil([&] { return runs == 1; }));
    EXPECT_TRUE(waitUntil([&] { return d.threadCount() == 0; }));
    d.add(&runs);
    EXPECT_TRUE(waitUntil([&] { return runs == 2; }));
}

TEST(Dispatcher, AFailingItemIsLoggedAndTheWorkerCarriesOn) {
    ErrorCapture errors;
    std::atomic<int> runs{0};
    {
        Dispatcher d(1, 60, [&](void *item) {
            runs++;
            if (*(int *)item == 1)
                THROW(IOException, "item %d failed", 1);
        });
        int one = 1, two = 2;
        d.add(&one);
        d.add(&two);
    }
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(errors.contains("Dispatcher: engine failed -- IOException: item 1 failed\n")) << errors.text();
}

TEST(Dispatcher, TheEngineMayAddToItsOwnPool) {
    std::atomic<int> runs{0};
    std::unique_ptr<Dispatcher> d;
    // The engine re-adds while runs++ < 10, true for old values 0 through 9: ten re-adds plus the
    // first add make 11 runs.
    static int follow = 0;
    d = std::make_unique<Dispatcher>(2, 60, [&](void *item) {
        if (runs++ < 10)
            d->add(item);
    });
    d->add(&follow);
    EXPECT_TRUE(waitUntil([&] { return runs == 11; }));
    d.reset();
}

TEST(Dispatcher, RefusesBadArguments) {
    try {
        Dispatcher d(0, 60, [](void *) {});
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "threads>0");
    }
    EXPECT_THROW(Dispatcher(1, 60, nullptr), AssertException);
    Dispatcher d(1, 60, [](void *) {});
    EXPECT_THROW(d.add(nullptr), AssertException);
}

namespace {
struct Worker {
    AtomicThread thread;
    bool go = false;
    // Blocks on the record's own condition under its mutex until release sets go, keeping the
    // thread active.
    static void run(void *arg) {
        auto *w = static_cast<Worker *>(arg);
        std::unique_lock lock(w->thread.mutex());
        w->thread.sem().wait(lock, [w] { return w->go; });
    }
    void release() {
        std::lock_guard lock(thread.mutex());
        go = true;
        thread.sem().notify_all();
    }
};
} // namespace

TEST(AtomicThread, IsActiveUntilItsFunctionReturnsAndCanBeStartedAgain) {
    Worker w;
    w.thread.create(&Worker::run, &w);
    EXPECT_TRUE(w.thread.isActive());
    EXPECT_THROW(w.thread.create(&Worker::run, &w), AssertException);
    w.release();
    w.thread.join();
    EXPECT_FALSE(w.thread.isActive());
    // Cleared so the restarted thread blocks again until the next release.
    w.go = false;
    w.thread.create(&Worker::run, &w); // the finished thread is reaped first
    w.release();
}

TEST(AtomicThread, WaitNeedsTheRecordsMutexAndReportsTheTimeout) {
    AtomicThread t;
    std::mutex other;
    std::unique_lock wrong(other);
    // wait refuses a lock on another mutex or one not held, and gives ETIMEDOUT when nothing
    // signals in time.
    EXPECT_THROW(t.wait(wrong, 1000), AssertException);
    std::unique_lock notHeld(t.mutex(), std::defer_lock);
    EXPECT_THROW(t.wait(notHeld, 1000), AssertException);
    std::unique_lock lock(t.mutex());
    EXPECT_EQ(t.wait(lock, 1000), ETIMEDOUT);
}
