// The alert manager on each dialect with a real mail server (smtp-server.py): messages queued while the
// server is down are stored at shut-down and delivered exactly once after the next start; a reload that
// cannot make one message keeps only that one's rows; the back-off doubles up to the retry limit with
// an injected clock; a full deferred list drops; deleted messages are never sent; a flush setting of 0
// does not make the transmit thread spin; the synchronous send reports the connection error.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../../../vrel/test/support/Clients.hpp"
#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../notification/SMTPPeer.hpp"
#include "../support/EngineDatabase.hpp"
#include "../support/Printed.hpp"
#include "cache/CacheManager.hpp"
#include "db/Sequence.hpp"
#include "marlo/PreparedStatement.hpp"
#include "notification/AlertManager.hpp"
#include "services/Services.hpp"
#include "thread/OperationQueue.hpp"

using namespace corvan;

namespace {

// Counts matches of part in text, overlapping ones included, because each search resumes one byte
// after the previous match: for text "aaa" and part "aa" the matches are at 0 and 1, so the result
// is 2.
int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Each TEST_P runs once for every dialect listed by CORVAN_DIALECTS at the end of the file. Every
// test builds its own AlertManager in manager_ after calling settings and mailServer, because the
// manager reads those rows when it is made.
class AlertManagerTest : public test::EngineDatabaseTest {
protected:
    // SetUp creates exactly these tables and TearDown drops them again, so each test starts with
    // an empty queue.
    static inline const std::vector<const char *> QueueTables = {"messagerecipients", "messagequeue"};

    void SetUp() override {
        EngineDatabaseTest::SetUp();
        // A skipped dialect returns before anything is made, which is why TearDown checks cache_
        // and db_ before using them.
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, QueueTables);
        // Sequence must be ready before mailServer and the tests call Sequence::next for row ids.
        Sequence::init(*pool_);
        Connection_Pool = pool_.get();
        // Message format 1 supplies the sender; AReloadKeepsTheRowsOfAMessageItCannotMake expects
        // this address on MAIL FROM instead of the one stored with the message.
        db_.execute("INSERT INTO messageformat (id, sendername, senderaddress, contenttype) "
                    "VALUES (1, 'Corvan', 'corvan@monitor.example', 1);");
        // The operation queue is made before the cache, which keeps a pointer to it, and TearDown
        // frees it only after the cache.
        queue_ = std::make_unique<vrel::OperationQueue>(3600, 1000);
        cache_ = std::make_unique<CacheManager>(*pool_, queue_.get());
    }

    void TearDown() override {
        // The manager goes first because stopping it writes undelivered messages to the database.
        // The cache, queue and pool must still exist at that point.
        manager_.reset();
        if (cache_)
            CacheManager::free(cache_);
        queue_.reset();
        Connection_Pool = nullptr;
        if (db_)
            vrel::test::dropTables(db_, QueueTables);
        EngineDatabaseTest::TearDown();
    }

    // Replaces the single queue-settings row. Maximum message size and maximum events are fixed,
    // and only the retry-related columns vary between tests.
    void settings(int flush, int deferredsize, int retry, int minbackoff, int maxbackoff) {
        db_.execute("DELETE FROM messagequeue;");
        db_.execute("INSERT INTO messagequeue (flush, maxmsgsize, maxmsgevents, deferredsize, retry, minbackoff, maxbackoff) "
                    "VALUES (%d, 1048576, 200, %d, %d, %d, %d);",
                    flush, deferredsize, retry, minbackoff, maxbackoff);
    }

