// The password audit reaching the server's system messages on each dialect: the accounts of the
// database listed by id with their names shown as text, one entry per account however often it is
// audited, and the entries gone when a setting, a deletion or the shut-down takes them away.
#include <gtest/gtest.h>

#include <string>

#include "../support/EngineDatabase.hpp"
#include "../support/Printed.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "db/Sequence.hpp"
#include "cache/user/UserObject.hpp"
#include "marlo/PreparedStatement.hpp"
#include "notification/SystemMessages.hpp"
#include "ssl/Crypto.hpp"
#include "store/Realm.hpp"

using namespace corvan;

namespace {

const std::vector<const char *> UserTables = {"actionrowtarget", "actionrowoption", "actionqueue", "userroles"};

class SystemMessagesAuditTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        Sequence::init(*pool_); // the names' load reads the mark
        vrel::test::makeTables(db_, dialect_, UserTables);
        // UserObject reports its audit findings into this fixture's messages_ through the pointer
        // set here, and TearDown clears the pointer again before messages_ goes away with the
        // fixture.
        UserObject::setMessages(&messages_.auditMessages());
    }
    void TearDown() override {
        // The cache manager is freed while the messages pointer is still set, because freeing it
        // also removes each account's message (see the end of the test). Only after that are the
        // pointer, the realm and the tables released.
        if (manager_)
            CacheManager::free(manager_);
        UserObject::setMessages(nullptr);
        vrel::Realm::free();
        if (db_)
            vrel::test::dropTables(db_, UserTables);
        EngineDatabaseTest::TearDown();
    }

    // Writes the row straight into the table before the cache manager loads. The audit therefore
    // sees the password exactly as stored: a hash made by Crypto.
    void insertUser(long long id, const char *uname, const std::string &password) {
        marlo::PreparedStatement &p = db_.prepareStatement("INSERT INTO users (id, uname, password) VALUES (?, ?, ?);");
        p.setLLong(1, id);
        p.setString(2, uname);
        p.setString(3, password.c_str());
        p.execute();
    }

    std::string listing() {
        return test::printed([this](vrel::OutputStream &out) { messages_.json(out); });
    }
    // Every object in the listing begins with {"id":, so counting that text counts the entries.
    // Moving at one past each hit stops the same match from being found again.
    int entries() {
        std::string text = listing();
        int n = 0;
        for (size_t at = 0; (at = text.find("{\"id\":", at)) != std::string::npos; at++)
            n++;
        return n;
    }

    SystemMessages messages_;
    std::unique_ptr<CacheManager> manager_;
};

TEST_P(SystemMessagesAuditTest, AccountsOfTheDatabaseReachTheListingAsText) {
    // The test expects account 5 to be reported for a default password, 6 for an MD5 hash and 7
    // not at all, which gives two entries.
    insertUser(5, "<script>alert(1)</script>", vrel::Crypto::sodiumPassword("marigolds"));
    insertUser(6, "100%s \"co\"", vrel::Crypto::md5("a secret"));
    insertUser(7, "fine", vrel::Crypto::sodiumPassword("a long own secret"));
    // Building the manager loads the accounts, and that load starts the default-password checks.
    // awaitAudit waits for them with a limit of 120000.
    manager_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
    ASSERT_TRUE(UserObject::awaitAudit(120000)) << "the default-password checks run after the load";

    std::string listed = listing();
    EXPECT_EQ(entries(), 2) << listed;
    EXPECT_NE(listed.find("{\"id\":5,\"timestamp\":"), std::string::npos) << listed;
    // The name is escaped twice: first into HTML entities (&lt;), then by the listing's JSON
    // escapes (\" and \/).
    EXPECT_NE(listed.find(",\"severity\":2,\"message\":\"The account <a href=\\\".\\/admin\\/users\\/edit?id=5\\\">"
                          "&lt;script&gt;alert(1)&lt;\\/script&gt;<\\/a> is using a default password\"}"),
              std::string::npos)
        << listed;
    // The % in the name is not read as a format, and its quotes become &#34;.
    EXPECT_NE(listed.find("?id=6\\\">100%s &#34;co&#34;<\\/a> is using old MD5 password hash."), std::string::npos)
        << listed;
    EXPECT_EQ(listed.find("<script"), std::string::npos);
    // has returns the entry's timestamp, so any value above 0 means the entry is present.
    EXPECT_GT(messages_.has(5), 0);
    EXPECT_EQ(messages_.has(7), 0);

    // Audited again, by name and by setting: still one entry each.
    UserObject::audit("<script>alert(1)</script>");
    UserObject::setAuditMD5Password(true);
    EXPECT_EQ(entries(), 2);

    // Turning the default-password setting off removes only account 5's finding. Account 6's MD5
    // finding stays.
    UserObject::setAuditDefaultPassword(false);
    EXPECT_EQ(messages_.has(5), 0) << "the default-password finding goes with its setting";
    EXPECT_GT(messages_.has(6), 0);

    UserObject::remove(6);
    EXPECT_EQ(messages_.has(6), 0) << "a deleted account takes its message with it";
    EXPECT_EQ(listing(), "[]");

    // Turning the setting back on runs the audit again, so account 5 is found again and makes the
    // single entry.
    UserObject::setAuditDefaultPassword(true);
    ASSERT_TRUE(UserObject::awaitAudit(120000));
    EXPECT_EQ(entries(), 1);
    CacheManager::free(manager_);
    EXPECT_EQ(listing(), "[]") << "the shut-down frees every account and its message";
}

CORVAN_DIALECTS(SystemMessagesAuditTest);

} // namespace
