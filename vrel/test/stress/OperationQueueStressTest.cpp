#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "../support/Wait.hpp"
#include "../support/Watchdog.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

using namespace vrel;

namespace {

constexpr int Producers = 4;
constexpr int Rounds = 10000; // over all producers

// Counts what the jobs did: jobs must run one at a time and each producer's jobs in the order added.
struct Ledger {
    std::mutex mutex;
    std::condition_variable ran;
    std::atomic<int> executed{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> outOfOrder{0};
    int lastSeen[Producers] = {}; // touched by the write-behind thread only

    // Wakes as soon as the job that makes the count runs, so the next add follows right on its heels.
    bool waitFor(int count, int seconds) {
        std::unique_lock lock(mutex);
        return ran.wait_for(lock, std::chrono::seconds(seconds), [&] { return executed >= count; });
    }
};

struct Job {
    Ledger *ledger;
    int producer;
    int sequence;
};

void run(void *object) {
    auto *job = static_cast<Job *>(object);
    Ledger *l = job->ledger;
    if (l->inside.fetch_add(1) != 0)
        l->overlaps++;
    if (job->sequence != l->lastSeen[job->producer] + 1)
        l->outOfOrder++;
    l->lastSeen[job->producer] = job->sequence;
    l->inside--;
    delete job;
    std::lock_guard lock(l->mutex);
    l->executed++;
    l->ran.notify_all();
}

// Producers add and flush at random; at the end every job must have run, within the queue's own wait,
// with nothing left pending.
void stress(int timeout, int length) {
    Ledger ledger;
    std::atomic<int> added{0};
    {
        OperationQueue queue(timeout, length);
        std::vector<std::thread> producers;
        for (int p = 0; p < Producers; p++) {
            producers.emplace_back([&, p] {
                std::mt19937 random((unsigned)(p * 7919 + length));
                int sequence = 0;
                for (int round = 0; round < Rounds / Producers; round++) {
                    unsigned dice = random() % 10;
                    if (dice < 7) {
                        for (unsigned n = random() % 3 + 1; n > 0; n--) {
                            queue.add(std::make_unique<Operation>(&run, new Job{&ledger, p, ++sequence}));
                            added++;
                        }
                    } else if (dice < 9) {
                        queue.invoke();
                    } else {
                        (void)queue.size();
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
                    }
                }
            });
        }
        for (auto &t : producers)
            t.join();
        // Within the time-out (plus a loaded machine's slack) everything has run without another add.
        EXPECT_TRUE(ledger.waitFor(added, timeout + 30))
            << ledger.executed << " of " << added << " ran";
        // The batch counts as pending until the write-behind thread has taken it back from its jobs.
        EXPECT_TRUE(waitUntil([&] { return queue.size() == 0; }, 30));
    }
    EXPECT_EQ(ledger.executed.load(), added.load());
    EXPECT_EQ(ledger.overlaps.load(), 0);
    EXPECT_EQ(ledger.outOfOrder.load(), 0);
    EXPECT_LE(Operation::spareCount(), Operation::MaxSpares);
}

// One producer, 10,000 rounds: add one to three jobs, flush when the queue would otherwise wait, and see
// each round run completely before the next. A round's first add comes while the write-behind thread of
// the previous round is ending, which is where a wake-up gets lost.
void roundTrips(int timeout, int length) {
    Ledger ledger;
    int added = 0, stuck = 0;
    OperationQueue queue(timeout, length);
    std::mt19937 random((unsigned)length);
    for (int round = 0; round < Rounds && stuck == 0; round++) {
        unsigned n = random() % 3 + 1;
        for (unsigned i = 0; i < n; i++)
            queue.add(std::make_unique<Operation>(&run, new Job{&ledger, 0, ++added}));
        if (length == 0 || (int)n < length || random() % 2)
            queue.invoke();
        if (!ledger.waitFor(added, 30))
            stuck++;
    }
    EXPECT_EQ(stuck, 0) << ledger.executed << " of " << added << " ran";
    EXPECT_EQ(ledger.overlaps.load(), 0);
    EXPECT_EQ(ledger.outOfOrder.load(), 0);
}

} // namespace

// (0 s, 1): every add reaches the threshold; (60 s, 100): every round ends on a flush.
TEST(OperationQueueStress, RoundTrips) {
    Watchdog watchdog("the operation queue round trips", std::chrono::seconds(240));
    for (auto [timeout, length] : {std::pair{0, 1}, std::pair{60, 100}}) {
        SCOPED_TRACE(testing::Message() << timeout << " s, " << length);
        roundTrips(timeout, length);
    }
}

// The server's settings; every add waking the thread, so adds race with its ending; time-out only.
TEST(OperationQueueStress, ProducersAddAndFlushAtRandom) {
    Watchdog watchdog("the operation queue stress run", std::chrono::seconds(240));
    for (auto [timeout, length] : {std::pair{3, 5}, std::pair{0, 1}, std::pair{1, 0}}) {
        SCOPED_TRACE(testing::Message() << timeout << " s, " << length);
        stress(timeout, length);
    }
}
