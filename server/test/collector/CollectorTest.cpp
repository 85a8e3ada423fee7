// Agent reports posted with curl to the built server, logged in with Basic as the agents' user, and the
// rows they leave: on SQLite, and on PostgreSQL and MariaDB when scripts/with-db-servers.sh started them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "collector/CollectorServlet.hpp"
#include "descriptions/Codes.hpp"
#include "support/AgentReport.hpp"
#include "support/CorvanHome.hpp"
#include "support/ReportingServer.hpp"
#include "support/Gzip.hpp"
#include "support/ScratchDatabase.hpp"

namespace corvan::test {
namespace {

using CollectorReports = ReportingServer;

TEST_P(CollectorReports, NewHostKnownHostAndNewIncarnation) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-incarnations";
    o.services = 12;
    o.hostgroups = {"Production"};
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
    long long host = hostId(o.vigilid);
    // The report's services and the agent's own.
    EXPECT_TRUE(eventually(services(host), 13)) << value(services(host));
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM groupedhost WHERE hostid=" + std::to_string(host), 1));

    // Known host, same incarnation: one host still, nothing deleted; another letter case joins the same group.
    o.seed = 2;
    o.hostgroups = {"production"};
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    o.incarnation += 100;
    o.services = 5;
    o.seed = 3;
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    // A new incarnation: the services that it no longer names go with the next write.
    EXPECT_TRUE(eventually(services(host), 6)) << value(services(host));
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM hostgroup"), 1);
    EXPECT_TRUE(eventually("SELECT incarnation FROM host WHERE id=" + std::to_string(host), o.incarnation));
    EXPECT_EQ(home->stop(), 0) << home->output();
    // What the report said of the host reached its row.
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE platformname='Linux' AND platformcpu=8 AND portin=2812 AND "
                    "ipaddrin='127.0.0.1' AND uname='admin'"),
              1);
}

// The agent's login changes with nothing else of its report: the host takes and writes the new one, or
// the actions sent to the agent would go on failing with the old. Credentials never reach the log.
TEST_P(CollectorReports, ChangedCredentialsAloneAreWritten) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-credentials";
    o.services = 3;
    o.username = "userA";
    o.password = "pwA-secret";
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    std::string stored = "SELECT COUNT(*) FROM host WHERE vigilid='agent-credentials' AND uname='%s' AND password='%s'";
    auto credentials = [&](const char *user, const char *password) {
        char sql[256];
        snprintf(sql, sizeof sql, stored.c_str(), user, password);
        return std::string(sql);
    };
    ASSERT_TRUE(eventually(credentials("userA", "pwA-secret"), 1)) << home->errorLog();
    // The same report with other credentials, then with a password alone changed.
    o.username = "userB";
    o.password = "pwB-secret";
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    EXPECT_TRUE(eventually(credentials("userB", "pwB-secret"), 1)) << home->errorLog();
    o.password = "pwC-secret";
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    EXPECT_TRUE(eventually(credentials("userB", "pwC-secret"), 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    for (const char *secret : {"pwA-secret", "pwB-secret", "pwC-secret"}) {
        EXPECT_EQ(home->errorLog().find(secret), std::string::npos) << secret;
        EXPECT_EQ(home->output().find(secret), std::string::npos) << secret;
    }
}

TEST_P(CollectorReports, EventActiveThenInactive) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-events";
    o.services = 4;
    std::string failing = agentServiceName(o, 1);
    ASSERT_EQ(post(agentReport(o)), 200);
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20));
    long long host = hostId(o.vigilid);
    EXPECT_TRUE(eventually(services(host), 5));

    o.events = {AgentEvent{failing, EventKind_Existence, EventState_Failed, Action_Alert, ServiceType_Process,
                           "process is not running", o.incarnation + 10}};
    ASSERT_EQ(post(agentReport(o)), 200);
    std::string active = "SELECT COUNT(*) FROM event WHERE active=1 AND hostid=" + std::to_string(host);
    EXPECT_TRUE(eventually(active, 1)) << home->errorLog();
    EXPECT_EQ(value("SELECT state FROM event WHERE hostid=" + std::to_string(host)), EventState_Failed);

    o.events = {AgentEvent{failing, EventKind_Existence, EventState_Succeeded, Action_Alert, ServiceType_Process,
                           "process is running", o.incarnation + 20}};
    ASSERT_EQ(post(agentReport(o)), 200);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE hostid=" + std::to_string(host), 2));
    EXPECT_TRUE(eventually(active, 0));
}

