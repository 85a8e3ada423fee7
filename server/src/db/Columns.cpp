#include "db/Columns.hpp"

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"

namespace corvan::Columns {

namespace {

const struct {
    const char *table, *column, *definition, *purpose;
} Added[] = {
    // From the id sequence; rows written before it keep 0 and come in whatever order the database gives.
    {"actionrowoption", "id", "BIGINT NOT NULL DEFAULT 0", "the order in which an action's options were written"},
};

bool exists(marlo::Connection &db, const char *table, const char *column) {
    try {
        db.executeQuery("SELECT %s FROM %s WHERE 1=0;", column, table);
        db.clear();
        return true;
    } catch (const marlo::SQLException &) {
        return false;
    }
}

} // namespace

void addMissing(marlo::ConnectionPool &pool) {
    marlo::Connection db = pool.getConnection();
    if (!db)
        THROW(marlo::SQLException, "Cannot check the database's columns -- database connection not available");
    for (const auto &c : Added) {
        if (exists(db, c.table, c.column))
            continue;
        db.execute("ALTER TABLE %s ADD COLUMN %s %s;", c.table, c.column, c.definition);
        vrel::Error::error("Added the column %s (%s) to the table %s\n", c.column, c.purpose, c.table);
    }
}

} // namespace corvan::Columns
