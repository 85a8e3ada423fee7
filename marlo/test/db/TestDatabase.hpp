#pragma once
// The databases the tests run against: SQLite in a temporary file always; the PostgreSQL and MariaDB
// servers of scripts/db-servers.sh when their URLs are in the environment (CORVAN_TEST_PG_URL,
// CORVAN_TEST_MYSQL_URL; `make test` sets them). On a server each test program has a database of its
// own, so that the programs that ctest runs side by side never see each other's tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "../../../vrel/test/support/TempDir.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"

namespace marlo::test {

inline const char *const Dialects[] = {"sqlite", "postgresql", "mysql"};

/** A folder for this test program's SQLite files, removed when the program ends. */
inline const std::string &scratchDir() {
    static const vrel::test::TempDir dir;
    return dir.path();
}

/** The URL of a dialect's shared test server ("postgresql" or "mysql"), "" when none was started. */
inline std::string serverUrlOf(const std::string &dialect) {
    const char *url = getenv(dialect == "postgresql" ? "CORVAN_TEST_PG_URL" : "CORVAN_TEST_MYSQL_URL");
    return url && *url ? url : "";
}

/** A database of its own on a test server, made (unless create is false: a tool makes it) and dropped
 *  again by the destructor, with whatever this process still has open on it. */
class ServerDatabase {
public:
    ServerDatabase(const std::string &serverUrl, const std::string &name, bool create = true)
        : server_(serverUrl), name_(name), postgresql_(serverUrl.rfind("postgres", 0) == 0) {
        size_t path = serverUrl.find('/', serverUrl.find("://") + 3);
        size_t query = serverUrl.find('?', path);
        url = serverUrl.substr(0, path + 1) + name_ + (query == std::string::npos ? "" : serverUrl.substr(query));
        drop();
        if (create)
            admin().execute("CREATE DATABASE %s", name_.c_str());
    }
    ~ServerDatabase() {
        try {
            drop();
        } catch (...) {
            // The server goes with its folder at the end of the run.
        }
    }
    ServerDatabase(const ServerDatabase &) = delete;
    ServerDatabase &operator=(const ServerDatabase &) = delete;
    std::string url;

private:
    Connection admin() {
        pool_ = std::make_unique<ConnectionPool>(server_);
        pool_->setInitialConnections(1);
        pool_->start();
        return pool_->getConnectionOrException();
    }
    void drop() {
        Connection connection = admin();
        if (postgresql_) {
            connection.execute("DROP DATABASE IF EXISTS %s WITH (FORCE)", name_.c_str());
        } else {
            // A connection of ours still in a transaction on it would hold the drop for the server's wait.
            connection.execute("SET SESSION lock_wait_timeout=10");
            connection.execute("DROP DATABASE IF EXISTS %s", name_.c_str());
        }
    }
    std::unique_ptr<ConnectionPool> pool_;
    std::string server_, name_;
    bool postgresql_;
};

/** The URL of a test database of the dialect; empty when that server is not available. SQLite: a file
 *  of the test's own; a server: the database of this test program, made at the first call and dropped
 *  when the program ends. */
inline std::string urlOf(const std::string &dialect) {
    if (dialect == "sqlite") {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
        for (char &c : name)
            if (c == '/')
                c = '_';
        std::string path = scratchDir() + "/" + name + ".db";
        return "sqlite://" + path;
    }
    std::string server = serverUrlOf(dialect);
    if (server.empty())
        return "";
    // Dropped after the last test, while the program still stands: not by a static's destructor.
    struct Owned : ::testing::EmptyTestEventListener {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<ServerDatabase>> databases;
        void OnTestProgramEnd(const ::testing::UnitTest &) override {
            std::lock_guard<std::mutex> guard(mutex);
            databases.clear();
        }
    };
    static Owned *owned = [] {
        auto *listener = new Owned;
        ::testing::UnitTest::GetInstance()->listeners().Append(listener); // the listeners own it
        return listener;
    }();
    std::lock_guard<std::mutex> guard(owned->mutex);
    std::unique_ptr<ServerDatabase> &database = owned->databases[dialect];
    if (!database)
        database = std::make_unique<ServerDatabase>(server, "corvan_test_" + std::to_string(getpid()));
    return database->url;
}

/** Column types that differ between the dialects. */
struct Types {
    const char *blob;
    const char *real;
    const char *text;
};

inline Types typesOf(const std::string &dialect) {
    if (dialect == "postgresql")
        return {"BYTEA", "DOUBLE PRECISION", "TEXT"};
    if (dialect == "mysql")
        return {"LONGBLOB", "DOUBLE", "VARCHAR(255)"};
    return {"BLOB", "REAL", "TEXT"};
}

/** The folder of the running database servers, for tests that restart one; empty when not known. */
inline std::string serverDir() {
    const char *dir = getenv("CORVAN_TEST_DB_DIR");
    return dir ? dir : "";
}

inline std::string serversScript() {
    return std::string(TEST_SOURCE_DIR) + "/../../../scripts/db-servers.sh";
}

inline std::string dialectName(const ::testing::TestParamInfo<const char *> &info) {
    return info.param;
}

} // namespace marlo::test

/** Skips a dialect whose server is not available. */
#define MARLO_REQUIRE_DATABASE(url, dialect)                                                       \
    do {                                                                                           \
        if ((url).empty())                                                                         \
            GTEST_SKIP() << (dialect) << " server not available (make test starts one)";           \
    } while (0)
