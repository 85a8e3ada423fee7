// Users on each dialect: the password audit's table of stored hashes and settings, the audit settings
// (stored in their own columns, all users audited again), save, update, rename and load back, a save
// that fails without trace, and the deletion with what hangs on the user (actions whose only target it
// was, the rules these emptied, memberships, the picture), also when the database refuses it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/TempDir.hpp"
#include "../support/EngineDatabase.hpp"
#include "base/ContainerGlobals.hpp"
#include "cache/CacheManager.hpp"
#include "cache/user/UserObject.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "ssl/Crypto.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "thread/Observable.hpp"

using namespace corvan;

namespace {

const std::vector<const char *> UserTables = {"actionrowtarget", "actionrowoption", "actionqueue", "userroles"};

/** The system messages as the audit leaves them: by user id, "md5" or "default". */
class Messages : public AuditMessages {
public:
    void set(long long key, int severity, long long, const char *text) override {
        EXPECT_EQ(severity, 2);
        kinds[key] = strstr(text, "MD5") ? "md5" : "default";
        texts[key] = text;
    }
    void unset(long long key) override {
        kinds.erase(key);
        texts.erase(key);
    }
    std::string of(long long key) const { return kinds.count(key) ? kinds.at(key) : "none"; }
    std::map<long long, std::string> kinds, texts;
};

class UserObjectTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, UserTables);
        Sequence::init(*pool_);
        UserObject::setMessages(&messages_);
        observable_ = std::make_unique<vrel::Observable>();
        corvan::Observable = observable_.get();
        observable_->addObserver(this, "user change", [](void *test, void *data) {
            static_cast<UserObjectTest *>(test)->changes_++;
            EXPECT_NE(data, nullptr) << "the open connection";
        });
    }

    void TearDown() override {
        if (manager_)
            CacheManager::free(manager_);
        UserObject::setMessages(nullptr);
        corvan::Observable = nullptr;
        observable_.reset();
        vrel::Realm::free();
        vrel::ContainerGlobals::Home = nullptr;
        if (db_)
            vrel::test::dropTables(db_, UserTables);
        EngineDatabaseTest::TearDown();
    }

    void start() { manager_ = std::make_unique<CacheManager>(*pool_, nullptr); }
    void restart() {
        CacheManager::free(manager_);
        start();
    }

    void insertUser(long long id, const char *uname, const std::string &password) {
        marlo::PreparedStatement &p = db_.prepareStatement("INSERT INTO users (id, uname, password) VALUES (?, ?, ?);");
        p.setLLong(1, id);
        p.setString(2, uname);
        p.setString(3, password.empty() ? nullptr : password.c_str());
        p.execute();
    }

    long long save(const char *uname, const std::string &password) {
        auto U = std::make_unique<UserObject>();
        U->uname = uname;
        U->password = password;
        UserObject::save(U);
        EXPECT_EQ(U, nullptr) << "the module owns the user";
        return UserObject::getId(uname);
    }

    long long count(const std::string &sql) { return number(("SELECT COUNT(*) FROM " + sql + ";").c_str()); }

    Messages messages_;
    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<CacheManager> manager_;
    int changes_ = 0;
};

const std::string Md5Vigil = vrel::Crypto::md5("vigil");

