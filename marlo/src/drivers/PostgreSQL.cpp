// The PostgreSQL driver over libpq. Parameters travel apart from the SQL ($1, $2, ...), blobs in
// binary form; results come as text, bytea decoded to its exact bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <libpq-fe.h>

#include "ConnectionBase.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "drivers/Drivers.hpp"
#include "base/Error.hpp"

namespace marlo::detail {

std::string numberParameters(const char *sql, int &count) {
    std::string out;
    out.reserve(strlen(sql) + 16);
    count = 0;
    for (const char *p = sql; *p; p++) {
        char c = *p;
        if (c == '\'' || c == '"') {
            // a quoted string or name; a doubled quote stays inside it
            out += c;
            for (p++; *p; p++) {
                out += *p;
                if (*p == c) {
                    // A doubled quote, as in 'it''s', is written out whole and the scan stays
                    // inside the string.
                    if (p[1] == c) {
                        out += *++p;
                        continue;
                    }
                    break;
                }
            }
            // An unclosed quote leaves p on the terminating NUL; breaking here keeps the outer p++
            // from stepping past it.
            if (!*p)
                break;
        } else if (c == '-' && p[1] == '-') {
            for (; *p && *p != '\n'; p++)
                out += *p;
            if (!*p)
                break;
            // The newline that ends the comment is copied, so the next line keeps its place.
            out += *p;
        } else if (c == '/' && p[1] == '*') {
            out += "/*";
            for (p += 2; *p && !(p[0] == '*' && p[1] == '/'); p++)
                out += *p;
            if (!*p)
                break;
            out += "*/";
            p++;
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++count);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The server's built-in type OIDs of boolean and bytea, compared with what PQftype reports for a
// column.
constexpr Oid BoolOid = 16;
constexpr Oid ByteaOid = 17;

// The first line of a libpq message: its later lines are hints for people at a terminal.
std::string firstLine(const char *message) {
    if (!message || !*message)
        return "unknown error";
    std::string text(message);
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Called by libpq: nothing may escape into its frames.
void onNotice(void *, const char *message) noexcept {
    // An exception thrown out of a libpq callback would end the program, so everything is caught
    // here.
    try {
        if (Debug)
            vrel::Error::info("marlo: %s", message);
    } catch (...) {
    }
}

class PostgreSQLConnection;

// Works in one of two modes: it holds a whole PGresult and walks its rows, or, after streamFrom,
// each fetch replaces result_ with the next single-row result from the connection.
class PostgreSQLResultSet final : public ResultSet {
public:
    explicit PostgreSQLResultSet(ConnectionBase &connection, PGresult *result = nullptr) noexcept
        : ResultSet(connection) {
        replace(result);
    }
    ~PostgreSQLResultSet() override {
        PQclear(result_);
        // Reads off any results still pending, so that the connection can take its next command.
        drain();
    }

    /** Rows of a query sent in single-row mode: each fetch takes the next one from the connection. */
    void streamFrom(PGconn *conn) noexcept { stream_ = conn; }

    /** Takes the rows of a new result; the old one is freed. */
    void replace(PGresult *result) noexcept {
        PQclear(result_);
        result_ = result;
        // Starting at -1 makes the first fetch land on row 0.
        row_ = -1;
        rows_ = result ? PQntuples(result) : 0;
        decoded_.clear();
        restart();
    }

protected:
    int columnCount() override { return result_ ? PQnfields(result_) : 0; }
    const char *columnName(int index) override { return PQfname(result_, index); }

    bool fetch() override {
        decoded_.clear();
        if (stream_)
            return fetchStreamed();
        // Once past the end, row_ stays at rows_. With rows_ = 2, fetches move to rows 0 and 1,
        // and every later fetch returns false.
        if (row_ + 1 >= rows_) {
            row_ = rows_;
            return false;
        }
        row_++;
        return true;
    }

    bool valueIsNull(int index) override { return PQgetisnull(result_, row_, index); }
    const char *valueText(int index) override { return PQgetvalue(result_, row_, index); }

    // Booleans read as numbers, as the other databases give them.
    long long valueLLong(int index) override {
        // A boolean comes back as the text "t" or "f", so this gives 1 for true and 0 for anything
        // else.
        if (PQftype(result_, index) == BoolOid)
            return PQgetvalue(result_, row_, index)[0] == 't';
        return ResultSet::valueLLong(index);
    }

    const void *valueBlob(int index, size_t *size) override {
        const char *text = PQgetvalue(result_, row_, index);
        // A non-bytea value is returned as its text, with the length libpq reports for it.
        if (PQftype(result_, index) != ByteaOid) {
            *size = (size_t)PQgetlength(result_, row_, index);
            return text;
        }
        // Grown on demand to one slot per column. fetch clears it, so cached bytes never outlive
        // their row.
        if (decoded_.size() < (size_t)PQnfields(result_))
            decoded_.resize((size_t)PQnfields(result_));
        Decoded &d = decoded_[(size_t)index];
        if (!d.done) {
            size_t n = 0;
            // A bytea value arrives escaped in text form. It is decoded once per row and column,
            // and the result is kept so that the pointer returned stays valid.
            unsigned char *bytes = PQunescapeBytea((const unsigned char *)text, &n);
            if (!bytes)
                MARLO_FAIL(connection_, "Cannot decode the bytea value of column %d", index + 1);
            d.bytes.assign((const char *)bytes, n);
            PQfreemem(bytes);
            d.done = true;
        }
        *size = d.bytes.size();
        return d.bytes.data();
    }

private:
    struct Decoded {
        std::string bytes;
        bool done = false;
    };

    // In single-row mode, each PQgetResult gives a PGRES_SINGLE_TUPLE holding one row. After the
    // last row comes a zero-row PGRES_TUPLES_OK, or an error, and then null. row_ is set to 0 so
    // that the value accessors read that one row.
    bool fetchStreamed() {
        PQclear(result_);
        result_ = PQgetResult(stream_);
        rows_ = 0;
        row_ = 0;
        // A null result means the query has ended, and it is handled like the final TUPLES_OK.
        ExecStatusType status = result_ ? PQresultStatus(result_) : PGRES_TUPLES_OK;
        if (status == PGRES_SINGLE_TUPLE) {
            rows_ = 1;
            return true;
        }
        std::string error;
        if (status != PGRES_TUPLES_OK) {
            const char *primary = PQresultErrorField(result_, PG_DIAG_MESSAGE_PRIMARY);
            // The message is taken before drain, because drain sets stream_ to null.
            error = primary ? primary : firstLine(PQerrorMessage(stream_));
        }
        // The last result keeps the columns' names; the connection is free again after the null result.
        drain();
        if (!error.empty())
            MARLO_FAIL(connection_, "%s", error.c_str());
        return false;
    }

    /** Reads what is left of a streamed query, so that the connection takes the next command. */
    void drain() noexcept {
        if (!stream_)
            return;
        // PQgetResult returns null once the command is finished.
        while (PGresult *rest = PQgetResult(stream_))
            PQclear(rest);
        stream_ = nullptr;
    }

    // Non-null only while a streamed query still has results to read.
    PGconn *stream_ = nullptr;

    PGresult *result_ = nullptr;
    int row_ = -1;
    int rows_ = 0;
    std::vector<Decoded> decoded_; // the current row's blobs, valid until the next row
};

class PostgreSQLConnection final : public ConnectionBase {
public:
    PostgreSQLConnection(const DatabaseURL &url, const std::atomic<AbortHandler> &handler) : ConnectionBase(handler) {
        // A port of 0 is left out, so libpq uses its default.
        std::string port = url.port ? std::to_string(url.port) : std::string();
        std::string timeout = std::to_string(url.connectTimeout);
        std::string database = url.database();
        const std::string encoding = "UTF8";
        // Seven keys at most, plus the null pair that ends the list.
        const char *keys[16], *values[16];
        int n = 0;
        // Empty values are skipped so that libpq falls back to its defaults. The stored pointers
        // refer to strings that live until PQconnectdbParams returns.
        auto add = [&](const char *key, const std::string &value) {
            if (!value.empty()) {
                keys[n] = key;
                values[n++] = value.c_str();
            }
        };
        // libpq treats a host given as a directory path as the directory of a Unix socket.
        add("host", url.unixSocket.empty() ? url.host : url.unixSocket);
        add("port", port);
        add("dbname", database);
        add("user", url.user);
        add("password", url.password);
        add("connect_timeout", timeout);
        add("client_encoding", encoding);
        keys[n] = values[n] = nullptr;
        // expand_dbname is 0, so dbname is used as a name and is not parsed as a connection
        // string.
        conn_ = PQconnectdbParams(keys, values, 0);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            // A null connection is returned only when libpq could not allocate one.
            std::string error = conn_ ? firstLine(PQerrorMessage(conn_)) : "out of memory";
            // A failed connection still has to be freed with PQfinish.
            PQfinish(conn_);
            THROW(SQLException, "Cannot connect to %s -- %s", url.toSafeString().c_str(), error.c_str());
        }
        // Notices go to the debug log and not to libpq's default output on stderr.
        PQsetNoticeProcessor(conn_, onNotice, nullptr);
    }

    ~PostgreSQLConnection() override {
        clear();
        PQfinish(conn_);
    }

    bool isAlive() noexcept override {
        // The connection must be idle, neither inside a transaction nor in the middle of a
        // command, and its socket must not have been closed by the server.
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
               !peerClosed(PQsocket(conn_));
    }

    bool ping() noexcept override {
        // An empty query makes a full round trip to the server, which answers with
        // PGRES_EMPTY_QUERY.
        PGresult *result = PQexec(conn_, "");
        bool ok = PQresultStatus(result) == PGRES_EMPTY_QUERY;
        PQclear(result);
        return ok && isAlive();
    }

    /** Checks a result: on failure frees it and raises. */
    PGresult *check(PGresult *result) {
        // For a null result, PQresultStatus reports a fatal error, so a null result falls through
        // to the failure path.
        ExecStatusType status = PQresultStatus(result);
        if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)) {
            const char *command = PQcmdStatus(result);
            const char *tuples = PQcmdTuples(result);
            // changes_ is set only for statements that report a row count, for example "3" from
            // "INSERT 0 3". Any other command leaves the last count in place.
            if (tuples && *tuples && command &&
                (!strncmp(command, "INSERT", 6) || !strncmp(command, "UPDATE", 6) || !strncmp(command, "DELETE", 6) ||
                 !strncmp(command, "MERGE", 5)))
                changes_ = atoll(tuples);
            return result;
        }
        std::string error;
        const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        // Classes 22 (data exception: encoding, out of range) and 23 (integrity constraint).
        dataError_ = state && (!strncmp(state, "22", 2) || !strncmp(state, "23", 2));
        const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        // Falls back to the connection's message when there is no result or it has no primary
        // message field.
        error = primary ? primary : firstLine(PQerrorMessage(conn_));
        PQclear(result);
        MARLO_FAIL(*this, "%s", error.c_str());
    }

    void executeSQL(const char *sql) override { PQclear(check(PQexec(conn_, sql))); }

    std::unique_ptr<ResultSet> querySQL(const char *sql) override {
        PGresult *result = check(PQexec(conn_, sql));
        return std::make_unique<PostgreSQLResultSet>(*this, result);
    }

    std::unique_ptr<PreparedStatement> prepareSQL(const char *sql) override;

    std::unique_ptr<ResultSet> streamSQL(const char *sql) override {
        if (!PQsendQuery(conn_, sql))
            MARLO_FAIL(*this, "%s", firstLine(PQerrorMessage(conn_)).c_str());
        // Single-row mode has to be chosen right after the query is sent and before any result is
        // read.
        PQsetSingleRowMode(conn_);
        auto result = std::make_unique<PostgreSQLResultSet>(*this);
        result->streamFrom(conn_);
        return result;
    }

    long long changes() noexcept override { return changes_; }

    void commitTransactionSQL() override {
        PGresult *result = check(PQexec(conn_, "COMMIT"));
        // When a transaction has failed, the server answers COMMIT successfully but with the
        // status "ROLLBACK", and check does not treat that as an error.
        bool rolledBack = strcmp(PQcmdStatus(result), "ROLLBACK") == 0;
        PQclear(result);
        if (rolledBack)
            MARLO_FAIL(*this, "Commit failed -- the server rolled the transaction back after a failed statement");
    }

    // The server keeps a failed transaction open until COMMIT or ROLLBACK, and COMMIT reports it.
    bool transactionLost() noexcept override { return PQstatus(conn_) != CONNECTION_OK; }

    bool errorIsPermanent() noexcept override {
        bool permanent = dataError_;
        // Cleared on each call, so a later error is not taken as permanent because of an earlier
        // one.
        dataError_ = false;
        return permanent;
    }

    /** The name of the server-side statement of the numbered SQL, prepared on this connection the first
     *  time; null for a query (its plan is made afresh, so a changed table never gives it stale columns)
     *  and once the connection holds its fill of statements. Kept while the connection lives: the writes
     *  run the same few statements over and over, and the server then parses and plans each once. */
    const char *preparedName(const std::string &sql, int count) {
        // Looked up by the numbered SQL text, so the same statement text always reuses the name it
        // was given.
        auto it = prepared_.find(sql);
        if (it != prepared_.end())
            return it->second.c_str();
        if (prepared_.size() >= MaxPrepared || !isChangeStatement(sql.c_str()))
            return nullptr;
        // Names run from marlo_1 to marlo_64. The map only grows, so a name is never given twice
        // on one connection.
        std::string name = "marlo_" + std::to_string(prepared_.size() + 1);
        // With null parameter types, the server infers them. If preparing fails, check raises and
        // nothing is stored.
        PQclear(check(PQprepare(conn_, name.c_str(), sql.c_str(), count, nullptr)));
        return prepared_.emplace(sql, std::move(name)).first->second.c_str();
    }

    // Public so that PostgreSQLStatement can call libpq directly and update the counters.
    PGconn *conn_ = nullptr;
    long long changes_ = 0;
    bool dataError_ = false;

private:
    static constexpr size_t MaxPrepared = 64;

    std::unordered_map<std::string, std::string> prepared_;
};

class PostgreSQLStatement final : public PreparedStatement {
public:
    PostgreSQLStatement(PostgreSQLConnection &connection, std::string sql, int count)
        : PreparedStatement(connection, count), sql_(std::move(sql)), result_(connection) {}

protected:
    void run() override { PQclear(exec()); }

