// The MySQL and MariaDB driver over libmariadb. Prepared statements use the binary protocol, so
// '?' values never enter the SQL text and integers and doubles keep their exact values.
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include "ConnectionBase.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "drivers/Drivers.hpp"

namespace marlo::detail {

namespace {

class MySQLConnection;

/** Rows of a plain query, read whole into the client so other statements can run meanwhile. */
class MySQLResultSet final : public ResultSet {
public:
    // result is null for statements without rows; the set then has no columns and fetch returns
    // false.
    MySQLResultSet(ConnectionBase &connection, MYSQL_RES *result) noexcept
        : ResultSet(connection), result_(result), fields_(result ? mysql_fetch_fields(result) : nullptr),
          count_(result ? (int)mysql_num_fields(result) : 0) {}
    ~MySQLResultSet() override {
        if (result_)
            mysql_free_result(result_);
    }

protected:
    int columnCount() override { return count_; }
    const char *columnName(int index) override { return fields_[index].name; }

    bool fetch() override {
        row_ = result_ ? mysql_fetch_row(result_) : nullptr;
        // The lengths give the exact size of values that may hold NUL bytes.
        lengths_ = row_ ? mysql_fetch_lengths(result_) : nullptr;
        return row_ != nullptr;
    }

    // row_ is valid only after a successful fetch, which checkColumn ensures through onRow_.
    bool valueIsNull(int index) override { return row_[index] == nullptr; }
    const char *valueText(int index) override { return row_[index]; }
    const void *valueBlob(int index, size_t *size) override {
        *size = lengths_[index];
        return row_[index];
    }

private:
    MYSQL_RES *result_;
    MYSQL_FIELD *fields_;
    int count_;
    MYSQL_ROW row_ = nullptr;
    unsigned long *lengths_ = nullptr;
};

/** Rows of a prepared statement in the binary protocol, stored in the client after execution. */
class MySQLStatementResultSet final : public ResultSet {
public:
    MySQLStatementResultSet(ConnectionBase &connection, MYSQL_STMT *statement) noexcept
        : ResultSet(connection), statement_(statement) {}
    ~MySQLStatementResultSet() override { close(); }

    // Freeing the metadata and the stored rows readies the statement for another execution. binds_
    // is cleared with columns_ because it points into them.
    void close() noexcept {
        if (metadata_) {
            mysql_free_result(metadata_);
            metadata_ = nullptr;
            mysql_stmt_free_result(statement_);
        }
        columns_.clear();
        binds_.clear();
    }

    /** Reads the rows of the statement just executed; a statement without rows gives none. */
    void open();

protected:
    int columnCount() override { return (int)columns_.size(); }
    const char *columnName(int index) override { return fields_[index].name; }
    bool fetch() override;
    bool valueIsNull(int index) override { return columns_[(size_t)index].isNull; }

    // Numbers are formatted into the column's own text string, so the pointer stays valid until
    // the next call for that column.
    const char *valueText(int index) override {
        Column &c = columns_[(size_t)index];
        switch (c.kind) {
        case Column::Integer:
            return c.isUnsigned ? formatNumber(c.text, (unsigned long long)c.integer) : formatNumber(c.text, c.integer);
        case Column::Real:
            return formatNumber(c.text, c.real);
        default:
            return c.buffer.data();
        }
    }

    // For numeric columns the blob is their text form without the NUL.
    const void *valueBlob(int index, size_t *size) override {
        Column &c = columns_[(size_t)index];
        if (c.kind != Column::Bytes) {
            const char *text = valueText(index);
            *size = strlen(text);
            return text;
        }
        *size = c.length;
        return c.buffer.data();
    }

    long long valueLLong(int index) override {
        Column &c = columns_[(size_t)index];
        if (c.kind != Column::Integer)
            return ResultSet::valueLLong(index);
        // Unsigned values above LLONG_MAX, such as 18446744073709551615, fail instead of turning
        // negative.
        if (c.isUnsigned && (unsigned long long)c.integer > (unsigned long long)LLONG_MAX)
            MARLO_FAIL(connection_, "Value %llu of column %d does not fit a 64-bit integer",
                       (unsigned long long)c.integer, index + 1);
        return c.integer;
    }

