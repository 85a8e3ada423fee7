// Alerts end to end with the built server on each dialect: agent reports posted with curl carry events,
// the rule manager queues the actions of a rule that matches everything, and the processors turn them
// into a mail digest (subject and sender from format 1) at the scripted mail server, an XMPP message
// at prosody and a program run whose environment holds the host, the event and the rule's pairs; a
// user without View gets no mail; above the event limit the format-3 notice is sent. With the mail
// server down the messages survive a SIGTERM in the tables and arrive exactly once after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "../notification/SMTPPeer.hpp"
#include "../notification/XMPPServer.hpp"
#include "descriptions/Codes.hpp"
#include "support/AgentReport.hpp"
#include "support/CorvanHome.hpp"
#include "support/ReportingServer.hpp"
#include "support/ScratchDatabase.hpp"

namespace corvan::test {
namespace {

class AlertsEndToEnd : public ReportingServer {
protected:
    void SetUp() override {
        ReportingServer::SetUp();
        if (!IsSkipped())
            execute("UPDATE messageformat SET senderaddress='alerts@monitor.example' WHERE id=1;");
    }

    void queueSettings(int flush, int maxmsgevents) {
        execute("UPDATE messagequeue SET flush=" + std::to_string(flush) + ", maxmsgevents=" + std::to_string(maxmsgevents) +
                ", minbackoff=2, maxbackoff=4;");
    }
    void mailServer(int port) {
        execute("DELETE FROM mailserver;");
        execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES (900001, 'localhost', " +
                std::to_string(port) + ", '', '', 0, 1);");
    }
    /** An active rule that matches every event, with one action row per entry. */
    void rule(const std::vector<std::tuple<long long, int, std::string, std::string>> &actions) {
        execute("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (900100, 0, 0, 'all', 1, 0);");
        execute("INSERT INTO rulerow (id, ruleid) VALUES (900101, 900100);");
        for (const auto &[id, code, target, option] : actions) {
            execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + std::to_string(id) +
                    ", 900100, " + std::to_string(code) + ", 0, 10);");
            execute("INSERT INTO actionrowtarget VALUES (" + std::to_string(id) + ", '" + target + "');");
            if (!option.empty())
                execute("INSERT INTO actionrowoption (actionrowid, name, value) VALUES (" + std::to_string(id) +
                        ", 'environment', '" + option + "');");
        }
    }

