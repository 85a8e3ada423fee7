#pragma once
// The databases the tests run against: SQLite in a temporary file always; the PostgreSQL and MariaDB
// servers of scripts/db-servers.sh when their URLs are in the environment (CORVAN_TEST_PG_URL,
// CORVAN_TEST_MYSQL_URL; `make test` sets them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "../../../vrel/test/support/TempDir.hpp"

namespace marlo::test {

inline const char *const Dialects[] = {"sqlite", "postgresql", "mysql"};

/** A folder for this test program's SQLite files, removed when the program ends. */
inline const std::string &scratchDir() {
    static const vrel::test::TempDir dir;
    return dir.path();
}

/** The URL of a test database of the dialect; empty when that server is not available. */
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
    const char *url = getenv(dialect == "postgresql" ? "CORVAN_TEST_PG_URL" : "CORVAN_TEST_MYSQL_URL");
    return url && *url ? url : "";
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
