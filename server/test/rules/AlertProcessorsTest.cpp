// The alert processors on each dialect, with the real alert manager and a real mail server
// (smtp-server.py): due action-queue rows become mails, three events for one address within the flush
// interval one digest, more than the event limit the format-3 notice; a user without View gets no
// action-0 mail; states 3 and 4 send nothing; repeating rows come back one repetition later and go when
// their event ends. Programs run through /bin/sh with the event and the rule's pairs in their
// environment only, and a time-out kills the program with its children. Template expansion as a table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/TempDir.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../notification/SMTPPeer.hpp"
#include "../notification/XMPPServer.hpp"
#include "../support/EngineDatabase.hpp"
#include "base/ContainerGlobals.hpp"
#include "cache/CacheManager.hpp"
#include "cache/messageformat/MessageFormatObject.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "event/Reactor.hpp"
#include "marlo/PreparedStatement.hpp"
#include "notification/AlertManager.hpp"
#include "roles/AccessManager.hpp"
#include "rules/AlertProcessors.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Time.hpp"

using namespace corvan;

namespace {

/** Processes whose command line holds the marker; with shells, the shells that run them too. */
int processesWith(const std::string &marker, bool shells = false) {
    int n = 0;
    DIR *proc = opendir("/proc");
    while (dirent *entry = readdir(proc)) {
        // A process may end between the listing and the read, which then fails (ESRCH): it counts as gone.
        std::string cmdline;
        int fd = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            cmdline.append(buffer, static_cast<size_t>(got));
        close(fd);
        for (char &c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(marker) != std::string::npos && (shells || cmdline.find("/bin/sh") == std::string::npos))
            n++;
    }
    closedir(proc);
    return n;
}

class AlertProcessorsTest : public test::EngineDatabaseTest {
protected:
    static inline const std::vector<const char *> ProcessorTables = {
        "actionqueue", "actionrowtarget", "actionrowoption", "messagequeue", "messagerecipients"};

    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, test::HostTables);
        vrel::test::makeTables(db_, dialect_, ProcessorTables);
        Sequence::init(*pool_);
        Connection_Pool = pool_.get();
        settings(60, 200);
        db_.execute("INSERT INTO messageformat (id, sendername, senderaddress, subjectsingle, subjectmulti, txtheader, txtbody, "
                    "txtfooter, htmlheader, htmlbody, htmlfooter, contenttype) VALUES (1, 'Corvan', 'corvan@monitor.example', "
                    "'$HOST: $EVENT', '$COUNT events', 'Events:\n', '- $SERVICE $DESCRIPTION\n', 'End.\n', '<ul>', "
                    "'<li>$SERVICE $DESCRIPTION</li>', '</ul>', 1);");
        db_.execute("INSERT INTO messageformat (id, txtheader, txtbody, txtfooter, contenttype) "
                    "VALUES (3, '', 'Too many events, see the server.\n', '', 1);");
        peer_ = std::make_unique<test::SMTPPeer>();
        db_.execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) "
                    "VALUES (%lld, 'localhost', %d, '', '', 0, 1);",
                    Sequence::next(), peer_->starttls);
        queue_ = std::make_unique<vrel::OperationQueue>(3600, 1000);
        cache_ = std::make_unique<CacheManager>(*pool_, queue_.get(), EngineServices::cacheKinds());
        access_ = std::make_unique<AccessManager>(*pool_, nullptr);
        Access_Manager = access_.get();
        rule_ = Sequence::next();
        db_.execute("INSERT INTO rule (id, created_at, updated_at, description, active, operator) "
                    "VALUES (%lld, 0, 0, 'test actions', 0, 0);",
                    rule_);
        rules_ = std::make_unique<RuleManager>(); // without a scheduler: the test runs the tasks itself
        alerts_ = std::make_unique<AlertManager>();
        Alert_Manager = alerts_.get();
        scheduler_ = std::make_unique<vrel::Scheduler>(2);
        for (auto [name, task] : {std::pair{"SMTP processor", &mailTask_}, {"XMPP processor", &xmppTask_}, {"Command processor", &commandTask_}}) {
            *task = scheduler_->task("%s", name);
            (*task)->setData(rules_.get());
            (*task)->setWorker([](vrel::Task &) {});
            (*task)->once(3600); // as the rule manager starts them; a run moves them earlier
            (*task)->start();
        }
        hostName_ = Name::id("web1.example");
        host_ = Sequence::next();
        db_.execute("INSERT INTO host (id, nameid) VALUES (%lld, %lld);", host_, hostName_);
        now_ = vrel::Time::now();
    }

    void TearDown() override {
        Alert_Manager = nullptr;
        alerts_.reset();
        scheduler_.reset();
        rules_.reset();
        Access_Manager = nullptr;
        access_.reset();
        if (cache_)
            CacheManager::free(cache_);
        queue_.reset();
        Connection_Pool = nullptr;
        peer_.reset();
        if (db_) {
            vrel::test::dropTables(db_, ProcessorTables);
            vrel::test::dropTables(db_, test::HostTables);
        }
        EngineDatabaseTest::TearDown();
    }

    void settings(int flush, int maxmsgevents) {
        db_.execute("DELETE FROM messagequeue;");
        db_.execute("INSERT INTO messagequeue (flush, maxmsgsize, maxmsgevents, deferredsize, retry, minbackoff, maxbackoff) "
                    "VALUES (%d, 1048576, %d, 1000, 10, 60, 1800);",
                    flush, maxmsgevents);
        if (rules_)
            rules_->loadSettings(db_);
    }

    /** An active event of the host, collected seconds ago. */
    long long event(const char *service, const char *message, int state = EventState_Failed, int ago = 100) {
        long long id = Sequence::next();
        marlo::PreparedStatement &p = db_.prepareStatement(
            "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, event, state, action, message, active) "
            "VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, 1);");
        p.setLLong(1, id);
        p.setLLong(2, host_);
        p.setLLong(3, now_ - ago);
        p.setLLong(4, Name::id(service));
        p.setInt(5, EventKind_Timestamp);
        p.setInt(6, state);
        p.setInt(7, Action_Alert);
        p.setString(8, message);
        p.execute();
        return id;
    }

    /** An action row with its targets and options. */
    long long action(int code, const std::vector<std::string> &targets, int repetition = 0, int timeout = 0,
                     const std::vector<std::string> &options = {}) {
        long long id = Sequence::next();
        db_.execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (%lld, %lld, %d, %d, %d);", id, rule_, code,
                    repetition, timeout);
        for (const std::string &target : targets) {
            marlo::PreparedStatement &p = db_.prepareStatement("INSERT INTO actionrowtarget VALUES (?, ?);");
            p.setLLong(1, id);
            p.setString(2, target.c_str());
            p.execute();
        }
        // One row each, as the rule editor stores the pairs typed into its environment field: in their
        // order, each with an id of the sequence.
        for (const std::string &option : options)
            writeOption(id, Sequence::next(), option);
        return id;
    }

    void writeOption(long long actionrow, long long id, const std::string &option) {
        marlo::PreparedStatement &p =
            db_.prepareStatement("INSERT INTO actionrowoption (actionrowid, name, value, id) VALUES (?, 'environment', ?, ?);");
        p.setLLong(1, actionrow);
        p.setString(2, option.c_str());
        p.setLLong(3, id);
        p.execute();
    }

    void queueAction(long long actionrow, long long eventId) {
        db_.execute("INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (%lld, %lld, %lld, %lld);",
                    actionrow, eventId, now_ - 10, now_ - 10);
    }

    long long user(const char *name, const char *email, bool view) {
        long long id = Sequence::next();
        db_.execute("INSERT INTO users (id, uname, email) VALUES (%lld, '%s', '%s');", id, name, email);
        if (view) {
            long long role = Sequence::next(), row = Sequence::next();
            db_.execute("INSERT INTO roles (id, role, active) VALUES (%lld, 'viewer%lld', 1);", role, role);
            db_.execute("INSERT INTO rolerow (id, roleid) VALUES (%lld, %lld);", row, role);
            db_.execute("INSERT INTO rolerowpermission VALUES (%lld, 2);", row);
            db_.execute("INSERT INTO userroles VALUES (%lld, %lld);", id, role);
        }
        return id;
    }

    void runMail() {
        AlertProcessors::mail(*mailTask_);
        alerts_->wakeup();
    }

    /** The mails that reached the server, once n have arrived. */
    std::vector<std::string> mails(int n) {
        EXPECT_TRUE(waitUntil([&] { return peer_->messages() >= n; })) << peer_->messages();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // and no more
        std::vector<std::string> all;
        for (int i = 1; i <= peer_->messages(); i++)
            all.push_back(peer_->message(i));
        return all;
    }

    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    std::unique_ptr<test::SMTPPeer> peer_;
    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<AccessManager> access_;
    std::unique_ptr<RuleManager> rules_;
    std::unique_ptr<AlertManager> alerts_;
    std::unique_ptr<vrel::Scheduler> scheduler_;
    vrel::Task *mailTask_ = nullptr;
    vrel::Task *xmppTask_ = nullptr;
    vrel::Task *commandTask_ = nullptr;
    long long hostName_ = 0, host_ = 0, now_ = 0, rule_ = 0;
};

