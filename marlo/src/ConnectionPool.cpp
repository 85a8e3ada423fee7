/*
 * Manages a pool of database connections for one URL. ConnectionPool is a thin handle over a
 * shared PoolState, which holds every open connection, the idle subset, the counters, one mutex
 * and two condition variables. start opens the initial connections and, when a reap interval is
 * set, launches a reaper thread. lend hands out an idle live connection or opens a new one up to
 * the maximum, and giveBack resets a connection and either makes it idle again or closes it. Slow
 * work such as connecting, pinging and closing runs with the mutex released: slots being opened
 * are counted in opening_, and connections to close are moved into local vectors that are
 * destroyed after unlocking.
 */
#include "marlo/ConnectionPool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdarg>

#include "ConnectionBase.hpp"
#include "PoolState.hpp"
#include "marlo/SQLException.hpp"
#include "drivers/Drivers.hpp"
#include "base/Error.hpp"

namespace marlo {

namespace detail {

namespace {

// Uses steady_clock, so idle ages are not disturbed by changes to the wall clock.
long long nowMs() noexcept {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Expects the protocol already lower-cased by DatabaseURL::parse. Any other name throws, so a
// PoolState never holds an unsupported type; "postgres", for example, throws because only
// "postgresql" matches.
ConnectionPool::Type typeOf(const std::string &protocol) {
    if (protocol == "sqlite")
        return ConnectionPool::SQLite;
    if (protocol == "mysql")
        return ConnectionPool::MySQL;
    if (protocol == "postgresql")
        return ConnectionPool::PostgreSQL;
    THROW(SQLException, "Database protocol '%.64s' not supported", protocol.c_str());
}

} // namespace

// url_ is parsed before type_ reads its protocol because the members are declared in that order. A
// malformed URL or an unknown protocol therefore throws from the constructor.
PoolState::PoolState(const std::string &text)
    : text_(text), url_(DatabaseURL::parse(text)), type_(typeOf(url_.protocol)) {}

PoolState::~PoolState() = default;

// Callers invoke this without the mutex held because connecting may block. A driver's failure to
// connect propagates as SQLException.
std::unique_ptr<ConnectionBase> PoolState::open() {
    std::unique_ptr<ConnectionBase> connection;
    switch (type_) {
    case ConnectionPool::SQLite:
        connection = openSQLite(url_, handler_);
        break;
    case ConnectionPool::MySQL:
        connection = openMySQL(url_, handler_);
        break;
    case ConnectionPool::PostgreSQL:
        connection = openPostgreSQL(url_, handler_);
        break;
    }
    if (Debug)
        vrel::Error::info("marlo: opened a connection to %s\n", url_.toSafeString().c_str());
    return connection;
}

// Formats the message, gives the abort handler the first chance to act, and then throws
// SQLException carrying the caller's function, file and line.
void PoolState::fail(const char *func, const char *file, int line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    // load() reads the atomic once, so a concurrent setAbortHandler cannot swap the handler
    // between the test and the call.
    if (AbortHandler handler = handler_.load())
        handler(message.c_str());
    throw SQLException(vrel::Exception::format("%s", message.c_str()), func, file, line);
}

// Logs only when the error text differs from the previous one, so a database that stays down logs
// once per distinct error. A successful open in lend clears lastError_, so the next failure is
// logged again.
void PoolState::connectFailed(const char *error) noexcept {
    std::lock_guard lock(mutex_);
    if (lastError_ == error)
        return;
    // The string assignment may throw bad_alloc; it is swallowed to keep noexcept, and at worst
    // the same error is logged again later.
    try {
        lastError_ = error;
    } catch (...) {
    }
    vrel::Error::error("Database: cannot connect to %s -- %s\n", url_.toSafeString().c_str(), error);
}

// Linear search over connections_; returns null when the pointer is not owned by the pool.
// Destroying the returned pointer closes the connection, so callers keep it until the mutex is
// released.
std::unique_ptr<ConnectionBase> PoolState::detach(ConnectionBase *connection) noexcept {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            std::unique_ptr<ConnectionBase> owned = std::move(*it);
            connections_.erase(it);
            return owned;
        }
    }
    return nullptr;
}

Connection PoolState::lend(bool raise, long long waitMs) {
    // Declared before the lock, so on every return path the lock is released first and the dead
    // connections are closed afterwards.
    std::vector<std::unique_ptr<ConnectionBase>> dead; // closed outside the mutex
    std::unique_lock lock(mutex_);
    // Unlocks before fail because the abort handler runs inside it.
    if (!started_ || stopping_) {
        lock.unlock();
        fail(__func__, __FILE__, __LINE__, "The connection pool is not started");
    }
    // Waits until a connection comes back, a slot frees up, or the pool stops. On timeout it falls
    // through to the same checks, which return an empty Connection when raise is false.
    if (waitMs > 0) {
        returned_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
            return stopping_ || !idle_.empty() || (int)connections_.size() + opening_ < max_;
        });
        if (stopping_) {
            lock.unlock();
            fail(__func__, __FILE__, __LINE__, "The connection pool is not started");
        }
    }
    // Takes from the back, where the most recently used connection sits. For example, with idle
    // [A, B] and B dead, B is moved to dead and A is tried next.
    while (!idle_.empty()) {
        ConnectionBase *connection = idle_.back();
        idle_.pop_back();
        if (connection->isAlive()) {
            active_++;
            return Connection(connection, shared_from_this());
        }
        dead.push_back(detach(connection));
        if (Debug)
            vrel::Error::info("marlo: replacing a dead connection to %s\n", url_.toSafeString().c_str());
    }
    // Also counts opens in progress on other threads, so concurrent lenders cannot exceed max_
    // together. For example, with max_ 20, 18 open and 2 opening, the pool is full.
    if ((int)connections_.size() + opening_ >= max_) {
        int max = max_;
        lock.unlock();
        if (raise)
            fail(__func__, __FILE__, __LINE__, "No free database connection -- all %d connections are in use", max);
        return Connection();
    }
    // Reserves a slot before unlocking, so connecting can run without the mutex and still count
    // against max_.
    opening_++;
    lock.unlock();
    // Closes the dead connections now, outside the mutex and before the possibly slow open.
    dead.clear();
    std::unique_ptr<ConnectionBase> fresh;
    try {
        fresh = open();
    } catch (const SQLException &e) {
        lock.lock();
        opening_--;
        lock.unlock();
        returned_.notify_one();
        connectFailed(e.message());
        if (raise)
            fail(__func__, __FILE__, __LINE__, "%s", e.message());
        return Connection();
    } catch (...) {
        lock.lock();
        opening_--;
        returned_.notify_one();
        throw;
    }
    lock.lock();
    opening_--;
    // Clears the remembered error so the next connect failure is logged again.
    lastError_.clear();
    ConnectionBase *connection = fresh.get();
    connections_.push_back(std::move(fresh));
    active_++;
    return Connection(connection, shared_from_this());
}

