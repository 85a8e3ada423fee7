#pragma once
// The pool of database connections that the server, its realm and the tools share. Made from a
// database URL: "sqlite:///path/file.db", "postgresql://user:password@host:port/database" or
// "mysql://user:password@host:port/database", with the query options that DatabaseURL reads.
// Connections are opened on demand up to the maximum; one found dead is replaced; the reaper
// closes idle surplus ones.
#include <memory>
#include <string>

#include "marlo/Connection.hpp"

namespace marlo {

/** Turns on the library's debug output (connections opened, replaced and reaped; database errors). Set before pools start. */
inline bool Debug = false;

/** Receives the text of a database error in place of the default raise; it must not return
    (it raises its own exception or ends the process). */
using AbortHandler = void (*)(const char *error);

class ConnectionPool {
public:
    /** Database kinds given by getType. */
    enum Type { SQLite = 1, MySQL = 2, PostgreSQL = 3 };

    /** Raises SQLException for a URL that does not parse or names an unsupported protocol. */
    explicit ConnectionPool(const std::string &url);
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;
    /** Stops the reaper and closes the idle connections; lent ones are closed when given back. */
    ~ConnectionPool();

    /** Connections opened by start and kept by the reaper (default 5). */
    void setInitialConnections(int connections);
    /** Most connections open at once (default 20). */
    void setMaxConnections(int connections);
    /** Seconds between reaper runs, 0 for none (the default); set before start. */
    void setReaper(int seconds);
    void setAbortHandler(AbortHandler handler) noexcept;
    /** Opens the initial connections and starts the reaper; raises SQLException when the database cannot be reached. */
    void start();

    /** The URL as given; it may hold a password, so it is not for logs. */
    const std::string &getURL() const noexcept;
    Type getType() const noexcept;
    /** Connections open, idle and lent. */
    int size() const;
    /** Connections lent. */
    int active() const;
    int getInitialConnections() const;
    int getMaxConnections() const;

    /** An idle connection or a new one; an empty handle when the maximum is reached or the database cannot be reached. */
    Connection getConnection();
    /** The same, raising SQLException with the reason in place of an empty handle. */
    Connection getConnectionOrException();
    /** As getConnection, but when every connection is lent it waits up to milliseconds for one to come
        back: for a writer that would otherwise put its work off, when a burst of requests holds them all. */
    Connection waitForConnection(int milliseconds);

private:
    std::shared_ptr<detail::PoolState> state_;
};

} // namespace marlo