// Reports that are refused, each with its answer; none leaves a host.
TEST_P(CollectorReports, RefusedReports) {
    home->start({"-d"});
    AgentReportOptions o;
    o.vigilid = "agent-refused";
    o.services = 3;
    std::string report = agentReport(o);
    std::string old = report;
    old.replace(old.find("version=\"5.33.0\""), 16, "version=\"5.1\"");
    std::string secondRoot = report + "<vigil id=\"other\" incarnation=\"1\" version=\"5.33.0\"></vigil>";
    std::string badType = report;
    badType.replace(badType.find("<type>3</type>"), 14, "<type>4711</type>");
    // One XML token past its bound, wherever it stands; below it the collector's own limits answer.
    const size_t past = corvan::Collector::Limits::Token + 1;
    const std::string platform = "<platform>", pastToken = "more than 65536 bytes in one token";
    struct Case {
        const char *name;
        std::string body;
        int status;
        const char *text;
    } cases[] = {
        {"old version", old, 500, "Unsupported Vigil version (5.1) -- Corvan 4.3.4 requires Vigil 5.2 or later"},
        {"second root", secondRoot, 500, "XML start element parse error -- invalid tag <vigil> (parser state: 1)"},
        {"service type out of range", badType, 500, "Value of <type> out of range: 4711"},
        {"not a report", "<html></html>", 500, "XML start element parse error -- invalid tag <html>"},
        {"long blanks", replaced(report, platform, platform + std::string(past, ' ')), 413, pastToken.c_str()},
        {"long comment", replaced(report, platform, "<!--" + std::string(past, 'c') + "-->" + platform), 413,
         pastToken.c_str()},
        {"long text", replaced(report, "<name>", "<name>" + std::string(past, 'n')), 413, pastToken.c_str()},
        {"text within the bound", replaced(report, "<name>", "<name>" + std::string(5000, 'n')), 413,
         "bytes in an element"},
    };
    for (const Case &c : cases) {
        std::string answer;
        EXPECT_EQ(post(c.body, {}, &answer), c.status) << c.name;
        // The error page shows the text entity-escaped.
        std::string shown = replaced(replaced(c.text, "<", "&lt;"), ">", "&gt;");
        EXPECT_NE(answer.find(shown), std::string::npos) << c.name << ": " << answer;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 0);
    // The debug dump of a failed report keeps the agent's password out and is the owner's only.
    std::string dumps = home->home.file("logs");
    std::string out;
    run(home->home, {"sh", "-c", "cat " + dumps + "/error.*.xml; stat -c %a " + dumps + "/error.*.xml"}, &out);
    EXPECT_EQ(out.find("<password>" + o.password + "<"), std::string::npos) << out;
    EXPECT_NE(out.find("<password>******<"), std::string::npos) << out;
    EXPECT_NE(out.find("600"), std::string::npos) << out;
}

