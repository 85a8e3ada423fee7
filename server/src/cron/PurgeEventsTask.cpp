#include "cron/PurgeEventsTask.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Error.hpp"
#include "cache/host/HostObject.hpp"
#include "cron/TaskSupport.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"
#include "util/Time.hpp"

namespace corvan::PurgeEventsTask {

namespace {

constexpr double Week = 604800;
// A purge that found no database connection tries again after this long.
constexpr double Retry = 300;
// Rows read and deleted per transaction.
constexpr int Batch = 1000;
// Ids per DELETE statement.
constexpr int IdsPerDelete = 500;

std::atomic<int> keepRange{Range_All};
std::atomic<int64_t> keepSeconds{0};
// Guards the task pointer: set() arms it from an HTTP processor while shut-down may cancel it.
std::mutex arming;
vrel::Task *task = nullptr;

/** The keep seconds of a code; other codes keep every event and become Range_All. */
std::pair<int, int64_t> range(int code) {
    switch (code) {
    case 5: return {5, 2678400};
    case 6: return {6, 8035200};
    case 7: return {7, 16070400};
    case 8: return {8, 31536000};
    case 9: return {9, 94608000};
    default: return {Range_All, 0};
    }
}

void apply(int code) {
    auto [c, seconds] = range(code);
    keepRange.store(c);
    keepSeconds.store(seconds);
}

marlo::Connection connect(const char *failure) {
    marlo::Connection db = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
    if (!db && failure)
        THROW_PLAIN(marlo::SQLException, failure);
    return db;
}

void rearm(vrel::Task &t, double seconds) {
    t.once(seconds);
    t.restart();
}

long long purgeOn(marlo::Connection &db, int64_t cutoff);

void run(vrel::Task &t) {
    VREL_ASSERT(keepRange.load() != Range_All);
    marlo::Connection db = connect(nullptr);
    if (!db) {
        vrel::Error::warn("PurgeEvents: no database connection, trying again in %.0f seconds\n", Retry);
        rearm(t, Retry);
        return;
    }
    try {
        purgeOn(db, vrel::Time::now() - keepSeconds.load());
    } catch (...) {
        db.close();
        rearm(t, Week);
        throw;
    }
    db.close();
    rearm(t, Week);
}

// Must be called with `arming` held.
void arm() {
    int code = keepRange.load();
    if (task && code == Range_All) {
        TaskSupport::stop(task);
        vrel::Error::debug("Events purging stopped\n");
    } else if (task) {
        rearm(*task, 1);
        vrel::Error::debug("Events purging restarted\n");
    } else if (code != Range_All) {
        task = Scheduler->task("Events Cleaner");
        task->once(1);
        task->setWorker(run);
        task->start();
        vrel::Error::debug("Events purging started\n");
    }
}

using Counts = std::map<std::pair<long long, long long>, int>; // (hostid, service_nameid) -> events

/** Lowers the counters of the deleted events, one host borrowed at a time in host id order. */
void lowerCounters(const Counts &counts) {
    HostObject::Write host;
    long long held = 0;
    for (const auto &[key, count] : counts) {
        auto [hostid, serviceNameId] = key;
        if (hostid != held || !host) {
            if (host)
                HostObject::update(std::move(host));
            held = hostid;
            host = HostObject::getForWrite(hostid);
        }
        if (!host)
            continue; // a deleted host: its events went with nothing to lower
        host->events -= count;
        if (ServiceObject *S = host->getServiceByNameId(serviceNameId))
            S->events -= count;
    }
    if (host)
        HostObject::update(std::move(host));
}

/** One batch in one transaction: the oldest rows before cutoff, and the delete of exactly those rows. */
int purgeBatch(marlo::Connection &db, int64_t cutoff, Counts &counts) {
    std::vector<long long> ids;
    ids.reserve(Batch);
    Counts batch;
    db.beginTransaction();
    try {
        marlo::ResultSet &r = db.executeQuery(
            "SELECT id, hostid, service_nameid FROM event WHERE collectedsec < %lld ORDER BY collectedsec LIMIT %d;",
            (long long)cutoff, Batch);
        while (r.next()) {
            ids.push_back(r.getLLong(1));
            batch[{r.getLLong(2), r.getLLong(3)}]++;
        }
        for (size_t i = 0; i < ids.size(); i += IdsPerDelete) {
            std::string sql = "DELETE FROM event WHERE id IN (";
            for (size_t j = i; j < ids.size() && j < i + IdsPerDelete; j++) {
                if (j > i)
                    sql += ',';
                sql += std::to_string(ids[j]);
            }
            sql += ");";
            db.execute("%s", sql.c_str());
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    for (const auto &[key, count] : batch)
        counts[key] += count;
    return (int)ids.size();
}

} // namespace

long long purge(int64_t cutoff) {
    marlo::Connection db = connect("Cannot purge events -- Connection not available");
    return purgeOn(db, cutoff);
}

namespace {

long long purgeOn(marlo::Connection &db, int64_t cutoff) {
    long long total = 0;
    int n;
    do {
        Counts counts;
        n = purgeBatch(db, cutoff, counts);
        total += n;
        // After the commit: a failed batch lowers nothing.
        lowerCounters(counts);
    } while (n == Batch);
    vrel::Error::debug("PurgeEvents: deleted %lld events\n", total);
    return total;
}

} // namespace

void init() {
    {
        marlo::Connection db = connect("Cannot initialize the events cleaner -- Connection not available");
        marlo::ResultSet &r = db.executeQuery("SELECT purgeevents FROM corvan;");
        if (!r.next())
            THROW_PLAIN(vrel::ServletException, "Cannot initialize the purge events task state");
        apply(r.getInt(1));
    }
    std::lock_guard lock(arming);
    arm();
}

void destroy() {
    std::lock_guard lock(arming);
    TaskSupport::stop(task);
}

int get() { return keepRange.load(); }

void set(int code) {
    if (code == keepRange.load())
        return;
    marlo::Connection db = connect("Cannot update the purge events task -- Connection not available");
    store(db, code);
    db.close();
    adopt(code);
}

void store(marlo::Connection &db, int code) { db.execute("UPDATE corvan SET purgeevents=%d;", range(code).first); }

void adopt(int code) {
    apply(code);
    std::lock_guard lock(arming);
    arm();
}

} // namespace corvan::PurgeEventsTask
