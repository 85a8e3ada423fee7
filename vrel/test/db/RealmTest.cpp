// The realm against each database: logins for every stored password form, roles of users whose ids
// need 64 bits, the bounded caches and their eviction, verified logins bound to the user's stored
// hash, invalidation while a principal is held, and the failures that make a login fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "../support/SchemaTables.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "exceptions/Exception.hpp"
#include "ssl/Crypto.hpp"

using namespace vrel;
using namespace marlo::test;

namespace {

const std::vector<const char *> RealmTables = {"users", "roles", "userroles"};

class RealmTest : public vrel::test::RealmDatabaseTest {
protected:
    RealmTest() : RealmDatabaseTest(RealmTables, 3) {}

    void SetUp() override {
        RealmDatabaseTest::SetUp();
        realm_ = Realm::getInstance();
    }

    void addUser(long long id, const std::string &name, const std::string &password) {
        marlo::PreparedStatement &p = db_.prepareStatement("INSERT INTO users (id, uname, password) VALUES (?, ?, ?)");
        p.setLLong(1, id);
        p.setString(2, name.c_str());
        p.setString(3, password.c_str());
        p.execute();
    }

    void addRole(long long userId, long long roleId, const char *role) {
        db_.execute("DELETE FROM roles WHERE id = %lld", roleId);
        marlo::PreparedStatement &r = db_.prepareStatement("INSERT INTO roles (id, role) VALUES (?, ?)");
        r.setLLong(1, roleId);
        r.setString(2, role);
        r.execute();
        marlo::PreparedStatement &m = db_.prepareStatement("INSERT INTO userroles (userid, roleid) VALUES (?, ?)");
        m.setLLong(1, userId);
        m.setLLong(2, roleId);
        m.execute();
    }

    void setPassword(const std::string &name, const std::string &password) {
        marlo::PreparedStatement &p = db_.prepareStatement("UPDATE users SET password = ? WHERE uname = ?");
        p.setString(1, password.c_str());
        p.setString(2, name.c_str());
        p.execute();
    }