TEST_P(AlertProcessorsTest, ThreeEventsWithinTheFlushIntervalMakeOneDigest) {
    long long mailOps = action(1, {"ops@example.org"});
    queueAction(mailOps, event("sshd", "sshd is down", EventState_Failed, 30));
    queueAction(mailOps, event("disk", "disk is full", EventState_Failed, 20));
    queueAction(mailOps, event("load", "load is high", EventState_Failed, 10));
    queueAction(mailOps, event("cron", "not changed", EventState_NotChanged, 5)); // these two states send nothing
    queueAction(mailOps, event("ntp", "initializing", EventState_Initializing, 5));
    runMail();
    std::vector<std::string> sent = mails(1);
    ASSERT_EQ(sent.size(), 1u);
    const std::string &m = sent[0];
    EXPECT_TRUE(has(m, "Subject: 3 events")) << m;
    EXPECT_TRUE(has(m, "Events:\r\n- sshd sshd is down\r\n- disk disk is full\r\n- load load is high\r\nEnd.")) << m;
    EXPECT_TRUE(has(m, "From: Corvan <corvan@monitor.example>") || has(m, "From: \"Corvan\" <corvan@monitor.example>")) << m;
    EXPECT_FALSE(has(m, "not changed"));
    // Handled once: the rows of a non-repeating action go, and those of states 3 and 4 too.
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
    runMail();
    EXPECT_EQ(mails(1).size(), 1u);
}

