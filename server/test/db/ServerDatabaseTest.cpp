// The built server on PostgreSQL and MariaDB (the servers that scripts/with-db-servers.sh starts): a
// database made by scripts/create-db.sh, start, SIGTERM, and the schema refusal. Skipped when the
// dialect's URL is not in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "support/CorvanHome.hpp"

namespace corvan::test {
namespace {

using vrel::test::fileExists;

/** A database of its own on the dialect's test server, dropped again at the end. */
class ScratchDatabase {
public:
    ScratchDatabase(const std::string &dialect, const std::string &serverUrl)
        : dialect_(dialect), server_(serverUrl), name_("corvan_program_" + std::to_string(getpid())) {
        size_t slash = serverUrl.rfind('/');
        url = serverUrl.substr(0, slash + 1) + name_;
        drop();
        // create-db.sh makes a MySQL database itself; PostgreSQL's must exist.
        if (dialect == "postgresql")
            admin().execute("CREATE DATABASE %s", name_.c_str());
    }
    ~ScratchDatabase() { drop(); }
    /** SQL on the scratch database. */
    void execute(const char *sql) const {
        marlo::ConnectionPool pool(url);
        pool.start();
        pool.getConnectionOrException().execute("%s", sql);
    }
    std::string url;

private:
    marlo::Connection admin() {
        pool_ = std::make_unique<marlo::ConnectionPool>(server_);
        pool_->start();
        return pool_->getConnectionOrException();
    }
    void drop() { admin().execute("DROP DATABASE IF EXISTS %s", name_.c_str()); }
    std::string dialect_, server_, name_;
    std::unique_ptr<marlo::ConnectionPool> pool_;
};

class ServerDatabase : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        const char *url = getenv(std::string(GetParam()) == "postgresql" ? "CORVAN_TEST_PG_URL" : "CORVAN_TEST_MYSQL_URL");
        if (!url || !*url)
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