    double valueDouble(int index) override {
        Column &c = columns_[(size_t)index];
        if (c.kind == Column::Real)
            return c.real;
        if (c.kind == Column::Integer)
            return c.isUnsigned ? (double)(unsigned long long)c.integer : (double)c.integer;
        return ResultSet::valueDouble(index);
    }

private:
    // One output column. libmariadb writes isNull, truncated and length through pointers in binds_
    // at each fetch, so columns_ is resized only in open, after close.
    struct Column {
        enum Kind { Integer, Real, Bytes } kind = Bytes;
        bool isUnsigned = false;
        long long integer = 0;
        double real = 0;
        std::vector<char> buffer;
        unsigned long length = 0;
        my_bool isNull = 0;
        my_bool truncated = 0;
        std::string text;
    };

    void bindColumn(size_t i);

    MYSQL_STMT *statement_;
    MYSQL_RES *metadata_ = nullptr;
    MYSQL_FIELD *fields_ = nullptr;
    std::vector<Column> columns_;
    std::vector<MYSQL_BIND> binds_;
};

class MySQLConnection final : public ConnectionBase {
public:
    // The client library is initialised once per process. The options must be set before
    // mysql_real_connect.
    MySQLConnection(const DatabaseURL &url, const std::atomic<AbortHandler> &handler) : ConnectionBase(handler) {
        static std::once_flag libraryReady;
        std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
        mysql_ = mysql_init(nullptr);
        if (!mysql_)
            THROW(SQLException, "Cannot connect to %s -- out of memory", url.toSafeString().c_str());
        unsigned int timeout = (unsigned int)url.connectTimeout;
        my_bool reconnect = 0; // a reconnect would silently lose session state: the pool replaces the connection
        mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(mysql_, MYSQL_OPT_RECONNECT, &reconnect);
        mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        std::string database = url.database();
        // Empty user, password, database or socket are passed as null so the client's defaults
        // apply. A port of 0 lets the client choose its own.
        const char *host = url.host.empty() ? "localhost" : url.host.c_str();
        // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, as the other databases do.
        if (!mysql_real_connect(mysql_, host, url.user.empty() ? nullptr : url.user.c_str(),
                                url.password.empty() ? nullptr : url.password.c_str(),
                                database.empty() ? nullptr : database.c_str(), (unsigned)url.port,
                                url.unixSocket.empty() ? nullptr : url.unixSocket.c_str(), CLIENT_FOUND_ROWS)) {
            // The message is copied first because mysql_close frees the handle that owns it.
            std::string error = mysql_error(mysql_);
            mysql_close(mysql_);
            THROW(SQLException, "Cannot connect to %s -- %s", url.toSafeString().c_str(), error.c_str());
        }
    }

    ~MySQLConnection() override {
        clear();
        // Kept statements are closed before the handle they belong to.
        for (auto &[sql, statement] : idle_)
            mysql_stmt_close(statement);
        mysql_close(mysql_);
    }

    /** An idle prepared statement of the SQL kept on this connection, or null. */
    MYSQL_STMT *reuse(const char *sql) {
        // idle_ is a multimap, so several statements of the same SQL can be kept. Taking one
        // removes it, so two live statements never share one handle.
        auto it = idle_.find(sql);
        if (it == idle_.end())
            return nullptr;
        MYSQL_STMT *statement = it->second;
        idle_.erase(it);
        return statement;
    }

    /** Takes back a statement that its owner is done with: a change kept for the next borrow of the
     *  connection (the writes run the same few over and over, each then prepared once), anything else
     *  closed. */
    void release(MYSQL_STMT *statement, std::string sql) noexcept {
        // Statements are never kept on a broken connection, and at most MaxIdle are kept. If
        // emplace throws, the statement is closed instead.
        if (!broken_ && idle_.size() < MaxIdle && isChangeStatement(sql.c_str())) {
            try {
                idle_.emplace(std::move(sql), statement);
                return;
            } catch (...) {
            }
        }
        mysql_stmt_close(statement);
    }

    bool isAlive() noexcept override {
        // A connection is not reusable when it is broken, was left inside a transaction, or shows
        // a closed or chatty socket; lend then replaces it.
        return !broken_ && !(mysql_->server_status & SERVER_STATUS_IN_TRANS) &&
               !peerClosed((int)mysql_get_socket(mysql_));
    }
    // With reconnect disabled, a failed ping means the link is gone.
    bool ping() noexcept override { return !broken_ && mysql_ping(mysql_) == 0; }

