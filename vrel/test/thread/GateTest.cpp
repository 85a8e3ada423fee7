// The bound on costly work at once: holders up to the width pass, the queue waits for a place, and
// whoever finds the queue full, or waits past the time, is turned away.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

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