    Realm *realm_ = nullptr;
};

TEST_P(RealmTest, LoginWithEachStoredForm) {
    std::string md5 = Crypto::md5("md5 pass");
    for (char &c : md5)
        c = (char)toupper((unsigned char)c);
    addUser(1, "sodium", Crypto::sodiumPassword("sodium pass"));
    addUser(2, "sha", "#salt#" + Crypto::sha256("saltsha pass"));
    addUser(3, "md5", md5);
    addUser(4, "locked", "!");
    const struct {
        const char *name;
        const char *password;
        bool accepted;
    } cases[] = {
        {"sodium", "sodium pass", true}, {"sodium", "sha pass", false},  {"sha", "sha pass", true},
        {"sha", "md5 pass", false},      {"md5", "md5 pass", true},      {"md5", "MD5 PASS", false},
        {"locked", "!", false},          {"nobody", "sodium pass", false}, {"SODIUM", "sodium pass", false},
    };
    for (const auto &c : cases) {
        Ref<Principal> principal = realm_->authenticate(c.name, c.password);
        EXPECT_EQ(principal.get() != nullptr, c.accepted) << c.name << " / " << c.password;
        if (principal.get()) {
            EXPECT_STREQ(principal.get()->getName(), c.name);
            EXPECT_EQ(principal.get()->refcount(), 2) << "the cache's reference and the caller's";
        }
    }
    // The cached copy is checked again without the database.
    vrel::test::dropTables(db_, RealmTables);
    Ref<Principal> again = realm_->authenticate("md5", "md5 pass");
    EXPECT_NE(again.get(), nullptr);
}

TEST_P(RealmTest, EmptyNameOrPasswordNeverReachesTheDatabase) {
    addUser(1, "user", Crypto::md5(""));
    EXPECT_EQ(realm_->authenticate("user", ""), nullptr);
    EXPECT_EQ(realm_->authenticate("", "x"), nullptr);
    EXPECT_EQ(realm_->authenticate(nullptr, "x"), nullptr);
    EXPECT_EQ(realm_->authenticate("user", nullptr), nullptr);
    EXPECT_EQ(realm_->cached(), 0);
}

// A user id truncated to 32 bits would pick up the roles of another user.
TEST_P(RealmTest, RolesOfUsersWithLargeIds) {
    const long long big = 5000000000LL, truncated = big & 0xffffffffLL;
    addUser(big, "big", "!");
    addRole(big, 6000000001LL, "alpha");
    addRole(big, 6000000002LL, "gamma");
    addRole(truncated, 3, "beta");
    Ref<Principal> principal = realm_->getPrincipal("big");
    ASSERT_NE(principal.get(), nullptr);
    EXPECT_TRUE(principal.get()->hasRole("alpha"));
    EXPECT_TRUE(principal.get()->hasRole("gamma"));
    EXPECT_FALSE(principal.get()->hasRole("beta"));
}

TEST_P(RealmTest, InvalidatedUserIsReloadedAndTheHolderSeesItPurged) {
    addUser(1, "user", Crypto::md5("first"));
    Ref<Principal> held = realm_->authenticate("user", "first");
    ASSERT_NE(held, nullptr);
    setPassword("user", Crypto::md5("second"));
    Ref<Principal> cached = realm_->authenticate("user", "second");
    EXPECT_EQ(cached.get(), nullptr) << "the cached password is still the first";

    realm_->invalidate("user");
    EXPECT_TRUE(held->isPurged());
    EXPECT_EQ(realm_->cached(), 0);
    Ref<Principal> reloaded = realm_->authenticate("user", "second");
    ASSERT_NE(reloaded.get(), nullptr);
    EXPECT_NE(reloaded, held);
    EXPECT_FALSE(reloaded.get()->isPurged());
    held.reset(); // the last reference deletes it (the sanitizer build sees a leak otherwise)
    realm_->invalidate("nobody");
    EXPECT_THROW(realm_->invalidate(nullptr), AssertException);
}

TEST_P(RealmTest, DatabaseErrorsFailTheLogin) {
    addUser(1, "user", Crypto::md5("pass"));
    vrel::test::dropTables(db_, {"userroles"});
    ErrorCapture errors;
    EXPECT_EQ(realm_->authenticate("user", "pass"), nullptr);
    EXPECT_TRUE(errors.contains("Realm: Cannot load Principal, SQLException -- ")) << errors.text();
    EXPECT_EQ(realm_->cached(), 0);
}

TEST_P(RealmTest, NoConnectionAvailable) {
    addUser(1, "user", Crypto::md5("pass"));
    std::vector<marlo::Connection> held;
    while (marlo::Connection c = realm_->getDatabase()->getConnection())
        held.push_back(std::move(c));
    ErrorCapture errors;
    EXPECT_EQ(realm_->getPrincipal("user"), nullptr);
    EXPECT_TRUE(errors.contains("Realm: Cannot load Principal (user) -- Realm Connection not available\n")) << errors.text();
}

INSTANTIATE_TEST_SUITE_P(Dialects, RealmTest, ::testing::ValuesIn(Dialects), dialectName);

// The cache's bounds do not depend on the database: SQLite holds the users.
class RealmCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = std::make_unique<marlo::ConnectionPool>(urlOf("sqlite"));
        realm_ = Realm::getInstance();
        realm_->setDatabase(std::move(pool));
        marlo::Connection db = realm_->getDatabase()->getConnectionOrException();
        vrel::test::makeTables(db, "sqlite", RealmTables);
        db.beginTransaction();
        for (int i = 0; i <= Realm::CacheLimit; i++)
            db.execute("INSERT INTO users (id, uname, password) VALUES (%d, 'u%d', '%s')", i + 1, i,
                       Crypto::md5("pass").c_str());
        db.commit();
    }
    void TearDown() override { Realm::free(); }

    static std::string user(int i) { return "u" + std::to_string(i); }

    Realm *realm_ = nullptr;
};

TEST_F(RealmCacheTest, LeastRecentlyUsedUnreferencedPrincipalIsEvicted) {
    std::vector<Ref<Principal>> held;
    for (int i = 0; i < Realm::CacheLimit; i++)
        held.push_back(realm_->getPrincipal(user(i).c_str()));
    // u0 and u1 are free to go; u0 is then used again, so u1 is the least recently used.
    held[0].reset();
    held[1].reset();
    Ref<Principal> touched = realm_->getPrincipal(user(0).c_str());
    EXPECT_EQ(realm_->cached(), Realm::CacheLimit);
    // Cached principals keep the password they were loaded with; a reloaded one has the new one.
    marlo::Connection db = realm_->getDatabase()->getConnectionOrException();
    db.execute("UPDATE users SET password = '%s'", Crypto::md5("changed").c_str());

    Ref<Principal> extra = realm_->getPrincipal(user(Realm::CacheLimit).c_str());
    ASSERT_NE(extra.get(), nullptr);
    EXPECT_EQ(realm_->cached(), Realm::CacheLimit);
    Ref<Principal> u0 = realm_->authenticate(user(0).c_str(), "pass");
    EXPECT_NE(u0.get(), nullptr) << "u0 was used lately and stayed";
    Ref<Principal> u1 = realm_->authenticate(user(1).c_str(), "changed");
    EXPECT_NE(u1.get(), nullptr) << "u1 was evicted and loaded again";
}

