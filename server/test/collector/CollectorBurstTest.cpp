// A registration burst: many new agents post their first report at once, each report with an event. The
// server's own writers (the write-behind, the id reservations, the statistics store, the events
// aggregation) meet on the database meanwhile; they wait for each other, so after the stop every host,
// service and statistic is stored, the next start's events summary counts every event, and the error
// log is empty: no writer gave up on the database's lock or put its work off for want of a connection
// while the agents' requests held the pool's.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentReport.hpp"
#include "support/CorvanHome.hpp"
#include "support/Gzip.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {
namespace {

constexpr int Agents = 400;
constexpr int Services = 30;
constexpr int Posters = 32;

class RegistrationBurst : public ReportingServer {
protected:
    static std::string reportOf(int agent) {
        AgentReportOptions o;
        o.vigilid = "burst-" + std::to_string(agent);
        o.localhostname = "burst-" + std::to_string(agent) + ".example.org";
        o.services = Services;
        // The same values for every agent: each host stores the same statistics.
        o.seed = 7;
        o.events = {AgentEvent{agentServiceName(o, 1)}};
        o.events[0].message = "burst event " + std::to_string(agent);
        o.events[0].collectedsec = (long long)time(nullptr);
        return agentReport(o);
    }

    std::string burstHosts() const { return "SELECT id FROM host WHERE vigilid LIKE 'burst-%'"; }

    /** The report's status as an agent ends up with it: a full write-behind answers 503, and so does a
     *  login past those that may wait for the agents' first checks (429 once the address has failures):
     *  the agent comes back, as a real one does. */
    int postAsAgent(const std::string &report, const std::string &moreHead = "") {
        int status = 0;
        for (int attempt = 0; attempt < 60; attempt++) {
            status = postOnConnection(home->port, report, "vigil:vigil", "text/xml", nullptr, 120000, moreHead);
            if (status != 503 && status != 429)
                break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return status;
    }

    /** No line of a writer that gave up on the database's lock, wrote a failed batch again or put its
     *  work off. */
    static void expectNoWriterGaveUp(const std::string &log) {
        for (const char *line : {"database is locked", "did not go through", "no transaction is active",
                                 "when storing hostid", "execute failed", "not available", "will retry"})
            EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log.substr(0, 4000);
    }
};

TEST_P(RegistrationBurst, EveryNewAgentIsStoredAndNoWriterGivesUp) {
    home->start();
    std::vector<std::string> reports;
    for (int a = 0; a < Agents; a++)
        reports.push_back(reportOf(a));
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < Posters; t++)
        posters.emplace_back([&] {
            for (int a; (a = next++) < Agents;)
                if (postAsAgent(reports[(size_t)a]) != 200)
                    refused++;
        });
    for (auto &t : posters)
        t.join();
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'burst-%'") == Agents; }, 300))
        << home->errorLog().substr(0, 4000);
    EXPECT_EQ(home->stop(LoadedStopSeconds), 0) << home->output();
    std::string burstLog = home->errorLog();
    EXPECT_TRUE(burstLog.empty()) << burstLog.substr(0, 4000);

    EXPECT_EQ(value("SELECT COUNT(*) FROM service WHERE hostid IN (" + burstHosts() + ")"), (long long)Agents * (Services + 1));
    // Every host stored the statistics of the same report; none is missing a row.
    std::string perHost = "SELECT s.hostid, COUNT(*) AS n FROM statistics st, service s WHERE st.serviceid = s.id AND "
                          "s.hostid IN (" + burstHosts() + ") GROUP BY s.hostid";
    long long most = value("SELECT MAX(n) FROM (" + perHost + ") t");
    EXPECT_GT(most, (long long)Services);
    EXPECT_EQ(value("SELECT COUNT(*) FROM (" + perHost + ") t WHERE n = " + std::to_string(most)), Agents);
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message LIKE 'burst event %'"), Agents);
    // The start rebuilds the per-minute event counts from the events of the last day.
    home->start();
    EXPECT_EQ(value("SELECT SUM(count) FROM statistics_events WHERE hostid IN (" + burstHosts() + ")"), Agents);
    EXPECT_EQ(home->stop(), 0) << home->output();

    expectNoWriterGaveUp(home->errorLog() + home->output());
}

// SQLite, whose one writer at a time is where the writers met; a database server's stop of such a burst
// under the sanitizers outlasts the test's bound on a stop.
INSTANTIATE_TEST_SUITE_P(Dialects, RegistrationBurst, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

// Few new agents with large reports: each host's first write takes more ids at once (its services and
// their statistics) than the id sequence holds in reserve, while the write-behind's transaction holds
// the write lock that the reserve's raise waits for. No writer waits for itself until the database gives
// up: every service and event is stored, nothing is written again for a failed batch, and the stop
// gets on.
class LargeReports : public RegistrationBurst {};

TEST_P(LargeReports, EveryServiceIsStoredAndNoWriterGivesUp) {
    constexpr int Large = 32, LargeServices = 1500;
    home->start();
    std::vector<std::string> reports;
    for (int a = 0; a < Large; a++) {
        AgentReportOptions o;
        o.vigilid = "large-" + std::to_string(a);
        o.localhostname = o.vigilid + ".example.org";
        o.services = LargeServices;
        o.seed = (unsigned)a + 1;
        o.events = {AgentEvent{agentServiceName(o, 1)}};
        o.events[0].message = "large event " + std::to_string(a);
        o.events[0].collectedsec = (long long)time(nullptr);
        reports.push_back(vrel::test::gzip(agentReport(o)));
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int a = 0; a < Large; a++)
        posters.emplace_back([&, a] {
            if (postAsAgent(reports[(size_t)a], "Content-Encoding: gzip\r\n") != 200)
                refused++;
        });
    for (auto &t : posters)
        t.join();
    EXPECT_EQ(refused, 0);
    const std::string hosts = "SELECT id FROM host WHERE vigilid LIKE 'large-%'";
    const std::string stored = "SELECT COUNT(*) FROM service WHERE hostid IN (" + hosts + ")";
    EXPECT_TRUE(waitUntil([&] { return value(stored) == (long long)Large * (LargeServices + 1); }, 600))
        << value(stored) << "\n" << home->errorLog().substr(0, 4000);
    // The stop writes the running timeframes of every statistic (some 300,000 here) at each level: the
    // bound is one for a loaded machine under the sanitizers.
    EXPECT_EQ(home->stop(LoadedStopSeconds), 0) << home->output();
    EXPECT_EQ(value(stored), (long long)Large * (LargeServices + 1));
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE message LIKE 'large event %'"), Large);
    expectNoWriterGaveUp(home->errorLog() + home->output());
}

INSTANTIATE_TEST_SUITE_P(Dialects, LargeReports, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
