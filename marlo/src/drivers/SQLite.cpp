// The SQLite driver. Each connection runs in WAL mode with a busy time-out, so that the server's
// readers never block its writer and concurrent writers wait for each other instead of failing. The
// writers of one file in this process take their turns in arrival order (WriterQueue): SQLite's own
// busy wait polls, and a writer that polls can miss every gap between the transactions of a busy one
// until its time-out passes.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <thread>

#include "ConnectionBase.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "drivers/Drivers.hpp"

namespace marlo::detail {

namespace {

/** How long a writer waits for the lock before the statement fails. */
constexpr int BusyTimeoutMs = 15000;

/** The writers of one database file in this process, served in arrival order: a write transaction, or
    a write outside one, waits here for its turn before it asks SQLite for the lock. A wait is bounded
    (then SQLite's own busy wait decides), and a thread that already holds the turn through another
    connection does not wait for itself. */
class WriterQueue {
public:
    /** True when the caller has the turn and must release it. */
    bool acquire() {
        std::unique_lock lock(mutex_);
        if (held_ && owner_ == std::this_thread::get_id())
            return false;
        if (!held_ && waiting_.empty()) {
            take();
            return true;
        }
        auto me = waiting_.insert(waiting_.end(), 0);
        bool turn = changed_.wait_for(lock, std::chrono::milliseconds(MaxWaitMs),
                                      [&] { return !held_ && waiting_.begin() == me; });
        waiting_.erase(me);
        if (!turn) {
            changed_.notify_all(); // the next in line may be first now
            return false;
        }
        take();
        return true;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    static std::shared_ptr<WriterQueue> of(const std::string &path) {
        static std::mutex registry;
        static std::map<std::string, std::weak_ptr<WriterQueue>> queues;
        std::lock_guard lock(registry);
        std::shared_ptr<WriterQueue> queue = queues[path].lock();
        if (!queue) {
            queue = std::make_shared<WriterQueue>();
            queues[path] = queue;
        }
        return queue;
    }

private:
    /** Beyond this a writer stops waiting in line and meets SQLite's busy time-out then: a writer that
        holds a turn and waits for something that the waiter holds must not stall it for longer. */
    static constexpr int MaxWaitMs = BusyTimeoutMs;

    void take() {
        held_ = true;
        owner_ = std::this_thread::get_id();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<int> waiting_;
    bool held_ = false;
    std::thread::id owner_;
};

/** Every row of a query is read at once, so the statement is reset at once: a result set left
    half-read never holds a read transaction open, which would pin an old snapshot and make the
    connection's next write fail at once with a busy error. */
class SQLiteResultSet final : public ResultSet {
public:
    explicit SQLiteResultSet(ConnectionBase &connection) noexcept : ResultSet(connection) {}

    /** Runs the statement (already bound) to its end and keeps its rows; the statement is reset. */
    void fill(sqlite3_stmt *statement) {
        restart();
        row_ = -1;
        cells_.clear();
        bytes_.clear();
        names_.clear();
        int count = sqlite3_column_count(statement);
        for (int i = 0; i < count; i++)
            names_.emplace_back(sqlite3_column_name(statement, i));
        scratch_.assign((size_t)count, std::string());
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            for (int i = 0; i < count; i++) {
                Cell c;
                c.type = sqlite3_column_type(statement, i);
                switch (c.type) {
                case SQLITE_INTEGER:
                    c.integer = sqlite3_column_int64(statement, i);
                    break;
                case SQLITE_FLOAT:
                    c.real = sqlite3_column_double(statement, i);
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const void *data = c.type == SQLITE_TEXT ? (const void *)sqlite3_column_text(statement, i)
                                                             : sqlite3_column_blob(statement, i);
                    c.size = (size_t)sqlite3_column_bytes(statement, i);
                    c.offset = bytes_.size();
                    bytes_.append(data ? (const char *)data : "", c.size);
                    bytes_ += '\0';
                    break;
                }
                default:
                    break;
                }
                cells_.push_back(c);
            }
        }
        rows_ = count ? (long long)(cells_.size() / (size_t)count) : 0;
        if (rc != SQLITE_DONE) {
            std::string error = sqlite3_errmsg(sqlite3_db_handle(statement));
            sqlite3_reset(statement);
            MARLO_FAIL(connection_, "%s", error.c_str());
        }
        sqlite3_reset(statement);
    }

protected:
    int columnCount() override { return (int)names_.size(); }
    const char *columnName(int index) override { return names_[(size_t)index].c_str(); }