    /** The agent's first report, then one report per failing service, each carrying one event. */
    void events(AgentReportOptions &o, std::initializer_list<int> failing) {
        ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
        for (int index : failing) {
            o.seed++;
            o.events = {AgentEvent{agentServiceName(o, index), EventKind_Existence, EventState_Failed, Action_Alert,
                                   ServiceType_Process, "process is not running", 1700000000 + index}};
            ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
        }
    }
};

TEST_P(AlertsEndToEnd, AReportsEventsBecomeMailXMPPAndAProgramRun) {
    SMTPPeer mail;
    XMPPServer xmpp({"corvan@localhost", "alice@localhost"});
    // The server trusts the XMPP server's test CA through its default host's client TLS settings.
    home->setServerXml(replaced(home->serverXml(), "<Host name=\"localhost\" appBase=\".\">",
                                "<Host name=\"localhost\" appBase=\".\"><SSLClientConfig><CACertificatePath path=\"" +
                                    xmpp.ca() + "\"/></SSLClientConfig>"));
    mailServer(mail.starttls);
    execute("INSERT INTO jabberserver (id, hostname, port, uname, password, isdefault) VALUES (900002, 'localhost', " +
            std::to_string(xmpp.port()) + ", 'corvan@localhost', '" + XMPPServer::Password + "', 1);");
    execute("INSERT INTO users (id, uname, password, fullname, email, refresh) VALUES (900010, 'blind', '!', 'No View', "
            "'blind@example.org', 0);");
    std::string envFile = home->home.file("env.txt");
    queueSettings(8, 200);
    rule({{900201, 1, "ops@example.org", ""},
          {900202, 0, "900010", ""},
          {900203, 3, "alice@localhost", ""},
          {900204, 4, "env >> " + envFile, "RULE_PAIR=on; TEAM = night ops"}});
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-alerts";
    o.services = 4;
    events(o, {1, 2, 3});

    // One digest of the three events, to the address; none to the user without View.
    ASSERT_TRUE(waitUntil([&] { return mail.messages() >= 1; }, 40)) << home->errorLog();
    std::string digest = mail.message(1);
    EXPECT_NE(digest.find("Subject: Corvan: 3 events"), std::string::npos) << digest;
    EXPECT_NE(digest.find("alerts@monitor.example"), std::string::npos) << digest;
    for (int index : {1, 2, 3})
        EXPECT_NE(digest.find(agentServiceName(o, index)), std::string::npos) << digest;
    EXPECT_TRUE(mail.recorded({"\"RCPT\"", "<blind@example.org>"}).empty());

    // Three program runs, each with the event and the rule's pairs in its environment.
    ASSERT_TRUE(waitUntil([&] { return vrel::test::readFile(envFile).find("TEAM=night ops") != std::string::npos; }, 30));
    std::string env = vrel::test::readFile(envFile);
    EXPECT_NE(env.find("VIGIL_HOST=" + o.localhostname), std::string::npos) << env;
    EXPECT_NE(env.find("VIGIL_SERVICE=" + agentServiceName(o, 2)), std::string::npos) << env;
    EXPECT_NE(env.find("VIGIL_DESCRIPTION=process is not running"), std::string::npos) << env;
    EXPECT_NE(env.find("VIGIL_STATE=1"), std::string::npos) << env;
    EXPECT_NE(env.find("RULE_PAIR=on"), std::string::npos) << env;

    // The XMPP digest, online or from alice's offline store; the client's login waits on the server's
    // silences, so it takes seconds.
    auto alice = xmpp.peer("alice@localhost", 40);
    EXPECT_TRUE(waitUntil([&] { return alice->output().find("MESSAGE") != std::string::npos; }, 40)) << home->errorLog();
    EXPECT_NE(alice->output().find("MESSAGE normal corvan@localhost/"), std::string::npos)
        << alice->output() << home->errorLog();
    EXPECT_NE(alice->output().find(agentServiceName(o, 3)), std::string::npos) << alice->output();
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(mail.messages(), 1);

    // Above the event limit the digest becomes the notice of format 3.
    queueSettings(8, 2);
    home->start();
    o.incarnation += 100;
    events(o, {0, 1, 2});
    ASSERT_TRUE(waitUntil([&] { return mail.messages() >= 2; }, 40)) << home->errorLog();
    std::string notice = mail.message(2);
    EXPECT_NE(notice.find("Too many events for one message"), std::string::npos) << notice;
    // The subject stays the digest's; no event of it is listed.
    EXPECT_NE(notice.find("Subject: Corvan: "), std::string::npos) << notice;
    EXPECT_EQ(notice.find(agentServiceName(o, 1)), std::string::npos) << notice;
    EXPECT_EQ(home->stop(), 0) << home->output();
}

TEST_P(AlertsEndToEnd, MailsQueuedWhileTheServerIsDownSurviveASIGTERM) {
    queueSettings(2, 200);
    mailServer(vrel::test::freePort());
    rule({{900301, 1, "first@example.org", ""}, {900302, 1, "second@example.org", ""}, {900303, 1, "third@example.org", ""}});
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-durable";
    o.services = 2;
    events(o, {1});
    // Each address gets its message; the server refuses them all, so they wait on the deferred list.
    ASSERT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM event;") == 1; }, 40)) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM actionqueue;") == 0; }, 40)) << home->errorLog();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // one transmit pass
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM message;"), 3) << home->errorLog() << home->output();
    EXPECT_EQ(value("SELECT COUNT(*) FROM messagerecipients;"), 3);

    SMTPPeer mail;
    mailServer(mail.starttls);
    home->start();
    ASSERT_TRUE(waitUntil([&] { return mail.messages() == 3; }, 40)) << home->errorLog();
    EXPECT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM message;") == 0; }, 20));
    EXPECT_EQ(value("SELECT COUNT(*) FROM messagerecipients;"), 0);
    EXPECT_EQ(home->stop(), 0) << home->output();
    for (const char *to : {"<first@example.org>", "<second@example.org>", "<third@example.org>"})
        EXPECT_EQ(mail.recorded({"\"RCPT\"", to}).size(), 1u) << to;
    EXPECT_EQ(mail.messages(), 3);
    EXPECT_EQ(value("SELECT COUNT(*) FROM message;"), 0);
}

// A host name and an event message that carry line ends (as a character reference and as they stand)
// reach the mail as one line each: no "Bcc:" line of their own in the text part or the head, and no
// recipient but the rule's.
TEST_P(AlertsEndToEnd, ReportedLineEndsForgeNoLineOfAMail) {
    SMTPPeer mail;
    mailServer(mail.starttls);
    queueSettings(1, 200);
    rule({{900401, 1, "ops@example.org", ""}});
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-forging-mail";
    o.services = 2;
    o.localhostname = "web&#13;&#10;Bcc: victim@example.org";
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    o.seed++;
    o.events = {AgentEvent{agentServiceName(o, 1), EventKind_Existence, EventState_Failed, Action_Alert, ServiceType_Process,
                           "down\r\nBcc: victim2@example.org", 1700000001}};
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return mail.messages() >= 1; }, 40)) << home->errorLog();
    std::string message = mail.message(1);
    EXPECT_NE(message.find("Host:        web  Bcc: victim@example.org"), std::string::npos) << message;
    EXPECT_NE(message.find("Description: down  Bcc: victim2@example.org"), std::string::npos) << message;
    for (const char *forged : {"\nBcc:", "\rBcc:"})
        EXPECT_EQ(message.find(forged), std::string::npos) << message;
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_EQ(mail.recorded({"\"RCPT\""}).size(), 1u);
    EXPECT_EQ(mail.recorded({"\"RCPT\"", "<ops@example.org>"}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertsEndToEnd, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