TEST_P(UserObjectTest, AuditOfEachStoredHashUnderEachSetting) {
    const std::string marigolds = vrel::Crypto::sodiumPassword("marigolds");
    const std::string vigil = vrel::Crypto::sodiumPassword("vigil");
    const std::string own = vrel::Crypto::sodiumPassword("a long own secret");
    struct Case {
        bool md5, byDefault;
        std::string password;
        const char *message;
        int current; // auditPassword
    } cases[] = {
        {true, true, Md5Vigil, "md5", 0},          // MD5 first, even with a default password
        {true, false, marigolds, "none", 0},       // only the MD5 audit: a default password passes
        {false, true, Md5Vigil, "default", 0},     // the realm verifies MD5 too
        {false, true, marigolds, "default", 0},
        {true, true, vigil, "default", 0},
        {true, true, own, "none", 1},
        {false, false, Md5Vigil, "none", 0},
        {true, true, "", "none", 0},               // no hash: not MD5, no default password
        {true, true, std::string(32, 'x'), "md5", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password + (c.md5 ? " md5" : "") + (c.byDefault ? " default" : ""));
        db_.execute("UPDATE corvan SET auditmd5passwords=%d, auditdefaultpasswords=%d;", c.md5, c.byDefault);
        insertUser(5, "alice<b>", c.password);
        start();
        EXPECT_EQ(UserObject::getAuditMD5Password(), c.md5);
        EXPECT_EQ(UserObject::getAuditDefaultPassword(), c.byDefault);
        EXPECT_EQ(messages_.of(5), c.message);
        EXPECT_EQ(UserObject::auditPassword("alice<b>"), c.current);
        if (messages_.texts.count(5)) {
            EXPECT_NE(messages_.texts[5].find("<a href=\"./admin/users/edit?id=5\">alice&lt;b&gt;</a> is using "),
                      std::string::npos)
                << messages_.texts[5];
        }
        CacheManager::free(manager_);
        EXPECT_TRUE(messages_.kinds.empty()) << "a freed user takes its message with it";
        db_.execute("DELETE FROM users;");
    }
}

TEST_P(UserObjectTest, AuditSettingsAreStoredAndAuditEveryUserAgain) {
    insertUser(5, "admin", vrel::Crypto::sodiumPassword("marigolds"));
    insertUser(6, "vigil", vrel::Crypto::sodiumPassword("vigil"));
    insertUser(7, "old", Md5Vigil);
    start();
    EXPECT_EQ(messages_.of(5), "default");
    EXPECT_EQ(messages_.of(6), "default");
    EXPECT_EQ(messages_.of(7), "md5");

    UserObject::setAuditDefaultPassword(false);
    EXPECT_EQ(messages_.of(5), "none");
    EXPECT_EQ(messages_.of(6), "none");
    EXPECT_EQ(messages_.of(7), "md5");
    EXPECT_EQ(number("SELECT auditdefaultpasswords FROM corvan;"), 0);
    EXPECT_EQ(number("SELECT auditmd5passwords FROM corvan;"), 1);

    // The same value again writes nothing but audits everyone.
    db_.execute("UPDATE corvan SET auditdefaultpasswords=1;");
    messages_.unset(7);
    UserObject::setAuditDefaultPassword(false);
    EXPECT_EQ(number("SELECT auditdefaultpasswords FROM corvan;"), 1);
    EXPECT_EQ(messages_.of(7), "md5");

    db_.execute("UPDATE corvan SET auditdefaultpasswords=0;");
    UserObject::setAuditMD5Password(false);
    UserObject::setAuditDefaultPassword(true);
    EXPECT_EQ(messages_.of(7), "default");
    restart();
    EXPECT_FALSE(UserObject::getAuditMD5Password());
    EXPECT_TRUE(UserObject::getAuditDefaultPassword());
}

