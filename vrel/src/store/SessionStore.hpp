#pragma once
// The saved sessions of table `session`: one row a session, keyed by the SHA-256 of its id so that the
// id itself is never stored. A context's session manager that saves sessions writes its sessions here
// at stop, notes the rows of its context at start and takes a row back (reading and deleting it) when
// a browser returns with its id. Failures are logged, by the start of the key only, and never raised.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo

namespace vrel {

class SessionStore {
public:
    /** A session as stored. */
    struct Row {
        std::string context;
        int64_t ctime = 0;
        /** The latest access: expiry after a restart counts from it. */
        int64_t atime = 0;
        /** Seconds of inactivity allowed; negative: never expires. */
        int itime = 0;
        std::optional<std::string> authType;
        /** The user's name; none without a login. */
        std::optional<std::string> principal;
        /** The attributes in the session's blob form. */
        std::string data;
    };
    /** A stored session not taken yet: its key and enough to tell when it expires. */
    struct Mark {
        std::string key;
        int64_t atime;
        int itime;
    };

    /** The key of the row of a session id. */
    static std::string key(const char *id);

    /** Uses the realm's pool; without one (null) nothing is stored or found. */
    void setDatabase(marlo::ConnectionPool *database) noexcept { database_ = database; }
    marlo::ConnectionPool *getDatabase() const noexcept { return database_; }

    /** Inserts or replaces the row of key; false when it was not written (logged). */
    bool store(const std::string &key, const Row &row);
    /** Gives the row of key to accept and deletes it once accept returned; a row that accept refuses
     *  by raising stays. False when there is no row or it could not be read or accepted (logged). */
    bool take(const std::string &key, const std::function<void(const Row &row)> &accept);
    /** The rows of the context accessed after since, or that never expire. */
    std::vector<Mark> marks(const char *context, int64_t since);
    /** Deletes the rows of the context logged in as the user; their keys. */
    std::vector<std::string> removeUser(const char *context, const char *principal);
    /** Deletes the rows of every context logged in as the user, on the caller's connection (inside its
     *  transaction, if one is open), raising what the database raises: for a tool that changes the
     *  user's password beside it while no server runs. The number of rows deleted. */
    static long long removeUser(marlo::Connection &db, const char *principal);
    /** Deletes the rows, of every context, last accessed before the time and that may expire. */
    void deleteExpired(int64_t before);

private:
    marlo::ConnectionPool *database_ = nullptr;
};

} // namespace vrel
