/*
 * Tests OperationQueue, which collects Operations and runs them in batches on a background thread.
 * A batch runs once the time-out passes, once the queued count reaches the length threshold, on
 * invoke, or when the queue is destroyed. It also tests Operation itself: completions, handing
 * runs of the same batch job to one call, framing consecutive framed operations, and a capped
 * spare list. Jobs record into a Journal under its mutex, so the main thread can read the order,
 * thread ids and time of the runs while the queue thread writes them. CacheQueue argument checks
 * close the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
    // Guards every field, because jobs write from the queue thread while the test reads counts
    // from the main thread.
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

// Has the signature of an Operation's execute function. The journal entry comes before the throw,
// so a failing job is still recorded as having run.
void execute(void *object) {
    auto *job = static_cast<Job *>(object);
    job->journal->ran(job->n);
    if (job->fail)
        THROW(AssertException, "job %d", job->n);
}

// Completion callback; it runs only for jobs whose execute did not throw.
void completed(void *object) {
    auto *job = static_cast<Job *>(object);
    std::lock_guard lock(job->journal->mutex);
    job->journal->completed.push_back(job->n);
}

// The Operation keeps only a pointer to the Job, so the Job must outlive it.
std::unique_ptr<Operation> operation(Job &job) { return std::make_unique<Operation>(&execute, &job); }

} // namespace

TEST(OperationQueue, OneOperationRunsAfterTheTimeOut) {
    Journal journal;
    Job job{&journal, 1};
    // One-second time-out with a threshold of 5: a single item never reaches the threshold, so
    // only the time-out can start it.
    OperationQueue q(1, 5);
    auto added = Clock::now();
    q.add(operation(job));
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 1; }));
    double waited = std::chrono::duration<double>(journal.last - added).count();
    // Allows 50 ms below the one-second time-out for clock granularity.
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
    // The 60 s time-out is never reached in the test, so only the fifth add, which meets the
    // threshold, can start this run.
    OperationQueue q(60, 5);
    for (auto &job : jobs)
        q.add(operation(job));
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 5; }));
    EXPECT_LT(secondsSince(start), 30); // well before the 60 s time-out
    EXPECT_EQ(journal.order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The whole batch runs on one thread, the same for every job.
    for (auto &t : journal.threads)
        EXPECT_EQ(t, journal.threads[0]);
}

TEST(OperationQueue, InvokeRunsWhatIsQueuedNow) {
    Journal journal;
    Job a{&journal, 1}, b{&journal, 2};
    auto start = Clock::now();
    // The threshold of 100 is not reached, so invoke alone makes the two queued operations run.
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
        // The destructor runs what is queued before it returns, which is why the count is 2 right
        // after the block ends.
        OperationQueue waiting(60, 100); // its thread is in the 60 s wait
        waiting.add(operation(a));
        waiting.add(operation(b));
    }
    EXPECT_EQ(journal.count(), 2u);
    EXPECT_LT(secondsSince(start), 30);
    {
        // A time-out of 0 leaves only the threshold as a trigger. One item never starts the
        // thread, so only destruction runs C, after A and B.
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
        // The third add meets the threshold. The block's end waits for the batch, so the journal
        // is complete when it is checked.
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
    // Length only: the 200 ms sleep shows that four items stay queued, and the fifth add starts
    // them.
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
    // A threshold of 1 starts a batch with the slow operation, which spins until release. Five
    // more items are queued behind it, and they must run without the 60 s wait.
    OperationQueue q(60, 1);
    q.add(std::make_unique<Operation>(
        [](void *o) {
            while (!static_cast<Slow *>(o)->release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &slow));
    // Gives the slow operation time to start, so the five jobs arrive while its batch is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto &job : jobs)
        q.add(operation(job));
    release = true;
    ASSERT_TRUE(waitUntil([&] { return journal.count() == 5; }));
    EXPECT_LT(secondsSince(start), 30);
}

// Operation::execute takes ownership of each record. Finished records go to a spare list capped at
// MaxSpares, so 200 executions leave exactly MaxSpares spares.
TEST(OperationQueue, TheFreeListKeepsAtMost65Records) {
    Journal journal;
    std::vector<Job> jobs(200, Job{&journal, 0});
    std::vector<std::unique_ptr<Operation>> ops;
    for (auto &job : jobs)
        ops.push_back(operation(job));
    for (auto &o : ops)
        Operation::execute(std::move(o));
    EXPECT_EQ(Operation::spareCount(), Operation::MaxSpares);
    // Constructing an Operation takes a record from the spares, so the count drops by one. The 201
    // runs are the 200 jobs plus this one.
    Operation *reused = operation(jobs[0]).release(); // taken from the spares
    EXPECT_EQ(Operation::spareCount(), Operation::MaxSpares - 1);
    Operation::execute(std::unique_ptr<Operation>(reused));
    EXPECT_EQ(journal.count(), 201u);
}

// Batch jobs: what follows in the queue with the same batch job goes to it in one call, in order; the
// calls log "A(1 2)" for a batch call and "1" for a job run alone.
namespace batching {
// The batch callbacks are plain function pointers without state, so what they log goes to these
// globals. Failing names the one call string that throws.
std::vector<std::string> calls;
std::string Failing;

void alone(void *object) { calls.push_back(std::to_string(*static_cast<int *>(object))); }

void slow(void *object) {
    std::this_thread::sleep_for(OperationQueue::MaxFrameTime / 2);
    alone(object);
}

// The template argument gives A and B distinct function pointers, so they count as different batch
// jobs. The size check adds a space before every id after the first, because "A(" is two
// characters long.
template <char Name> void batch(std::vector<void *> &objects) {
    std::string call = std::string(1, Name) + "(";
    for (void *o : objects)
        call += (call.size() > 2 ? " " : "") + std::to_string(*static_cast<int *>(o));
    objects.clear();
    call += ")";
    calls.push_back(call);
    if (call == Failing)
        THROW(AssertException, "%s", call.c_str());
}
} // namespace batching

TEST(OperationQueue, OperationsOfOneBatchJobInARowGoToItTogether) {
    struct Case {
        const char *kinds; // per operation: 'a' or 'b' a batch job, 'n' none, 'c' batch a with a completion
        std::vector<std::string> calls;
    } cases[] = {
        {"aaa", {"A(0 1 2)"}},
        {"a", {"0"}},
        {"aanaa", {"A(0 1)", "2", "A(3 4)"}},
        {"aabba", {"A(0 1)", "B(2 3)", "4"}},
        {"nan", {"0", "1", "2"}},
        {"acaa", {"0", "1", "A(2 3)"}}, // one with a completion runs alone
    };
    for (const Case &c : cases) {
        batching::calls.clear();
        std::vector<int> ids(strlen(c.kinds));
        std::deque<void *> work;
        for (size_t i = 0; i < ids.size(); i++) {
            ids[i] = (int)i;
            char kind = c.kinds[i];
            Operation::Batch b = kind == 'b' ? &batching::batch<'B'> : &batching::batch<'A'>;
            // Takes the execute function, the batch job and the object. A batch job given a single
            // operation still runs it alone through the execute function, as the "a" case gives
            // "0".
            auto o = kind == 'n' ? std::make_unique<Operation>(&batching::alone, &ids[i])
                                 : std::make_unique<Operation>(&batching::alone, b, &ids[i]);
            if (kind == 'c')
                o->setCompleted(&batching::alone);
            work.push_back(o.release());
        }
        while (!work.empty())
            Operation::executeNext(work);
        std::vector<std::string> expected = c.calls;
        // In "acaa", operation 1 has a completion, which logs "1" again right after its own run.
        // That gives "0", "1", "1", "A(2 3)".
        if (strchr(c.kinds, 'c')) // the completion of operation 1 logs it once more
            expected.insert(expected.begin() + 2, "1");
        EXPECT_EQ(batching::calls, expected) << c.kinds;
    }
}

TEST(OperationQueue, ABatchCallIsBoundedAndAFailingOneIsLoggedWhileTheQueueGoesOn) {
    ErrorCapture errors;
    batching::calls.clear();
    batching::Failing = "A(0 1)";
    // Ids 0 and 1 are followed by MaxBatch+2 operations whose id is 2. An unbatched operation is
    // queued at position 2, so the first A pair is cut off from the others. The 60 s time-out and
    // the huge threshold keep everything queued until the destructor drains it.
    std::vector<int> ids(Operation::MaxBatch + 4);
    {
        OperationQueue q(60, 100000);
        for (size_t i = 0; i < ids.size(); i++) {
            ids[i] = i < 2 ? (int)i : 2;
            if (i == 2)
                q.add(std::make_unique<Operation>(&batching::alone, &ids[0]));
            q.add(std::make_unique<Operation>(&batching::alone, &batching::batch<'A'>, &ids[i]));
        }
    }
    batching::Failing.clear();
    ASSERT_EQ(batching::calls.size(), 4u);
    EXPECT_EQ(batching::calls[0], "A(0 1)");
    EXPECT_EQ(batching::calls[1], "0");
    // Trace: "A(" plus MaxBatch digits, MaxBatch-1 spaces and ")" gives 2 + 2*MaxBatch characters.
    // The two remaining ids 2 form "A(2 2)".
    EXPECT_EQ(batching::calls[2].size(), 2 + 2 * Operation::MaxBatch); // "A(" and MaxBatch times "2 " less one, ")"
    EXPECT_EQ(batching::calls[3], "A(2 2)");
    EXPECT_TRUE(errors.contains("Operation: execute failed -- AssertException: A(0 1)\n")) << errors.text();
}

// Framed operations that follow each other run inside one call of the frame ("[" .. "]"), in order, with
// their batch jobs as before; an unframed one runs outside, between frames; a frame that fails before its
// body still has its operations run.
TEST(OperationQueue, FramedOperationsInARowRunInsideOneFrame) {
    struct Case {
        const char *kinds; // per operation: 'f' framed alone, 'a' framed of batch job A, 'n' unframed
        bool frameFails;
        std::vector<std::string> calls;
    } cases[] = {
        {"fff", false, {"[", "0", "1", "2", "]"}},
        {"ffnf", false, {"[", "0", "1", "]", "2", "[", "3", "]"}},
        {"nfan", false, {"0", "[", "1", "2", "]", "3"}},
        {"aafaa", false, {"[", "A(0 1)", "2", "A(3 4)", "]"}},
        {"fnf", true, {"0", "1", "2"}},
    };
    for (const Case &c : cases) {
        batching::calls.clear();
        std::vector<int> ids(strlen(c.kinds));
        {
            OperationQueue q(60, 100000);
            // The frame must call body to run the framed operations, with its own log entries
            // around it.
            q.setFrame([&c](const std::function<void()> &body) {
                if (c.frameFails)
                    THROW(AssertException, "no frame");
                batching::calls.push_back("[");
                body();
                batching::calls.push_back("]");
            });
            for (size_t i = 0; i < ids.size(); i++) {
                ids[i] = (int)i;
                auto o = c.kinds[i] == 'a' ? std::make_unique<Operation>(&batching::alone, &batching::batch<'A'>, &ids[i])
                                           : std::make_unique<Operation>(&batching::alone, &ids[i]);
                // Only 'n' stays unframed, so it runs between frames, as the "ffnf" and "nfan"
                // cases show.
                if (c.kinds[i] != 'n')
                    o->setFramed();
                q.add(std::move(o));
            }
        }
        EXPECT_EQ(batching::calls, c.calls) << c.kinds;
    }
    // A long row is cut into frames of at most MaxFramed operations, and a frame ends after the operation
    // that ran past MaxFrameTime (slow operations here: a slower machine only cuts sooner).
    struct Row {
        size_t operations;
        std::chrono::milliseconds each;
    } rows[] = {{OperationQueue::MaxFramed + 1, std::chrono::milliseconds(0)},
                {5, OperationQueue::MaxFrameTime / 2}};
    for (const Row &row : rows) {
        batching::calls.clear();
        std::vector<int> ids(row.operations, 7);
        {
            OperationQueue q(60, 100000);
            q.setFrame([](const std::function<void()> &body) {
                batching::calls.push_back("[");
                body();
                batching::calls.push_back("]");
            });
            for (int &id : ids) {
                auto o = std::make_unique<Operation>(
                    row.each.count() ? &batching::slow : &batching::alone, &id);
                o->setFramed();
                q.add(std::move(o));
            }
        }
        // Counts the operations run and the frames, checking that no frame holds more than
        // MaxFramed operations.
        size_t ran = 0, frames = 0, inFrame = 0;
        for (const std::string &call : batching::calls) {
            if (call == "[") {
                frames++;
                inFrame = 0;
            } else if (call != "]") {
                ran++;
                EXPECT_LE(++inFrame, OperationQueue::MaxFramed);
            }
        }
        EXPECT_EQ(ran, row.operations);
        EXPECT_GE(frames, 2u) << row.operations << " operations";
    }
}

TEST(CacheQueue, RefusesBadArguments) {
    auto engine = [](CacheQueue::Items &work) { work.clear(); };
    try {
        CacheQueue q(0, 0, engine);
        FAIL();
    } catch (const AssertException &e) {
        // The constructor asserts that at least one of the time-out or the length is positive.
        // Negative values, a null engine, a null operation and a null execute function are all
        // refused.
        EXPECT_STREQ(e.message(), "timeout > 0 || length > 0");
    }
    EXPECT_THROW(CacheQueue(-1, 5, engine), AssertException);
    EXPECT_THROW(CacheQueue(1, -5, engine), AssertException);
    EXPECT_THROW(CacheQueue(1, 5, nullptr), AssertException);
    OperationQueue q(1, 5);
    EXPECT_THROW(q.add(nullptr), AssertException);
    EXPECT_THROW(Operation(nullptr, nullptr), AssertException);
}
