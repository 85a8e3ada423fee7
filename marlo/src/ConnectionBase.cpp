#include "ConnectionBase.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "drivers/Drivers.hpp"
#include "base/Error.hpp"

namespace marlo::detail {

ConnectionBase::~ConnectionBase() = default;

void ConnectionBase::fail(const char *func, const char *file, int line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    if (inTransaction_ && !transactionLost_ && transactionLost())
        transactionLost_ = true;
    permanent_ = errorIsPermanent();
    if (Debug)
        vrel::Error::info("marlo: %s\n", message.c_str());
    if (AbortHandler handler = handler_.load())
        handler(message.c_str());
    // The handler must not return; when it does, the caller still gets the error.
    throw SQLException(vrel::Exception::format("%s", message.c_str()), func, file, line);
}

void ConnectionBase::checkUsable() {
    if (transactionLost_)
        MARLO_FAIL(*this, "The transaction was rolled back by the server after a failed statement -- roll it back before going on");
}

namespace {
std::string savepoint(const char *verb, int depth) { return std::string(verb) + " marlo_" + std::to_string(depth); }
} // namespace

void ConnectionBase::beginTransaction() {
    if (inTransaction_) {
        checkUsable();
        executeSQL(savepoint("SAVEPOINT", depth_ + 1).c_str());
        depth_++;
        return;
    }
    beginTransactionSQL();
    inTransaction_ = true;
    transactionLost_ = false;
}

void ConnectionBase::commit() {
    if (depth_ > 0) {
        // A failed release leaves the savepoint open for the caller's rollback.
        checkUsable();
        executeSQL(savepoint("RELEASE SAVEPOINT", depth_).c_str());
        depth_--;
        return;
    }
    if (transactionLost_) {
        inTransaction_ = transactionLost_ = false;
        try {
            rollbackTransactionSQL();
        } catch (...) {
            // the commit's failure is the news; a dead connection is replaced when it goes back
        }
        MARLO_FAIL(*this, "Commit failed -- the server rolled the transaction back after a failed statement");
    }
    commitTransactionSQL();
    inTransaction_ = false;
}

void ConnectionBase::rollback() {
    if (depth_ > 0) {
        int depth = depth_--;
        try {
            executeSQL(savepoint("ROLLBACK TO SAVEPOINT", depth).c_str());
            executeSQL(savepoint("RELEASE SAVEPOINT", depth).c_str());
        } catch (...) {
            // The server ended the whole transaction: only the outermost rollback is left to do.
            transactionLost_ = true;
            throw;
        }
        return;
    }
    inTransaction_ = transactionLost_ = false;
    rollbackTransactionSQL();
}

void ConnectionBase::execute(const char *sql) {
    checkUsable();
    executeSQL(sql);
}

ResultSet &ConnectionBase::executeQuery(const char *sql) {
    checkUsable();
    resultSets_.push_back(querySQL(sql));
    return *resultSets_.back();
}

ResultSet &ConnectionBase::stream(const char *sql) {
    checkUsable();
    resultSets_.push_back(streamSQL(sql));
    return *resultSets_.back();
}

PreparedStatement &ConnectionBase::prepareStatement(const char *sql) {
    statements_.push_back(prepareSQL(sql));
    return *statements_.back();
}

void ConnectionBase::clear() noexcept {
    resultSets_.clear();
    statements_.clear();
}

bool ConnectionBase::reset() noexcept {
    clear();
    depth_ = 0;
    if (!inTransaction_)
        return isAlive();
    inTransaction_ = transactionLost_ = false;
    try {
        rollbackTransactionSQL();
    } catch (...) {
        return false;
    }
    return isAlive();
}

std::string vformat(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string text((size_t)n, '\0');
    vsnprintf(text.data(), (size_t)n + 1, format, ap);
    return text;
}

template <typename T> static const char *formatAny(std::string &out, T value) {
    char text[40];
    char *end = std::to_chars(text, text + sizeof text, value).ptr;
    out.assign(text, (size_t)(end - text));
    return out.c_str();
}

const char *formatNumber(std::string &out, long long value) {
    return formatAny(out, value);
}

const char *formatNumber(std::string &out, unsigned long long value) {
    return formatAny(out, value);
}

const char *formatNumber(std::string &out, double value) {
    return formatAny(out, value);
}

bool isChangeStatement(const char *sql) noexcept {
    while (*sql == ' ' || *sql == '\n' || *sql == '\t' || *sql == '(')
        sql++;
    return !strncasecmp(sql, "INSERT", 6) || !strncasecmp(sql, "UPDATE", 6) || !strncasecmp(sql, "DELETE", 6);
}

bool parseLLong(const char *text, long long &value) noexcept {
    if (!text || !*text)
        return false;
    char *end;
    errno = 0;
    value = strtoll(text, &end, 10);
    return errno == 0 && *end == 0 && end != text;
}

bool parseDouble(const char *text, double &value) noexcept {
    if (!text || !*text)
        return false;
    char *end;
    errno = 0;
    value = strtod(text, &end);
    return *end == 0 && end != text && !(errno == ERANGE && std::isinf(value));
}

} // namespace marlo::detail

#include <poll.h>

namespace marlo::detail {

bool peerClosed(int socket) noexcept {
    if (socket < 0)
        return true;
    struct pollfd p = {socket, POLLIN | POLLRDHUP, 0};
    int n = poll(&p, 1, 0);
    return n != 0; // readable, hung up, failed: an idle connection has nothing to say
}

} // namespace marlo::detail
