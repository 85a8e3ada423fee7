#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/Wait.hpp"
#include "../support/Watchdog.hpp"
#include "base/ContainerGlobals.hpp"
#include "event/Reactor.hpp"
#include "process/Command.hpp"
#include "process/Process.hpp"

using namespace vrel;

namespace {

struct Tally {
    std::atomic<int> exits{0}, wrong{0}, timeouts{0};
};

// The exit code each child is asked for, or 9 when the starting thread kills it at once.
struct Expect {
    Tally *tally;
    int status;
};

} // namespace

// Threads start children at once while the loop reaps them: no exit is lost or reported twice, each
// status reaches its own process, and kills from onExec race the exit without harm. The starting threads
// end while their last children exit, and the thread sanitizer drops a signal taken by an ending thread:
// those exits must still be seen.
TEST(CommandStress, ChildrenFromManyThreads) {
    Watchdog watchdog("the command stress run", std::chrono::seconds(240));
    constexpr int Threads = 4, Runs = 100;
    ContainerGlobals::Concurrency = 64;
    Reactor *r = Reactor::getInstance();
    std::thread loop([r] { r->start(); });
    ASSERT_TRUE(waitUntil([r] { return r->isRunning(); }));
    Tally tally;
    std::vector<std::thread> starters;
    std::vector<Expect> expects((size_t)(Threads * Runs));
    for (int t = 0; t < Threads; t++) {
        starters.emplace_back([&, t] {
            for (int i = 0; i < Runs; i++) {
                Expect &e = expects[(size_t)(t * Runs + i)];
                bool kill = i % 5 == 0;
                e = {&tally, kill ? 9 : i % 7};
                std::string script = kill ? "sleep 30" : "exit " + std::to_string(i % 7);
                Command c;
                c.setCommand("/bin/sh", "-c", script.c_str());
                c.setOnExit(
                    [](Process *p, void *data) {
                        auto *x = static_cast<Expect *>(data);
                        if (p->exitStatus() != x->status)
                            x->tally->wrong++;
                        x->tally->exits++;
                    },
                    &e);
                c.setOnTimeout(
                    60, [](Process *, void *data) { static_cast<Expect *>(data)->tally->timeouts++; }, &e);
                if (kill)
                    c.setOnExec([](Process *p, void *) { p->kill(); }, nullptr);
                c.execute();
            }
        });
    }
    for (auto &s : starters)
        s.join();
    EXPECT_TRUE(waitUntil([&] { return tally.exits.load() == Threads * Runs; }, 120)) << tally.exits.load();
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_EQ(tally.timeouts.load(), 0);
    r->stop();
    loop.join();
    Reactor::free();
}
