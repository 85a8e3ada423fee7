// Storing an event on the write-behind thread: the row, the end of the events it answers, the rules and
// the event filter. An event that cannot reach the database now (no connection, a lock) is not dropped:
// it is logged with its host and text and waits out a pause on a thread of its own (never on the shared
// writer, which goes on with other work) before it is queued again, until it is stored or has been tried
// MaxAttempts times. One that the database refuses for its data (a constraint, an encoding, a value out
// of range) is logged and dropped at once: no retry can store it.
#include "events/Event.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/Error.hpp"
#include "cache/CacheSupport.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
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

/** A retried event waits this long after the last failure, so an outage costs one try a second. */
constexpr auto RetryPause = std::chrono::milliseconds(1000);
/** Tries of one event before it is given up (logged); about ten minutes of outage. */
constexpr int MaxAttempts = 600;

using Clock = std::chrono::steady_clock;

// An event with the number of times the database refused it.
struct Pending {
    std::unique_ptr<Event> event;
    int attempts = 0;
    Clock::time_point due;
};

void operation(void *object);

void enqueue(std::unique_ptr<Pending> pending) {
    VREL_ASSERT(Operation_Queue);
    Operation_Queue->add(std::make_unique<vrel::Operation>(operation, pending.release()));
}

const char *hostName(const Event &E) {
    const char *name = E.host_nameid ? Name::string(E.host_nameid) : nullptr;
    return name ? name : "?";
}

/** Events that wait out their pause before they are queued again, in the order they failed (so in the
 *  order they are due), handed back by a thread of their own. Once the stop's time is up an event that
 *  is not stored is logged instead. */
struct Retries {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Pending>> parked;
    std::thread thread;
    bool stopping = false;
    /** The stop's time is up: events are logged, not written. */
    std::atomic<bool> givenUp{false};
    std::atomic<size_t> count{0};
    std::atomic<int> lost{0};

    void park(std::unique_ptr<Pending> pending) {
        std::unique_lock lock(mutex);
        if (stopping) { // the stop's time is up
            lock.unlock();
            giveUp(std::move(pending));
            return;
        }
        pending->due = Clock::now() + RetryPause;
        parked.push_back(std::move(pending));
        count = parked.size();
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
        wake.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (parked.empty()) {
                wake.wait(lock);
                continue;
            }
            if (Clock::now() < parked.front()->due) {
                wake.wait_until(lock, parked.front()->due);
                continue;
            }
            while (!parked.empty() && parked.front()->due <= Clock::now()) {
                std::unique_ptr<Pending> due = std::move(parked.front());
                parked.pop_front();
                if (Operation_Queue)
                    enqueue(std::move(due));
                else
                    giveUp(std::move(due));
            }
            count = parked.size();
        }
    }

    void endThread() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_one();
        }
        if (thread.joinable())
            thread.join();
    }

    /** The stop's time is up: what waits for a retry is given up. */
    void stop() {
        endThread();
        std::lock_guard lock(mutex);
        for (auto &pending : parked)
            giveUp(std::move(pending));
        parked.clear();
        count = 0;
    }

    ~Retries() { endThread(); }

    /** After the stop: ready for a queue of another run (the tests start several in one process). */
    void reset() {
        std::lock_guard lock(mutex);
        stopping = false;
        givenUp = false;
        lost = 0;
    }

    void giveUp(std::unique_ptr<Pending> pending) {
        const Event &E = *pending->event;
        lost++;
        vrel::Error::error("Event: not stored before the stop (hostid=%lld, host='%s', message='%s')\n", E.hostid,
                           hostName(E), E.message.c_str());
    }
} retries;

// Logged each time, so a lasting outage shows; queued again unless it has been tried long enough.
void retry(std::unique_ptr<Pending> pending, const char *reason) {
    const Event &E = *pending->event;
    if (++pending->attempts >= MaxAttempts || !Operation_Queue) {
        vrel::Error::error("Event: dropped after %d attempts (hostid=%lld, message='%s') -- %s\n", pending->attempts,
                           E.hostid, E.message.c_str(), reason);
        return;
    }
    vrel::Error::error("Event: cannot be stored now, will retry (hostid=%lld, message='%s') -- %s\n", E.hostid,
                       E.message.c_str(), reason);
    if (retries.givenUp) {
        retries.giveUp(std::move(pending));
        return;
    }
    retries.park(std::move(pending));
}

