#pragma once
// A database of its own on a test server that scripts/with-db-servers.sh started (PostgreSQL or
// MariaDB), for one test's corvan home; dropped again at the end. scripts/create-db.sh fills it.
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"

namespace corvan::test {

/** The URL of the dialect's test server ("postgresql" or "mysql"), "" when none was started. */
inline std::string testServerUrl(const std::string &dialect) {
    const char *url = getenv(dialect == "postgresql" ? "CORVAN_TEST_PG_URL" : "CORVAN_TEST_MYSQL_URL");
    return url ? url : "";
}

/** A database of its own on the dialect's test server, dropped again at the end. */
class ScratchDatabase {
public:
    ScratchDatabase(const std::string &dialect, const std::string &serverUrl, const std::string &prefix = "corvan_program")
        : dialect_(dialect), server_(serverUrl), name_(prefix + "_" + std::to_string(getpid())) {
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
    /** The first column of the query's first row as text, "" without a row. */
    std::string value(const char *sql) const {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection connection = pool.getConnectionOrException();
        marlo::ResultSet &result = connection.executeQuery("%s", sql);
        const char *text = result.next() ? result.getString(1) : nullptr;
        return text ? text : "";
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

} // namespace corvan::test