    /** Raises the error of the last call on the connection or on a statement. */
    [[noreturn]] void failWith(unsigned int code, const char *error, const char *func, const char *file, int line) {
        // The code is recorded for transactionLost and errorIsPermanent. Client codes for a lost
        // or out-of-sync link set broken_, after which isAlive is false and release closes
        // statements.
        lastError_ = code;
        if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
            code == CR_COMMANDS_OUT_OF_SYNC || code == CR_CONNECTION_ERROR)
            broken_ = true;
        fail(func, file, line, "%s", error);
    }

    void executeSQL(const char *sql) override {
        // Reset so a code from an earlier call cannot affect transactionLost.
        lastError_ = 0;
        if (mysql_real_query(mysql_, sql, strlen(sql)))
            failWith(mysql_errno(mysql_), mysql_error(mysql_), __func__, __FILE__, __LINE__);
        // With no result columns, only the affected rows are recorded. Otherwise the rows must be
        // read and freed, or the next command fails as out of sync.
        if (mysql_field_count(mysql_) == 0) {
            changes_ = (long long)mysql_affected_rows(mysql_);
            return;
        }
        MYSQL_RES *result = mysql_store_result(mysql_); // rows nobody asked for
        if (!result)
            failWith(mysql_errno(mysql_), mysql_error(mysql_), __func__, __FILE__, __LINE__);
        mysql_free_result(result);
    }

    std::unique_ptr<ResultSet> querySQL(const char *sql) override {
        lastError_ = 0;
        if (mysql_real_query(mysql_, sql, strlen(sql)))
            failWith(mysql_errno(mysql_), mysql_error(mysql_), __func__, __FILE__, __LINE__);
        MYSQL_RES *result = mysql_store_result(mysql_);
        // A null result is normal for a statement without columns and is an error only when
        // columns were expected.
        if (!result && mysql_field_count(mysql_) != 0)
            failWith(mysql_errno(mysql_), mysql_error(mysql_), __func__, __FILE__, __LINE__);
        if (!result)
            changes_ = (long long)mysql_affected_rows(mysql_);
        try {
            return std::make_unique<MySQLResultSet>(*this, result);
        } catch (...) {
            // If building the result set throws, the stored rows are freed here since nothing owns
            // them yet.
            if (result)
                mysql_free_result(result);
            throw;
        }
    }

    std::unique_ptr<PreparedStatement> prepareSQL(const char *sql) override;

    long long changes() noexcept override { return changes_; }

    void beginTransactionSQL() override { executeSQL("START TRANSACTION"); }

    // A deadlock rolls the whole transaction back; later statements would otherwise commit on their own.
    bool transactionLost() noexcept override {
        return broken_ || lastError_ == ER_LOCK_DEADLOCK || lastError_ == ER_LOCK_TABLE_FULL;
    }

    bool errorIsPermanent() noexcept override {
        // Codes for duplicate, NULL, foreign-key, length and value errors, which retrying the same
        // data cannot fix.
        switch (lastError_) {
        case ER_DUP_ENTRY:
        case ER_BAD_NULL_ERROR:
        case ER_NO_REFERENCED_ROW_2:
        case ER_ROW_IS_REFERENCED_2:
        case ER_DATA_TOO_LONG:
        case ER_WARN_DATA_OUT_OF_RANGE:
        case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
        case ER_CONSTRAINT_FAILED:
            return true;
        default:
            return false;
        }
    }

    MYSQL *mysql_ = nullptr;
    long long changes_ = 0;
    unsigned int lastError_ = 0;
    bool broken_ = false;

private:
    static constexpr size_t MaxIdle = 64;