// Rules decide alerts only: a report joins a group that a rule names, which is how rules reach new
// hosts. Roles decide who sees and acts on hosts: a report never joins a group that a role row names,
// and the refused join is logged (debug) with the group's name.
TEST_P(CollectorReports, HostGroupsOfRulesOpenGroupsOfRolesClosed) {
    execute("INSERT INTO name (id, name) VALUES (900001, 'Web'), (900002, 'Admins')");
    execute("INSERT INTO hostgroup (id, nameid) VALUES (900011, 900001), (900012, 900002)");
    execute("INSERT INTO rule (id, description, active, operator) VALUES (900031, 'web alerts', 1, 0)");
    execute("INSERT INTO rulerow (id, ruleid) VALUES (900021, 900031)");
    execute("INSERT INTO rulerowhostgroup (rulerowid, hostgroupid) VALUES (900021, 900011)");
    execute("INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (900022, 900012)");
    home->start({"-d"});
    AgentReportOptions o;
    o.vigilid = "agent-groups";
    o.services = 2;
    o.hostgroups = {"web", "Admins"};
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
    long long host = hostId(o.vigilid);
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM groupedhost WHERE groupid=900011 AND origin=1 AND hostid=" + std::to_string(host)), 1)
        << "a group that a rule names";
    EXPECT_EQ(value("SELECT COUNT(*) FROM groupedhost WHERE groupid=900012"), 0) << "a group that a role names";
    EXPECT_NE(home->output().find("'Admins'"), std::string::npos) << home->output();
}

// Report text never starts a log line of its own: a value holding a line end and a time stamp is logged
// escaped, inside the line that reports the refusal.
TEST_P(CollectorReports, ReportTextCannotForgeLogLines) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-forger";
    std::string report = agentReport(o);
    const std::string memory = "<memory>16318412</memory>";
    ASSERT_NE(report.find(memory), std::string::npos);
    report.replace(report.find(memory), memory.size(), "<memory>many\n2031-01-01 00:00:00 forged line\r\x1b[2J</memory>");
    EXPECT_EQ(post(report), 500);
    std::string log = home->errorLog();
    EXPECT_EQ(log.find("\n2031-01-01"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("many\\n2031-01-01 00:00:00 forged line\\r\\x1b[2J"), std::string::npos) << log;
}

// Line ends and other control characters that a report carries (as character references or as they
// stand in character data) reach no stored name or text: each becomes a blank; a tab stays. A host name
// with a line end would otherwise start a line of its own wherever it is printed, an alert mail's text
// part among them.
TEST_P(CollectorReports, ControlCharactersInReportedTextsBecomeBlanks) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-controls";
    o.services = 3;
    o.localhostname = "web&#13;&#10;Bcc: victim@example.org";
    o.hostgroups = {"Prod&#10;uction"};
    std::string failing = agentServiceName(o, 1);
    o.events = {AgentEvent{failing, EventKind_Existence, EventState_Failed, Action_Alert, ServiceType_Process,
                           "not running\r\nBcc: victim@example.org\x01\x7f\xc2\x85" "end\tof line", o.incarnation + 10}};
    std::string report = replaced(agentReport(o), "<name>Linux</name>", "<name>Lin&#x0A;ux&#9;x</name>");
    report = replaced(report, "<servicegroup name=\"group 0\">", "<servicegroup name=\"group&#10;0\">");
    ASSERT_EQ(post(report), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
    long long host = hostId(o.vigilid);
    std::string h = std::to_string(host);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE hostid=" + h, 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    struct Case {
        const char *what;
        std::string sql;
    } cases[] = {
        {"host name", "SELECT COUNT(*) FROM host h, name n WHERE h.nameid=n.id AND n.name='web  Bcc: victim@example.org' AND h.id=" + h},
        {"the agent's service, named as the host", "SELECT COUNT(*) FROM service s, name n WHERE s.nameid=n.id AND "
                                                  "n.name='web  bcc: victim@example.org' AND s.hostid=" + h},
        {"platform word, its tab kept", "SELECT COUNT(*) FROM host WHERE platformname='Lin ux\tx' AND id=" + h},
        {"event message", "SELECT COUNT(*) FROM event WHERE message='not running  Bcc: victim@example.org   end\tof line' AND hostid=" + h},
        {"service group", "SELECT COUNT(*) FROM servicegroup g, name n WHERE g.nameid=n.id AND n.name='Group 0' AND g.hostid=" + h},
        {"host group", "SELECT COUNT(*) FROM hostgroup g, name n WHERE g.nameid=n.id AND n.name='Prod uction'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(value(c.sql), 1) << c.what;
}

// A report may begin with a UTF-8 byte-order mark, as a document written by an editor does.
TEST_P(CollectorReports, ByteOrderMarkBeforeTheReport) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-bom";
    o.services = 2;
    std::string answer;
    EXPECT_EQ(post("\xEF\xBB\xBF" + agentReport(o), {}, &answer), 200) << answer << home->errorLog();
    EXPECT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
}