TEST_P(AlertProcessorsTest, DigestLimitsAndSingleMails) {
    struct Case {
        int flush, maxmsgevents;
        std::vector<std::vector<std::string>> mails; // the parts of each mail, in order of arrival
    } cases[] = {
        // Above the event limit the notice of format 3 replaces the digest; the subject stays the digest's.
        {60, 2, {{"Subject: 3 events", "Too many events, see the server."}}},
        // With flush 1 every event is a mail of its own.
        {1, 200,
         {{"Subject: web1.example: ", "- sshd sshd is down"},
          {"Subject: web1.example: ", "- disk disk is full"},
          {"Subject: web1.example: ", "- load load is high"}}},
    };
    int delivered = 0;
    for (const Case &c : cases) {
        settings(c.flush, c.maxmsgevents);
        long long mailOps = action(1, {"ops@example.org"});
        queueAction(mailOps, event("sshd", "sshd is down", EventState_Failed, 30));
        queueAction(mailOps, event("disk", "disk is full", EventState_Failed, 20));
        queueAction(mailOps, event("load", "load is high", EventState_Failed, 10));
        runMail();
        std::vector<std::string> sent = mails(delivered + (int)c.mails.size());
        ASSERT_EQ(sent.size(), delivered + c.mails.size());
        for (size_t i = 0; i < c.mails.size(); i++)
            for (const std::string &part : c.mails[i])
                EXPECT_TRUE(has(sent[delivered + i], part)) << part << "\n" << sent[delivered + i];
        if (c.maxmsgevents == 2) {
            EXPECT_FALSE(has(sent[delivered], "sshd is down"));
        }
        delivered = (int)sent.size();
    }
}

