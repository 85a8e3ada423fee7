// A stop while agents are still sending their reports. An agent deletes a report answered 200, so a report
// whose body has not all come must get no success when the server stops (a 503, or the connection closed
// without an answer); the temporary files of such bodies go with them, and once the connectors have
// stopped no request body is counted any more, in memory or in a file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/AgentReport.hpp"
#include "support/ReportingServer.hpp"
#include "util/Base64.hpp"

namespace corvan::test {
namespace {

using CollectorStop = ReportingServer;

TEST_P(CollectorStop, AReportWhoseBodyHasNotAllComeGetsNoSuccessAtTheStop) {
    AgentReportOptions o;
    o.vigilid = "stopped-agent";
    o.services = 5;
    const std::string report = agentReport(o);
    ASSERT_GT(report.size(), 148u);
    struct Case {
        const char *what;
        int connections;
        int64_t announced; // Content-Length
        std::string sent;  // of the body, with the head
    } cases[] = {
        // Past the 256 KB the shipped configuration keeps in memory: each body has its temporary file.
        {"heads announcing 1,000,000 bytes and sending none", 300, 1000000, ""},
        {"heads with the first 148 bytes of a report", 200, (int64_t)report.size(), report.substr(0, 148)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vrel::test::TempDir work;
        const size_t logged = home->errorLog().size();
        // A fresh server: the agents' login has not been verified lately, so each head is checked on a
        // processor, which then begins its body.
        home->start({"-d", "-w", work.path()});
        const std::string user = "vigil:vigil";
        const std::string head = "POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                 vrel::Base64::encode(user.data(), user.size()) +
                                 "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(c.announced) +
                                 "\r\n\r\n";
        std::vector<int> agents;
        for (int i = 0; i < c.connections; i++) {
            int s = vrel::test::connectTo(home->port);
            ASSERT_GE(s, 0) << i;
            ASSERT_TRUE(vrel::test::sendBytes(s, head + c.sent)) << i;
            agents.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the stop comes while they wait, whatever they reached
        EXPECT_EQ(home->stop(LoadedStopSeconds), 0) << home->output();
        int successes = 0, unavailable = 0, silent = 0;
        for (int s : agents) {
            std::string answer = vrel::test::readToEnd(s, nullptr, 10000);
            close(s);
            if (answer.compare(0, 10, "HTTP/1.1 2") == 0 && ++successes <= 3)
                ADD_FAILURE() << "a body not all sent was answered:\n" << answer.substr(0, 300);
            if (answer.compare(0, 12, "HTTP/1.1 503") == 0)
                unavailable++;
            if (answer.empty())
                silent++;
        }
        EXPECT_EQ(successes, 0) << unavailable << " answered 503, " << silent << " closed without an answer";
        EXPECT_EQ(work.names(), std::vector<std::string>{}) << "temporary body files left after the exit";
        const std::string logs = home->output() + home->errorLog().substr(logged);
        EXPECT_NE(logs.find("Request bodies held after the connectors stopped: 0 bytes in memory, 0 in temporary files"),
                  std::string::npos)
            << logs.substr(logs.size() > 4000 ? logs.size() - 4000 : 0);
        EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid='stopped-agent'"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorStop, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
