// The bound on costly work at once: holders up to the width pass, the queue waits for a place and gets
// it in arrival order, and whoever finds the queue full, or waits past the time, is turned away; three
// lines, served in their order, a newcomer taking the place of the latest of a line behind its own, and
// no line starved without bound.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/Wait.hpp"
#include "thread/Gate.hpp"

using namespace vrel;

TEST(Gate, WidthQueueAndWait) {
    Gate gate(2, 1, 60000);
    auto first = std::make_unique<Gate::Pass>(gate);
    Gate::Pass second(gate);
    ASSERT_TRUE(*first);
    ASSERT_TRUE(second);
    EXPECT_EQ(gate.inside(), 2);
    std::atomic<int> waited{-1};
    std::thread queued([&] {
        Gate::Pass third(gate);
        waited = third ? 1 : 0;
    });
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    {
        Gate::Pass fourth(gate);
        EXPECT_FALSE(fourth) << "the queue is full: turned away at once";
    }
    EXPECT_EQ(waited, -1);
    first.reset();
    queued.join();
    EXPECT_EQ(waited, 1) << "a place came free";
    EXPECT_EQ(gate.inside(), 1);
    EXPECT_EQ(gate.waiting(), 0);

    // Nobody leaves: a waiter gives up after its time.
    Gate full(1, 4, 50);
    Gate::Pass holder(full);
    Gate::Pass late(full);
    EXPECT_FALSE(late);
    EXPECT_EQ(full.waiting(), 0);
    EXPECT_EQ(full.inside(), 1);
}

// A place that comes free goes to the eldest in line at once: nobody who comes later takes it first,
// and a burst larger than the width is served in arrival order.
TEST(Gate, FreedPlaceGoesToTheEldestInLine) {
    Gate gate(1, 3, 60000);
    auto holder = std::make_unique<Gate::Pass>(gate);
    ASSERT_TRUE(*holder);
    std::mutex orderMutex;
    std::vector<int> order;
    std::atomic<bool> release{false};
    std::vector<std::thread> line;
    auto arrive = [&](int i) {
        line.emplace_back([&, i] {
            Gate::Pass pass(gate);
            if (!pass)
                return;
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            while (!release)
                std::this_thread::yield();
        });
    };
    for (int i = 0; i < 3; i++) {
        arrive(i);
        ASSERT_TRUE(waitUntil([&] { return gate.waiting() == i + 1; })) << "the arrival order is fixed";
    }
    holder.reset();
    EXPECT_EQ(gate.inside(), 1) << "handed over, never free for a newcomer in between";
    EXPECT_EQ(gate.waiting(), 2);
    arrive(3); // comes while the eldest may not have woken yet: queues behind the rest
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 3; }));
    {
        Gate::Pass late(gate);
        EXPECT_FALSE(late) << "the line is full again";
    }
    release = true;
    for (auto &t : line)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(gate.inside(), 0);
    EXPECT_EQ(gate.waiting(), 0);
    Gate::Pass again(gate);
    EXPECT_TRUE(again);
}

namespace {

/** A gate of width 1 whose place is held, and those who come to it, each on a thread of its own, noting
 *  what they got in the order they got it (each that passes leaves at once, handing its place on). */
struct Crowd {
    explicit Crowd(int queue) : gate(1, queue, 60000), holder(std::make_unique<Gate::Pass>(gate)) {}
    ~Crowd() { release(); }
    void arrive(const std::string &who, Gate::Line line) {
        threads.emplace_back([this, who, line] {
            Gate::Pass pass(gate, line);
            std::lock_guard lock(mutex);
            answers.push_back(pass ? who : who + " turned away");
        });
    }
    size_t answered() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
    void release() {
        holder.reset();
        for (auto &t : threads)
            t.join();
        threads.clear();
    }

    Gate gate;
    std::unique_ptr<Gate::Pass> holder;
    std::mutex mutex;
    std::vector<std::string> answers;
    std::vector<std::thread> threads;
};

} // namespace

// Lines are served in their order, each in arrival order. A newcomer that finds the queue full takes the
// place of the latest arrival of the hindmost line behind its own, who is turned away at once; with
// nobody behind it, the newcomer is turned away.
TEST(Gate, LinesAreServedInOrderAndNewcomersTurnAwayThoseBehind) {
    using Line = Gate::Line;
    Crowd crowd(3);
    Gate &gate = crowd.gate;
    ASSERT_TRUE(*crowd.holder);
    auto settled = [&](int waiting, size_t answered) {
        return waitUntil([&] { return gate.waiting() == waiting && crowd.answered() == answered; });
    };
    crowd.arrive("third", Line::Third);
    ASSERT_TRUE(settled(1, 0));
    crowd.arrive("third too", Line::Third);
    ASSERT_TRUE(settled(2, 0));
    crowd.arrive("second", Line::Second);
    ASSERT_TRUE(settled(3, 0));
    crowd.arrive("first", Line::First);
    ASSERT_TRUE(settled(3, 1)) << "the queue was full: the latest of the hindmost line gave way";
    EXPECT_EQ(crowd.answers.back(), "third too turned away");
    EXPECT_EQ(gate.waiting(Line::Third), 1);
    crowd.arrive("second too", Line::Second);
    ASSERT_TRUE(settled(3, 2));
    EXPECT_EQ(crowd.answers.back(), "third turned away");
    {
        Gate::Pass late(gate, Line::Second);
        EXPECT_FALSE(late) << "nobody behind its line: turned away itself";
        Gate::Pass third(gate, Line::Third);
        EXPECT_FALSE(third);
    }
    EXPECT_EQ(gate.waiting(Line::First), 1);
    EXPECT_EQ(gate.waiting(Line::Second), 2);
    crowd.release();
    EXPECT_EQ(crowd.answers, (std::vector<std::string>{"third too turned away", "third turned away", "first", "second", "second too"}));
    EXPECT_EQ(gate.inside(), 0);
    EXPECT_EQ(gate.waiting(), 0);
}

// Lines in front that always have someone do not starve those behind: a line passed over Patience times
// while it waited gets the next place, and so does the one behind it.
TEST(Gate, NoLineStarvesWithoutBound) {
    using Line = Gate::Line;
    Crowd crowd(64);
    ASSERT_TRUE(*crowd.holder);
    const int each = 2 * (Gate::Patience + 1);
    for (Line l : {Line::Third, Line::Second, Line::First})
        for (int i = 0; i < each; i++) {
            crowd.arrive(std::string(1, (char)('1' + (int)l)), l);
            ASSERT_TRUE(waitUntil([&] { return crowd.gate.waiting() == (int)crowd.threads.size(); }));
        }
    crowd.release();
    std::string order; // the lines in the order their holders passed: 1, 2, 3
    for (const std::string &a : crowd.answers)
        order += a.size() == 1 ? a : "x";
    ASSERT_EQ(order.size(), 3u * each);
    EXPECT_EQ(order.find('x'), std::string::npos) << order;
    // While the first line has anyone, the others each get a place after at most Patience places of it.
    std::string front = order.substr(0, order.rfind('1') + 1);
    for (char behind : {'2', '3'}) {
        size_t last = 0, at;
        while ((at = front.find(behind, last)) != std::string::npos) {
            EXPECT_LE((int)(at - last), Gate::Patience + 2) << behind << " in " << order;
            last = at + 1;
        }
        EXPECT_NE(front.find(behind), std::string::npos) << behind << " in " << order;
    }
    EXPECT_EQ(order.substr(0, Gate::Patience), std::string(Gate::Patience, '1')) << "the first line first";
}