    // Replaces the mail server row with one default localhost server that has no credentials and
    // no SSL. The tests point it at a closed port or at the peer's STARTTLS port.
    void mailServer(int port) {
        db_.execute("DELETE FROM mailserver;");
        db_.execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) "
                    "VALUES (%lld, 'localhost', %d, '', '', 0, 1);",
                    Sequence::next(), port);
    }

    /** A loopback port where nothing listens. */
    static int closedPort() { return vrel::test::freePort(); }

    // The message belongs to the manager but is not queued until it is passed to add. Its body is
    // "Body of <subject>\n", which the first test looks for at the server.
    Message &queue(const std::string &subject, const std::vector<const char *> &recipients = {"ops@example.org"}) {
        Message &m = manager_->createMessage(0);
        m.setFromAddress("corvan@monitor.example");
        m.setFromName("Corvan");
        m.setSubject(subject.c_str());
        m.setBody(("Body of " + subject + "\n").c_str());
        for (const char *r : recipients)
            m.addRecipient(r);
        return m;
    }

    /** Wakes the transmit thread and waits until its pass ends. */
    void pass() {
        // The pass count is read before the wake-up, so a pass that ends between the two calls
        // still counts. A failed ASSERT here only leaves this helper, not the calling test.
        unsigned long before = manager_->getPasses();
        manager_->wakeup();
        ASSERT_TRUE(manager_->waitForPass(before, 20000));
    }

    // Captures the manager's JSON listing of deferred messages as a string, so the tests can
    // search it for fields such as retry and nextretry.
    std::string listed() {
        return test::printed([this](vrel::OutputStream &out) { manager_->list(out); });
    }

    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<AlertManager> manager_;
};