// A report that is not applied is never answered 200, which would have the agent delete it: a body of
// a kind agents never send (a form, a multipart body even with an "XML" part) gets 415 on its head, an
// empty one 400 naming the "XML" part, a login of a user the engine does not know 403.
TEST_P(CollectorReports, ReportsNotAppliedAreRefused) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-unapplied";
    o.services = 2;
    const std::string report = agentReport(o);
    // A user that the realm finds in the database but the engine's user cache, loaded at start-up, does not know.
    execute("INSERT INTO users (id, uname, password, fullname, refresh) SELECT 900, 'stranger', password, 'Stranger', 0 "
            "FROM users WHERE uname='vigil'");
    execute("INSERT INTO userroles (userid, roleid) SELECT 900, roleid FROM userroles WHERE userid=8");
    const auto multipart = [&](const char *name) {
        return std::string("--b\r\nContent-Disposition: form-data; name=\"") + name +
               "\"\r\nContent-Type: text/xml\r\n\r\n" + report + "\r\n--b--\r\n";
    };
    struct Case {
        const char *what;
        std::string body, user, contentType;
        int status;
        const char *text;
    } cases[] = {
        {"a form post", "report=" + report, "vigil:vigil", "application/x-www-form-urlencoded", 415,
         "This URL takes no body of that Content-Type"},
        {"a multipart post without the XML part", multipart("report"), "vigil:vigil", "multipart/form-data; boundary=b",
         415, "This URL takes no body of that Content-Type"},
        {"a multipart post with the XML part", multipart("XML"), "vigil:vigil", "multipart/form-data; boundary=b", 415,
         "This URL takes no body of that Content-Type"},
        {"a JSON post", "{}", "vigil:vigil", "application/json", 415, "This URL takes no body of that Content-Type"},
        {"an empty body", "", "vigil:vigil", "text/xml", 400, "XML&#34; part (a text/xml body) is missing"},
        {"a user the engine does not know", report, "stranger:vigil", "text/xml", 403, "not a known user"},
    };
    for (const Case &c : cases) {
        std::string answer;
        EXPECT_EQ(postOnConnection(home->port, c.body, c.user, c.contentType, &answer), c.status) << c.what << "\n" << answer;
        EXPECT_NE(answer.find(c.text), std::string::npos) << c.what << "\n" << answer;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 0);
    // The same report as the agent posts it is applied.
    EXPECT_EQ(postOnConnection(home->port, report), 200) << home->errorLog();
    EXPECT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
}

TEST_P(CollectorReports, UserWithoutAnyHostPermission) {
    execute("DELETE FROM userroles WHERE userid=8");
    home->start();
    AgentReportOptions o;
    std::string answer;
    EXPECT_EQ(post(agentReport(o), {}, &answer), 500);
    EXPECT_NE(answer.find("Permission denied: collector role with any-host permission is required to be able to "
                          "create a new host"),
              std::string::npos)
        << answer;
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 0);
}