TEST_P(AlertProcessorsTest, MailToUsersNeedsViewAndRepeatingRowsComeBack) {
    long long viewer = user("viewer", "viewer@example.org", true);
    long long blind = user("blind", "blind@example.org", false);
    access_ = std::make_unique<AccessManager>(*pool_, nullptr); // with the new roles
    Access_Manager = access_.get();
    long long toUsers = action(0, {std::to_string(viewer), std::to_string(blind)}, 300);
    long long toAddress = action(1, {"blind@example.org"});
    long long e = event("sshd", "sshd is down");
    queueAction(toUsers, e);
    queueAction(toAddress, e);
    testing::internal::CaptureStderr();
    runMail();
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> sent = mails(2);
    ASSERT_EQ(sent.size(), 2u);
    // The skip is told, naming the rule and the user; the user who may view the host is not named.
    EXPECT_TRUE(has(log, "rule 'test actions' sends no mail to user 'blind' for host 'web1.example' -- the user may not "
                         "view the host"))
        << log;
    EXPECT_FALSE(has(log, "'viewer'")) << log;
    EXPECT_EQ(peer_->recorded({"\"RCPT\"", "<viewer@example.org>"}).size(), 1u);
    // The blind user gets only the mail sent to the address.
    EXPECT_EQ(peer_->recorded({"\"RCPT\"", "<blind@example.org>"}).size(), 1u);
    // The repeating row is due one repetition later; the other is gone.
    EXPECT_EQ(number(("SELECT COUNT(*) FROM actionqueue WHERE actionrowid=" + std::to_string(toAddress)).c_str()), 0);
    long long due = number(("SELECT process_at FROM actionqueue WHERE actionrowid=" + std::to_string(toUsers)).c_str());
    EXPECT_GE(due, now_ + 300);
    EXPECT_LE(due, now_ + 302);
    // The task stays armed for the earliest row left: its next run comes no later than before.
    EXPECT_GT(mailTask_->nextRun(), 0);
    EXPECT_LE(mailTask_->nextRun(), now_ + 3601);
    // Told once an hour for the rule and the user: another event's skip says nothing.
    queueAction(toUsers, event("disk", "disk is full"));
    testing::internal::CaptureStderr();
    runMail();
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "sends no mail")) << log;
    EXPECT_EQ(mails(3).size(), 3u);
    EXPECT_EQ(peer_->recorded({"\"RCPT\"", "<blind@example.org>"}).size(), 1u);
    // When the event ends, its repeating row goes at the next run, unsent.
    db_.execute("UPDATE event SET active=0 WHERE id=%lld;", e);
    db_.execute("DELETE FROM actionqueue WHERE eventid<>%lld;", e);
    runMail();
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
    EXPECT_EQ(mails(3).size(), 3u);
}