// reset runs before the mutex is taken because it may talk to the server. A connection that fails
// reset, or comes back while the pool is stopping, is detached into dead and closed after the
// mutex is released.
void PoolState::giveBack(ConnectionBase *connection) noexcept {
    bool fit = connection->reset();
    std::unique_ptr<ConnectionBase> dead;
    {
        std::lock_guard lock(mutex_);
        active_--;
        if (fit && !stopping_) {
            // The reaper measures idle age from this stamp.
            connection->idleSince_ = nowMs();
            idle_.push_back(connection);
        } else {
            dead = detach(connection);
        }
    }
    // Wakes one waiter both when the connection went idle and when its slot was freed.
    returned_.notify_one();
    if (!fit && Debug)
        vrel::Error::info("marlo: dropped a broken connection to %s\n", url_.toSafeString().c_str());
}

// Runs on reaperThread_. reap_ seconds is both the wake interval and the idle age after which
// surplus connections close. The destructor notifies wake_, so a stop interrupts the wait
// immediately. Exceptions from one pass are logged and the loop continues.
void PoolState::reaper() noexcept {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::seconds(reap_), [this] { return stopping_; });
        if (stopping_)
            break;
        try {
            reapOnce(lock);
        } catch (const std::exception &e) {
            vrel::Error::error("Database: connection reaper -- %s\n", e.what());
        }
    }
}

