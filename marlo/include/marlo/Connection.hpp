#pragma once
// A database connection lent by a ConnectionPool. The handle gives it back to the pool when it is
// closed or goes out of scope, so every path returns it; an open transaction is rolled back then.
// One thread uses a lent connection at a time.
#include <cstdarg>
#include <memory>

namespace marlo {

class PreparedStatement;
class ResultSet;

namespace detail {
class ConnectionBase;
struct PoolState;
} // namespace detail

class Connection {
public:
    /** An empty handle: what ConnectionPool::getConnection gives when no connection is free. */
    Connection() noexcept;
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection();

    explicit operator bool() const noexcept { return connection_ != nullptr; }

    /** True for the protocols with a driver: "sqlite", "mysql" and "postgresql", in any case. */
    static bool isSupported(const char *protocol) noexcept;

    /** Gives the connection back to its pool (its statements and result sets go with it); the handle is empty after. */
    void close() noexcept;

    /** Inside an open transaction it opens a savepoint instead, which the matching commit releases and
        rollback undoes alone, so that a unit of work may run on its own or inside a caller's transaction. */
    void beginTransaction();
    /** Savepoints open inside the transaction (transactions begun inside it and not yet ended). */
    int nestedTransactions() const noexcept;
    /** Raises SQLException when the server ended the transaction with a rollback, so nothing was committed. */
    void commit();
    void rollback();
    /** Runs work in a transaction: committed when it returns, rolled back when it raises (and passed on). */
    template <class Work>
    void transaction(Work work) {
        beginTransaction();
        try {
            work();
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }

    /** Runs SQL that gives no rows. The format is printf's: only fixed texts and numbers belong in it,
        values from outside go through prepareStatement. */
    void execute(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ResultSet &executeQuery(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /** A query for a large read: its rows come from the database as next() asks for them instead of all
        at once, so that memory holds one row. Read its rows to the end before anything else runs on the
        connection (a database server sends nothing else meanwhile); inside a transaction, since on SQLite
        the open statement holds its read snapshot until its last row. */
    ResultSet &stream(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /** SQL with '?' parameters; the statement lives until clear() or close(). */
    PreparedStatement &prepareStatement(const char *sql);
    /** Rows changed (matched, for an UPDATE) by the latest statement that changes rows. */
    long long rowsChanged();
    /** Whether the latest error raised on the connection is one that the same statement with the same
        values meets again, however often it is tried: a constraint, an encoding, a value out of range.
        False for what may pass later (a lost server, a lock, a missing table). */
    bool lastErrorIsPermanent() noexcept;
    /** Drops the connection's statements and result sets. */
    void clear();

private:
    friend struct detail::PoolState;
    Connection(detail::ConnectionBase *connection, std::shared_ptr<detail::PoolState> pool) noexcept;
    detail::ConnectionBase &get();
    ResultSet &query(bool streamed, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));

    detail::ConnectionBase *connection_;
    std::shared_ptr<detail::PoolState> pool_;
};

} // namespace marlo
