#pragma once
// Opens a connection of each database kind. A failure to connect raises SQLException directly (not
// through the abort handler): the pool decides whether its caller sees it.
#include <atomic>
#include <memory>
#include <string>

#include "marlo/ConnectionPool.hpp"

namespace marlo {
struct DatabaseURL;
} // namespace marlo

namespace marlo::detail {

class ConnectionBase;

std::unique_ptr<ConnectionBase> openSQLite(const DatabaseURL &url, const std::atomic<AbortHandler> &handler);
std::unique_ptr<ConnectionBase> openPostgreSQL(const DatabaseURL &url, const std::atomic<AbortHandler> &handler);
std::unique_ptr<ConnectionBase> openMySQL(const DatabaseURL &url, const std::atomic<AbortHandler> &handler);

/** Rewrites '?' parameters outside quotes and comments to PostgreSQL's $1, $2, ...; counts them. */
std::string numberParameters(const char *sql, int &count);

} // namespace marlo::detail

namespace marlo::detail {

/** True when the peer closed the socket or sent something nobody asked for: the connection is not reusable. */
bool peerClosed(int socket) noexcept;

} // namespace marlo::detail
