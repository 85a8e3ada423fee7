// docs/agent-reports.md as an operator follows it: its example report, saved as report.xml, is posted by
// each of its curl lines, as written but for the port, to the built server; each prints 200 and the host,
// its services and its event are there as the text says. The same line without the text/xml type, or with
// a wrong password, gets the answer that the doc's table gives. The doc cannot drift from the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DocsExample.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {
namespace {

class AgentReportDoc : public ReportingServer {
protected:
    /** Runs a shell line in the home, with the agents' password in AGENT_PASSWORD: what it printed. */
    std::string shell(const std::string &line, const std::string &password = "vigil") {
        std::string out;
        run(home->home, {"env", "AGENT_PASSWORD=" + password, "bash", "-c", "cd '" + home->home.path() + "' && " + line}, &out);
        return out;
    }
};

TEST_P(AgentReportDoc, ExampleAndCurlLinesWorkAsWritten) {
    if (!home)
        return;
    std::string doc = readFile(source("docs/agent-reports.md"));
    std::vector<std::string> reports = markdownBlocks(doc, "xml"), commands = markdownBlocks(doc, "sh");
    ASSERT_EQ(reports.size(), 1u) << "one example report";
    ASSERT_GE(commands.size(), 1u) << "the curl line of the request";
    // The README points to the doc.
    EXPECT_NE(readFile(source("README.md")).find("docs/agent-reports.md"), std::string::npos);
    home->start();
    writeFile(home->home.file("report.xml"), reports[0]);
    const std::string address = "http://127.0.0.1:8080/";
    for (std::string line : commands) {
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        ASSERT_EQ(line.rfind("curl ", 0), 0u) << line;
        ASSERT_NE(line.find(address), std::string::npos) << line;
        line = replaced(line, address, home->url("/"));
        EXPECT_EQ(shell(line), "200\n") << line << "\n" << home->output();
    }
    // What the text says the example makes.
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host h, name n WHERE h.nameid=n.id AND n.name='web-01.example.net'", 1));
    long long host = hostId(DocsExampleAgent);
    EXPECT_TRUE(eventually(services(host), 4)) << "the agent's own service and the report's three";
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM service s, name n WHERE s.nameid=n.id AND n.name='nginx' AND s.status=512 "
                           "AND s.hostid=" + std::to_string(host),
                           1));
    EXPECT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM event WHERE message='process is not running'") >= 1; }, 20));

    // The answers of the doc's table, by the same line changed as an operator might get it wrong.
    // The error page comes before the status that -w prints last.
    auto status = [](const std::string &out) { return out.size() >= 4 ? out.substr(out.size() - 4) : out; };
    std::string line = replaced(commands[0].substr(0, commands[0].find('\n')), address, home->url("/"));
    EXPECT_EQ(status(shell(replaced(line, "-H 'Content-Type: text/xml' ", ""))), "415\n") << "no text/xml type: a form";
    EXPECT_EQ(status(shell(line, "not-the-password")), "401\n") << "a wrong password";
    EXPECT_EQ(status(shell(replaced(line, "--data-binary @report.xml", "--data-binary '<vigil version=\"5.33.0\"/>'"))), "500\n")
        << "a report without its id";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AgentReportDoc, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
