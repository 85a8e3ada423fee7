#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Wait.hpp"
#include "exceptions/Exception.hpp"
#include "thread/CacheQueue.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

// What the jobs of a test did: the order they ran in, on which thread, and when.
struct Journal {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<int> completed;
    Clock::time_point last;

    void ran(int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
        last = Clock::now();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

struct Job {
    Journal *journal;
    int n;
    bool fail = false;
};

void execute(void *object) {
    auto *job = static_cast<Job *>(object);
    job->journal->ran(job->n);
    if (job->fail)
        THROW(AssertException, "job %d", job->n);
}

void completed(void *object) {
    auto *job = static_cast<Job *>(object);
    std::lock_guard lock(job->journal->mutex);
    job->journal->completed.push_back(job->n);
}

std::unique_ptr<Operation> operation(Job &job) { return std::make_unique<Operation>(&execute, &job); }

} // namespace

TEST(OperationQueue, OneOperationRunsAfterTheTimeOut) {
    Journal journal;
    Job job{&journal, 1};
    OperationQueue q(1, 5);
    auto added = Clock::now();
    q.add(operation(job));
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 1; }));
    double waited = std::chrono::duration<double>(journal.last - added).count();
    EXPECT_GE(waited, 0.95);
    // The queue counts the operation out after it ran, so the journal can see it first.
    EXPECT_TRUE(waitUntil([&] { return q.size() == 0; }));
}

TEST(OperationQueue, TheFifthOperationRunsTheBatchAtOnceInOrderOnOneThread) {
    Journal journal;
    std::vector<Job> jobs;
    for (int i = 0; i < 5; i++)
        jobs.push_back({&journal, i});
    auto start = Clock::now();
    OperationQueue q(60, 5);
    for (auto &job : jobs)
        q.add(operation(job));
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 5; }));
    EXPECT_LT(secondsSince(start), 30); // well before the 60 s time-out
    EXPECT_EQ(journal.order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto &t : journal.threads)
        EXPECT_EQ(t, journal.threads[0]);
}

TEST(OperationQueue, InvokeRunsWhatIsQueuedNow) {
    Journal journal;
    Job a{&journal, 1}, b{&journal, 2};
    auto start = Clock::now();
    OperationQueue q(60, 100);
    q.add(operation(a));
    q.add(operation(b));
    EXPECT_EQ(q.size(), 2);
    q.invoke();
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 2; }));
    EXPECT_LT(secondsSince(start), 30);
}

TEST(OperationQueue, FreeRunsEverythingStillQueued) {
    Journal journal;
    Job a{&journal, 1}, b{&journal, 2}, c{&journal, 3};
    auto start = Clock::now();
    {
        OperationQueue waiting(60, 100); // its thread is in the 60 s wait
        waiting.add(operation(a));
        waiting.add(operation(b));
    }
    EXPECT_EQ(journal.count(), 2u);
    EXPECT_LT(secondsSince(start), 30);
    {
        OperationQueue idle(0, 5); // below the threshold no thread has started
        idle.add(operation(c));
        EXPECT_EQ(journal.count(), 2u);
    }
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3}));
}

TEST(OperationQueue, AFailingJobIsLoggedSkipsItsCompletionAndTheBatchGoesOn) {
    ErrorCapture errors;
    Journal journal;
    Job a{&journal, 1}, b{&journal, 2, true}, c{&journal, 3};
    {
        OperationQueue q(60, 3);
        for (Job *job : {&a, &b, &c}) {
            auto o = operation(*job);
            o->setCompleted(&completed);
            q.add(std::move(o));
        }
    }
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(journal.completed, (std::vector<int>{1, 3}));
    EXPECT_TRUE(errors.contains("Operation: execute failed -- AssertException: job 2\n")) << errors.text();
}

TEST(OperationQueue, ALengthOnlyQueueStartsItsThreadAtTheThreshold) {
    Journal journal;
    std::vector<Job> jobs;
    for (int i = 0; i < 5; i++)
        jobs.push_back({&journal, i});
    OperationQueue q(0, 5);
    for (int i = 0; i < 4; i++)
        q.add(operation(jobs[(size_t)i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(journal.count(), 0u);
    q.add(operation(jobs[4]));
    EXPECT_TRUE(waitUntil([&] { return journal.count() == 5; }));
}

// Items queued while a batch runs: the threshold still counts, so five of them run without the time-out.
TEST(OperationQueue, TheThresholdCountsItemsQueuedDuringABatch) {
    Journal journal;
    std::atomic<bool> release{false};
    struct Slow {
        std::atomic<bool> *release;
    } slow{&release};
    std::vector<Job> jobs;
    for (int i = 0; i < 5; i++)
        jobs.push_back({&journal, i});
    auto start = Clock::now();
    OperationQueue q(60, 1);
    q.add(std::make_unique<Operation>(
        [](void *o) {
            while (!static_cast<Slow *>(o)->release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &slow));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto &job : jobs)
        q.add(operation(job));
    release = true;
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 5; }));
    EXPECT_LT(secondsSince(start), 30);
}

TEST(OperationQueue, TheFreeListKeepsAtMost65Records) {
    Journal journal;
    std::vector<Job> jobs(200, Job{&journal, 0});
    std::vector<std::unique_ptr<Operation>> ops;
    for (auto &job : jobs)
        ops.push_back(operation(job));
    for (auto &o : ops)
        Operation::execute(std::move(o));
    EXPECT_EQ(Operation::spareCount(), Operation::MaxSpares);
    Operation *reused = operation(jobs[0]).release(); // taken from the spares
    EXPECT_EQ(Operation::spareCount(), Operation::MaxSpares - 1);
    Operation::execute(std::unique_ptr<Operation>(reused));
    EXPECT_EQ(journal.count(), 201u);
}

TEST(CacheQueue, RefusesBadArguments) {
    auto engine = [](CacheQueue::Items &work) { work.clear(); };
    try {
        CacheQueue q(0, 0, engine);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "timeout > 0 || length > 0");
    }
    EXPECT_THROW(CacheQueue(-1, 5, engine), AssertException);
    EXPECT_THROW(CacheQueue(1, -5, engine), AssertException);
    EXPECT_THROW(CacheQueue(1, 5, nullptr), AssertException);
    OperationQueue q(1, 5);
    EXPECT_THROW(q.add(nullptr), AssertException);
    EXPECT_THROW(Operation(nullptr, nullptr), AssertException);
}
