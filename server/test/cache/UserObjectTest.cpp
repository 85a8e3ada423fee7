// Users on each dialect: the password audit's table of stored hashes and settings, the audit settings
// (stored in their own columns, all users audited again), save, update, rename and load back, a save
// that fails without trace, and the deletion with what hangs on the user (actions whose only target it
// was, the rules these emptied, memberships, the picture), also when the database refuses it. The
// default-password checks of a start run in the background: the tests that look at their messages wait
// for them, and some hold them to see what goes on meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/TempDir.hpp"
#include "../support/EngineDatabase.hpp"
#include "base/ContainerGlobals.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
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

/** The system messages as the audit leaves them: by user id, "md5" or "default". While held, the first
 *  default-password finding waits in set until let go (a minute at most), which holds the audit there. */
class Messages : public AuditMessages {
public:
    void set(long long key, int severity, long long, const char *text) override {
        EXPECT_EQ(severity, 2);
        std::unique_lock lock(mutex_);
        bool byDefault = !strstr(text, "MD5");
        if (byDefault && holding_) {
            waiting_ = true;
            changed_.notify_all();
            if (!changed_.wait_for(lock, std::chrono::minutes(1), [this] { return !holding_; })) {
                holding_ = false;
                timedOut_ = true;
            }
            waiting_ = false;
        }
        kinds[key] = byDefault ? "default" : "md5";
        texts[key] = text;
    }
    void unset(long long key) override {
        std::lock_guard lock(mutex_);
        kinds.erase(key);
        texts.erase(key);
    }
    std::string of(long long key) {
        std::lock_guard lock(mutex_);
        return kinds.count(key) ? kinds.at(key) : "none";
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return kinds.size();
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    /** Whether a finding waits in set now (waits a minute at most for one). */
    bool held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return waiting_ || !holding_; }) && waiting_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    /** Whether a held finding gave up waiting: whoever set it waited a minute for the release. */
    bool timedOut() {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }

    std::map<long long, std::string> kinds, texts;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false, waiting_ = false, timedOut_ = false;
};

/** Users of every kind of stored hash, with the message each should end with while both audits are on. */
struct Stored {
    long long id;
    const char *uname;
    std::string password;
    const char *message;
};

std::vector<Stored> storedUsers() {
    const std::string Md5Vigil = vrel::Crypto::md5("vigil");
    const std::string marigolds = vrel::Crypto::sodiumPassword("marigolds");
    const std::string vigil = vrel::Crypto::sodiumPassword("vigil");
    return {
        {5, "admin", marigolds, "default"},
        {6, "own<i>", vrel::Crypto::sodiumPassword("a long own secret"), "none"},
        {7, "vigil", vigil, "default"},
        {8, "old", Md5Vigil, "md5"},
        {9, "second", vrel::Crypto::sodiumPassword("marigolds"), "default"},
        {10, "nohash", "", "none"},
        {11, "third", vigil, "default"},
        {12, "mine", vrel::Crypto::sodiumPassword("vigil2"), "none"},
    };
}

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

    /** The cache loaded, its background audit maybe still under way. */
    void load() { manager_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds()); }
    /** The stored users loaded while the audit is held on its first default-password finding: the load
     *  is over, the audit still under way. */
    std::vector<Stored> loadHeld() {
        std::vector<Stored> users = storedUsers();
        for (const Stored &u : users)
            insertUser(u.id, u.uname, u.password);
        messages_.hold();
        load();
        EXPECT_FALSE(messages_.timedOut()) << "the load waited for the audit's first finding";
        EXPECT_TRUE(messages_.held());
        return users;
    }
    /** Loaded, and every user's audit done. */
    void start() {
        load();
        ASSERT_TRUE(UserObject::awaitAudit(120000));
    }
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
    EXPECT_NE(messages_.of(7), "md5") << "the MD5 finding goes with its setting, at once";
    // Its hash was never checked against the default passwords (the MD5 finding came first): the check
    // runs in the background.
    ASSERT_TRUE(UserObject::awaitAudit(120000));
    EXPECT_EQ(messages_.of(7), "default");
    EXPECT_EQ(messages_.of(5), "default");
    restart();
    EXPECT_FALSE(UserObject::getAuditMD5Password());
    EXPECT_TRUE(UserObject::getAuditDefaultPassword());
}