TEST_P(AlertProcessorsTest, WithoutAMailServerTheRowsStayDueWithinTheRetryWindow) {
    db_.execute("DELETE FROM mailserver;");
    alerts_->replaceClient(0, db_);
    long long mailOps = action(1, {"ops@example.org"});
    queueAction(mailOps, event("sshd", "sshd is down"));
    // Due a day ago and two days ago: longer than the alert manager would have retried a message
    // (3 h 31 min with the fixture's retry 10, minbackoff 60 and maxbackoff 1800).
    for (long long ago : {86400, 2 * 86400}) {
        long long e = event("disk", "disk is full", 1, (int)ago);
        db_.execute("INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (%lld, %lld, %lld, %lld);",
                    mailOps, e, now_ - ago, now_ - ago);
    }
    ErrorCapture errors;
    runMail();
    EXPECT_TRUE(errors.contains("RuleManager: IOException: No Mail Servers defined -- cannot create message")) << errors.text();
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 1);
    std::string dropped = "RuleManager: dropped 2 mail alerts due for more than 12660 s\n";
    EXPECT_TRUE(errors.contains(dropped)) << errors.text();
    // Once a run: the next finds nothing more to drop.
    runMail();
    std::string text = errors.text();
    EXPECT_EQ(text.find("RuleManager: dropped"), text.rfind("RuleManager: dropped")) << text;
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 1);
    // A server again: the row still within the window is sent at the next run, and only it.
    db_.execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) "
                "VALUES (%lld, 'localhost', %d, '', '', 0, 1);",
                Sequence::next(), peer_->starttls);
    alerts_->replaceClient(0, db_);
    runMail();
    std::vector<std::string> sent = mails(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(has(sent[0], "sshd is down")) << sent[0];
    EXPECT_FALSE(has(sent[0], "disk is full")) << sent[0];
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
}

TEST_P(AlertProcessorsTest, ABadAddressSkipsOnlyItsOwnRow) {
    long long mailBoth = action(1, {"a b@example.org", "ops@example.org"});
    queueAction(mailBoth, event("sshd", "sshd is down"));
    ErrorCapture errors;
    runMail();
    EXPECT_EQ(mails(1).size(), 1u);
    EXPECT_EQ(peer_->recorded({"\"RCPT\"", "<ops@example.org>"}).size(), 1u);
    EXPECT_TRUE(errors.contains("Invalid address")) << errors.text();
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
}

