// corvan-admin on PostgreSQL and MariaDB (the servers that scripts/with-db-servers.sh starts): the
// installed tool on a home whose realm is a database made by scripts/create-db.sh, the new password
// then used for a Basic login through the server; and, on SQLite too, spellings of a user's name that
// a database may take for it. Skipped when the dialect's URL is not in the environment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "marlo/DatabaseURL.hpp"
#include "support/AdminHome.hpp"
#include "support/ScratchDatabase.hpp"
#include "support/WebClient.hpp"

namespace corvan::test {
namespace {

/** A home whose realm is a scratch database of the dialect's test server, made by create-db.sh; false
 *  when that server is not available. */
bool onServer(const char *dialect, const char *prefix, std::unique_ptr<ScratchDatabase> &database,
              std::unique_ptr<AdminHome> &home) {
    std::string url = testServerUrl(dialect);
    if (url.empty())
        return false;
    database = std::make_unique<ScratchDatabase>(dialect, url, prefix);
    home = std::make_unique<AdminHome>(database->url);
    home->createDatabase(dialect, database->url);
    return true;
}

class AdminDatabase : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!onServer(GetParam(), "corvan_admin", database, home))
            GTEST_SKIP() << GetParam() << " server not available";
        databasePassword = marlo::DatabaseURL::parse(database->url).password;
        ASSERT_FALSE(databasePassword.empty());
    }
    void TearDown() override {
        home.reset();
        database.reset();
    }
    std::string hash(const std::string &user) const {
        return database->value(("SELECT password FROM users WHERE uname='" + user + "'").c_str());
    }
    /** Fails when the output shows the database's password. */
    void expectNoDatabasePassword(const std::string &output) const {
        EXPECT_EQ(output.find(databasePassword), std::string::npos) << output;
    }
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<AdminHome> home;
    std::string databasePassword;
};

TEST_P(AdminDatabase, PipedAndTypedPasswordsLogIn) {
    std::string out;
    ASSERT_EQ(home->piped("piped-pw\n", {"password", "admin"}, &out), 0) << out;
    EXPECT_EQ(out, Updated);
    Terminal t(home->adminCommand({"password", "vigil"}));
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    t.type("typed-pw\rtyped-pw\r");
    EXPECT_EQ(t.finish(), 0) << t.screen();
    EXPECT_NE(t.screen().find(Updated), std::string::npos) << t.screen();
    expectNoDatabasePassword(t.screen());

    home->start();
    EXPECT_EQ(home->status("/collector/", {"-u", "admin:piped-pw"}), 405);
    EXPECT_EQ(home->status("/collector/", {"-u", "vigil:typed-pw"}), 405);
    EXPECT_EQ(home->status("/collector/", {"-u", "admin:marigolds"}), 401);
    EXPECT_EQ(home->status("/collector/", {"-u", "vigil:vigil"}), 401);
    // While it runs the tool refuses, and the password stays.
    std::string before = hash("admin");
    EXPECT_EQ(home->piped("another\n", {"password", "admin"}, &out), 1) << out;
    EXPECT_NE(out.find("Please stop Corvan first before updating user password\n"), std::string::npos) << out;
    EXPECT_EQ(hash("admin"), before);
    EXPECT_EQ(home->stop(), 0) << home->output();
}

TEST_P(AdminDatabase, RefusalsWriteNothing) {
    std::string before = hash("admin");
    std::string out;
    EXPECT_EQ(home->piped("secret pw\n", {"password", "root"}, &out), 1) << out;
    EXPECT_EQ(out, "Error: Cannot update password -- the user 'root' does not exist\n");
    EXPECT_EQ(home->piped("\n", {"password", "admin"}, &out), 1) << out;
    EXPECT_EQ(out, "Error: An empty password is not allowed\n");
    EXPECT_EQ(hash("admin"), before);
    EXPECT_TRUE(verifies(home->home, before, "marigolds"));
}

// A database that refuses the login: the tool fails, and no message shows the password of the URL.
TEST_P(AdminDatabase, DatabasePasswordNeverShown) {
    const std::string wrong = "Wr0ngSecretXyz";
    home->setServerXml(replaced(home->serverXml(), ":" + databasePassword + "@", ":" + wrong + "@"));
    std::string out;
    EXPECT_EQ(home->piped("secret pw\n", {"password", "admin"}, &out), 1) << out;
    EXPECT_EQ(out.find(wrong), std::string::npos) << out;
    EXPECT_EQ(out.find("Password successfully updated!"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Dialects, AdminDatabase, ::testing::Values("postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

// A user is found by its name byte for byte on every database, though MariaDB's comparison ignores
// blanks at the end (and another collation may ignore case): each spelling of "vigil" that is not
// "vigil" itself is no user for corvan-admin, the form login or a Basic login of the collector.
class NameVariants : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "sqlite") {
            home = std::make_unique<AdminHome>();
            return;
        }
        if (!onServer(GetParam(), "corvan_names", database, home))
            GTEST_SKIP() << GetParam() << " server not available";
    }
    void TearDown() override {
        home.reset();
        database.reset();
    }
    std::string hash(const std::string &user) const {
        return database ? database->value(("SELECT password FROM users WHERE uname='" + user + "'").c_str())
                        : home->sqliteHash(user);
    }
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<AdminHome> home;
};

TEST_P(NameVariants, OnlyTheStoredNameLogsIn) {
    const std::string variants[] = {"vigil ", "vigil   ", " vigil", "vigil\t", "\tvigil", "VIGIL", "Vigil", "vigiL"};
    const std::string agentPassword = "agent pw 2";
    const std::string before = hash("vigil");
    std::string out;
    for (const std::string &name : variants) {
        SCOPED_TRACE("[" + name + "]");
        EXPECT_EQ(home->piped("taken over\n", {"password", name}, &out), 1) << out;
        EXPECT_NE(out.find("does not exist"), std::string::npos) << out;
        EXPECT_EQ(hash("vigil"), before);
    }
    ASSERT_EQ(home->piped(agentPassword + "\n", {"password", "vigil"}, &out), 0) << out;
    ASSERT_TRUE(verifies(home->home, hash("vigil"), agentPassword));

    installTemplates(*home);
    home->start();
    // Each spelling from an address of its own: the failures never make an address wait.
    auto formLogin = [&](const std::string &name, const std::string &address, int n) {
        WebClient c(*home, "form-" + std::to_string(n));
        const std::vector<std::string> from = {"--interface", address};
        EXPECT_EQ(c.get("/test/token.csp", from).status, 200);
        return c.post("/v_security_check", {"v_username=" + name, "v_password=" + agentPassword}, false, from).status;
    };
    auto basic = [&](const std::string &name, const std::string &address) {
        return home->status("/collector/", {"--interface", address, "-u", name + ":" + agentPassword});
    };
    int n = 0;
    for (const std::string &name : variants) {
        SCOPED_TRACE("[" + name + "]");
        std::string address = "127.0.0." + std::to_string(10 + n);
        EXPECT_NE(formLogin(name, address, n), 302);
        EXPECT_EQ(basic(name, address), 401);
        n++;
    }
    EXPECT_EQ(formLogin("vigil", "127.0.0.9", n), 302);
    EXPECT_EQ(basic("vigil", "127.0.0.9"), 405);
    EXPECT_EQ(home->stop(), 0) << home->output();
}

INSTANTIATE_TEST_SUITE_P(Dialects, NameVariants, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
