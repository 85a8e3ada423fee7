#include "marlo/Connection.hpp"

#include <strings.h>

#include "ConnectionBase.hpp"
#include "PoolState.hpp"
#include "exceptions/Exception.hpp"

namespace marlo {

Connection::Connection() noexcept : connection_(nullptr) {}

Connection::Connection(detail::ConnectionBase *connection, std::shared_ptr<detail::PoolState> pool) noexcept
    : connection_(connection), pool_(std::move(pool)) {}

Connection::Connection(Connection &&other) noexcept : connection_(other.connection_), pool_(std::move(other.pool_)) {
    other.connection_ = nullptr;
}

Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        close();
        connection_ = other.connection_;
        pool_ = std::move(other.pool_);
        other.connection_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

bool Connection::isSupported(const char *protocol) noexcept {
    return protocol && (strcasecmp(protocol, "sqlite") == 0 || strcasecmp(protocol, "mysql") == 0 ||
                        strcasecmp(protocol, "postgresql") == 0);
}

void Connection::close() noexcept {
    if (!connection_)
        return;
    pool_->giveBack(connection_);
    connection_ = nullptr;
    pool_.reset();
}

detail::ConnectionBase &Connection::get() {
    VREL_ASSERT(connection_);
    return *connection_;
}

int Connection::nestedTransactions() const noexcept { return connection_ ? connection_->depth() : 0; }

bool Connection::lastErrorIsPermanent() noexcept {
    return connection_ && connection_->lastErrorIsPermanent();
}

void Connection::beginTransaction() {
    get().beginTransaction();
}

void Connection::commit() {
    get().commit();
}

void Connection::rollback() {
    get().rollback();
}

void Connection::execute(const char *format, ...) {
    VREL_ASSERT(format);
    detail::ConnectionBase &connection = get();
    va_list ap;
    va_start(ap, format);
    std::string sql = detail::vformat(format, ap);
    va_end(ap);
    connection.execute(sql.c_str());
}

ResultSet &Connection::executeQuery(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    ResultSet &r = query(false, format, ap);
    va_end(ap);
    return r;
}

ResultSet &Connection::stream(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    ResultSet &r = query(true, format, ap);
    va_end(ap);
    return r;
}

ResultSet &Connection::query(bool streamed, const char *format, va_list ap) {
    VREL_ASSERT(format);
    detail::ConnectionBase &connection = get();
    std::string sql = detail::vformat(format, ap);
    return streamed ? connection.stream(sql.c_str()) : connection.executeQuery(sql.c_str());
}

PreparedStatement &Connection::prepareStatement(const char *sql) {
    VREL_ASSERT(sql);
    return get().prepareStatement(sql);
}

long long Connection::rowsChanged() {
    return get().rowsChanged();
}

void Connection::clear() {
    get().clear();
}

} // namespace marlo
