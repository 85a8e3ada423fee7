#pragma once
// Test support: the engine's tables of the shipped schema in a test database of one dialect (SQLite
// in a temporary file; the PostgreSQL and MariaDB servers of scripts/with-db-servers.sh when their
// URLs are set), with the settings row, a started pool and an open connection. Made fresh for each test
// and dropped at its end, since the servers are shared.
#include <memory>
#include <string>
#include <vector>

#include "../../../vrel/test/support/SchemaTables.hpp"
#include "db/Sequence.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"

namespace corvan::test {

/** The tables whose ids come from the sequence, the settings row and what the cache manager's load
 *  reads besides; children first, for the drops. */
inline const std::vector<const char *> EngineTables = {"groupedhost", "actionrow", "rulerow", "rule", "host", "hostgroup", "service",
                                                       "servicegroup", "groupedservices", "statistics", "name",
                                                       "event", "message", "messageformat", "users", "roles",
                                                       "rolerow", "mailserver", "jabberserver", "alertservice",
                                                       "corvan"};

/** The tables beyond the engine's that a host's deletion and its statistics' store touch; children first. */
inline const std::vector<const char *> HostTables = {
    "rolerowhost", "rolerowhostgroup", "rolerowpermission", "userroles", "rulerowhost",
    "rulerowhostgroup", "rulerowservice", "rulerowservicegroup", "rulerowstate", "rulerowevent",
    "statistics_aggregate_1m", "statistics_aggregate_2m", "statistics_aggregate_15m", "statistics_aggregate_30m",
    "statistics_aggregate_1h", "statistics_aggregate_2h", "statistics_aggregate_4h", "statistics_aggregate_12h",
    "statistics_aggregate_1d", "statistics_aggregate_3d", "statistics_aggregate_7d", "statistics_aggregate_14d",
    "statistics_aggregate_4w", "statistics_string"};

/** A fixture of one dialect: SetUp skips the test when that server is not available. */
class EngineDatabaseTest : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        dialect_ = GetParam();
        std::string url = marlo::test::urlOf(dialect_);
        MARLO_REQUIRE_DATABASE(url, dialect_);
        pool_ = std::make_unique<marlo::ConnectionPool>(url);
        pool_->setInitialConnections(1);
        pool_->setMaxConnections(8);
        pool_->start();
        db_ = pool_->getConnectionOrException();
        vrel::test::makeTables(db_, dialect_, EngineTables);
        db_.execute("INSERT INTO corvan (schemaversion) VALUES (26);");
    }

    void TearDown() override {
        corvan::Sequence::stop(); // a raise of the mark ahead must not outlive the pool
        if (db_)
            vrel::test::dropTables(db_, EngineTables);
        db_.close();
        pool_.reset();
    }

    /** The first column of the query's first row as a number, -1 without a row. */
    long long number(const char *sql) {
        marlo::ResultSet &r = db_.executeQuery("%s", sql);
        return r.next() ? r.getLLong(1) : -1;
    }

    std::string dialect_;
    std::unique_ptr<marlo::ConnectionPool> pool_;
    marlo::Connection db_;
};

} // namespace corvan::test

#define CORVAN_DIALECTS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Dialects, Suite, ::testing::ValuesIn(marlo::test::Dialects), marlo::test::dialectName)