// The start leaves the default-password checks to the background: while the audit is held on its first
// finding, the load is over and the users are served (found, borrowed, a new one saved); once let go,
// every user has the message that a start checking each user itself gave, text for text.
TEST_P(UserObjectTest, TheStartDoesNotWaitForTheDefaultPasswordChecks) {
    std::vector<Stored> users = loadHeld();
    for (const Stored &u : users) {
        SCOPED_TRACE(u.uname);
        EXPECT_EQ(UserObject::getId(u.uname), u.id);
        UserObject::Read R = UserObject::getForRead(u.id);
        ASSERT_TRUE(R);
        EXPECT_EQ(R->password, u.password);
        // Needs no password check: decided by the load itself.
        if (std::string(u.message) == "md5")
            EXPECT_EQ(messages_.of(u.id), "md5");
        else
            EXPECT_EQ(messages_.of(u.id), "none");
    }
    long long newcomer = save("newcomer", vrel::Crypto::md5("x"));
    EXPECT_TRUE(UserObject::has(newcomer));

    messages_.release();
    ASSERT_TRUE(UserObject::awaitAudit(120000));
    for (const Stored &u : users)
        EXPECT_EQ(messages_.of(u.id), u.message) << u.uname;
    EXPECT_EQ(messages_.size(), 5u) << "the newcomer waits for its caller's audit";
    EXPECT_EQ(messages_.texts[5], "The account <a href=\"./admin/users/edit?id=5\">admin</a> is using a default password");
    EXPECT_EQ(messages_.texts[8], "The account <a href=\"./admin/users/edit?id=8\">old</a> is using old MD5 password "
                                  "hash. Simply update the account to use the new password scheme");
    EXPECT_EQ(UserObject::auditPassword("own<i>"), 1);
    EXPECT_EQ(UserObject::auditPassword("second"), 0);
}

// What changes while the background audit runs wins over what the audit found before: a user deleted,
// and the default-password audit turned off, leave no message behind; turned on again, the findings
// come back without another wait for the users already checked.
TEST_P(UserObjectTest, ChangesWhileTheAuditRunsLeaveNoStaleMessage) {
    std::vector<Stored> users = loadHeld();
    std::thread off([] { UserObject::setAuditDefaultPassword(false); });
    std::thread gone([] { UserObject::remove(9); });
    messages_.release();
    off.join();
    gone.join();
    ASSERT_TRUE(UserObject::awaitAudit(120000));
    EXPECT_EQ(messages_.of(8), "md5");
    EXPECT_EQ(messages_.size(), 1u) << "only the MD5 finding";
    EXPECT_FALSE(UserObject::has(9));

    // Users never checked go back in line; one whose password changes meanwhile is audited by its
    // change (as the users administration does), and a check of its old hash, done or under way, is not
    // taken for the new one.
    UserObject::setAuditDefaultPassword(true);
    UserObject::Write W = UserObject::getForWrite(11);
    ASSERT_TRUE(W);
    W->password = vrel::Crypto::sodiumPassword("now my own");
    UserObject::update(std::move(W));
    UserObject::audit("third");
    EXPECT_EQ(messages_.of(11), "none");
    ASSERT_TRUE(UserObject::awaitAudit(120000));
    for (const Stored &u : users) {
        const char *expected = u.id == 9 || u.id == 11 ? "none" : u.message;
        EXPECT_EQ(messages_.of(u.id), expected) << u.uname;
    }
}

// A stop while users still wait for their checks ends the audit: the line is dropped (nothing leaks),
// every message goes with its user, and the next start audits everyone again.
TEST_P(UserObjectTest, AStopDuringTheAuditDropsItsLine) {
    std::vector<Stored> users = loadHeld();
    std::thread stop([this] { CacheManager::free(manager_); });
    messages_.release();
    stop.join();
    EXPECT_EQ(messages_.size(), 0u);
    EXPECT_TRUE(UserObject::awaitAudit(0)) << "nobody left in line";
    start();
    for (const Stored &u : users)
        EXPECT_EQ(messages_.of(u.id), u.message) << u.uname;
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

    UserObject::Write W = UserObject::getForWrite(id);
    ASSERT_TRUE(W);
    W->uname = "caroline";
    W->password = vrel::Crypto::sodiumPassword("a new secret");
    W->title = "Operator";
    W->image = "carol.png";
    W->refresh = 60;
    UserObject *renamed = W.get();
    UserObject::reloadCache(renamed, "");
    EXPECT_EQ(UserObject::getId("carol"), id) << "an empty old name leaves the index as it is";
    UserObject::reloadCache(renamed, "carol");
    UserObject::update(std::move(W));
    EXPECT_FALSE(W);
    EXPECT_EQ(changes_, 2);
    EXPECT_EQ(UserObject::getId("carol"), -1);
    EXPECT_EQ(UserObject::getId("caroline"), id);
    UserObject::audit("caroline");
    EXPECT_EQ(messages_.of(id), "none");

    restart();
    UserObject::Read R = UserObject::getForRead(id);
    ASSERT_TRUE(R);
    EXPECT_EQ(R->uname, "caroline");
    EXPECT_EQ(R->title, "Operator");
    EXPECT_EQ(R->email, "carol@example.org");
    EXPECT_EQ(R->imtype, "Jabber");
    EXPECT_EQ(R->image, "carol.png");
    EXPECT_EQ(R->refresh, 60);
    EXPECT_EQ(R->kind, CacheSlot_User);
    R.reset();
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

    UserObject::Write W = UserObject::getForWrite(5);
    ASSERT_TRUE(W);
    W->password = vrel::Crypto::md5("new");
    UserObject::update(std::move(W));
    EXPECT_EQ(realm->authenticate("erin", "old"), nullptr);
    EXPECT_NE(realm->authenticate("erin", "new"), nullptr);

    W = UserObject::getForWrite(5);
    ASSERT_TRUE(W);
    W->uname = "erika";
    UserObject::reloadCache(W.get(), "erin");
    UserObject::update(std::move(W));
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
