/*
 * Stores and reads rows of table session, each public member on a connection from the pool given
 * by setDatabase. Every public method logs a failure under the first eight characters of the key
 * and answers false or an empty list rather than raising. The static removeUser instead works on
 * the caller's connection and lets database errors through. store chooses update or insert by
 * first looking the key up. take reads a row, hands it to accept and only then deletes it.
 */
#include "store/SessionStore.hpp"

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "ssl/Crypto.hpp"

namespace vrel {

namespace {

// A null pool yields an empty connection, which every caller handles the same way as a connection
// the pool could not give.
marlo::Connection connect(marlo::ConnectionPool *database) { return database ? database->getConnection() : marlo::Connection(); }

/** What logs name a session by: the start of its key, never its id. */
std::string logName(const std::string &key) { return key.substr(0, 8); }

// An absent value is passed on as a null pointer; optional below does the reverse when a row is
// read back.
const char *text(const std::optional<std::string> &value) { return value ? value->c_str() : nullptr; }

std::optional<std::string> optional(const char *value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

// One id always gives one key, so store and take for the same session meet on the same row; the id
// must not be null.
std::string SessionStore::key(const char *id) {
    VREL_ASSERT(id);
    return Crypto::sha256(id);
}

bool SessionStore::store(const std::string &key, const Row &row) {
    marlo::Connection db = connect(database_);
    if (!db) {
        Error::error("Cannot save session %s to database -- Connection not available\n", logName(key).c_str());
        return false;
    }
    try {
        marlo::PreparedStatement &select = db.prepareStatement("select ctime from session where id=?;");
        select.setString(1, key.c_str());
        // Whether a row exists picks update or insert; both statements list the same eight
        // parameters in the same order, with the key last, so the bindings below serve either.
        bool exists = select.executeQuery().next();
        marlo::PreparedStatement &write =
            db.prepareStatement(exists ? "update session set context=?, ctime=?, atime=?, itime=?, authtype=?, "
                                         "principal=?, data=? where id=?;"
                                       : "insert into session(context, ctime, atime, itime, authtype, principal, "
                                         "data, id) values(?, ?, ?, ?, ?, ?, ?, ?);");
        write.setString(1, row.context.c_str());
        write.setLLong(2, row.ctime);
        write.setLLong(3, row.atime);
        write.setInt(4, row.itime);
        write.setString(5, text(row.authType));
        write.setString(6, text(row.principal));
        // Empty data binds a null pointer with size 0 instead of a pointer into an empty string.
        write.setBlob(7, row.data.empty() ? nullptr : row.data.data(), (int)row.data.size());
        write.setString(8, key.c_str());
        write.execute();
        return true;
    } catch (const marlo::SQLException &e) {
        Error::error("SQLException storing Session %s -- %s\n", logName(key).c_str(), e.message());
        return false;
    }
}

bool SessionStore::take(const std::string &key, const std::function<void(const Row &row)> &accept) {
    marlo::Connection db = connect(database_);
    if (!db) {
        Error::error("Cannot load session %s -- Connection not available\n", logName(key).c_str());
        return false;
    }
    try {
        marlo::PreparedStatement &select =
            db.prepareStatement("select ctime, atime, itime, authtype, principal, data from session where id = ?;");
        select.setString(1, key.c_str());
        marlo::ResultSet &result = select.executeQuery();
        // A missing row is not logged: the answer is false, just as after a failure that is
        // logged.
        if (!result.next())
            return false;
        Row row;
        row.ctime = result.getLLong(1);
        row.atime = result.getLLong(2);
        row.itime = result.getInt(3);
        row.authType = optional(result.getString(4));
        row.principal = optional(result.getString(5));
        int size = 0;
        // The blob is fetched by column name and the other fields by position; a null pointer or a
        // size of 0 leaves data empty.
        const void *data = result.getBlobByName("data", &size);
        if (data && size > 0)
            row.data.assign((const char *)data, (size_t)size);
        accept(row);
        // The delete runs only after accept has returned. If accept raises an Exception, the
        // handler below logs it by name and the row stays for a later take.
        marlo::PreparedStatement &remove = db.prepareStatement("delete from session where id = ?;");
        remove.setString(1, key.c_str());
        remove.execute();
        return true;
    } catch (const Exception &e) {
        Error::error("%s loading Session %s -- %s\n", e.name(), logName(key).c_str(), e.message());
        return false;
    }
}

// A row with negative itime is listed whatever its atime. With since 1000, a row with atime 900
// and itime -1 is listed, but one with atime 900 and itime 60 is not.
std::vector<SessionStore::Mark> SessionStore::marks(const char *context, int64_t since) {
    VREL_ASSERT(context);
    std::vector<Mark> found;
    if (!database_)
        return found;
    marlo::Connection db = database_->getConnection();
    if (!db) {
        Error::error("Cannot load persistent sessions -- Connection not available\n");
        return found;
    }
    try {
        marlo::PreparedStatement &select =
            db.prepareStatement("SELECT id, atime, itime FROM session WHERE context = ? AND (atime > ? OR itime < 0);");
        select.setString(1, context);
        select.setLLong(2, since);
        marlo::ResultSet &row = select.executeQuery();
        // Rows whose id reads as null are skipped.
        while (row.next())
            if (const char *key = row.getString(1))
                found.push_back(Mark{key, row.getLLong(2), row.getInt(3)});
    } catch (const marlo::SQLException &e) {
        Error::error("SQLException when loading persistent sessions -- %s\n", e.message());
    }
    return found;
}

std::vector<std::string> SessionStore::removeUser(const char *context, const char *principal) {
    VREL_ASSERT(context && principal);
    std::vector<std::string> keys;
    if (!database_)
        return keys;
    marlo::Connection db = database_->getConnection();
    if (!db) {
        Error::error("Cannot remove the stored sessions of a user -- Connection not available\n");
        return keys;
    }
    try {
        marlo::PreparedStatement &select =
            db.prepareStatement("SELECT id FROM session WHERE context = ? AND principal = ?;");
        select.setString(1, context);
        select.setString(2, principal);
        marlo::ResultSet &row = select.executeQuery();
        while (row.next())
            if (const char *key = row.getString(1))
                keys.push_back(key);
        // The ids are read first and then each is deleted on its own, so that the keys can be
        // returned; after an error, the keys already read are returned.
        marlo::PreparedStatement &remove = db.prepareStatement("DELETE FROM session WHERE id = ?;");
        for (const std::string &key : keys) {
            remove.setString(1, key.c_str());
            remove.execute();
        }
    } catch (const marlo::SQLException &e) {
        Error::error("SQLException when removing the stored sessions of a user -- %s\n", e.message());
    }
    return keys;
}

// No handler here: any database error reaches the caller. The count comes from the connection's
// rowsChanged after the single delete.
long long SessionStore::removeUser(marlo::Connection &db, const char *principal) {
    VREL_ASSERT(principal);
    marlo::PreparedStatement &remove = db.prepareStatement("DELETE FROM session WHERE principal = ?;");
    remove.setString(1, principal);
    remove.execute();
    return db.rowsChanged();
}

void SessionStore::deleteExpired(int64_t before) {
    marlo::Connection db = connect(database_);
    if (!db) {
        Error::error("Cannot remove expired persistent sessions -- Connection not available\n");
        return;
    }
    try {
        // itime >= 0 spares rows that never expire. With before 5000, a row with atime 4000 and
        // itime 1800 goes, and one with atime 4000 and itime -1 stays.
        marlo::PreparedStatement &remove = db.prepareStatement("DELETE FROM session WHERE atime < ? AND itime >= 0;");
        remove.setLLong(1, before);
        remove.execute();
    } catch (const marlo::SQLException &e) {
        Error::error("SQLException when removing expired stored sessions -- %s\n", e.message());
    }
}

} // namespace vrel
