// The heartbeat watch in the running server, fed by agent reports: a host that reports with poll 1
// under a default skew of 2 and then falls silent gets an active heartbeat event within a few ticks,
// which its next report ends; after a restart, stale hosts get no event within one limit of the start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "descriptions/Codes.hpp"
#include "support/AgentReport.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {
namespace {

using HeartbeatReports = ReportingServer;

const std::string Heartbeat = "SELECT COUNT(*) FROM event WHERE event=" + std::to_string(EventKind_VigilHeartbeat);
const std::string ActiveHeartbeat = Heartbeat + " AND active=1";

TEST_P(HeartbeatReports, SilenceRaisesTheEventAndTheNextReportEndsIt) {
    execute("UPDATE corvan SET skew=2");
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-heartbeat";
    o.services = 3;
    o.poll = 1;
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();

    // Silent for more than 1 x 2 seconds: the watch, every 5 seconds, raises the failure.
    EXPECT_TRUE(waitUntil([&] { return value(ActiveHeartbeat) == 1; }, 15)) << home->errorLog();
    EXPECT_EQ(value(Heartbeat + " AND state=" + std::to_string(EventState_Failed) + " AND message LIKE 'No report from Vigil:%'"), 1);

    // The agent is back and reports every poll cycle again: the next tick ends the failure.
    EXPECT_TRUE(waitUntil(
        [&] {
            o.seed++;
            EXPECT_EQ(post(agentReport(o)), 200) << home->errorLog();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return value(ActiveHeartbeat) == 0;
        },
        15))
        << home->errorLog();
    EXPECT_EQ(value(Heartbeat + " AND state=" + std::to_string(EventState_Succeeded) + " AND message='Vigil status report received successfully'"), 1);
    EXPECT_EQ(home->stop(), 0) << home->output();
}

TEST_P(HeartbeatReports, ARestartGivesStaleHostsOneLimitFirst) {
    execute("UPDATE corvan SET skew=2");
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-stale";
    o.services = 2;
    o.poll = 30; // a limit of 60 seconds
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();

    // Its last report long ago, as after a server that was down for a while.
    execute("UPDATE host SET servicemodified=servicemodified-3600");
    home->start();
    std::this_thread::sleep_for(std::chrono::seconds(11)); // two ticks or more
    EXPECT_EQ(value(Heartbeat), 0) << "no failure within 60 s of the start";
    EXPECT_EQ(home->stop(), 0) << home->output();
}

// The watch's SQL runs on every dialect in BackgroundTasksTest; here the server's own timing counts.
INSTANTIATE_TEST_SUITE_P(Dialects, HeartbeatReports, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
