#pragma once
// What every driver's connection shares: its statements and result sets, the transaction state, and
// the one place where database errors are raised. Only the library's own files include this.
#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"

namespace marlo::detail {

class ConnectionBase {
public:
    explicit ConnectionBase(const std::atomic<AbortHandler> &handler) noexcept : handler_(handler) {}
    ConnectionBase(const ConnectionBase &) = delete;
    ConnectionBase &operator=(const ConnectionBase &) = delete;
    /** Drivers call clear() in their destructors, before they close the client handle. */
    virtual ~ConnectionBase();

    // The driver's part.
    /** A check without a round trip: false when the server has dropped the connection. */
    virtual bool isAlive() noexcept = 0;
    /** A round trip to the server. */
    virtual bool ping() noexcept = 0;
    virtual void executeSQL(const char *sql) = 0;
    virtual std::unique_ptr<ResultSet> querySQL(const char *sql) = 0;
    virtual std::unique_ptr<PreparedStatement> prepareSQL(const char *sql) = 0;
    /** A query whose rows are fetched as they are read; a driver without such a mode fills them all. */
    virtual std::unique_ptr<ResultSet> streamSQL(const char *sql) { return querySQL(sql); }
    virtual long long changes() noexcept = 0;
    virtual void beginTransactionSQL() { executeSQL("BEGIN"); }
    virtual void commitTransactionSQL() { executeSQL("COMMIT"); }
    virtual void rollbackTransactionSQL() { executeSQL("ROLLBACK"); }
    /** After an error inside a transaction: whether the server has rolled the whole transaction back. */
    virtual bool transactionLost() noexcept = 0;
    /** Whether the error being raised comes from the data (a constraint, an encoding, a value out of
        range), so that no retry of the statement can pass. */
    virtual bool errorIsPermanent() noexcept { return false; }

    // The shared part, called through the Connection handle.
    void beginTransaction();
    void commit();
    void rollback();
    void execute(const char *sql);
    ResultSet &executeQuery(const char *sql);
    ResultSet &stream(const char *sql);
    PreparedStatement &prepareStatement(const char *sql);
    long long rowsChanged() noexcept { return changes(); }
    int depth() const noexcept { return depth_; }
    bool lastErrorIsPermanent() const noexcept { return permanent_; }
    void clear() noexcept;
    /** Before the connection goes back to the pool: roll back an open transaction, drop statements.
        False when the connection is not fit for reuse. */
    bool reset() noexcept;
    /** Statements refuse to run in a transaction that the server has already rolled back. */
    void checkUsable();

    /** Raises SQLException (through the pool's abort handler when one is set) with the formatted text. */
    [[noreturn]] void fail(const char *func, const char *file, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));

    // Pool bookkeeping, guarded by the pool's mutex.
    long long idleSince_ = 0; // steady clock, milliseconds

private:
    const std::atomic<AbortHandler> &handler_;
    std::vector<std::unique_ptr<ResultSet>> resultSets_;
    std::vector<std::unique_ptr<PreparedStatement>> statements_;
    bool inTransaction_ = false;
    bool transactionLost_ = false;
    int depth_ = 0; // savepoints open inside the transaction
    bool permanent_ = false;
};

/** The text of printf-style arguments, without a length limit. */
std::string vformat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

/** Numbers as text: the shortest form that reads back to the same value. The text is kept in out. */
const char *formatNumber(std::string &out, long long value);
const char *formatNumber(std::string &out, unsigned long long value);
const char *formatNumber(std::string &out, double value);

/** Whether the SQL is an INSERT, UPDATE or DELETE: the statements whose server-side form a driver may
 *  keep between borrows of a connection (a query's columns may change with its tables). */
bool isChangeStatement(const char *sql) noexcept;

/** Strict conversions of a whole text; false when it is not a number or does not fit. */
bool parseLLong(const char *text, long long &value) noexcept;
bool parseDouble(const char *text, double &value) noexcept;

} // namespace marlo::detail

/** Raises a database error on a connection: MARLO_FAIL(connection, "format", ...). */
#define MARLO_FAIL(connection, ...) (connection).fail(__func__, __FILE__, __LINE__, __VA_ARGS__)