// Called and returns with the lock held, but releases it while pinging, closing and opening.
void PoolState::reapOnce(std::unique_lock<std::mutex> &lock) {
    std::vector<std::unique_ptr<ConnectionBase>> dead;
    // Connections idle for a whole interval are surplus beyond the initial ones, the oldest first.
    long long now = nowMs();
    // Walks from the front, the least recently used end, and stops once the pool is down to
    // initial_. For example, with initial_ 5, 8 connections and reap_ 60, connections idle for
    // 60000 ms or more are closed oldest first until 5 remain.
    for (auto it = idle_.begin(); it != idle_.end() && (int)connections_.size() > initial_;) {
        if (now - (*it)->idleSince_ >= reap_ * 1000LL) {
            dead.push_back(detach(*it));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
    int closed = (int)dead.size();
    // The rest are pinged one at a time, so the others stay available meanwhile.
    std::vector<ConnectionBase *> snapshot = idle_;
    for (ConnectionBase *connection : snapshot) {
        auto it = std::find(idle_.begin(), idle_.end(), connection);
        if (it == idle_.end() || stopping_)
            continue;
        idle_.erase(it);
        lock.unlock();
        bool alive = connection->ping();
        lock.lock();
        if (alive && !stopping_) {
            // A survivor is put back at the least recently used end, so a ping does not count as
            // use.
            idle_.insert(idle_.begin(), connection);
        } else {
            dead.push_back(detach(connection));
            closed++;
        }
    }
    lock.unlock();
    // Closes everything dropped in this pass without holding the mutex.
    dead.clear();
    if (Debug && closed)
        vrel::Error::info("marlo: reaper closed %d connections to %s\n", closed, url_.toSafeString().c_str());
    lock.lock();
    // Back up to the initial connections, so that a restarted server finds a warm pool again.
    while (!stopping_ && (int)connections_.size() + opening_ < initial_) {
        opening_++;
        lock.unlock();
        std::unique_ptr<ConnectionBase> fresh;
        try {
            fresh = open();
        } catch (const SQLException &e) {
            connectFailed(e.message());
        }
        lock.lock();
        opening_--;
        if (!fresh)
            break;
        fresh->idleSince_ = nowMs();
        // New connections go to the least recently used end of idle_.
        idle_.insert(idle_.begin(), fresh.get());
        connections_.push_back(std::move(fresh));
    }
}

} // namespace detail

// The state is created with make_shared because lend calls shared_from_this on it.
ConnectionPool::ConnectionPool(const std::string &url) : state_(std::make_shared<detail::PoolState>(url)) {}

// Only idle connections are closed here. Lent ones keep the state alive through their Connection
// and are closed by giveBack because stopping_ is set. Both condition variables are notified so
// the reaper and waiting lenders return, and the reaper is joined before the handle goes away.
ConnectionPool::~ConnectionPool() {
    std::vector<std::unique_ptr<detail::ConnectionBase>> idle;
    {
        std::lock_guard lock(state_->mutex_);
        state_->stopping_ = true;
        for (detail::ConnectionBase *connection : state_->idle_)
            idle.push_back(state_->detach(connection));
        state_->idle_.clear();
    }
    state_->wake_.notify_all();
    state_->returned_.notify_all();
    if (state_->reaperThread_.joinable())
        state_->reaperThread_.join();
}

void ConnectionPool::setInitialConnections(int connections) {
    VREL_ASSERT(connections >= 0);
    std::lock_guard lock(state_->mutex_);
    state_->initial_ = connections;
}

void ConnectionPool::setMaxConnections(int connections) {
    VREL_ASSERT(connections > 0);
    std::lock_guard lock(state_->mutex_);
    state_->max_ = connections;
}

// The reaper thread is launched only by start, so the interval must be set before it.
void ConnectionPool::setReaper(int seconds) {
    VREL_ASSERT(seconds >= 0);
    std::lock_guard lock(state_->mutex_);
    VREL_ASSERT(!state_->started_);
    state_->reap_ = seconds;
}

void ConnectionPool::setAbortHandler(AbortHandler handler) noexcept {
    state_->handler_.store(handler);
}

// Opens the initial connections without the mutex. If one fails, those already opened are closed
// as opened unwinds, and the error goes through fail. The pool is marked started only after all
// initial connections are idle, and the reaper captures the state by reference, which is safe
// because the destructor joins it.
void ConnectionPool::start() {
    detail::PoolState &s = *state_;
    int initial;
    {
        std::lock_guard lock(s.mutex_);
        VREL_ASSERT(!s.started_);
        VREL_ASSERT(s.initial_ <= s.max_);
        initial = s.initial_;
    }
    std::vector<std::unique_ptr<detail::ConnectionBase>> opened;
    try {
        for (int i = 0; i < initial; i++)
            opened.push_back(s.open());
    } catch (const SQLException &e) {
        s.fail(__func__, __FILE__, __LINE__, "Failed to start the connection pool -- %s", e.message());
    }
    std::lock_guard lock(s.mutex_);
    long long now = detail::nowMs();
    for (auto &connection : opened) {
        connection->idleSince_ = now;
        s.idle_.push_back(connection.get());
        s.connections_.push_back(std::move(connection));
    }
    s.started_ = true;
    if (s.reap_ > 0)
        s.reaperThread_ = std::thread([&s] { s.reaper(); });
}

const std::string &ConnectionPool::getURL() const noexcept {
    return state_->text_;
}

ConnectionPool::Type ConnectionPool::getType() const noexcept {
    return state_->type_;
}

int ConnectionPool::size() const {
    std::lock_guard lock(state_->mutex_);
    return (int)state_->connections_.size();
}

int ConnectionPool::active() const {
    std::lock_guard lock(state_->mutex_);
    return state_->active_;
}

int ConnectionPool::getInitialConnections() const {
    std::lock_guard lock(state_->mutex_);
    return state_->initial_;
}

int ConnectionPool::getMaxConnections() const {
    std::lock_guard lock(state_->mutex_);
    return state_->max_;
}

// Returns an empty Connection when every connection is in use or connecting fails.
Connection ConnectionPool::getConnection() {
    return state_->lend(false);
}

// Same as getConnection, but raises through fail instead of returning an empty Connection.
Connection ConnectionPool::getConnectionOrException() {
    return state_->lend(true);
}

// Waits up to the given milliseconds for room; 0 means no wait. On timeout or a connect failure,
// it returns an empty Connection.
Connection ConnectionPool::waitForConnection(int milliseconds) {
    VREL_ASSERT(milliseconds >= 0);
    return state_->lend(false, milliseconds);
}

} // namespace marlo