TEST_F(RealmCacheTest, ReferencedPrincipalsAreNeverEvicted) {
    std::vector<Ref<Principal>> held;
    for (int i = 0; i <= Realm::CacheLimit; i++)
        held.push_back(realm_->getPrincipal(user(i).c_str()));
    EXPECT_EQ(realm_->cached(), Realm::CacheLimit + 1);
    for (auto &p : held)
        EXPECT_FALSE(p->isPurged());
    Realm::free(); // purges all: each goes with its holder's reference
    for (auto &p : held) {
        EXPECT_TRUE(p->isPurged());
        p.reset();
    }
}

// A verified login is taken again without the hash only for the same name and password and only while
// the principal and its stored hash are the ones it was verified against.
TEST_F(RealmCacheTest, VerifiedLoginsHoldOnlyForTheSameUserAndStoredHash) {
    Realm::Verdict first = Realm::Verdict::Refused;
    Ref<Principal> held = realm_->authenticate(user(0).c_str(), "pass", &first);
    ASSERT_NE(held.get(), nullptr);
    EXPECT_EQ(first, Realm::Verdict::Accepted) << "a hash verified it";
    EXPECT_EQ(realm_->credentialsCached(), 1);
    using V = Realm::Verdict;
    const struct {
        const char *name;
        const char *password;
        V verdict; // Remembered: taken without a hash
    } cases[] = {
        {"u0", "pass", V::Remembered}, {"u0", "wrong", V::Refused}, {"u0", "pas", V::Refused},
        {"u0", "passs", V::Refused},   {"u1", "pass", V::Accepted},
    };
    for (const auto &c : cases) {
        V verdict = V::Busy;
        EXPECT_EQ(realm_->authenticate(c.name, c.password, &verdict).get() != nullptr, c.verdict != V::Refused)
            << c.name << " / " << c.password;
        EXPECT_EQ(verdict, c.verdict) << c.name << " / " << c.password;
    }
    EXPECT_EQ(realm_->credentialsCached(), 2) << "refused passwords are never kept";

    // The held principal's hash replaced: what the old one verified lets nobody in.
    held->setPassword(Crypto::md5("new").c_str());
    EXPECT_EQ(realm_->authenticate(user(0).c_str(), "pass"), nullptr);
    EXPECT_NE(realm_->authenticate(user(0).c_str(), "new"), nullptr);

    // The administrator changes u1's password: the users module drops u1 from the realm.
    marlo::Connection db = realm_->getDatabase()->getConnectionOrException();
    db.execute("UPDATE users SET password = '%s' WHERE uname = 'u1'", Crypto::md5("changed").c_str());
    realm_->invalidate(user(1).c_str());
    EXPECT_EQ(realm_->authenticate(user(1).c_str(), "pass"), nullptr);
    EXPECT_NE(realm_->authenticate(user(1).c_str(), "changed"), nullptr);
    db.execute("DELETE FROM users WHERE uname = 'u1'");
    realm_->invalidate(user(1).c_str());
    EXPECT_EQ(realm_->authenticate(user(1).c_str(), "changed"), nullptr) << "a deleted user";
    held.reset();
}