// A sender no mail can carry (a placeholder in small letters, which the host name does not replace) costs
// the run's alerts, logged, instead of keeping them due for every later run; with a good sender again the
// next alert goes out.
TEST_P(AlertProcessorsTest, ABadSenderDropsTheRunsAlertsInsteadOfHoldingThem) {
    auto setSender = [](const char *address) {
        MessageFormatObject::Write format = MessageFormatObject::getForWrite(1);
        ASSERT_TRUE(format);
        format->senderaddress = address;
    };
    setSender("corvan@$host");
    long long mailOps = action(1, {"ops@example.org"});
    queueAction(mailOps, event("sshd", "sshd is down"));
    queueAction(mailOps, event("disk", "disk is full"));
    ErrorCapture errors;
    runMail();
    EXPECT_TRUE(errors.contains("RuleManager: AssertException: Invalid address -- corvan@$host (2 mail alerts dropped)\n"))
        << errors.text();
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
    setSender("corvan@monitor.example");
    queueAction(mailOps, event("cron", "cron is down"));
    runMail();
    std::vector<std::string> sent = mails(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(has(sent[0], "cron is down")) << sent[0];
    EXPECT_FALSE(has(sent[0], "sshd is down")) << sent[0];
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
}

TEST_P(AlertProcessorsTest, AnXMPPDigestReachesItsRecipient) {
    test::XMPPServer xmpp({"corvan@localhost", "alice@localhost"});
    db_.execute("INSERT INTO jabberserver (id, hostname, port, uname, password, isdefault) "
                "VALUES (%lld, 'localhost', %d, 'corvan@localhost', '%s', 1);",
                Sequence::next(), xmpp.port(), test::XMPPServer::Password);
    alerts_->replaceClient(1, db_);
    long long toAlice = action(3, {"alice@localhost"});
    queueAction(toAlice, event("sshd", "sshd is down", EventState_Failed, 20));
    queueAction(toAlice, event("disk", "disk is full", EventState_Failed, 10));
    AlertProcessors::xmpp(*xmppTask_);
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
    // The client waits for the server to fall silent after each reply, so the login takes seconds.
    ASSERT_TRUE(waitUntil([&] { return alerts_->pending() == 0 && alerts_->getPasses() > 0; }, 40));
    // The message waits in alice's offline store until she logs in.
    auto peer = xmpp.peer("alice@localhost", 10);
    peer->waitForOutput("MESSAGE");
    std::string output = peer->output();
    EXPECT_NE(output.find("MESSAGE normal corvan@localhost/"), std::string::npos) << output << xmpp.log();
    // Header unexpanded, one expanded body per event in order of collection, footer.
    EXPECT_NE(output.find("\"Events:\\n- sshd sshd is down\\n- disk disk is full\\nEnd.\\n\""), std::string::npos) << output;
}

// ---- Programs, with the reactor that watches them running on a thread of its own

class AlertProgramsTest : public AlertProcessorsTest {
protected:
    void SetUp() override {
        AlertProcessorsTest::SetUp();
        if (IsSkipped())
            return;
        vrel::ContainerGlobals::Concurrency = 256;
        reactor_ = vrel::Reactor::getInstance();
        loop_ = std::thread([this] { reactor_->start(); });
        ASSERT_TRUE(waitUntil([this] { return reactor_->isRunning(); }));
    }
    void TearDown() override {
        if (reactor_) {
            // A program not reaped yet still holds its process record, which its exit frees: the loop
            // runs until every child has ended and been seen.
            waitUntil([] { return !hasChildren(); }, 10);
            reactor_->stop();
            loop_.join();
            vrel::Reactor::free();
        }
        AlertProcessorsTest::TearDown();
    }

    static bool hasChildren() {
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
            if (!vrel::test::readFile(task.path().string() + "/children").empty())
                return true;
        return false;
    }

    std::map<std::string, std::string> environment(const std::string &file) {
        std::map<std::string, std::string> env;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (size_t eq = line.find('='); eq != std::string::npos)
                env[line.substr(0, eq)] = line.substr(eq + 1);
        return env;
    }

    vrel::Reactor *reactor_ = nullptr;
    std::thread loop_;
    vrel::test::TempDir dir_;
};

TEST_P(AlertProgramsTest, AProgramGetsTheEventOnlyInItsEnvironment) {
    std::string out = dir_.file("env.txt");
    std::string marker = dir_.file("injected");
    long long program = action(4, {"env > " + out}, 0, 0, {" A = 1 ;B= two "});
    // An event text that a shell would run if it were put into the command line.
    std::string message = "down $(touch " + marker + ") `touch " + marker + "`";
    queueAction(program, event("sshd", message.c_str(), EventState_Failed));
    AlertProcessors::command(*commandTask_);
    ASSERT_TRUE(waitUntil([&] { return environment(out).count("VIGIL_HOST") > 0; }));
    std::map<std::string, std::string> env = environment(out);
    EXPECT_EQ(env["VIGIL_HOST"], "web1.example");
    EXPECT_EQ(env["VIGIL_SERVICE"], "sshd");
    EXPECT_EQ(env["VIGIL_STATE"], "1");
    EXPECT_EQ(env["VIGIL_DESCRIPTION"], message);
    EXPECT_EQ(env["VIGIL_TIMESTAMP"], std::to_string(now_ - 100));
    EXPECT_FALSE(env["VIGIL_EVENT"].empty());
    EXPECT_FALSE(env["VIGIL_ACTION"].empty());
    EXPECT_FALSE(env["VIGIL_DATE"].empty());
    EXPECT_EQ(env["A"], "1");
    EXPECT_EQ(env["B"], "two");
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
}

// An action runs once per event and target, with every pair of every option row of the action: the
// editor stores one row per pair, and rows written earlier may hold several pairs each.
TEST_P(AlertProgramsTest, OneRunPerEventWithEveryPairOfTheAction) {
    long long service = Sequence::next();
    const struct {
        const char *name;
        int code;
        std::vector<std::string> options;
        const char *pairs;
    } cases[] = {
        {"three rows", 4, {"A=1", "B=2", "C=3"}, "A=1 B=2 C=3"},
        {"none", 4, {}, "A= B= C="},
        {"a row of two pairs and a row of one", 4, {"A=1; B=2", "C=3"}, "A=1 B=2 C=3"},
        {"an alert service with three rows", 5, {"A=1", "B=2", "C=3"}, "A=1 B=2 C=3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir_.file("env.log");
        unlink(out.c_str());
        std::string program = "echo \"event=$VIGIL_SERVICE A=$A B=$B C=$C\" >> " + out;
        std::string target = program;
        if (c.code == 5) {
            marlo::PreparedStatement &p =
                db_.prepareStatement("INSERT INTO alertservice (id, name, script, expanded) VALUES (?, 'pager', ?, ?);");
            p.setLLong(1, service);
            p.setString(2, program.c_str());
            p.setString(3, program.c_str());
            p.execute();
            target = std::to_string(service);
        }
        long long a = action(c.code, {target}, 0, 0, c.options);
        queueAction(a, event("sshd", "down"));
        queueAction(a, event("disk", "full"));
        AlertProcessors::command(*commandTask_);
        ASSERT_TRUE(waitUntil([&] {
            std::string text = vrel::test::readFile(out);
            return std::count(text.begin(), text.end(), '\n') >= 2;
        }));
        // Every run has ended (all were started before command returned): a run per option row would have
        // written by now.
        ASSERT_TRUE(waitUntil([&] { return processesWith(out, true) == 0; }));
        std::vector<std::string> lines;
        std::istringstream in(vrel::test::readFile(out));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{std::string("event=disk ") + c.pairs, std::string("event=sshd ") + c.pairs}));
        EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
    }
}

