// The built server on PostgreSQL and MariaDB (the servers that scripts/with-db-servers.sh starts): a
// database made by scripts/create-db.sh, start, SIGTERM, and the schema refusal. Skipped when the
// dialect's URL is not in the environment.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "support/CorvanHome.hpp"
#include "support/ScratchDatabase.hpp"

namespace corvan::test {
namespace {

using vrel::test::fileExists;

class ServerDatabase : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        std::string url = testServerUrl(GetParam());
        if (url.empty())
            GTEST_SKIP() << GetParam() << " server not available";
        database = std::make_unique<ScratchDatabase>(GetParam(), url);
        home = std::make_unique<CorvanHome>(database->url);
        home->createDatabase(GetParam(), database->url);
    }
    void TearDown() override {
        home.reset();
        database.reset();
    }
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<CorvanHome> home;
};

TEST_P(ServerDatabase, StartsAndStopsOnSigterm) {
    home->start({"-d"});
    EXPECT_TRUE(fileExists(home->pidFile()));
    EXPECT_EQ(home->status("/collector"), 401);
    // The agents' user of the shipped database logs in through the realm on this database.
    EXPECT_EQ(home->status("/collector/", {"-u", "vigil:vigil"}), 405);
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_FALSE(fileExists(home->pidFile()));
    expectShutdownOrder(home->output());
    EXPECT_EQ(home->output().find("Sanitizer"), std::string::npos) << home->output();
}

TEST_P(ServerDatabase, RefusesAnotherSchemaVersion) {
    database->execute("UPDATE corvan SET schemaversion = 25");
    std::string out;
    EXPECT_EQ(home->corvan({"-i"}, &out), 1) << out;
    EXPECT_NE(out.find("AssertException: Unsupported database schema version: 25 -- "), std::string::npos) << out;
    EXPECT_FALSE(fileExists(home->pidFile()));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerDatabase, ::testing::Values("postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