    bool fetch() override {
        if (row_ + 1 >= rows_) {
            row_ = rows_;
            return false;
        }
        row_++;
        return true;
    }

    bool valueIsNull(int index) override { return cell(index).type == SQLITE_NULL; }

    const char *valueText(int index) override {
        const Cell &c = cell(index);
        if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB)
            return bytes_.data() + c.offset;
        std::string &text = scratch_[(size_t)index];
        return c.type == SQLITE_INTEGER ? formatNumber(text, c.integer) : formatNumber(text, c.real);
    }

    const void *valueBlob(int index, size_t *size) override {
        const Cell &c = cell(index);
        if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) {
            *size = c.size;
            return bytes_.data() + c.offset;
        }
        const char *text = valueText(index);
        *size = strlen(text);
        return text;
    }

    long long valueLLong(int index) override {
        const Cell &c = cell(index);
        return c.type == SQLITE_INTEGER ? c.integer : ResultSet::valueLLong(index);
    }

    double valueDouble(int index) override {
        const Cell &c = cell(index);
        if (c.type == SQLITE_INTEGER)
            return (double)c.integer;
        if (c.type == SQLITE_FLOAT)
            return c.real;
        return ResultSet::valueDouble(index);
    }

private:
    struct Cell {
        int type = SQLITE_NULL;
        long long integer = 0;
        double real = 0;
        size_t offset = 0; // text and blobs: in bytes_, followed by a NUL
        size_t size = 0;
    };

    const Cell &cell(int index) const { return cells_[(size_t)row_ * names_.size() + (size_t)index]; }

    std::vector<std::string> names_;
    std::vector<Cell> cells_; // row after row
    std::string bytes_;
    std::vector<std::string> scratch_; // numbers as text, per column, valid until the next row
    long long rows_ = 0;
    long long row_ = -1;
};

/** The rows of a statement read as they are asked for: the statement is finalized after its last row. */
class SQLiteStreamResultSet final : public ResultSet {
public:
    SQLiteStreamResultSet(ConnectionBase &connection, sqlite3_stmt *statement) noexcept
        : ResultSet(connection), statement_(statement), count_(sqlite3_column_count(statement)) {
        for (int i = 0; i < count_; i++)
            names_.emplace_back(sqlite3_column_name(statement, i));
        scratch_.assign((size_t)count_, std::string());
    }
    ~SQLiteStreamResultSet() override { sqlite3_finalize(statement_); }

protected:
    int columnCount() override { return count_; }
    const char *columnName(int index) override { return names_[(size_t)index].c_str(); }

    bool fetch() override {
        if (done_)
            return false;
        int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW)
            return true;
        done_ = true;
        std::string error = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(sqlite3_db_handle(statement_));
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        if (rc != SQLITE_DONE)
            MARLO_FAIL(connection_, "%s", error.c_str());
        return false;
    }

    bool valueIsNull(int index) override { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

    const char *valueText(int index) override {
        switch (sqlite3_column_type(statement_, index)) {
        case SQLITE_NULL:
            return nullptr;
        case SQLITE_INTEGER:
            return formatNumber(scratch_[(size_t)index], (long long)sqlite3_column_int64(statement_, index));
        case SQLITE_FLOAT:
            return formatNumber(scratch_[(size_t)index], sqlite3_column_double(statement_, index));
        default:
            return (const char *)sqlite3_column_text(statement_, index);
        }
    }

    const void *valueBlob(int index, size_t *size) override {
        int type = sqlite3_column_type(statement_, index);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            const void *data = type == SQLITE_TEXT ? (const void *)sqlite3_column_text(statement_, index)
                                                   : sqlite3_column_blob(statement_, index);
            *size = (size_t)sqlite3_column_bytes(statement_, index);
            return data ? data : "";
        }
        const char *text = valueText(index);
        *size = text ? strlen(text) : 0;
        return text;
    }

    long long valueLLong(int index) override {
        return sqlite3_column_type(statement_, index) == SQLITE_INTEGER ? sqlite3_column_int64(statement_, index)
                                                                         : ResultSet::valueLLong(index);
    }

    double valueDouble(int index) override {
        int type = sqlite3_column_type(statement_, index);
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT)
            return sqlite3_column_double(statement_, index);
        return ResultSet::valueDouble(index);
    }

