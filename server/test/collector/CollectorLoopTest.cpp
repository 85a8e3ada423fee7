// Where an agent's report runs in the built server: a known agent's on the connector's loop that read
// it, so that it needs no processor; whatever may wait (a host held by someone else, a new agent's
// registration, a login the realm has not verified lately) or takes long (a large report) on a
// processor, never holding up the loop.
// The server has one loop and one processor, and the probe servlet holds that processor with a host
// borrowed for writing, for as long as the test wants.
//
// A known agent's report leaves the loop too whenever its host is borrowed elsewhere at that instant:
// the heartbeat task borrows every host every 5 seconds, the write-behind holds a host while it writes
// it, the statistics store while it stores its values. Such a report waits for the held processor like
// the others, so the test never waits on one report for the next: it posts another.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "collector/CollectorServlet.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class CollectorLoop : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        installProbe();
        std::string xml = home->serverXml();
        home->setServerXml(replaced(xml, "<Connector ", "<Connector eventLoops=\"1\" processors=\"1\" "));
        home->start();
    }

    static AgentReportOptions agent(const std::string &vigilid, int services = 3) {
        AgentReportOptions o;
        o.vigilid = vigilid;
        o.services = services;
        return o;
    }
};

TEST_P(CollectorLoop, WhatMayWaitGoesToAProcessorWhileTheLoopAnswersKnownAgents) {
    // Both hosts known, and the agents' login verified once (on the processor, which is free now).
    ASSERT_EQ(post(agentReport(agent("loop-free"))), 200) << home->errorLog();
    ASSERT_EQ(post(agentReport(agent("loop-held"))), 200) << home->errorLog();
    // Their first writes done (the agent's service and the three reported): the reports below change no
    // stored row, so they queue no write that would borrow the host.
    for (const char *vigilid : {"loop-free", "loop-held"})
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM service s, host h WHERE s.hostid=h.id AND h.vigilid='" +
                                   std::string(vigilid) + "'",
                               4))
            << vigilid << "\n" << home->errorLog();
    WebClient admin = client();

    // The only processor holds the host of loop-held until the file until exists.
    std::string held = home->home.file("held"), until = home->home.file("until");
    std::thread holder([&] { admin.get("/probe/service?json=1&hold=loop-held&held=" + held + "&until=" + until); });
    struct Release {
        std::string until;
        std::thread &holder;
        ~Release() {
            vrel::test::writeFile(until, "go\n");
            if (holder.joinable())
                holder.join();
        }
    } release{until, holder};
    ASSERT_TRUE(waitUntil([&] { return access(held.c_str(), F_OK) == 0; }, 30)) << home->errorLog();

    // Requests that wait for the processor get no byte while it is held: longer than the test may hold it.
    constexpr int Silent = 600000;
    struct Case {
        const char *what;
        const char *vigilid;
        const char *user;
        int status; // once the processor is free again
        int services = 3;
    };
    // A report past the loop's bound (of 2,000 services) would hold the loop for long.
    const Case waiting[] = {
        {"a known agent whose host is held", "loop-held", "vigil:vigil", 200},
        {"a new agent", "loop-new", "vigil:vigil", 200},
        {"a known agent with a password the realm has not verified", "loop-free", "vigil:not-the-password", 401},
        {"a known agent's large report", "loop-free", "vigil:vigil", 200, 2000},
    };
    ASSERT_GT(agentReport(agent("loop-free", 2000)).size(), static_cast<size_t>(Collector::Limits::LoopBody));
    std::vector<std::atomic<int>> statuses(std::size(waiting));
    std::vector<std::thread> posts;
    for (size_t i = 0; i < std::size(waiting); i++) {
        statuses[i] = -1;
        posts.emplace_back([&, i] {
            statuses[i] = postOnConnection(home->port, agentReport(agent(waiting[i].vigilid, waiting[i].services)),
                                           waiting[i].user, "text/xml", nullptr, Silent);
        });
    }
    // Meanwhile the loop answers a known agent whose host is free, again and again. A report that is
    // not answered soon met its host borrowed elsewhere and waits for the processor: the next is posted,
    // and that one is answered once the processor is free.
    constexpr int OnLoop = 3, Tries = 8;
    std::vector<std::atomic<int>> loopStatuses(Tries);
    std::vector<std::thread> loopPosts;
    int answered = 0;
    for (int i = 0; i < Tries && answered < OnLoop; i++) {
        loopStatuses[i] = -1;
        AgentReportOptions o = agent("loop-free");
        o.seed = i + 2;
        loopPosts.emplace_back([&, i, report = agentReport(o)] {
            loopStatuses[i] = postOnConnection(home->port, report, "vigil:vigil", "text/xml", nullptr, Silent);
        });
        if (waitUntil([&] { return loopStatuses[i] != -1; }, 30)) {
            EXPECT_EQ(loopStatuses[i], 200) << i << "\n" << home->errorLog();
            answered++;
        }
    }
    EXPECT_EQ(answered, OnLoop) << "known agents' reports answered while the only processor was held";
    for (size_t i = 0; i < std::size(waiting); i++)
        EXPECT_EQ(statuses[i], -1) << waiting[i].what << ": answered without a processor";

    vrel::test::writeFile(until, "go\n");
    holder.join();
    for (std::thread &t : posts)
        t.join();
    for (std::thread &t : loopPosts)
        t.join();
    for (size_t i = 0; i < std::size(waiting); i++)
        EXPECT_EQ(statuses[i], waiting[i].status) << waiting[i].what << "\n" << home->errorLog();
    for (size_t i = 0; i < loopPosts.size(); i++)
        EXPECT_EQ(loopStatuses[i], 200) << "known agent's report " << i << "\n" << home->errorLog();
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE vigilid='loop-new'", 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 3);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorLoop, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
