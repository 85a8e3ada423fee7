#include "db/Columns.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/Error.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"

namespace corvan::Columns {

namespace {

using Type = marlo::ConnectionPool::Type;

/** Whether the rows' values are all in place, or rows changed while they were given (another server
 *  starting on the same database): then the step is tried again. */
enum class Step { Done, Again };

struct Column {
    const char *table, *column, *definition, *purpose;
    /** Gives the value to the rows that hold the default, in a transaction the caller opened: rows made
     *  before the column, and rows a start that was cut short left. Null when the default serves. */
    Step (*fill)(marlo::Connection &db, Type type, const std::vector<long long> &ids);
    /** Rows that still need their value, for fill: it takes one id of the sequence each. */
    const char *unfilled;
};

/** The order of the rows as the database keeps them: the order in which the server read an action's
 *  options before they had ids, so the pair that won then wins now. PostgreSQL reads by the row's place
 *  (ctid), which an update moves and a vacuum lets new rows take; SQLite by rowid; MySQL's plain scan
 *  follows the hidden row id of a table without a key, the order of its index on actionrowid too. */
const char *physicalOrder(Type type) {
    switch (type) {
    case marlo::ConnectionPool::PostgreSQL:
        return " ORDER BY ctid";
    case marlo::ConnectionPool::SQLite:
        return " ORDER BY rowid";
    default:
        return "";
    }
}

struct Option {
    long long actionrowid;
    std::optional<std::string> name, value;
};

std::optional<std::string> text(marlo::ResultSet &r, int column) {
    if (r.isnull(column))
        return std::nullopt;
    const char *v = r.getString(column);
    return std::string(v ? v : "");
}

/** Each action's options without an id get ids in the order the database keeps them. MySQL names a row
 *  of a table without a key only by its values, so the rows are read in that order and written again
 *  with their ids, on every database alike. A count that differs from what was read means another start
 *  is at it: nothing is written. */
Step numberOptions(marlo::Connection &db, Type type, const std::vector<long long> &ids) {
    std::vector<Option> rows;
    marlo::ResultSet &r =
        db.executeQuery("SELECT actionrowid, name, value FROM actionrowoption WHERE id=0%s;", physicalOrder(type));
    while (r.next())
        rows.push_back({r.getLLong(1), text(r, 2), text(r, 3)});
    if (rows.size() != ids.size())
        return Step::Again;
    db.execute("DELETE FROM actionrowoption WHERE id=0;");
    if (db.rowsChanged() != (long long)rows.size())
        return Step::Again;
    marlo::PreparedStatement &p =
        db.prepareStatement("INSERT INTO actionrowoption (actionrowid, name, value, id) VALUES (?, ?, ?, ?);");
    for (size_t i = 0; i < rows.size(); i++) {
        p.setLLong(1, rows[i].actionrowid);
        p.setString(2, rows[i].name ? rows[i].name->c_str() : nullptr);
        p.setString(3, rows[i].value ? rows[i].value->c_str() : nullptr);
        p.setLLong(4, ids[i]);
        p.execute();
    }
    return Step::Done;
}

const Column Added[] = {
    // From the id sequence, so that an action's options are read in the order they were written.
    {"actionrowoption", "id", "BIGINT NOT NULL DEFAULT 0", "the order in which an action's options were written",
     numberOptions, "id=0"},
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

long long count(marlo::Connection &db, const char *table, const char *where) {
    marlo::ResultSet &r = db.executeQuery("SELECT COUNT(*) FROM %s%s%s;", table, where ? " WHERE " : "", where ? where : "");
    return r.next() ? r.getLLong(1) : 0;
}

/** Adds the column; false when another server starting on the same database added it meanwhile. A
 *  transaction the caller opened is rolled back when the ALTER fails, before anything else is asked:
 *  PostgreSQL answers nothing more inside a failed one. */
bool alter(marlo::Connection &db, const Column &c, bool inTransaction) {
    try {
        db.execute("ALTER TABLE %s ADD COLUMN %s %s;", c.table, c.column, c.definition);
        return true;
    } catch (const marlo::SQLException &) {
        if (inTransaction)
            db.rollback();
        if (!exists(db, c.table, c.column))
            throw;
        vrel::Error::debug("The column %s of the table %s was added by another start\n", c.column, c.table);
        return false;
    }
}

/** The column added and its rows filled, in one transaction where the database's DDL takes part in one.
 *  MySQL commits at the ALTER: its rows are filled after it, in a transaction of their own, and a start
 *  cut short between the two leaves rows that the next start fills, as it fills any it finds. */
Step add(marlo::Connection &db, Type type, const Column &c) {
    bool missing = !exists(db, c.table, c.column);
    if (!missing && !c.fill)
        return Step::Done;
    long long rows = c.fill ? count(db, c.table, missing ? nullptr : c.unfilled) : 0;
    if (!missing && rows == 0)
        return Step::Done;
    // Taken before the transaction: a raise of the sequence's mark writes on another connection, which
    // on SQLite would wait for this transaction's lock.
    std::vector<long long> ids;
    ids.reserve(rows);
    for (long long i = 0; i < rows; i++)
        ids.push_back(Sequence::next());
    bool ddlCommits = type == marlo::ConnectionPool::MySQL;
    if (missing && ddlCommits) {
        if (!alter(db, c, false))
            return Step::Again;
        vrel::Error::error("Added the column %s (%s) to the table %s\n", c.column, c.purpose, c.table);
    }
    db.beginTransaction();
    if (missing && !ddlCommits && !alter(db, c, true))
        return Step::Again;
    Step step = Step::Done;
    try {
        if (rows > 0)
            step = c.fill(db, type, ids);
        if (step == Step::Again)
            db.rollback();
        else
            db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    if (step == Step::Again)
        return step;
    if (missing && !ddlCommits)
        vrel::Error::error("Added the column %s (%s) to the table %s\n", c.column, c.purpose, c.table);
    if (rows > 0)
        vrel::Error::error("Gave %lld rows of the table %s their %s, in the order the database kept them\n", rows,
                           c.table, c.column);
    return Step::Done;
}

} // namespace

void addMissing(marlo::ConnectionPool &pool) {
    marlo::Connection db = pool.getConnection();
    if (!db)
        THROW(marlo::SQLException, "Cannot check the database's columns -- database connection not available");
    constexpr int Tries = 5;
    for (const Column &c : Added)
        for (int tried = 1; add(db, pool.getType(), c) == Step::Again; tried++)
            if (tried == Tries) {
                vrel::Error::error("The rows of the table %s changed while they were given their %s: the next start "
                                   "gives them\n",
                                   c.table, c.column);
                break;
            }
}

} // namespace corvan::Columns