    ResultSet &runQuery() override {
        result_.replace(exec());
        return result_;
    }

private:
    // Builds libpq's parameter arrays from the bound values. A null pointer stands for SQL NULL.
    // Text and numbers go in text format, where the length is not used. Blobs go in binary format
    // (1) with their length, so zero bytes in them survive.
    PGresult *exec() {
        auto &c = static_cast<PostgreSQLConnection &>(connection_);
        size_t n = parameters_.size();
        std::vector<const char *> values(n);
        std::vector<int> lengths(n), formats(n);
        // Each formatted number is kept in numbers[i], so the pointer in values stays valid
        // through the call.
        std::vector<std::string> numbers(n);
        for (size_t i = 0; i < n; i++) {
            const Parameter &p = parameters_[i];
            switch (p.kind) {
            case Parameter::Null:
                values[i] = nullptr;
                break;
            case Parameter::Text:
                values[i] = p.bytes.c_str();
                break;
            case Parameter::Integer:
                values[i] = formatNumber(numbers[i], p.integer);
                break;
            case Parameter::Real:
                values[i] = formatNumber(numbers[i], p.real);
                break;
            case Parameter::Binary:
                values[i] = p.bytes.data();
                lengths[i] = (int)p.bytes.size();
                formats[i] = 1;
                break;
            }
        }
        // The statement runs under its server-side name when it has one, and otherwise with
        // PQexecParams. In both cases the last argument 0 asks for results in text.
        if (const char *name = c.preparedName(sql_, (int)n))
            return c.check(PQexecPrepared(c.conn_, name, (int)n, values.data(), lengths.data(), formats.data(), 0));
        return c.check(PQexecParams(c.conn_, sql_.c_str(), (int)n, nullptr, values.data(), lengths.data(),
                                    formats.data(), 0));
    }

    std::string sql_;
    PostgreSQLResultSet result_;
};

// The placeholders are numbered once, here, and not on every run.
std::unique_ptr<PreparedStatement> PostgreSQLConnection::prepareSQL(const char *sql) {
    int count = 0;
    std::string numbered = numberParameters(sql, count);
    return std::make_unique<PostgreSQLStatement>(*this, std::move(numbered), count);
}

} // namespace

std::unique_ptr<ConnectionBase> openPostgreSQL(const DatabaseURL &url, const std::atomic<AbortHandler> &handler) {
    return std::make_unique<PostgreSQLConnection>(url, handler);
}

} // namespace marlo::detail
