#include "db/Indexes.hpp"

#include <string>

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"

namespace corvan::Indexes {

namespace {

struct Index {
    const char *name;
    const char *table;
    const char *columns;
    /** The index it makes needless (its columns lead this one's), or null. */
    const char *replaced;
    /** MySQL indexes a TEXT column only by a prefix, which serves neither order nor DISTINCT: none there. */
    bool onMySQL = true;
};

// One row an index, each added on its own.
constexpr Index Added[] = {
    // The events list's newest-first page.
    {"event_collected", "event", "collectedsec, collectedusec, id", "event_collectedsec"},
    // The map's distinct platform names and machines.
    {"host_platformname", "host", "platformname", nullptr, false},
    {"host_platformmachine", "host", "platformmachine", nullptr, false},
    // The map's distinct service names and types.
    {"service_nameid_type", "service", "nameid, type", nullptr},
};

bool exists(marlo::Connection &db, marlo::ConnectionPool::Type type, const Index &index, const char *name) {
    const char *sql =
        type == marlo::ConnectionPool::SQLite       ? "SELECT 1 FROM sqlite_master WHERE type='index' AND tbl_name=? AND name=?;"
        : type == marlo::ConnectionPool::PostgreSQL ? "SELECT 1 FROM pg_indexes WHERE tablename=? AND indexname=? AND "
                                                      "schemaname=ANY(current_schemas(false));"
                                                    : "SELECT 1 FROM information_schema.statistics WHERE "
                                                      "table_schema=DATABASE() AND table_name=? AND index_name=?;";
    marlo::PreparedStatement &p = db.prepareStatement(sql);
    p.setString(1, index.table);
    p.setString(2, name);
    return p.executeQuery().next();
}

void add(marlo::Connection &db, marlo::ConnectionPool::Type type, const Index &index) {
    if (type == marlo::ConnectionPool::MySQL && !index.onMySQL)
        return;
    if (!exists(db, type, index, index.name)) {
        vrel::Error::error("Adding the index %s to the table %s, please wait...\n", index.name, index.table);
        // MySQL has no IF NOT EXISTS here; the catalog said it is missing.
        db.execute("CREATE INDEX %s%s ON %s (%s);", type == marlo::ConnectionPool::MySQL ? "" : "IF NOT EXISTS ",
                   index.name, index.table, index.columns);
        vrel::Error::error("Added the index %s to the table %s\n", index.name, index.table);
    }
    if (index.replaced && exists(db, type, index, index.replaced)) {
        if (type == marlo::ConnectionPool::MySQL)
            db.execute("DROP INDEX %s ON %s;", index.replaced, index.table);
        else
            db.execute("DROP INDEX IF EXISTS %s;", index.replaced);
        vrel::Error::error("Dropped the index %s, which %s replaces\n", index.replaced, index.name);
    }
}

} // namespace

void addMissing(marlo::ConnectionPool &pool) {
    marlo::Connection db = pool.getConnection();
    if (!db) {
        vrel::Error::error("Cannot check the database's indexes -- database connection not available\n");
        return;
    }
    for (const Index &index : Added) {
        try {
            add(db, pool.getType(), index);
        } catch (const vrel::Exception &e) {
            vrel::Error::error("Cannot add the index %s to the table %s -- %s: %s\n", index.name, index.table, e.name(),
                               e.message());
        }
    }
}

} // namespace corvan::Indexes
