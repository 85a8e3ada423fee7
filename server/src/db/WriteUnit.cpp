#include "db/WriteUnit.hpp"

#include <algorithm>
#include <vector>

#include "base/Error.hpp"
#include "exceptions/Caught.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"

namespace corvan::WriteUnit {

namespace {

struct Unit {
    explicit Unit(marlo::ConnectionPool &pool) : pool(pool) {}
    marlo::ConnectionPool &pool;
    marlo::Connection con;
    bool open = false;
    std::vector<std::function<void(bool)>> done;
    std::vector<void (*)(marlo::Connection &)> last;
};

thread_local Unit *current = nullptr;

void logCaught(const char *what) {
    vrel::Caught c = vrel::Caught::current();
    vrel::Error::error("WriteUnit: %s -- %s: %s\n", what, c.name, c.message);
}

void finish(Unit &unit) {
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
    }
    unit.last.clear();
    std::vector<std::function<void(bool)>> done;
    done.swap(unit.done);
    // What runs now writes on its own: a rollback's work done again may take connections of its own.
    Unit *saved = current;
    current = nullptr;
    for (auto &call : done) {
        try {
            call(committed);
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
    try {
        body();
    } catch (...) {
        logCaught("a write failed");
    }
    finish(unit);
    current = outer;
}

marlo::Connection *connection() {
    Unit *unit = current;
    if (!unit)
        return nullptr;
    if (!unit->open) {
        if (!unit->con)
            unit->con = unit->pool.getConnection();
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
    if (Unit *unit = current; unit && unit->open)
        unit->done.push_back(std::move(done));
    else
        done(true); // nothing to wait for
}

void beforeCommit(void (*work)(marlo::Connection &con)) {
    Unit *unit = current;
    if (unit && unit->open && std::find(unit->last.begin(), unit->last.end(), work) == unit->last.end())
        unit->last.push_back(work);
}

void end() {
    if (Unit *unit = current)
        finish(*unit);
}

} // namespace corvan::WriteUnit