    std::unordered_multimap<std::string, MYSQL_STMT *> idle_;
};

class MySQLStatement final : public PreparedStatement {
public:
    // The parameter count comes from the server-prepared statement. result_ shares that statement
    // handle.
    MySQLStatement(MySQLConnection &connection, MYSQL_STMT *statement, std::string sql)
        : PreparedStatement(connection, (int)mysql_stmt_param_count(statement)), statement_(statement),
          result_(connection, statement), sql_(std::move(sql)) {}
    ~MySQLStatement() override {
        // The result is freed before the statement is handed back, since release may keep it for
        // the next prepare.
        result_.close();
        connection().release(statement_, std::move(sql_));
    }

protected:
    void run() override {
        exec();
        if (mysql_stmt_field_count(statement_) == 0) {
            connection().changes_ = (long long)mysql_stmt_affected_rows(statement_);
        } else {
            // rows nobody asked for: read and drop them, so the connection is ready for the next command
            if (mysql_stmt_store_result(statement_))
                failed();
            mysql_stmt_free_result(statement_);
        }
    }

    ResultSet &runQuery() override {
        exec();
        if (mysql_stmt_field_count(statement_) == 0)
            connection().changes_ = (long long)mysql_stmt_affected_rows(statement_);
        // A statement without rows still records its affected rows, and open then gives an empty
        // result.
        result_.open();
        return result_;
    }

private:
    MySQLConnection &connection() { return static_cast<MySQLConnection &>(connection_); }

    [[noreturn]] void failed() {
        connection().failWith(mysql_stmt_errno(statement_), mysql_stmt_error(statement_), __func__, __FILE__, __LINE__);
    }

    // Each bind points into parameters_, so the values are read only during execute. Integers are
    // sent as signed 64-bit values. bind_param is skipped when there are no parameters.
    void exec() {
        result_.close();
        connection().lastError_ = 0;
        std::vector<MYSQL_BIND> binds(parameters_.size());
        for (size_t i = 0; i < parameters_.size(); i++) {
            Parameter &p = parameters_[i];
            MYSQL_BIND &b = binds[i];
            memset(&b, 0, sizeof b);
            switch (p.kind) {
            case Parameter::Null:
                b.buffer_type = MYSQL_TYPE_NULL;
                break;
            case Parameter::Text:
            case Parameter::Binary:
                b.buffer_type = p.kind == Parameter::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                b.buffer = p.bytes.data();
                b.buffer_length = (unsigned long)p.bytes.size();
                break;
            case Parameter::Integer:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &p.integer;
                break;
            case Parameter::Real:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &p.real;
                break;
            }
        }
        if (!binds.empty() && mysql_stmt_bind_param(statement_, binds.data()))
            failed();
        if (mysql_stmt_execute(statement_))
            failed();
    }