// Of two pairs with one name the one written later wins, as in the editor's try-out, whatever order the
// database keeps the rows in: here the first pair's row is written again (as a database may move a row
// it updates, or fill the room of deleted rows), so that it lies behind the second.
TEST_P(AlertProgramsTest, OfTwoPairsWithOneNameTheLaterWrittenWins) {
    std::string out = dir_.file("env.log");
    long long a = action(4, {"echo \"A=$A B=$B\" > " + out}, 0, 0, {"A=early; B=1", "A=late"});
    long long first = number(("SELECT MIN(id) FROM actionrowoption WHERE actionrowid=" + std::to_string(a) + ";").c_str());
    db_.execute("DELETE FROM actionrowoption WHERE id=%lld;", first);
    writeOption(a, first, "A=early; B=1");
    queueAction(a, event("sshd", "down"));
    AlertProcessors::command(*commandTask_);
    ASSERT_TRUE(waitUntil([&] { return vrel::test::readFile(out).find('\n') != std::string::npos; }));
    EXPECT_EQ(vrel::test::readFile(out), "A=late B=1\n");
}

TEST_P(AlertProgramsTest, ATimeOutKillsTheProgramWithItsChildren) {
    // Unique durations so that only this test's sleeps are counted.
    std::string marker = "30.0" + std::to_string(getpid() % 1000) + "7";
    long long program = action(4, {"sleep " + marker + " & sleep " + marker + "; wait"}, 0, 1);
    queueAction(program, event("sshd", "down"));
    AlertProcessors::command(*commandTask_);
    ASSERT_TRUE(waitUntil([&] { return processesWith("sleep " + marker) == 2; }, 10));
    EXPECT_TRUE(waitUntil([&] { return processesWith("sleep " + marker) == 0; }, 10));
}

