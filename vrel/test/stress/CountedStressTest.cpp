#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../support/Watchdog.hpp"
#include "util/Counted.hpp"

using namespace vrel;

namespace {

// Writes its payload while made and checks it when freed: under the thread sanitizer a release that
// does not see the other holders' work, or a second free, is reported.
struct Shared : Counted {
    explicit Shared(std::atomic<int> *freed) : freed_(freed) {}
    void increment() noexcept { incrementCount(); }
    void decrement() noexcept {
        if (decrementCount())
            delete this;
    }
    ~Shared() {
        EXPECT_EQ(payload, 42);
        (*freed_)++;
    }
    int payload = 42;

private:
    std::atomic<int> *freed_;
};

} // namespace

// Many threads copy, move and drop handles to the same objects; each object is freed exactly once, by
// whichever thread held the last reference.
TEST(CountedStress, HandlesCopiedAndDroppedOnManyThreads) {
    Watchdog watchdog("the counted handle stress run", std::chrono::seconds(240));
    constexpr int Threads = 8, Objects = 200, Copies = 50;
    std::atomic<int> freed{0};
    for (int round = 0; round < Objects; round++) {
        Ref<Shared> origin(new Shared(&freed));
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; t++)
            threads.emplace_back([copy = origin]() mutable {
                std::vector<Ref<Shared>> held;
                for (int i = 0; i < Copies; i++)
                    held.push_back(copy);
                Ref<Shared> moved = std::move(copy);
                EXPECT_EQ(moved->payload, 42);
                held.clear();
            });
        origin.reset(); // often the last holder is one of the threads
        for (auto &thread : threads)
            thread.join();
    }
    EXPECT_EQ(freed.load(), Objects);
}