TEST_P(CollectorReports, GzipBodyAndUnknownElement) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-gzip";
    o.services = 30;
    // A gzip body is inflated on the way in.
    EXPECT_EQ(post(vrel::test::gzip(agentReport(o)), {"-H", "Content-Encoding: gzip"}), 200) << home->errorLog();
    // An element the collector does not know, before the services, is skipped with what it holds (a
    // root-named element inside it too), and does not end the report.
    AgentReportOptions unknown;
    unknown.vigilid = "agent-unknown";
    unknown.services = 7;
    unknown.extraBeforeServices = "<extension><data><item>1</item></data><vigil/></extension>\n";
    EXPECT_EQ(post(agentReport(unknown)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0 && hostId(unknown.vigilid) > 0; }, 30));
    EXPECT_TRUE(eventually(services(hostId(o.vigilid)), 31));
    EXPECT_TRUE(eventually(services(hostId(unknown.vigilid)), 8));
}

TEST_P(CollectorReports, TenThousandServices) {
    home->start();
    AgentReportOptions big;
    big.vigilid = "agent-big";
    big.services = 10000;
    big.servicegroups = 10;
    EXPECT_EQ(post(agentReport(big), {"--max-time", "120"}), 200) << home->errorLog();
    // Past the bound on services: refused as too large, nothing of it stored.
    AgentReportOptions tooMany = big;
    tooMany.vigilid = "agent-too-many";
    tooMany.services = corvan::Collector::Limits::Services + 1;
    tooMany.servicegroups = 0;
    EXPECT_EQ(post(agentReport(tooMany), {"--max-time", "120"}), 413);
    // A first write of 10,000 service rows may take a while on a busy machine's MariaDB.
    ASSERT_TRUE(waitUntil([&] { return hostId(big.vigilid) > 0; }, 120));
    EXPECT_TRUE(eventually(services(hostId(big.vigilid)), 10001));
    EXPECT_EQ(hostId(tooMany.vigilid), -1);
}

// Past the body limit (51,200,000 bytes): plain, and as a small gzip that inflates past it.
TEST_P(CollectorReports, BodiesPastTheLimit) {
    home->start();
    EXPECT_EQ(post(std::string(60 * 1024 * 1024, ' ')), 413);
    EXPECT_EQ(post(vrel::test::gzip("<vigil>" + std::string(100 * 1024 * 1024, ' ')), {"-H", "Content-Encoding: gzip"}), 413);
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 0);
}

// Agents behind one address (a NAT, a proxy) share it with whoever fails logins there. Someone who
// knows the agents' password and guesses another account's between good reports gets five checked
// guesses, then waits; the agents' reports, whose login was verified a short while ago, are never held
// by the failures, while fresh or wrong credentials from the address wait, and so does the agents'
// own login once a guess of their name was answered 429 there.
TEST_P(CollectorReports, AgentsAreNotHeldByOthersFailedLogins) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-behind-nat";
    const std::string report = agentReport(o);
    ASSERT_EQ(post(report), 200) << home->errorLog();
    std::vector<int> guesses, reports;
    for (int i = 0; i < 6; i++) {
        int guess = post(report, {}, nullptr, "admin:guess-" + std::to_string(i));
        guesses.push_back(guess == 429 ? 429 : 0);
        EXPECT_TRUE(guess == 401 || guess == 429) << guess;
        reports.push_back(post(report));
    }
    EXPECT_EQ(guesses, (std::vector<int>{0, 0, 0, 0, 0, 429})) << "0 is a guess that was checked";
    EXPECT_EQ(reports, std::vector<int>(6, 200));
    std::string answer;
    EXPECT_EQ(post(report, {}, &answer, std::string("admin:marigolds")), 429) << "fresh credentials are checked, so they wait";
    EXPECT_EQ(post(report), 200);
    // A guess of the agents' own name answered 429 there: from then on a right login of that name from
    // that address could be the guesser's, so it waits as any other login there would.
    EXPECT_EQ(post(report, {}, &answer, "vigil:not-vigil"), 429) << answer;
    EXPECT_EQ(post(report, {}, &answer), 429) << answer;
    std::string log = home->errorLog();
    EXPECT_NE(log.find("Login failed for user 'admin' from [127.0.0.1] (5 in a row)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(6 in a row)"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorReports, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