// A program that writes far more than a pipe holds, to either stream, and has no time-out runs to its
// end: what it writes is read while it runs, not only after it has ended.
TEST_P(AlertProgramsTest, AProgramWritingMoreThanAPipeHoldsRunsToItsEnd) {
    const struct {
        const char *stream;
        const char *redirect;
    } cases[] = {{"output", ""}, {"error", " >&2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stream);
        std::string marker = dir_.file(std::string("done-") + c.stream);
        long long program = action(4, {std::string("{ head -c 300000 /dev/zero | tr '\\0' x; seq 20000; }") + c.redirect +
                                       "; touch " + marker});
        queueAction(program, event("sshd", "down"));
        AlertProcessors::command(*commandTask_);
        EXPECT_TRUE(waitUntil([&] { return access(marker.c_str(), F_OK) == 0; }, 60)) << "the program waits on a full pipe";
    }
}

TEST_P(AlertProgramsTest, AnAlertServiceRunsItsScriptAndAMissingOneIsSkipped) {
    std::string out = dir_.file("service.txt");
    long long service = Sequence::next();
    // The script runs as written with its endpoint and key in the environment; an expanded text that a
    // row stored earlier may hold, with the key pasted in, is not run.
    marlo::PreparedStatement &p = db_.prepareStatement(
        "INSERT INTO alertservice (id, name, endpoint, apikey, script, expanded) VALUES (?, 'pager', ?, ?, ?, ?);");
    p.setLLong(1, service);
    p.setString(2, "https://pager.example/v1?a=1&b=2");
    p.setString(3, "k'e\"y $(true) `true`");
    p.setString(4, ("echo \"$VIGIL_HOST $PAGER $ENDPOINT $APIKEY\" > " + out).c_str());
    p.setString(5, ("echo pasted > " + out).c_str());
    p.execute();
    long long page = action(5, {std::to_string(service)}, 0, 0, {"PAGER=night"});
    long long gone = action(5, {std::to_string(service + 1000)});
    long long e = event("sshd", "down");
    queueAction(page, e);
    queueAction(gone, e);
    ErrorCapture errors;
    AlertProcessors::command(*commandTask_);
    std::string expected = "web1.example night https://pager.example/v1?a=1&b=2 k'e\"y $(true) `true`\n";
    ASSERT_TRUE(waitUntil([&] { return vrel::test::readFile(out) == expected; })) << vrel::test::readFile(out);
    EXPECT_TRUE(errors.contains("does not exist -- action skipped")) << errors.text();
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionqueue;"), 0);
}

CORVAN_DIALECTS(AlertProcessorsTest);
CORVAN_DIALECTS(AlertProgramsTest);

// ---- Template expansion

TEST(AlertTemplate, PlaceholdersByMode) {
    AlertProcessors::EventText full{"restart", "13 Dec 10:00:00 +0000", "a < b & \"c\"", "Connection failed", "web<1>",
                                    "sshd"};
    AlertProcessors::EventText sparse{"alert", "13 Dec 10:00:00 +0000", nullptr, "Connection failed", nullptr, nullptr};
    AlertProcessors::EventText nested{"$HOST", "d", "says $SERVICE", "e", "h", "s"};
    struct Case {
        const char *text;
        const AlertProcessors::EventText &values;
        bool html;
        const char *expected;
    } cases[] = {
        {"$HOST: $EVENT", full, false, "web<1>: Connection failed"},
        {"$HOST: $EVENT", full, true, "web&lt;1&gt;: Connection failed"},
        {"$DESCRIPTION on $SERVICE ($ACTION, $DATE)", full, true,
         "a &lt; b &amp; &#34;c&#34; on sshd (restart, 13 Dec 10:00:00 +0000)"},
        {"$DESCRIPTION on $HOST/$SERVICE", sparse, false, "$DESCRIPTION on $HOST/$SERVICE"},
        {"$DESCRIPTION on $HOST/$SERVICE", sparse, true, " on /"},
        {"$ACTION $DESCRIPTION", nested, false, "h says s"},
        {"$HOST$HOST", full, false, "web<1>web<1>"},
        {"", full, false, ""},
        {"no placeholders, 100% %s %n", full, false, "no placeholders, 100% %s %n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AlertProcessors::expand(c.text, c.values, c.html), c.expected) << c.text << " html=" << c.html;
}

} // namespace