private:
    sqlite3_stmt *statement_;
    int count_;
    bool done_ = false;
    std::vector<std::string> names_;
    std::vector<std::string> scratch_; // numbers as text, per column, valid until the next row
};

/** A write outside a transaction waits for its turn among the process's writers while it runs. */
class WriterTurn {
public:
    WriterTurn(WriterQueue &writers, sqlite3_stmt *statement)
        : writers_(writers), held_(sqlite3_get_autocommit(sqlite3_db_handle(statement)) != 0 &&
                                   !sqlite3_stmt_readonly(statement) && writers.acquire()) {}
    ~WriterTurn() {
        if (held_)
            writers_.release();
    }
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;

private:
    WriterQueue &writers_;
    bool held_;
};

class SQLiteStatement final : public PreparedStatement {
public:
    SQLiteStatement(ConnectionBase &connection, sqlite3_stmt *statement, WriterQueue &writers)
        : PreparedStatement(connection, sqlite3_bind_parameter_count(statement)), statement_(statement),
          result_(connection), writers_(writers) {}
    ~SQLiteStatement() override { sqlite3_finalize(statement_); }

protected:
    void run() override {
        bind();
        WriterTurn turn(writers_, statement_);
        int rc;
        while ((rc = sqlite3_step(statement_)) == SQLITE_ROW)
            ;
        if (rc != SQLITE_DONE) {
            std::string error = sqlite3_errmsg(sqlite3_db_handle(statement_));
            sqlite3_reset(statement_);
            MARLO_FAIL(connection_, "%s", error.c_str());
        }
        sqlite3_reset(statement_);
    }

    ResultSet &runQuery() override {
        bind();
        result_.fill(statement_);
        return result_;
    }

private:
    void bind() {
        sqlite3_reset(statement_);
        for (size_t i = 0; i < parameters_.size(); i++) {
            const Parameter &p = parameters_[i];
            int n = (int)i + 1, rc = SQLITE_OK;
            switch (p.kind) {
            case Parameter::Null:
                rc = sqlite3_bind_null(statement_, n);
                break;
            case Parameter::Text:
                rc = sqlite3_bind_text64(statement_, n, p.bytes.data(), p.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case Parameter::Integer:
                rc = sqlite3_bind_int64(statement_, n, p.integer);
                break;
            case Parameter::Real:
                rc = sqlite3_bind_double(statement_, n, p.real);
                break;
            case Parameter::Binary:
                rc = p.bytes.empty() ? sqlite3_bind_zeroblob(statement_, n, 0)
                                     : sqlite3_bind_blob64(statement_, n, p.bytes.data(), p.bytes.size(), SQLITE_TRANSIENT);
                break;
            }
            if (rc != SQLITE_OK)
                MARLO_FAIL(connection_, "%s", sqlite3_errmsg(sqlite3_db_handle(statement_)));
        }
    }

    sqlite3_stmt *statement_;
    SQLiteResultSet result_;
    WriterQueue &writers_;
};

class SQLiteConnection final : public ConnectionBase {
public:
    SQLiteConnection(const DatabaseURL &url, const std::atomic<AbortHandler> &handler) : ConnectionBase(handler) {
        int rc = sqlite3_open_v2(url.path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            THROW(SQLException, "Cannot open the SQLite database '%s' -- %s", url.path.c_str(), error.c_str());
        }
        writers_ = WriterQueue::of(url.path);
        sqlite3_busy_timeout(db_, BusyTimeoutMs);
        // Foreign keys are on so that cascades behave as on the database servers.
        const char *setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
        char *error = nullptr;
        if (sqlite3_exec(db_, setup, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "unknown error";
            sqlite3_free(error);
            sqlite3_close_v2(db_);
            THROW(SQLException, "Cannot set up the SQLite database '%s' -- %s", url.path.c_str(), text.c_str());
        }
    }

    ~SQLiteConnection() override {
        clear();
        sqlite3_close_v2(db_);
        endTurn();
    }

    // A connection left inside a transaction (a BEGIN run by hand) is not lent again.
    bool isAlive() noexcept override { return sqlite3_get_autocommit(db_) != 0; }
    bool ping() noexcept override { return true; }

    void executeSQL(const char *sql) override {
        const char *tail = sql;
        while (tail && *tail) {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(db_, tail, -1, &statement, &tail) != SQLITE_OK)
                MARLO_FAIL(*this, "%s", sqlite3_errmsg(db_));
            if (!statement) // only blanks or comments were left
                break;
            int rc;
            {
                WriterTurn turn(*writers_, statement);
                while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                    ;
            }
            sqlite3_finalize(statement);
            if (rc != SQLITE_DONE)
                MARLO_FAIL(*this, "%s", sqlite3_errmsg(db_));
        }
    }