// What a thread that must not wait may take: only a login that authenticate verified lately, never one
// that needs the user loaded or the password hashed, and nothing once the user or its hash changed.
TEST_F(RealmCacheTest, WithoutWaitingOnlyALoginVerifiedLatelyPasses) {
    EXPECT_EQ(realm_->verified(user(0).c_str(), "pass"), nullptr) << "never verified";
    EXPECT_EQ(realm_->cached(), 0) << "nothing loaded";
    ASSERT_NE(realm_->authenticate(user(0).c_str(), "pass"), nullptr);
    ASSERT_NE(realm_->getPrincipal(user(1).c_str()), nullptr); // cached, its password never checked
    const struct {
        const char *name;
        const char *password;
        bool passes;
    } cases[] = {
        {"u0", "pass", true}, {"u0", "wrong", false}, {"u0", "pas", false}, {"u1", "pass", false},
        {"u2", "pass", false}, {"u0", "", false}, {"", "pass", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(realm_->verified(c.name, c.password).get() != nullptr, c.passes) << c.name << " / " << c.password;
    EXPECT_EQ(realm_->cached(), 2) << "u2 was not loaded";
    EXPECT_EQ(realm_->credentialsCached(), 1);

    Ref<Principal> held = realm_->getPrincipal(user(0).c_str());
    held->setPassword(Crypto::md5("new").c_str());
    EXPECT_EQ(realm_->verified(user(0).c_str(), "pass"), nullptr) << "the stored hash changed";
    ASSERT_NE(realm_->authenticate(user(0).c_str(), "new"), nullptr);
    EXPECT_NE(realm_->verified(user(0).c_str(), "new"), nullptr);
    realm_->invalidate(user(0).c_str());
    EXPECT_EQ(realm_->verified(user(0).c_str(), "new"), nullptr) << "the user was dropped";
    held.reset();
}

TEST_F(RealmCacheTest, VerifiedLoginsAreBounded) {
    Ref<Principal> held = realm_->getPrincipal(user(0).c_str());
    for (int i = 0; i <= Realm::CredentialLimit; i++) {
        std::string password = "p" + std::to_string(i);
        held->setPassword(Crypto::md5(password.c_str()).c_str());
        ASSERT_NE(realm_->authenticate(user(0).c_str(), password.c_str()), nullptr);
    }
    EXPECT_EQ(realm_->credentialsCached(), Realm::CredentialLimit);
    held.reset();
}

// A name that is no user is checked against a stand-in of the form and cost of every stored password
// (all but the salt and the hash agree), so a refusal takes as long as a user's wrong password; the
// stand-in matches no password anyone sends.
TEST(RealmStandInTest, SameFormAndCostAsAStoredPassword) {
    auto parameters = [](const std::string &hash) { return hash.substr(0, hash.find('$', hash.find("m=")) + 1); };
    std::string stored = Crypto::sodiumPassword("a password");
    ASSERT_FALSE(stored.empty());
    std::string dummy = Realm::getInstance()->dummyHash();
    ASSERT_FALSE(dummy.empty());
    EXPECT_EQ(parameters(dummy), parameters(stored)) << dummy;
    EXPECT_NE(dummy, stored);
    for (const char *password : {"", "a password", "x"})
        EXPECT_FALSE(Crypto::sodiumAuth(password, dummy.c_str())) << password;
    Realm::free();
}

// Users imported with a dearer hash than the server's own: once one is loaded or checked, a name that
// is no user is checked against a stand-in of that cost, so it answers as slowly as they do; a cheaper
// hash seen later leaves it there.
TEST_F(RealmCacheTest, StandInTakesTheCostOfTheDearestStoredHash) {
    auto parameters = [](const std::string &hash) { return hash.substr(0, hash.find('$', hash.find("m=")) + 1); };
    Crypto::PasswordCost dear{3, 32u << 20}, dearer{4, 40u << 20};
    std::string imported = Crypto::sodiumPassword("imported", dear), other = Crypto::sodiumPassword("other", dearer);
    ASSERT_EQ(parameters(imported), "$argon2id$v=19$m=32768,t=3,p=1$");
    marlo::Connection db = realm_->getDatabase()->getConnectionOrException();
    db.execute("UPDATE users SET password = '%s' WHERE uname = 'u0'", imported.c_str());
    db.execute("UPDATE users SET password = '%s' WHERE uname = 'u1'", other.c_str());
    db.execute("UPDATE users SET password = '%s' WHERE uname = 'u2'", Crypto::sodiumPassword("own").c_str());
    EXPECT_EQ(parameters(realm_->dummyHash()), parameters(Crypto::sodiumPassword("x")));

    EXPECT_EQ(realm_->authenticate("u0", "wrong"), nullptr); // checked
    EXPECT_EQ(parameters(realm_->dummyHash()), parameters(imported));
    Ref<Principal> loaded = realm_->getPrincipal("u1"); // loaded only
    EXPECT_EQ(parameters(realm_->dummyHash()), parameters(other));
    EXPECT_NE(realm_->authenticate("u2", "own"), nullptr);
    EXPECT_EQ(parameters(realm_->dummyHash()), parameters(other)) << "the dearest stays";
    Realm::Verdict verdict = Realm::Verdict::Accepted;
    EXPECT_EQ(realm_->authenticate("no-such-user", "x", &verdict), nullptr);
    EXPECT_EQ(verdict, Realm::Verdict::Refused);
    loaded.reset();
}

TEST(RealmWithoutDatabaseTest, EveryLoginFails) {
    Realm *realm = Realm::getInstance();
    EXPECT_EQ(realm->getDatabase(), nullptr);
    EXPECT_EQ(realm->authenticate("admin", "marigolds"), nullptr);
    EXPECT_EQ(realm->getPrincipal("admin"), nullptr);
    EXPECT_THROW(realm->setDatabase(nullptr), AssertException);
    Realm::free();
}

} // namespace