TEST_P(UserObjectTest, SaveUpdateRenameAndLoadBack) {
    start();
    EXPECT_EQ(UserObject::getId("carol"), -1);
    EXPECT_FALSE(UserObject::hasUname("carol"));
    auto U = std::make_unique<UserObject>();
    U->uname = "carol";
    U->password = vrel::Crypto::sodiumPassword("vigil");
    U->fullname = "Carol";
    U->email = "carol@example.org";
    U->imtype = "Jabber";
    U->refresh = 30;
    UserObject::save(U);
    long long id = UserObject::getId("carol");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(UserObject::has(id));
    EXPECT_EQ(changes_, 1);
    EXPECT_EQ(messages_.of(id), "none") << "the caller audits a new user";
    UserObject::audit("carol");
    EXPECT_EQ(messages_.of(id), "default");
    EXPECT_EQ(count("users WHERE uname='carol' AND fullname='Carol' AND refresh=30 AND title IS NULL"), 1);

    UserObject *W = UserObject::getForWrite(id);
    ASSERT_NE(W, nullptr);
    W->uname = "caroline";
    W->password = vrel::Crypto::sodiumPassword("a new secret");
    W->title = "Operator";
    W->image = "carol.png";
    W->refresh = 60;
    UserObject *renamed = W;
    UserObject::reloadCache(renamed, "");
    EXPECT_EQ(UserObject::getId("carol"), id) << "an empty old name leaves the index as it is";
    UserObject::reloadCache(renamed, "carol");
    UserObject::update(&W);
    EXPECT_EQ(W, nullptr);
    EXPECT_EQ(changes_, 2);
    EXPECT_EQ(UserObject::getId("carol"), -1);
    EXPECT_EQ(UserObject::getId("caroline"), id);
    UserObject::audit("caroline");
    EXPECT_EQ(messages_.of(id), "none");

    restart();
    UserObject *R = UserObject::getForRead(id);
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->uname, "caroline");
    EXPECT_EQ(R->title, "Operator");
    EXPECT_EQ(R->email, "carol@example.org");
    EXPECT_EQ(R->imtype, "Jabber");
    EXPECT_EQ(R->image, "carol.png");
    EXPECT_EQ(R->refresh, 60);
    EXPECT_EQ(R->kind, CacheSlot_User);
    UserObject::returnUser(&R);
    EXPECT_EQ(UserObject::auditPassword("caroline"), 1);
    EXPECT_EQ(UserObject::auditPassword("nobody"), 0);
}

// The realm keeps what it verified: a password changed, or a user renamed, through the module must not
// let in by what was verified before.
TEST_P(UserObjectTest, AChangedUserEndsWhatTheRealmVerified) {
    insertUser(5, "erin", vrel::Crypto::md5("old"));
    start();
    vrel::Realm *realm = vrel::Realm::getInstance();
    realm->setDatabase(std::make_unique<marlo::ConnectionPool>(marlo::test::urlOf(dialect_)));
    ASSERT_NE(realm->authenticate("erin", "old"), nullptr);

    UserObject *W = UserObject::getForWrite(5);
    ASSERT_NE(W, nullptr);
    W->password = vrel::Crypto::md5("new");
    UserObject::update(&W);
    EXPECT_EQ(realm->authenticate("erin", "old"), nullptr);
    EXPECT_NE(realm->authenticate("erin", "new"), nullptr);

    W = UserObject::getForWrite(5);
    ASSERT_NE(W, nullptr);
    W->uname = "erika";
    UserObject::reloadCache(W, "erin");
    UserObject::update(&W);
    EXPECT_EQ(realm->authenticate("erin", "new"), nullptr) << "the old name is no user any more";
    EXPECT_NE(realm->authenticate("erika", "new"), nullptr);
}

TEST_P(UserObjectTest, AFailedSaveLeavesNoTrace) {
    insertUser(5, "dave", Md5Vigil);
    start();
    auto U = std::make_unique<UserObject>();
    U->uname = "dave"; // the name is unique
    EXPECT_THROW(UserObject::save(U), marlo::SQLException);
    EXPECT_EQ(U, nullptr);
    EXPECT_EQ(UserObject::getId("dave"), 5);
    EXPECT_EQ(count("users"), 1);
    int users = 0;
    UserObject::mapRead([&](UserObject &) { users++; });
    EXPECT_EQ(users, 1);
    EXPECT_EQ(changes_, 0);
    EXPECT_EQ(messages_.of(5), "md5") << "the other user's message stays";
}