    std::unique_ptr<ResultSet> querySQL(const char *sql) override {
        sqlite3_stmt *statement = prepare(sql);
        try {
            auto result = std::make_unique<SQLiteResultSet>(*this);
            result->fill(statement);
            sqlite3_finalize(statement);
            return result;
        } catch (...) {
            sqlite3_finalize(statement);
            throw;
        }
    }

    std::unique_ptr<ResultSet> streamSQL(const char *sql) override {
        sqlite3_stmt *statement = prepare(sql);
        try {
            return std::make_unique<SQLiteStreamResultSet>(*this, statement);
        } catch (...) {
            sqlite3_finalize(statement);
            throw;
        }
    }

    std::unique_ptr<PreparedStatement> prepareSQL(const char *sql) override {
        sqlite3_stmt *statement = prepare(sql);
        try {
            return std::make_unique<SQLiteStatement>(*this, statement, *writers_);
        } catch (...) {
            sqlite3_finalize(statement);
            throw;
        }
    }

    long long changes() noexcept override { return sqlite3_changes64(db_); }

    // IMMEDIATE takes the write lock at the start, waiting through the busy time-out, so that a
    // transaction never fails later when it tries to turn a read into a write.
    // The turn among the process's writers first, so that a transaction waits in line, not by polling.
    void beginTransactionSQL() override {
        if (!turn_)
            turn_ = writers_->acquire();
        try {
            executeSQL("BEGIN IMMEDIATE");
        } catch (...) {
            endTurn();
            throw;
        }
    }

    void commitTransactionSQL() override {
        executeSQL("COMMIT");
        endTurn();
    }

    void rollbackTransactionSQL() override {
        if (!sqlite3_get_autocommit(db_))
            executeSQL("ROLLBACK");
        endTurn();
    }

    bool transactionLost() noexcept override { return sqlite3_get_autocommit(db_) != 0; }

    bool errorIsPermanent() noexcept override {
        switch (sqlite3_extended_errcode(db_) & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            return true;
        default:
            return false;
        }
    }

private:
    sqlite3_stmt *prepare(const char *sql) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
            MARLO_FAIL(*this, "%s", sqlite3_errmsg(db_));
        if (!statement)
            MARLO_FAIL(*this, "The SQL text holds no statement");
        return statement;
    }

    void endTurn() noexcept {
        if (turn_)
            writers_->release();
        turn_ = false;
    }

    sqlite3 *db_ = nullptr;
    std::shared_ptr<WriterQueue> writers_;
    bool turn_ = false; // this connection's transaction holds the writers' turn
};

} // namespace

std::unique_ptr<ConnectionBase> openSQLite(const DatabaseURL &url, const std::atomic<AbortHandler> &handler) {
    return std::make_unique<SQLiteConnection>(url, handler);
}

} // namespace marlo::detail
