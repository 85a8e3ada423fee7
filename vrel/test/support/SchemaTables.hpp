#pragma once
// Tables of the shipped schema (home/db/<dialect>.sql) made in a test database, with their indexes,
// so the realm and the sessions run against the column types an installation has. Made fresh for
// each test and dropped at its end; the PostgreSQL and MariaDB servers are shared, so nothing else
// of the schema is loaded there.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../marlo/test/db/TestDatabase.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "store/Realm.hpp"

namespace vrel::test {

/** The CREATE TABLE and CREATE INDEX statements of the shipped schema for these tables. */
inline std::vector<std::string> schemaStatements(const std::string &dialect, const std::vector<const char *> &tables) {
    std::ifstream file(std::string(TEST_SOURCE_DIR) + "/../../../home/db/" + dialect + ".sql");
    std::string text, line;
    while (std::getline(file, line))
        if (line.rfind("--", 0) != 0)
            text += line + "\n";
    std::vector<std::string> statements;
    size_t start = 0, end;
    while ((end = text.find(";\n", start)) != std::string::npos) {
        std::string statement = text.substr(start, end - start);
        start = end + 2;
        statement.erase(0, statement.find_first_not_of(" \n"));
        for (const char *table : tables) {
            std::string name = table;
            if (statement.rfind("CREATE TABLE " + name + " ", 0) == 0 ||
                (statement.rfind("CREATE INDEX ", 0) == 0 && statement.find(" ON " + name + " ") != std::string::npos))
                statements.push_back(statement);
        }
    }
    return statements;
}

/** Drops the tables and makes them again from the shipped schema. */
inline void makeTables(marlo::Connection &db, const std::string &dialect, const std::vector<const char *> &tables) {
    for (const char *table : tables)
        db.execute("DROP TABLE IF EXISTS %s", table);
    std::vector<std::string> statements = schemaStatements(dialect, tables);
    ASSERT_GE(statements.size(), tables.size()) << "tables missing from the " << dialect << " schema";
    for (const std::string &statement : statements)
        db.execute("%s", statement.c_str());
}

inline void dropTables(marlo::Connection &db, const std::vector<const char *> &tables) {
    for (const char *table : tables)
        db.execute("DROP TABLE IF EXISTS %s", table);
}

/** A test on each dialect whose realm owns a pool of the test database, with the tables made fresh.
 *  A derived SetUp calls this one first and returns when the test was skipped. */
class RealmDatabaseTest : public ::testing::TestWithParam<const char *> {
protected:
    RealmDatabaseTest(std::vector<const char *> tables, int maxConnections)
        : tables_(std::move(tables)), maxConnections_(maxConnections) {}

    void SetUp() override {
        dialect_ = GetParam();
        url_ = marlo::test::urlOf(dialect_);
        MARLO_REQUIRE_DATABASE(url_, dialect_);
        auto pool = std::make_unique<marlo::ConnectionPool>(url_);
        pool->setInitialConnections(1);
        pool->setMaxConnections(maxConnections_);
        Realm::getInstance()->setDatabase(std::move(pool));
        db_ = Realm::getInstance()->getDatabase()->getConnectionOrException();
        makeTables(db_, dialect_, tables_);
    }

    void TearDown() override {
        if (db_)
            dropTables(db_, tables_);
        db_.close();
        Realm::free();
    }

    const std::vector<const char *> tables_;
    const int maxConnections_;
    std::string dialect_;
    std::string url_;
    marlo::Connection db_;
};

} // namespace vrel::test
