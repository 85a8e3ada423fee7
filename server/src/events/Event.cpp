// Storing an event on the write-behind thread: the row, the end of the events it answers, the rules and
// the event filter. An event that cannot reach the database (no connection, the insert failed) is not
// dropped: it is logged with its host and text and queued again, after a pause so that a database that
// is down is not hammered, until it is stored or has been tried MaxAttempts times.
#include "events/Event.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Error.hpp"
#include "cache/CacheSupport.hpp"
#include "cache/host/HostObject.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Caught.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "services/Services.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace corvan {

namespace {

std::atomic<EventRules *> Rules{nullptr};

/** Event kinds with a rule of their own for the events they end. */
constexpr int AgentInstance = 0x10000;
constexpr int Action = 0x20000;
constexpr int Heartbeat = 0x100000;

/** A retried event waits this long after the last failure, so an outage costs one try a second. */
constexpr auto RetryPause = std::chrono::milliseconds(1000);
/** Tries of one event before it is given up (logged); about ten minutes of outage. */
constexpr int MaxAttempts = 600;

using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> LastFailure{0};

// An event with the number of times the database refused it.
struct Pending {
    std::unique_ptr<Event> event;
    int attempts = 0;
};

void operation(void *object);

void enqueue(std::unique_ptr<Pending> pending) {
    VREL_ASSERT(Operation_Queue);
    Operation_Queue->add(std::make_unique<vrel::Operation>(operation, pending.release()));
}

// Logged each time, so a lasting outage shows; queued again unless it has been tried long enough.
void retry(std::unique_ptr<Pending> pending, const char *reason) {
    const Event &E = *pending->event;
    LastFailure = Clock::now().time_since_epoch().count();
    if (++pending->attempts >= MaxAttempts || !Operation_Queue) {
        vrel::Error::error("Event: dropped after %d attempts (hostid=%lld, message='%s') -- %s\n", pending->attempts,
                           E.hostid, E.message.c_str(), reason);
        return;
    }
    vrel::Error::error("Event: cannot be stored now, will retry (hostid=%lld, message='%s') -- %s\n", E.hostid,
                       E.message.c_str(), reason);
    enqueue(std::move(pending));
}

void pauseAfterFailure() {
    Clock::time_point last{Clock::duration(LastFailure.load())};
    if (LastFailure.load() == 0)
        return;
    Clock::time_point due = last + RetryPause;
    if (Clock::now() < due)
        std::this_thread::sleep_until(due);
}

/** Marks inactive the events that this one ends. */
void deactivate(marlo::Connection &con, const Event &E) {
    const char *sql = nullptr;
    if (E.event & AgentInstance)
        sql = "UPDATE event SET active=0 WHERE active=1 AND hostid=?;";
    else if (E.event & Action)
        sql = "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=?;";
    else if (E.state == 0)
        sql = "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=? AND event=?;";
    if (!sql)
        return;
    marlo::PreparedStatement &p = con.prepareStatement(sql);
    p.setLLong(1, E.hostid);
    if (!(E.event & AgentInstance)) {
        p.setLLong(2, E.service_nameid);
        if (!(E.event & Action))
            p.setInt(3, E.event);
    }
    p.execute();
}

void insert(marlo::Connection &con, Event &E, bool active) {
    marlo::PreparedStatement &p = con.prepareStatement(
        "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, "
        "state, action, message, active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    E.id = Sequence::next();
    p.setLLong(1, E.id);
    p.setLLong(2, E.hostid);
    p.setLLong(3, E.serviceid);
    p.setLLong(4, E.collectedsec);
    p.setLLong(5, E.collectedusec);
    p.setLLong(6, E.service_nameid);
    p.setInt(7, E.servicetype);
    p.setInt(8, E.event);
    p.setInt(9, E.state);
    p.setInt(10, E.action);
    p.setString(11, E.message.c_str());
    p.setInt(12, active ? 1 : 0);
    p.execute();
}

enum class Stored { Yes, NoService, Failed };

/** Steps 2 and 3: the row, under the host's write borrow, which ends before the rules run. */
Stored store(marlo::Connection &con, Event &E, std::string &failure) {
    HostObject::Write host = HostObject::getForWrite(E.hostid);
    if (!host)
        return Stored::NoService;
    ServiceObject *service = host->getServiceByNameId(E.service_nameid);
    if (service && !service->isStored() && (host->flags & HostObject::WriteFailed)) {
        // The host's write failed (the database was away): it is written here and now, since a write
        // queued behind this thread's backlog would come too late for this event and the ones after it.
        host.reset();
        bool written = HostObject::writeNow(E.hostid, con);
        host = HostObject::getForWrite(E.hostid);
        if (!host)
            return Stored::NoService;
        service = host->getServiceByNameId(E.service_nameid);
        if (!written && service && !service->isStored()) {
            failure = "the service is not stored yet, its host's write failed";
            return Stored::Failed;
        }
    }
    if (!service || !service->isStored())
        return Stored::NoService;
    E.serviceid = service->id;
    bool mayBeActive = (E.event & service->status) || E.event == Heartbeat;
    try {
        deactivate(con, E);
        insert(con, E, E.state == 1 && mayBeActive);
        host->events++;
        service->events++;
        return Stored::Yes;
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::error("Event: database insert failed (hostid=%lld, serviceid=%lld) -- %s: %s\n", E.hostid,
                           E.serviceid, c.name, c.message);
        failure = std::string(c.name) + ": " + c.message;
        return Stored::Failed;
    }
}

void applyRules(marlo::Connection &con, const Event &E) {
    EventRules *rules = EventRules::get();
    if (!rules)
        return;
    try {
        rules->apply(con, E);
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::error("Event: rules processing failed (hostid=%lld, serviceid=%lld) -- %s: %s\n", E.hostid,
                           E.serviceid, c.name, c.message);
    }
}

void tidyFilter(marlo::Connection &con) {
    try {
        con.execute("DELETE FROM eventfilter WHERE eventid NOT IN (SELECT id FROM event WHERE active=1);");
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::error("Event: cannot update the event filter -- %s: %s\n", c.name, c.message);
    }
}

// The operation `_save`.
void operation(void *object) {
    std::unique_ptr<Pending> pending(static_cast<Pending *>(object));
    if (pending->attempts > 0)
        pauseAfterFailure();
    Event &E = *pending->event;
    marlo::Connection con = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
    if (!con) {
        retry(std::move(pending), "no database connection");
        return;
    }
    std::string failure;
    Stored stored = store(con, E, failure);
    if (stored == Stored::Failed) {
        // The rules see an event only once: the retry that stores it hands it on.
        con.close();
        retry(std::move(pending), failure.c_str());
        return;
    }
    LastFailure = 0;
    if (stored == Stored::Yes)
        applyRules(con, E);
    tidyFilter(con);
}

} // namespace

void Event::save(std::unique_ptr<Event> event) {
    VREL_ASSERT(event);
    auto pending = std::make_unique<Pending>();
    pending->event = std::move(event);
    enqueue(std::move(pending));
}

void EventRules::set(EventRules *rules) noexcept { Rules = rules; }

EventRules *EventRules::get() noexcept { return Rules.load(); }

} // namespace corvan
