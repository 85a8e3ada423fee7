// Where an agent's report runs in the built server: a known agent's on the connector's loop that read
// it, so that it needs no processor; whatever may wait (a host held by someone else, a new agent's
// registration, a login the realm has not verified lately) on a processor, never holding up the loop.
// The server has one loop and one processor, and the probe servlet holds that processor with a host
// borrowed for writing, for as long as the test wants.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

    static AgentReportOptions agent(const std::string &vigilid) {
        AgentReportOptions o;
        o.vigilid = vigilid;
        o.services = 3;
        return o;
    }
};

TEST_P(CollectorLoop, WhatMayWaitGoesToAProcessorWhileTheLoopAnswersKnownAgents) {
    // Both hosts known, and the agents' login verified once (on the processor, which is free now).
    ASSERT_EQ(post(agentReport(agent("loop-free"))), 200) << home->errorLog();
    ASSERT_EQ(post(agentReport(agent("loop-held"))), 200) << home->errorLog();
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

    struct Case {
        const char *what;
        const char *vigilid;
        const char *user;
        int status; // once the processor is free again
    };
    const Case waiting[] = {
        {"a known agent whose host is held", "loop-held", "vigil:vigil", 200},
        {"a new agent", "loop-new", "vigil:vigil", 200},
        {"a known agent with a password the realm has not verified", "loop-free", "vigil:not-the-password", 401},
    };
    std::vector<std::atomic<int>> statuses(std::size(waiting));
    std::vector<std::thread> posts;
    for (size_t i = 0; i < std::size(waiting); i++) {
        statuses[i] = -1;
        posts.emplace_back([&, i] { statuses[i] = postOnConnection(home->port, agentReport(agent(waiting[i].vigilid)), waiting[i].user); });
    }
    // Meanwhile the loop answers a known agent whose host is free, again and again.
    for (int i = 0; i < 3; i++) {
        AgentReportOptions o = agent("loop-free");
        o.seed = i + 2;
        EXPECT_EQ(postOnConnection(home->port, agentReport(o)), 200) << i << "\n" << home->errorLog();
    }
    for (size_t i = 0; i < std::size(waiting); i++)
        EXPECT_EQ(statuses[i], -1) << waiting[i].what << ": answered without a processor";

    vrel::test::writeFile(until, "go\n");
    holder.join();
    for (std::thread &t : posts)
        t.join();
    for (size_t i = 0; i < std::size(waiting); i++)
        EXPECT_EQ(statuses[i], waiting[i].status) << waiting[i].what << "\n" << home->errorLog();
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE vigilid='loop-new'", 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 3);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorLoop, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