    MYSQL_STMT *statement_;
    MySQLStatementResultSet result_;
    std::string sql_;
};

// Whole rows are stored in the client so the connection stays free. STMT_ATTR_UPDATE_MAX_LENGTH
// makes the stored fields report their longest value, which sizes the byte buffers below.
void MySQLStatementResultSet::open() {
    restart();
    metadata_ = mysql_stmt_result_metadata(statement_);
    if (!metadata_)
        return; // a statement without rows
    auto &connection = static_cast<MySQLConnection &>(connection_);
    my_bool updateMaxLength = 1;
    mysql_stmt_attr_set(statement_, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (mysql_stmt_store_result(statement_))
        connection.failWith(mysql_stmt_errno(statement_), mysql_stmt_error(statement_), __func__, __FILE__, __LINE__);
    fields_ = mysql_fetch_fields(metadata_);
    size_t count = mysql_num_fields(metadata_);
    columns_.resize(count);
    binds_.resize(count);
    for (size_t i = 0; i < count; i++)
        bindColumn(i);
    if (mysql_stmt_bind_result(statement_, binds_.data()))
        connection.failWith(mysql_stmt_errno(statement_), mysql_stmt_error(statement_), __func__, __FILE__, __LINE__);
}

// Every integer type is read as a 64-bit value, signed or unsigned by the field's flag, and FLOAT
// and DOUBLE as double. A byte buffer is max_length + 1 long to leave room for a NUL.
void MySQLStatementResultSet::bindColumn(size_t i) {
    const MYSQL_FIELD &f = fields_[i];
    Column &c = columns_[i];
    MYSQL_BIND &b = binds_[i];
    memset(&b, 0, sizeof b);
    b.is_null = &c.isNull;
    b.error = &c.truncated;
    b.length = &c.length;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
        c.kind = Column::Integer;
        c.isUnsigned = f.flags & UNSIGNED_FLAG;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = c.isUnsigned;
        break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        c.kind = Column::Real;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.real;
        break;
    default:
        // Text, blobs, decimals and dates as their bytes; binary data (character set 63) untouched.
        c.kind = Column::Bytes;
        c.buffer.assign(f.max_length + 1, 0);
        b.buffer_type = f.charsetnr == 63 ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = c.buffer.data();
        b.buffer_length = (unsigned long)c.buffer.size();
        break;
    }
}

bool MySQLStatementResultSet::fetch() {
    if (!metadata_)
        return false;
    // mysql_stmt_fetch returns 1 on an error and MYSQL_DATA_TRUNCATED when a value did not fit its
    // buffer.
    int rc = mysql_stmt_fetch(statement_);
    if (rc == MYSQL_NO_DATA)
        return false;
    auto &connection = static_cast<MySQLConnection &>(connection_);
    if (rc == 1)
        connection.failWith(mysql_stmt_errno(statement_), mysql_stmt_error(statement_), __func__, __FILE__, __LINE__);
    for (size_t i = 0; i < columns_.size(); i++) {
        Column &c = columns_[i];
        if (c.kind != Column::Bytes || c.isNull)
            continue;
        // length >= size also catches a value that fills the buffer with no room for the NUL. For
        // example, a 16-byte buffer and a 20-byte value grow the buffer to 21, fetch the column
        // again, and rebind, so later rows use the larger buffer.
        if (c.truncated || c.length >= c.buffer.size()) {
            // longer than the longest value reported: fetch this column again into room enough
            c.buffer.assign(c.length + 1, 0);
            MYSQL_BIND b = binds_[i];
            b.buffer = c.buffer.data();
            b.buffer_length = (unsigned long)c.buffer.size();
            if (mysql_stmt_fetch_column(statement_, &b, (unsigned)i, 0))
                connection.failWith(mysql_stmt_errno(statement_), mysql_stmt_error(statement_), __func__, __FILE__,
                                    __LINE__);
            binds_[i].buffer = c.buffer.data();
            binds_[i].buffer_length = (unsigned long)c.buffer.size();
            if (mysql_stmt_bind_result(statement_, binds_.data()))
                connection.failWith(mysql_stmt_errno(statement_), mysql_stmt_error(statement_), __func__, __FILE__,
                                    __LINE__);
        }
        // A NUL terminator lets valueText return the buffer as a C string, while blobs still use
        // length.
        c.buffer[c.length] = 0;
    }
    // Truncated byte columns were refetched above, so any remaining truncation is numeric and
    // fails.
    if (rc == MYSQL_DATA_TRUNCATED) {
        for (Column &c : columns_)
            if (c.kind != Column::Bytes && c.truncated)
                MARLO_FAIL(connection_, "A numeric value does not fit its column's type");
    }
    return true;
}

std::unique_ptr<PreparedStatement> MySQLConnection::prepareSQL(const char *sql) {
    // A statement kept by release for the same SQL text is reused without preparing again.
    if (MYSQL_STMT *kept = reuse(sql)) {
        try {
            return std::make_unique<MySQLStatement>(*this, kept, sql);
        } catch (...) {
            mysql_stmt_close(kept);
            throw;
        }
    }
    MYSQL_STMT *statement = mysql_stmt_init(mysql_);
    if (!statement)
        failWith(mysql_errno(mysql_), mysql_error(mysql_), __func__, __FILE__, __LINE__);
    if (mysql_stmt_prepare(statement, sql, strlen(sql))) {
        // The code and message are copied before the statement that owns them is closed.
        unsigned int code = mysql_stmt_errno(statement);
        std::string error = mysql_stmt_error(statement);
        mysql_stmt_close(statement);
        failWith(code, error.c_str(), __func__, __FILE__, __LINE__);
    }
    try {
        return std::make_unique<MySQLStatement>(*this, statement, sql);
    } catch (...) {
        mysql_stmt_close(statement);
        throw;
    }
}

} // namespace

std::unique_ptr<ConnectionBase> openMySQL(const DatabaseURL &url, const std::atomic<AbortHandler> &handler) {
    return std::make_unique<MySQLConnection>(url, handler);
}

} // namespace marlo::detail
