// The bound on costly work at once: holders up to the width pass, the queue waits for a place and gets
// it in arrival order, and whoever finds the queue full, or waits past the time, is turned away; those
// let ahead have a line of their own, served first.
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

// A holder let ahead waits in a line of its own when the other is full, and a place that comes free goes
// to it before anyone in the other line; its line is bounded the same way.
TEST(Gate, AheadWaitsInItsOwnLineAndIsServedFirst) {
    Gate gate(1, 2, 60000);
    auto holder = std::make_unique<Gate::Pass>(gate);
    ASSERT_TRUE(*holder);
    std::mutex orderMutex;
    std::vector<std::string> order;
    std::vector<std::thread> line;
    auto arrive = [&](std::string who, bool ahead) {
        line.emplace_back([&, who, ahead] {
            Gate::Pass pass(gate, ahead);
            std::lock_guard lock(orderMutex);
            order.push_back(pass ? who : who + " turned away");
        });
    };
    for (const char *who : {"first", "second"}) {
        arrive(who, false);
        ASSERT_TRUE(waitUntil([&] { return gate.waiting() == (int)line.size(); }));
    }
    {
        Gate::Pass late(gate);
        EXPECT_FALSE(late) << "the line is full";
    }
    for (const char *who : {"ahead", "ahead too"}) {
        arrive(who, true);
        ASSERT_TRUE(waitUntil([&] { return gate.waiting() == (int)line.size(); })) << "waits, though the other line is full";
    }
    {
        Gate::Pass late(gate, true);
        EXPECT_FALSE(late) << "its own line is full too";
    }
    EXPECT_TRUE(order.empty());
    holder.reset(); // each that passes leaves at once, handing its place on
    for (auto &t : line)
        t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"ahead", "ahead too", "first", "second"}));
    EXPECT_EQ(gate.inside(), 0);
    EXPECT_EQ(gate.waiting(), 0);
}