TEST_P(UserObjectTest, DeletionTakesWhatOnlyTheUserKept) {
    vrel::test::TempDir home;
    ASSERT_EQ(mkdir(home.file("docroot").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home.file("docroot/uploads").c_str(), 0700), 0);
    home.write("docroot/uploads/erin.png", "picture");
    home.write("docroot/keep.png", "not the user's");
    vrel::ContainerGlobals::Home = home.path().c_str();
    insertUser(5, "erin", Md5Vigil);
    insertUser(6, "frank", "");
    db_.execute("UPDATE users SET image='erin.png' WHERE id=5;");
    db_.execute("UPDATE users SET image='../keep.png' WHERE id=6;");
    // Rule 100: one action to erin alone, one to erin and frank. Rule 101: its only action is erin's.
    // Rule 102 has no action (an "always" rule): it stays.
    db_.execute("INSERT INTO rule (id, operator) VALUES (100, 0), (101, 0), (102, 1);");
    db_.execute("INSERT INTO actionrow (id, ruleid, action) VALUES (200, 100, 0), (201, 100, 0), (202, 101, 2);");
    db_.execute("INSERT INTO actionrowtarget (actionrowid, target) VALUES (200, '5'), (201, '5'), (201, '6'), "
                "(202, '5');");
    db_.execute("INSERT INTO actionrowoption (actionrowid, name, value) VALUES (200, 'a', 'b'), (201, 'c', 'd');");
    db_.execute("INSERT INTO actionqueue (actionrowid, eventid) VALUES (202, 1), (201, 1);");
    db_.execute("INSERT INTO userroles (userid, roleid) VALUES (5, 1), (5, 2), (6, 1);");
    start();
    ASSERT_EQ(messages_.of(5), "md5");

    EXPECT_TRUE(raises<vrel::ServletException>([] { UserObject::remove(999); }, "User not found"));
    UserObject::remove(5);
    EXPECT_EQ(changes_, 1);
    EXPECT_FALSE(UserObject::has(5));
    EXPECT_EQ(UserObject::getId("erin"), -1);
    EXPECT_EQ(messages_.of(5), "none");
    EXPECT_EQ(count("users"), 1);
    EXPECT_EQ(count("rule WHERE id=100"), 1) << "one action left";
    EXPECT_EQ(count("rule WHERE id=101"), 0) << "its last action went";
    EXPECT_EQ(count("rule WHERE id=102"), 1) << "not emptied by this deletion";
    EXPECT_EQ(number("SELECT id FROM actionrow WHERE ruleid=100;"), 201);
    EXPECT_EQ(count("actionrow"), 1);
    EXPECT_EQ(count("actionrowtarget"), 1);
    EXPECT_EQ(count("actionrowoption"), 1);
    EXPECT_EQ(count("actionqueue"), 1);
    EXPECT_EQ(count("userroles"), 1);
    EXPECT_EQ(count("userroles WHERE userid=6"), 1);
    struct stat st;
    EXPECT_NE(stat(home.file("docroot/uploads/erin.png").c_str(), &st), 0);

    UserObject::remove(6);
    EXPECT_EQ(stat(home.file("docroot/keep.png").c_str(), &st), 0) << "only a file name of the uploads";
    EXPECT_EQ(count("actionrowtarget"), 0);
    EXPECT_EQ(count("rule WHERE id=100"), 0);
}

TEST_P(UserObjectTest, ARefusedDeletionCachesTheUserAgain) {
    insertUser(5, "gina", Md5Vigil);
    start();
    vrel::test::dropTables(db_, {"userroles"});
    EXPECT_THROW(UserObject::remove(5), marlo::SQLException);
    vrel::test::makeTables(db_, dialect_, {"userroles"});
    EXPECT_TRUE(UserObject::has(5));
    EXPECT_EQ(UserObject::getId("gina"), 5);
    EXPECT_EQ(count("users"), 1);
    EXPECT_EQ(changes_, 0);
    UserObject::remove(5);
    EXPECT_EQ(count("users"), 0);
}

CORVAN_DIALECTS(UserObjectTest);

} // namespace
