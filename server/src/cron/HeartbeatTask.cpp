/*
 * Every 5 seconds, compares each active cached host's last report time against a limit of poll ×
 * skew, and saves heartbeat events when a host goes silent or reports again. Each run first
 * rebuilds the `failing` set from active heartbeat events in the database, and then updates each
 * host's statusheartbeat in the cache under mapWrite. The server-wide default skew is read from
 * the settings row before the task starts, and can later be changed through store/adopt.
 */
#include "cron/HeartbeatTask.hpp"

#include <atomic>
#include <ctime>
#include <memory>

#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "cron/TaskSupport.hpp"
#include "events/Event.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"
#include "util/Bit.hpp"
#include "util/Time.hpp"

namespace corvan::HeartbeatTask {

namespace {

// This is used for any host whose own serviceskew is not positive.
std::atomic<int> defaultSkew{0};
// The start time gives a grace period: no host is declared failed until one full limit has passed
// since init.
std::atomic<int64_t> started{0};
vrel::Task *task = nullptr;
// Hosts with an active heartbeat failure event; only the worker touches it (never two runs at once).
std::unique_ptr<vrel::Bit> failing;

marlo::Connection connect(const char *failure) {
    marlo::Connection db = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
    if (!db)
        THROW_PLAIN(marlo::SQLException, failure);
    return db;
}

void sendEvent(const HostObject &host, int64_t now, int state) {
    auto E = Event::make();
    E->hostid = host.id;
    E->host_nameid = host.nameid;
    E->service_nameid = Name::id("vigil");
    E->servicetype = ServiceType_System;
    E->event = EventKind_VigilHeartbeat;
    E->action = Action_Alert;
    E->collectedsec = now;
    E->collectedusec = 0;
    E->state = state;
    if (state == EventState_Failed) {
        // When localtime_r fails, the "Last report" time stays empty.
        char last[64] = "";
        time_t modified = (time_t)host.servicemodified;
        struct tm tm;
        if (localtime_r(&modified, &tm))
            strftime(last, sizeof last, "%d %b %Y %H:%M:%S %z", &tm);
        E->message = vrel::Exception::format(
            "No report from Vigil: the network, the host or Vigil is down. Last report was %s", last);
    } else {
        E->message = "Vigil status report received successfully";
    }
    Event::save(std::move(E));
}

// For example, poll 60 and skew 3 give limit=180. With the last report at 1000 and now at 1200,
// 1180 < 1200, so a host with statusheartbeat 1 fails, as long as init ran more than 180 seconds
// ago.
void checkReportSkew(HostObject &host, int64_t now, const vrel::Bit &withFailure) {
    if (host.status != HostStatus_Active)
        return;
    // 64 bits and a poll of at least 1: an odd poll or skew never makes a limit that wraps or is zero.
    int64_t poll = host.poll > 0 ? host.poll : 1;
    int64_t skew = host.serviceskew > 0 ? host.serviceskew : defaultSkew.load();
    int64_t limit = poll * skew;
    if (host.statusheartbeat == 1 && host.servicemodified + limit < now && now > started.load() + limit) {
        sendEvent(host, now, EventState_Failed);
        host.statusheartbeat = 0;
        return;
    }
    // Recovery happens when an active failure event exists while the cache says the host is fine,
    // or when the cache says it failed but a report came within the limit.
    if ((withFailure.member(host.id) && host.statusheartbeat == 1) ||
        (host.statusheartbeat == 0 && host.servicemodified >= now - limit)) {
        sendEvent(host, now, EventState_Succeeded);
        host.statusheartbeat = 1;
    }
}

void tick(vrel::Task &) { check(vrel::Time::now()); }

} // namespace

void check(int64_t now) {
    // The set is cleared on each run. Without a pool or a connection it stays empty, so only the
    // cached statusheartbeat drives recovery.
    if (!failing)
        failing = std::make_unique<vrel::Bit>();
    failing->clear();
    if (Connection_Pool) {
        if (marlo::Connection db = Connection_Pool->getConnection()) {
            marlo::ResultSet &r =
                db.executeQuery("SELECT hostid FROM event WHERE active=1 AND event=%d;", EventKind_VigilHeartbeat);
            while (r.next())
                failing->put(r.getLLong(1));
        }
    }
    // This needs write access because checkReportSkew changes statusheartbeat.
    HostObject::mapWrite([&](HostObject &host) { checkReportSkew(host, now, *failing); });
}

void init() {
    started.store(vrel::Time::now());
    failing = std::make_unique<vrel::Bit>();
    // Read before the first run, so no tick measures a host against a skew of 0.
    {
        marlo::Connection db = connect("Cannot initialize the acceptable report skew -- database connection not available");
        marlo::ResultSet &r = db.executeQuery("SELECT skew FROM corvan;");
        if (!r.next())
            THROW_PLAIN(vrel::AssertException, "Cannot initialize the acceptable report skew");
        defaultSkew.store(r.getInt(1));
    }
    task = Scheduler->task("Vigil Watchdog");
    task->periodic(0, 5);
    task->setWorker(tick);
    task->start();
}

void destroy() {
    // The task is stopped first, because a running check uses `failing`.
    TaskSupport::stop(task);
    failing.reset();
}

int getDefaultSkew() { return defaultSkew.load(); }

// If storeDefaultSkew throws, adoptDefaultSkew is not reached, so memory changes only after the
// write succeeds.
void setDefaultSkew(int skew) {
    marlo::Connection db = connect("Cannot update the acceptable report skew -- database connection not available");
    storeDefaultSkew(db, skew);
    adoptDefaultSkew(skew);
}

void storeDefaultSkew(marlo::Connection &db, int skew) { db.execute("UPDATE corvan SET skew=%d;", skew); }

void adoptDefaultSkew(int skew) noexcept { defaultSkew.store(skew); }

} // namespace corvan::HeartbeatTask