/** Marks inactive the events that this one ends. */
void deactivate(marlo::Connection &con, const Event &E) {
    const char *sql = nullptr;
    if (E.event & EventKind_VigilInstance)
        sql = "UPDATE event SET active=0 WHERE active=1 AND hostid=?;";
    else if (E.event & EventKind_Action)
        sql = "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=?;";
    else if (E.state == EventState_Succeeded)
        sql = "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=? AND event=?;";
    if (!sql)
        return;
    marlo::PreparedStatement &p = con.prepareStatement(sql);
    p.setLLong(1, E.hostid);
    if (!(E.event & EventKind_VigilInstance)) {
        p.setLLong(2, E.service_nameid);
        if (!(E.event & EventKind_Action))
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

enum class Stored { Yes, NoService, Failed, Refused };

/** Steps 2 and 3: the row, under the host's write borrow, which ends before the rules run. */
Stored store(marlo::Connection &con, Event &E, std::string &failure) {
    using HostBorrow = Borrowed<HostObject, HostObject::returnHost>;
    HostBorrow host{HostObject::getForWrite(E.hostid)};
    if (!host.object)
        return Stored::NoService;
    ServiceObject *service = host.object->getServiceByNameId(E.service_nameid);
    if (service && !service->isStored() && (host.object->flags & HostObject::WriteFailed)) {
        // The host's write failed (the database was away): it is written here and now, since a write
        // queued behind this thread's backlog would come too late for this event and the ones after it.
        HostObject::returnHost(&host.object);
        bool written = HostObject::writeNow(E.hostid, con);
        host.object = HostObject::getForWrite(E.hostid);
        if (!host.object)
            return Stored::NoService;
        service = host.object->getServiceByNameId(E.service_nameid);
        if (!written && service && !service->isStored()) {
            failure = "the service is not stored yet, its host's write failed";
            return Stored::Failed;
        }
    }
    if (!service || !service->isStored())
        return Stored::NoService;
    E.serviceid = service->id;
    bool mayBeActive = (E.event & service->status) || E.event == EventKind_VigilHeartbeat;
    try {
        deactivate(con, E);
        insert(con, E, E.state == EventState_Failed && mayBeActive);
        host.object->events++;
        service->events++;
        return Stored::Yes;
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        if (con.lastErrorIsPermanent()) {
            vrel::Error::error("Event: dropped, the database refuses it (hostid=%lld, host='%s', serviceid=%lld, "
                               "message='%s') -- %s: %s\n",
                               E.hostid, hostName(E), E.serviceid, E.message.c_str(), c.name, c.message);
            return Stored::Refused;
        }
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
    if (retries.givenUp) {
        retries.giveUp(std::move(pending));
        return;
    }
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
    if (stored == Stored::Yes)
        applyRules(con, E);
    tidyFilter(con);
}

/** A whole number of at least 1 from the environment, or the default. */
long long setting(const char *name, long long value) {
    const char *text = getenv(name);
    char *end = nullptr;
    long long n = text ? strtoll(text, &end, 10) : 0;
    return text && *text && end && !*end && n > 0 ? n : value;
}

} // namespace

void Event::save(std::unique_ptr<Event> event) {
    VREL_ASSERT(event);
    auto pending = std::make_unique<Pending>();
    pending->event = std::move(event);
    enqueue(std::move(pending));
}

int Event::stopSeconds() {
    static const int seconds = static_cast<int>(setting("CORVAN_STOP_WRITE_TIMEOUT", 30));
    return seconds;
}

size_t Event::backlogLimit() {
    static const size_t limit = static_cast<size_t>(setting("CORVAN_WRITE_QUEUE_LIMIT", 50000));
    return limit;
}

size_t Event::backlog() {
    return (Operation_Queue ? static_cast<size_t>(Operation_Queue->size()) : 0) + retries.count;
}

void Event::stop() {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(stopSeconds());
    // The queue is drained by its own thread, and retries keep their pause; the stop waits for both up
    // to the deadline, then what is left of the events is logged instead of written.
    while (Operation_Queue && (Operation_Queue->size() > 0 || retries.count > 0) && Clock::now() < deadline) {
        Operation_Queue->invoke();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    retries.givenUp = true;
    retries.stop();
}

void Event::stopped() {
    if (int lost = retries.lost.load())
        vrel::Error::error("Event: %d events could not be stored before the stop\n", lost);
    retries.reset();
}

void EventRules::set(EventRules *rules) noexcept { Rules = rules; }

EventRules *EventRules::get() noexcept { return Rules.load(); }

} // namespace corvan
