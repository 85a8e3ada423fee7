// What an agent was told is kept, is kept: 200 agents post reports (each with an event of its own text)
// while the server is stopped with SIGTERM, or while PostgreSQL is down for 30 s; every report answered
// 200 has its host, its services and its event in the database afterwards, and no event is stored twice.
#include <gtest/gtest.h>

#include <string>

#include "support/AgentFleet.hpp"
#include "support/CorvanHome.hpp"
#include "support/ReportingServer.hpp"
#include "support/ScratchDatabase.hpp"

namespace corvan::test {
namespace {

constexpr int Agents = 200;
constexpr int Services = 5;

class CollectorDurability : public ReportingServer {
protected:
    /** Every report carries an event, four a second for one service of a host: above the collector's
     *  default bound on events a minute, which would drop (rightly) what the test counts as kept. */
    void SetUp() override {
        ReportingServer::SetUp();
        if (home)
            home->collectorParameter("eventsPerMinute", "1000");
    }
};

TEST_P(CollectorDurability, SigtermUnderLoadKeepsEveryAnsweredReport) {
    home->start();
    AgentFleet load("durable-", Agents, Services);
    load.start(home->port, 1700000000);
    ASSERT_TRUE(waitUntil([&] { return load.answered >= Agents; }, 60)) << load.answered << "\n" << home->errorLog();
    // Stopped while the agents still post.
    EXPECT_EQ(home->stop(LoadedStopSeconds), 0) << home->output();
    load.join();
    load.expectKept(url);
    // And after a restart, nothing of it went missing (the hosts were loaded from the database).
    home->start();
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'durable-%'"), static_cast<long long>(load.agents.size()));
}

// The database goes away for 30 s under load and comes back: what was answered 200 meanwhile is written
// once it is back (the write-behind queue and the hosts' failed-write marks keep it), nothing twice.
TEST_P(CollectorDurability, DatabaseDownFor30sUnderLoad) {
    if (std::string(GetParam()) != "postgresql")
        GTEST_SKIP() << "a database server that can be stopped";
    const char *servers = getenv("CORVAN_TEST_DB_DIR");
    ASSERT_TRUE(servers);
    home->start();
    AgentFleet load("durable-", Agents, Services);
    load.start(home->port, 1700000000);
    ASSERT_TRUE(waitUntil([&] { return load.agentsAnswered() == static_cast<size_t>(Agents); }, 60)) << home->errorLog();
    int before = load.answered;
    std::string out;
    EXPECT_EQ(run(home->home, {"bash", source("scripts/db-servers.sh"), "restart", servers, "pg", "30"}, &out), 0) << out;
    int during = load.answered - before;
    // The agents stop; the server catches up with what it answered while the database was away (its
    // write-behind queue drains at its own pace), then the stop writes the rest.
    load.join();
    EXPECT_TRUE(waitUntil([&] {
        return value("SELECT COUNT(*) FROM event WHERE message LIKE 'durable-%'") >= static_cast<long long>(load.stored.size());
    }, 180))
        << load.stored.size() << " events answered\n" << home->errorLog().substr(0, 4000);
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_GT(during, 0) << "no report was answered 200 while the database was down";
    load.expectKept(url);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorDurability, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