TEST_P(AlertManagerTest, MessagesQueuedWhileTheServerIsDownArriveOnceAfterARestart) {
    settings(60, 1000, 10, 60, 1800);
    // Nothing listens on this port, so the first pass fails with the IOException that the
    // ErrorCapture below checks for.
    mailServer(closedPort());
    manager_ = std::make_unique<AlertManager>();
    {
        ErrorCapture errors;
        for (const char *subject : {"first", "second", "third"})
            manager_->add(queue(subject, {"ops@example.org", "oncall@example.org"}));
        pass();
        EXPECT_TRUE(errors.contains("Alert Manager: IOException:")) << errors.text();
    }
    EXPECT_EQ(manager_->pending(), 3u);
    // Destroying the manager stores the three deferred messages. Each row has retry=1, reflecting
    // the single failed pass.
    manager_.reset();
    EXPECT_EQ(number("SELECT COUNT(*) FROM message;"), 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM messagerecipients;"), 6);
    EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE retry=1 AND created>0;"), 3);

    test::SMTPPeer peer;
    mailServer(peer.starttls);
    // The new manager reloads the stored rows and sends them without an explicit pass, so the test
    // polls the peer instead of calling pass.
    manager_ = std::make_unique<AlertManager>();
    ASSERT_TRUE(waitUntil([&] { return peer.messages() == 3; })) << peer.messages();
    EXPECT_TRUE(waitUntil([&] { return manager_->pending() == 0; }));
    // Rows are removed as soon as delivery succeeds, before any shut-down. The second reset then
    // stores nothing.
    EXPECT_EQ(number("SELECT COUNT(*) FROM message;"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM messagerecipients;"), 0);
    manager_.reset();
    EXPECT_EQ(number("SELECT COUNT(*) FROM message;"), 0);

    // In the order they were queued, each once, to both recipients.
    const char *subjects[] = {"first", "second", "third"};
    // The peer numbers delivered messages from 1 in arrival order, so message n must match
    // subjects[n - 1].
    for (int n = 1; n <= 3; n++) {
        std::string data = peer.message(n);
        EXPECT_NE(data.find(std::string("Subject: ") + subjects[n - 1]), std::string::npos) << data;
        EXPECT_NE(data.find("Body of " + std::string(subjects[n - 1])), std::string::npos) << data;
    }
    EXPECT_EQ(peer.recorded({"\"RCPT\"", "<ops@example.org>"}).size(), 3u);
    EXPECT_EQ(peer.recorded({"\"RCPT\"", "<oncall@example.org>"}).size(), 3u);
    // A third start finds nothing left to send.
    manager_ = std::make_unique<AlertManager>();
    pass();
    manager_.reset();
    EXPECT_EQ(peer.messages(), 3);
}

TEST_P(AlertManagerTest, AReloadKeepsTheRowsOfAMessageItCannotMake) {
    settings(60, 1000, 10, 60, 1800);
    test::SMTPPeer peer;
    mailServer(peer.starttls);
    // Stored by an earlier run: a good message, one with a recipient that would break the protocol
    // line, and an XMPP message while no XMPP server exists.
    auto stored = [this](long long id, int type, const char *subject, const char *recipient) {
        db_.execute("INSERT INTO message (id, type, contenttype, sendername, senderaddress, subject, body, created, retry) "
                    "VALUES (%lld, %d, 'Content-Type: text/plain; charset=\"UTF-8\"', 'x', 'x@example.org', '%s', 'b', 5, 2);",
                    id, type, subject);
        marlo::PreparedStatement &p = db_.prepareStatement("INSERT INTO messagerecipients VALUES(?, ?);");
        p.setLLong(1, id);
        p.setString(2, recipient);
        p.execute();
    };
    long long good = Sequence::next(), bad = Sequence::next(), xmpp = Sequence::next();
    stored(good, 0, "good", "ops@example.org");
    // The CR LF inside this recipient would start a second RCPT line if it were written out, so
    // the reload must refuse to make this message.
    stored(bad, 0, "bad", "ops@example.org>\r\nRCPT TO:<spy@evil.example");
    stored(xmpp, 1, "chat", "ops@example.org");
    ErrorCapture errors;
    manager_ = std::make_unique<AlertManager>();
    ASSERT_TRUE(waitUntil([&] { return peer.messages() == 1; }));
    EXPECT_NE(peer.message(1).find("Subject: good"), std::string::npos);
    // The sender is format 1's, not the stored one.
    EXPECT_EQ(peer.recorded({"\"MAIL\"", "<corvan@monitor.example>"}).size(), 1u);
    EXPECT_TRUE(errors.contains("Alert Manager: AssertException: Invalid address")) << errors.text();
    EXPECT_TRUE(errors.contains("No XMPP server defined")) << errors.text();
    // Only the delivered message's row is gone; the bad and XMPP rows remain. After the reset
    // exactly their two recipient rows are left, and the injected address never reached the
    // server.
    EXPECT_EQ(number("SELECT COUNT(*) FROM message;"), 2);
    EXPECT_EQ(number(("SELECT COUNT(*) FROM message WHERE id IN (" + std::to_string(bad) + "," +
                      std::to_string(xmpp) + ");").c_str()),
              2);
    manager_.reset();
    EXPECT_EQ(number("SELECT COUNT(*) FROM messagerecipients;"), 2);
    EXPECT_TRUE(peer.recorded({"spy@evil.example"}).empty());
}

TEST_P(AlertManagerTest, TheBackOffDoublesUntilTheRetriesRunOut) {
    settings(60, 1000, 2, 60, 600);
    mailServer(closedPort());
    std::atomic<long long> clock{1700000000};
    // The manager reads time only through this lambda, so advancing clock is what makes a deferred
    // message due.
    manager_ = std::make_unique<AlertManager>([&] { return clock.load(); });
    manager_->add(queue("disk"));
    testing::internal::CaptureStderr(); // warnings go to the standard error only
    struct Step {
        int backoff, tries;
    } steps[] = {{60, 1}, {120, 2}, {240, 3}};
    for (const Step &s : steps) {
        pass();
        std::string list = listed();
        EXPECT_NE(list.find("\"retry\":\"" + std::to_string(s.tries) + "\""), std::string::npos) << list;
        // nextretry is the clock at the failed pass plus the back-off, read before clock is
        // advanced. For example, at 1700000000 the first step expects 1700000060.
        EXPECT_NE(list.find("\"nextretry\":\"" + std::to_string(clock.load() + s.backoff) + "\""), std::string::npos)
            << list;
        EXPECT_NE(list.find("\"error\":\""), std::string::npos);
        EXPECT_NE(list.find("\"recipients\":[\"ops@example.org\"]"), std::string::npos) << list;
        // Not yet due: a pass one second early leaves it waiting.
        clock += s.backoff - 1;
        pass();
        EXPECT_EQ(manager_->pending(), 1u);
        clock += 1;
    }
    // After three failures with retry limit 2, the next due attempt drops the message. Four
    // attempts in all, one per step plus this one, give exactly four connection errors.
    pass();
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(warnings, "Dropping message"), 1) << warnings;
    EXPECT_EQ(count(warnings, "Dropping message - too many retries (tried 3 times)\n"), 1) << warnings;
    EXPECT_EQ(count(warnings, "Alert Manager: IOException: Cannot establish connection"), 4) << warnings;
    EXPECT_EQ(manager_->pending(), 0u);
    EXPECT_EQ(listed(), "{\"records\":[],\"totalRecords\":0}");
}

TEST_P(AlertManagerTest, AFullDeferredListDropsAndDeletedMessagesAreNeverSent) {
    // The deferred-list limit is 0 and maxbackoff is 0. The first message is still kept deferred,
    // but the second failure is dropped, with the list size reported as 1.
    settings(60, 0, -1, 60, 0);
    mailServer(closedPort());
    manager_ = std::make_unique<AlertManager>();
    testing::internal::CaptureStderr();
    manager_->add(queue("one"));
    pass();
    EXPECT_EQ(manager_->pending(), 1u);
    // With maxbackoff 0 the back-off stays half of minbackoff.
    std::string list = listed();
    EXPECT_NE(list.find("\"totalRecords\":1"), std::string::npos);
    manager_->add(queue("two"));
    unsigned long before = manager_->getPasses();
    manager_->flush(); // both are tried; the second failure finds the list full
    ASSERT_TRUE(manager_->waitForPass(before, 20000));
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(warnings, "Dropping message - deferred message queue too large (current size = 1)\n"), 1) << warnings;
    EXPECT_EQ(manager_->pending(), 1u);
    // Purge empties the deferred list without any send.
    manager_->purge();
    EXPECT_EQ(manager_->pending(), 0u);

    test::SMTPPeer peer;
    mailServer(peer.starttls);
    // Makes the manager use the mail server row just rewritten; the delivery to the peer below
    // shows that it does.
    manager_->replaceClient(0, db_);
    Message &gone = queue("withdrawn");
    manager_->add(gone);
    // Deleted after it was handed to add, so the pass must skip it. "unfinished" is made but never
    // added, so only "kept" may arrive.
    gone.delete_();
    Message &building = queue("unfinished"); // never handed over
    (void)building;
    manager_->add(queue("kept"));
    pass();
    EXPECT_TRUE(waitUntil([&] { return peer.messages() == 1; }));
    EXPECT_NE(peer.message(1).find("Subject: kept"), std::string::npos);
    // Stopping stores neither the deleted nor the unfinished message.
    manager_.reset();
    EXPECT_EQ(number("SELECT COUNT(*) FROM message;"), 0);
    EXPECT_EQ(peer.messages(), 1);
}

TEST_P(AlertManagerTest, AFlushOfZeroDoesNotSpinAndSynchronousSendsReportTheirError) {
    // flush 0 with both back-off limits 0. The manager must still wait between passes: over 1.5
    // seconds at most two passes may start on their own.
    settings(0, 1000, 10, 0, 0);
    mailServer(closedPort());
    manager_ = std::make_unique<AlertManager>();
    unsigned long before = manager_->getPasses();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(manager_->getPasses() - before, 2u);

    // A failing message is retried no sooner than a second later.
    ErrorCapture errors;
    manager_->add(queue("once"));
    pass();
    std::string list = listed();
    EXPECT_NE(list.find("\"retry\":\"1\""), std::string::npos) << list;

    // A message built directly rather than by createMessage. The synchronous send checks the
    // recipient first and the sender separately, each by raising AssertException.
    Message test(0);
    test.setFromAddress("corvan@monitor.example");
    EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->send(test); }, "Recipient address is missing"));
    test.addRecipient("ops@example.org");
    // Against the closed port the synchronous send does not raise; it stores the error on the
    // message. The deferred count stays 1, so the message is not queued.
    manager_->send(test);
    EXPECT_NE(std::string(test.getError()), "");
    EXPECT_EQ(manager_->pending(), 1u);
    Message noSender(0);
    noSender.addRecipient("ops@example.org");
    EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->send(noSender); }, "Sender address is missing"));

    // Without a mail server no message can be made.
    db_.execute("DELETE FROM mailserver;");
    // With the mail server row deleted, the manager finds no server for type 0. Type 7 still
    // raises the type error, not the server error.
    manager_->replaceClient(0, db_);
    EXPECT_TRUE(raises<vrel::IOException>([&] { manager_->createMessage(0); },
                                          "No Mail Servers defined -- cannot create message"));
    EXPECT_TRUE(raises<vrel::AssertException>([&] { manager_->createMessage(7); }, "Message type '7' not supported"));
}

// Instantiates the parameterized suite once for each database dialect.
CORVAN_DIALECTS(AlertManagerTest);

} // namespace
