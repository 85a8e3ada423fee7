#pragma once
// The shared state of a ConnectionPool. Lent connections keep it alive, so a connection given back
// after its pool was freed is closed rather than returned to freed memory.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/DatabaseURL.hpp"

namespace marlo::detail {

class ConnectionBase;

struct PoolState : std::enable_shared_from_this<PoolState> {
    explicit PoolState(const std::string &text);
    ~PoolState();

    std::unique_ptr<ConnectionBase> open();
    /** waitMs: how long to wait for a lent connection to come back when the maximum is reached. */
    Connection lend(bool raise, long long waitMs = 0);
    void giveBack(ConnectionBase *connection) noexcept;
    void reaper() noexcept;
    void reapOnce(std::unique_lock<std::mutex> &lock);
    /** Takes the connection out of the pool's ownership; under the mutex. */
    std::unique_ptr<ConnectionBase> detach(ConnectionBase *connection) noexcept;
    /** Logs a failure to connect, once while it stays the same. */
    void connectFailed(const char *error) noexcept;
    [[noreturn]] void fail(const char *func, const char *file, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));

    const std::string text_;
    const DatabaseURL url_;
    ConnectionPool::Type type_;
    std::atomic<AbortHandler> handler_{nullptr};
    int initial_ = 5;
    int max_ = 20;
    int reap_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable returned_; // a lent connection came back, or room was made for a new one
    std::vector<std::unique_ptr<ConnectionBase>> connections_; // every open connection
    std::vector<ConnectionBase *> idle_;                       // the most recently used last
    int opening_ = 0;
    int active_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    std::string lastError_;
    std::thread reaperThread_;
};

} // namespace marlo::detail
