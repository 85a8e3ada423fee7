#include "db/WriteUnit.hpp"

#include <algorithm>
#include <vector>

#include "base/Error.hpp"
#include "exceptions/Caught.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "thread/Cache.hpp"

namespace corvan::WriteUnit {

namespace {

struct Unit {
    explicit Unit(marlo::ConnectionPool &pool) : pool(pool) {}
    marlo::ConnectionPool &pool;
    marlo::Connection con;
    bool open = false;
    /** A commit failed: the rest of the run writes on its own. */
    bool failed = false;
    struct Done {
        std::function<void(bool)> call;
        int outcome = -1; // -1 while its transaction is open, then 1 committed, 0 rolled back
    };
    std::vector<Done> done;
    std::vector<void (*)(marlo::Connection &)> last;
    int lastOutcome = 1;
};

thread_local Unit *current = nullptr;

void logCaught(const char *what) {
    vrel::Caught c = vrel::Caught::current();
    vrel::Error::error("WriteUnit: %s -- %s: %s\n", what, c.name, c.message);
}

/** Commits the open transaction; what waits for its end learns the outcome later, in finish. */
void close(Unit &unit) {
    if (!unit.open)
        return;
    unit.open = false;
    bool committed = false;
    try {
        for (auto work : unit.last)
            work(unit.con);
        unit.con.commit();
        committed = true;
    } catch (...) {
        logCaught("the batch's transaction did not go through, its writes are done again one by one");
        try {
            unit.con.rollback();
        } catch (...) {
        }
        unit.con.close(); // it may be lost
        unit.failed = true;
    }
    unit.last.clear();
    unit.lastOutcome = committed ? 1 : 0;
    for (auto &d : unit.done)
        if (d.outcome < 0)
            d.outcome = unit.lastOutcome;
}

/** The thread is about to wait for a borrow: the holder may wait for the database lock that the open
 *  transaction holds (SQLite has one writer), so the transaction ends first. */
void beforeWait() {
    // Inside an operation's own savepoint the transaction cannot end; the wait then lasts at most the
    // database's busy time-out.
    if (current && current->open && current->con.nestedTransactions() == 0)
        close(*current);
}

void finish(Unit &unit) {
    close(unit);
    std::vector<Unit::Done> done;
    done.swap(unit.done);
    // What runs now writes on its own: a rollback's work done again may take connections of its own.
    Unit *saved = current;
    current = nullptr;
    for (auto &d : done) {
        try {
            d.call(d.outcome == 1);
        } catch (...) {
            logCaught("after the batch's transaction");
        }
    }
    current = saved;
}

} // namespace

void run(marlo::ConnectionPool &pool, const std::function<void()> &body) {
    Unit unit(pool);
    Unit *outer = current;
    current = &unit;
    auto &hook = vrel::CacheLocks::beforeWait();
    auto outerHook = hook;
    hook = &beforeWait;
    try {
        body();
    } catch (...) {
        logCaught("a write failed");
    }
    finish(unit);
    hook = outerHook;
    current = outer;
}

marlo::Connection *connection() {
    Unit *unit = current;
    if (!unit || unit->failed)
        return nullptr;
    if (!unit->open) {
        if (!unit->con)
            unit->con = unit->pool.waitForConnection(ConnectionWaitMs);
        if (!unit->con)
            return nullptr;
        try {
            unit->con.beginTransaction();
        } catch (...) {
            logCaught("cannot begin the batch's transaction");
            unit->con.close();
            return nullptr;
        }
        unit->open = true;
    }
    return &unit->con;
}

void onEnd(std::function<void(bool committed)> done) {
    if (Unit *unit = current) // a transaction that ended since its writes gave its outcome
        unit->done.push_back({std::move(done), unit->open ? -1 : unit->lastOutcome});
    else
        done(true);
}

void beforeCommit(void (*work)(marlo::Connection &con)) {
    Unit *unit = current;
    if (unit && std::find(unit->last.begin(), unit->last.end(), work) == unit->last.end())
        unit->last.push_back(work);
}

void end() {
    if (Unit *unit = current)
        finish(*unit);
}

Pause::Pause() noexcept {
    Unit *unit = current;
    if (unit && unit->open && unit->con.nestedTransactions() == 0) {
        close(*unit);
        paused_ = true;
    }
}

Pause::~Pause() {
    // Begun again at once: the caller holds the unit's connection and goes on writing on it. When it
    // cannot begin (close failed, or no lock), what follows fails there and is written on its own.
    if (!paused_ || !current)
        return;
    try {
        connection();
    } catch (...) {
        logCaught("cannot begin the batch's transaction again");
    }
}

} // namespace corvan::WriteUnit
