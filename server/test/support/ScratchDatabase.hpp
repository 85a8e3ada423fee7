#pragma once
// A database of its own on a test server that scripts/with-db-servers.sh started (PostgreSQL or
// MariaDB), for one test's corvan home; dropped again at the end. scripts/create-db.sh fills it.
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "../../../marlo/test/db/TestDatabase.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"

namespace corvan::test {

/** The URL of the dialect's test server ("postgresql" or "mysql"), "" when none was started. */
inline std::string testServerUrl(const std::string &dialect) { return marlo::test::serverUrlOf(dialect); }

/** A database of its own on the dialect's test server, dropped again at the end. */
class ScratchDatabase {
public:
    // create-db.sh makes a MySQL database itself; PostgreSQL's must exist.
    ScratchDatabase(const std::string &dialect, const std::string &serverUrl, const std::string &prefix = "corvan_program")
        : database_(serverUrl, prefix + "_" + std::to_string(getpid()), dialect == "postgresql"), url(database_.url) {}
    /** SQL on the scratch database. */
    void execute(const char *sql) const {
        marlo::ConnectionPool pool(url);
        pool.start();
        pool.getConnectionOrException().execute("%s", sql);
    }
    /** The first column of the query's first row as text, "" without a row. */
    std::string value(const char *sql) const {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection connection = pool.getConnectionOrException();
        marlo::ResultSet &result = connection.executeQuery("%s", sql);
        const char *text = result.next() ? result.getString(1) : nullptr;
        return text ? text : "";
    }

private:
    marlo::test::ServerDatabase database_;

public:
    std::string url;
};

} // namespace corvan::test
