// Storing an event on the write-behind thread: the row, the end of the events it answers, the rules and
// the event filter. An event that cannot reach the database now (no connection, a lock) is not dropped:
// it is logged with its host and text and waits out a pause on a thread of its own (never on the shared
// writer, which goes on with other work) before it is queued again, until it is stored or has been tried
// MaxAttempts times. One that the database refuses for its data (a constraint, an encoding, a value out
// of range) is logged and dropped at once: no retry can store it.
#include "events/Event.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Error.hpp"
#include "cache/CacheSupport.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "db/MultiRow.hpp"
#include "db/Sequence.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Caught.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "services/Services.hpp"
#include "system/System.hpp"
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
void operations(std::vector<void *> &objects);

void enqueue(std::unique_ptr<Pending> pending) {
    VREL_ASSERT(Operation_Queue);
    auto job = std::make_unique<vrel::Operation>(operation, operations, pending.release());
    job->setFramed();
    Operation_Queue->add(std::move(job));
}

const char *hostName(const Event &E) {
    const char *name = E.host_nameid ? Name::string(E.host_nameid) : nullptr;
    return name ? name : "?";
}

const char *serviceName(const Event &E) {
    const char *name = E.service_nameid ? Name::string(E.service_nameid) : nullptr;
    return name ? name : "?";
}

/** Dropped events logged one by one in a minute; the rest of that minute's are counted. */
constexpr int DropsLoggedPerMinute = 10;

/** Events that no retry can store (their host is gone, their service unknown or not stored): each is
 *  logged with its host and text, up to DropsLoggedPerMinute in a minute; past that they are counted,
 *  and the count is logged once the minute is over, with the next drop or at the stop. */
struct Drops {
    std::mutex mutex;
    Clock::time_point minute{};
    int logged = 0;
    long long counted = 0;

    void drop(const Event &E, const char *why) {
        long long untold = 0;
        bool log = false;
        {
            std::lock_guard lock(mutex);
            Clock::time_point now = Clock::now();
            if (now - minute >= std::chrono::minutes(1)) {
                untold = counted;
                counted = 0;
                logged = 0;
                minute = now;
            }
            log = logged < DropsLoggedPerMinute;
            if (log)
                logged++;
            else
                counted++;
        }
        tell(untold);
        if (log)
            vrel::Error::error("Event: dropped, %s (hostid=%lld, host='%s', service='%s', message='%s')\n", why, E.hostid,
                               hostName(E), serviceName(E), E.message.c_str());
    }

    /** At the stop: the count not told yet. */
    void flush() {
        long long untold = 0;
        {
            std::lock_guard lock(mutex);
            untold = counted;
            counted = 0;
        }
        tell(untold);
    }

    static void tell(long long untold) {
        if (untold > 0)
            vrel::Error::error("Event: %lld more events dropped within a minute, not logged one by one -- their host "
                               "was gone, or their service unknown or not stored\n",
                               untold);
    }
} drops;

/** Why an event whose host is held cannot be stored, or null when its service is stored. */
const char *unstorable(const ServiceObject *service) {
    if (!service)
        return "its host has no such service";
    return service->isStored() ? nullptr : "its service is not stored";
}

/** The host's write failed, or is still to come: an event of a service that it has not stored yet is
 *  not stored before the host is written. */
bool awaitsHostWrite(const HostObject &host, const ServiceObject *service) {
    return service && !service->isStored() && (host.flags & (HostObject::WriteFailed | HostObject::WriteQueued));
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
    /** Events parked since the start: an operation that only parks its event again is no progress. */
    std::atomic<uint64_t> parks{0};
    /** Why the last event could not be stored, for the stop's account of what it gave up. */
    std::string lastFailure;
    /** Why the stop gave up, set when it does. */
    std::string stopReason;

    void park(std::unique_ptr<Pending> pending) {
        std::unique_lock lock(mutex);
        if (stopping) { // the stop's time is up
            lock.unlock();
            giveUp(std::move(pending));
            return;
        }
        pending->due = Clock::now() + RetryPause;
        parked.push_back(std::move(pending));
        parks++;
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
        lastFailure.clear();
        stopReason.clear();
    }

    void failed(const char *reason) {
        std::lock_guard lock(mutex);
        lastFailure = reason;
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
    retries.failed(reason);
    if (retries.givenUp) {
        retries.giveUp(std::move(pending));
        return;
    }
    retries.park(std::move(pending));
}

constexpr const char *Deactivations[] = {
    "UPDATE event SET active=0 WHERE active=1 AND hostid=?;",
    "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=?;",
    "UPDATE event SET active=0 WHERE active=1 AND hostid=? AND service_nameid=? AND event=?;"};

#define INSERT_EVENT_HEAD                                                                                    \
    "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, " \
    "state, action, message, active) VALUES "
constexpr const char *InsertEvent = INSERT_EVENT_HEAD "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr int EventColumns = 12;
/** Rows of one multi-row insert of a run's events. */
constexpr size_t EventsPerInsert = 64;

/** The statements of one connection's run of events, each prepared once when first needed. */
struct Statements {
    marlo::Connection &con;
    marlo::PreparedStatement *insert = nullptr;
    marlo::PreparedStatement *deactivations[3] = {};

    marlo::PreparedStatement &get(marlo::PreparedStatement *&kept, const char *sql) {
        if (!kept)
            kept = &con.prepareStatement(sql);
        return *kept;
    }
};

/** Which of Deactivations the event runs before its row, or -1 when it ends no earlier event. */
int deactivation(const Event &E) {
    if (E.event & EventKind_VigilInstance)
        return 0;
    if (E.event & EventKind_Action)
        return 1;
    if (E.state == EventState_Succeeded)
        return 2;
    return -1;
}

/** Marks inactive the events that this one ends. */
void deactivate(Statements &statements, const Event &E) {
    int kind = deactivation(E);
    if (kind < 0)
        return;
    marlo::PreparedStatement &p = statements.get(statements.deactivations[kind], Deactivations[kind]);
    p.setLLong(1, E.hostid);
    if (!(E.event & EventKind_VigilInstance)) {
        p.setLLong(2, E.service_nameid);
        if (!(E.event & EventKind_Action))
            p.setInt(3, E.event);
    }
    p.execute();
}

/** The twelve values of an event's row from parameter first on. */
void bindRow(marlo::PreparedStatement &p, int first, const Event &E, bool active) {
    p.setLLong(first, E.id);
    p.setLLong(first + 1, E.hostid);
    p.setLLong(first + 2, E.serviceid);
    p.setLLong(first + 3, E.collectedsec);
    p.setLLong(first + 4, E.collectedusec);
    p.setLLong(first + 5, E.service_nameid);
    p.setInt(first + 6, E.servicetype);
    p.setInt(first + 7, E.event);
    p.setInt(first + 8, E.state);
    p.setInt(first + 9, E.action);
    p.setString(first + 10, E.message.c_str());
    p.setInt(first + 11, active ? 1 : 0);
}

/** The row of an event whose id is set. */
void insert(Statements &statements, const Event &E, bool active) {
    marlo::PreparedStatement &p = statements.get(statements.insert, InsertEvent);
    bindRow(p, 1, E, active);
    p.execute();
}

enum class Stored { Yes, NoService, Failed, Refused };

/** Steps 2 and 3: the row, under the host's write borrow, which ends before the rules run. */
Stored store(marlo::Connection &con, Event &E, std::string &failure) {
    HostObject::Write host = HostObject::getForWrite(E.hostid);
    if (!host) {
        drops.drop(E, "its host is gone");
        return Stored::NoService;
    }
    ServiceObject *service = host->getServiceByNameId(E.service_nameid);
    if (awaitsHostWrite(*host, service)) {
        // The host's write failed (the database was away) or has not run: it is written here and now,
        // since a write queued behind this thread's backlog would come too late for this event and the
        // ones after it.
        host.reset();
        bool written = HostObject::writeNow(E.hostid, con);
        host = HostObject::getForWrite(E.hostid);
        if (!host) {
            drops.drop(E, "its host is gone");
            return Stored::NoService;
        }
        service = host->getServiceByNameId(E.service_nameid);
        if (!written && service && !service->isStored()) {
            failure = "the service is not stored yet, its host's write failed";
            return Stored::Failed;
        }
    }
    if (const char *why = unstorable(service)) {
        drops.drop(E, why);
        return Stored::NoService;
    }
    E.serviceid = service->id;
    bool mayBeActive = (E.event & service->status) || E.event == EventKind_VigilHeartbeat;
    try {
        Statements statements{con};
        deactivate(statements, E);
        E.id = Sequence::next();
        insert(statements, E, E.state == EventState_Failed && mayBeActive);
        host->events++;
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

// In a transaction of its own, which is a savepoint inside the write-behind's: a failure there must not
// end the batch's transaction.
void tidyFilter(marlo::Connection &con) {
    try {
        con.transaction([&con] {
            con.execute("DELETE FROM eventfilter WHERE eventid NOT IN (SELECT id FROM event WHERE active=1);");
        });
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::error("Event: cannot update the event filter -- %s: %s\n", c.name, c.message);
    }
}

marlo::Connection connection() {
    return Connection_Pool ? Connection_Pool->waitForConnection(WriteUnit::ConnectionWaitMs) : marlo::Connection();
}

/** One event on its own, each statement standing alone, on con (taken when empty; closed after a
 *  failure, as the connection may be lost); true when the filter is due. */
bool saveOne(std::unique_ptr<Pending> pending, marlo::Connection &con) {
    if (retries.givenUp) {
        retries.giveUp(std::move(pending));
        return false;
    }
    Event &E = *pending->event;
    if (!con)
        con = connection();
    if (!con) {
        retry(std::move(pending), "no database connection");
        return false;
    }
    std::string failure;
    Stored stored = store(con, E, failure);
    if (stored == Stored::Failed) {
        // The rules see an event only once: the retry that stores it hands it on.
        con.close();
        retry(std::move(pending), failure.c_str());
        return false;
    }
    if (stored == Stored::Yes)
        applyRules(con, E);
    return true;
}

// The operation `_save`.
void operation(void *object) {
    if (WriteUnit::connection()) {
        std::vector<void *> one{object};
        operations(one);
        return;
    }
    marlo::Connection con;
    if (saveOne(std::unique_ptr<Pending>(static_cast<Pending *>(object)), con))
        tidyFilter(con);
}

/** An event of a run, ready for its row: its service is stored, the id and the active mark are set. */
struct Ready {
    std::unique_ptr<Pending> pending;
    bool active = false;
};

enum class Readiness { Ready, NoService, Alone };

/** Step 2 of a run's event, with the host borrowed: Alone when its host's write failed or has not run
 *  and must be done first, on the single path. */
Readiness prepare(Ready &R) {
    Event &E = *R.pending->event;
    HostObject::Read host = HostObject::getForRead(E.hostid);
    if (!host) {
        drops.drop(E, "its host is gone");
        return Readiness::NoService;
    }
    ServiceObject *service = host->getServiceByNameId(E.service_nameid);
    if (awaitsHostWrite(*host, service))
        return Readiness::Alone;
    if (const char *why = unstorable(service)) {
        drops.drop(E, why);
        return Readiness::NoService;
    }
    E.serviceid = service->id;
    bool mayBeActive = (E.event & service->status) || E.event == EventKind_VigilHeartbeat;
    R.active = E.state == EventState_Failed && mayBeActive;
    return Readiness::Ready;
}

/** The stored events of a run counted on their hosts and services. */
void countStored(const std::vector<Ready> &run) {
    for (const Ready &R : run) {
        const Event &E = *R.pending->event;
        if (HostObject::Write host = HostObject::getForWrite(E.hostid)) {
            host->events++;
            if (ServiceObject *service = host->getServiceById(E.serviceid))
                service->events++;
        }
    }
}

void applyRun(std::vector<Ready> &run, marlo::Connection &con);
void operationsAlone(std::vector<std::unique_ptr<Pending>> &batch);

/** The ids and rows of a run's events in one transaction (a savepoint inside the write-behind's); false,
 *  rolled back, when it does not go through. */
bool writeRows(std::vector<Ready> &run, marlo::Connection &con) {
    // The ids before the transaction: a raise of the sequence's mark inside it would wait for it on SQLite.
    for (Ready &R : run)
        R.pending->event->id = Sequence::next();
    bool begun = false; // inside the write-behind's transaction, a rollback of none would end that one
    try {
        Statements statements{con};
        MultiRowInsert rows(con, INSERT_EVENT_HEAD, EventColumns, EventsPerInsert);
        // The rows in multi-row inserts; an event that ends earlier ones first has the rows before it
        // inserted, so that it ends those too, as one by one.
        size_t first = 0;
        auto insertUpTo = [&](size_t end) {
            rows.insert(end - first, [&](marlo::PreparedStatement &p, size_t row, int parameter) {
                const Ready &R = run[first + row];
                bindRow(p, parameter, *R.pending->event, R.active);
            });
            first = end;
        };
        con.beginTransaction();
        begun = true;
        for (size_t n = 0; n < run.size(); n++)
            if (deactivation(*run[n].pending->event) >= 0) {
                insertUpTo(n);
                deactivate(statements, *run[n].pending->event);
            }
        insertUpTo(run.size());
        con.commit();
        return true;
    } catch (...) {
        vrel::Caught c = vrel::Caught::current();
        vrel::Error::debug("Event: %zu events written one by one -- %s: %s\n", run.size(), c.name, c.message);
        try {
            if (begun)
                con.rollback();
        } catch (...) {
        }
        return false;
    }
}

/** The ready events' rows in one transaction, then their rules in one more. When the rows' transaction
 *  does not go through, each event is saved again on its own, so that a row the database refuses costs
 *  only itself. */
void writeRun(std::vector<Ready> &run, marlo::Connection &con) {
    if (run.empty())
        return;
    if (!writeRows(run, con)) {
        con.close();
        for (Ready &R : run)
            saveOne(std::move(R.pending), con);
        run.clear();
        return;
    }
    countStored(run);
    applyRun(run, con);
    run.clear();
}

/** The run's rows in a savepoint of the write-behind's transaction, then their rules in another; the
 *  counts wait for the commit. False, with nothing of the run kept, when the rows do not go through. */
bool writeRunInUnit(std::vector<Ready> &run, marlo::Connection &con) {
    if (run.empty())
        return true;
    if (!writeRows(run, con))
        return false;
    applyRun(run, con);
    WriteUnit::beforeCommit(tidyFilter);
    auto kept = std::make_shared<std::vector<Ready>>(std::move(run));
    run.clear();
    WriteUnit::onEnd([kept](bool committed) {
        if (committed) {
            countStored(*kept);
            return;
        }
        // Neither the rows nor the rules' actions were kept: each event is saved again on its own.
        marlo::Connection con;
        bool tidy = false;
        for (Ready &R : *kept)
            tidy = saveOne(std::move(R.pending), con) || tidy;
        if (tidy && (con || (con = connection())))
            tidyFilter(con);
    });
    return true;
}

/** The events of a batch run inside the write-behind's transaction. Where one must be written on its own
 *  (its host's write failed, or the run's rows were refused), the transaction ends there, and the
 *  events from there on go the single way, so the order of the queue holds. */
void operationsInUnit(std::vector<std::unique_ptr<Pending>> &batch) {
    std::vector<Ready> run;
    size_t n = 0;
    for (; n < batch.size(); n++) {
        if (retries.givenUp) {
            retries.giveUp(std::move(batch[n]));
            continue;
        }
        Ready R{std::move(batch[n])};
        Readiness readiness = prepare(R);
        if (readiness == Readiness::Ready) {
            run.push_back(std::move(R));
            continue;
        }
        if (readiness == Readiness::NoService) {
            WriteUnit::beforeCommit(tidyFilter);
            continue;
        }
        batch[n] = std::move(R.pending);
        break;
    }
    // The borrows above may have ended the transaction (WriteUnit: before a wait): the run goes in the
    // one open now.
    marlo::Connection *now = WriteUnit::connection();
    if (now && writeRunInUnit(run, *now) && n == batch.size())
        return;
    WriteUnit::end();
    std::vector<std::unique_ptr<Pending>> rest;
    for (Ready &R : run)
        rest.push_back(std::move(R.pending));
    for (; n < batch.size(); n++)
        rest.push_back(std::move(batch[n]));
    operationsAlone(rest);
}

/** The rules of a run's stored events, in one transaction; event by event when that fails. */
void applyRun(std::vector<Ready> &run, marlo::Connection &con) {
    std::vector<const Event *> events;
    for (Ready &R : run)
        events.push_back(R.pending->event.get());
    if (EventRules *rules = EventRules::get()) {
        try {
            rules->applyAll(con, events);
        } catch (...) {
            vrel::Caught c = vrel::Caught::current();
            vrel::Error::debug("Event: rules applied event by event -- %s: %s\n", c.name, c.message);
            for (const Event *E : events)
                applyRules(con, *E);
        }
    }
}

/** The batch of `_save`: the events of a run of the queue, in the write-behind's transaction when it
 *  has one, else on one connection, their rows in one transaction and the filter tidied once, in the
 *  order they were queued. */
void operations(std::vector<void *> &objects) {
    std::vector<std::unique_ptr<Pending>> batch;
    for (void *object : objects)
        batch.emplace_back(static_cast<Pending *>(object));
    objects.clear();
    if (WriteUnit::connection())
        operationsInUnit(batch);
    else
        operationsAlone(batch);
}

void operationsAlone(std::vector<std::unique_ptr<Pending>> &batch) {
    marlo::Connection con = connection();
    std::vector<Ready> run;
    bool tidy = false;
    for (auto &pending : batch) {
        if (retries.givenUp) {
            retries.giveUp(std::move(pending));
            continue;
        }
        if (!con) {
            writeRun(run, con);
            tidy = saveOne(std::move(pending), con) || tidy;
            continue;
        }
        Ready R{std::move(pending)};
        switch (prepare(R)) {
        case Readiness::Ready:
            run.push_back(std::move(R));
            break;
        case Readiness::NoService:
            tidy = true;
            break;
        case Readiness::Alone:
            writeRun(run, con);
            tidy = saveOne(std::move(R.pending), con) || tidy;
            break;
        }
    }
    if (!run.empty()) {
        writeRun(run, con);
        tidy = true;
    }
    if (tidy && (con || (con = connection())))
        tidyFilter(con);
}

} // namespace

void Event::save(std::unique_ptr<Event> event) {
    VREL_ASSERT(event);
    auto pending = std::make_unique<Pending>();
    pending->event = std::move(event);
    enqueue(std::move(pending));
}

int Event::stopSeconds() {
    static const int seconds = static_cast<int>(vrel::System::setting("CORVAN_STOP_WRITE_TIMEOUT", 30));
    return seconds;
}

size_t Event::backlogLimit() {
    static const size_t limit = static_cast<size_t>(vrel::System::setting("CORVAN_WRITE_QUEUE_LIMIT", 50000));
    return limit;
}

size_t Event::backlog() {
    return (Operation_Queue ? static_cast<size_t>(Operation_Queue->size()) : 0) + retries.count;
}

void Event::stop() {
    // The queue is drained by its own thread, and retries keep their pause. However long that takes
    // under load, every answered report's event is written while the writes get on; only once they
    // have made no progress for stopSeconds() (the database is away or locked) is the rest logged
    // instead of written.
    const auto quiet = std::chrono::seconds(stopSeconds());
    // Operations run, less those that only parked their event for another try. A batch parks its events
    // before it counts as run, so the figure may dip for a moment: only a new height is progress.
    auto progress = [] {
        return static_cast<int64_t>(Operation_Queue->executed()) - static_cast<int64_t>(retries.parks.load());
    };
    int64_t best = Operation_Queue ? progress() : 0;
    Clock::time_point moved = Clock::now();
    while (Operation_Queue && (Operation_Queue->size() > 0 || retries.count > 0)) {
        Operation_Queue->invoke();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int64_t now = progress();
        if (now > best) {
            best = now;
            moved = Clock::now();
        } else if (Clock::now() - moved >= quiet) {
            std::lock_guard lock(retries.mutex);
            retries.stopReason = "the writes made no progress for " + std::to_string(stopSeconds()) + " s";
            if (!retries.lastFailure.empty())
                retries.stopReason += " (last failure: " + retries.lastFailure + ")";
            break;
        }
    }
    retries.givenUp = true;
    retries.stop();
}

void Event::stopped() {
    drops.flush();
    if (int lost = retries.lost.load()) {
        std::string reason;
        {
            std::lock_guard lock(retries.mutex);
            reason = retries.stopReason.empty() ? std::string("they were queued after the write-behind had drained")
                                                : retries.stopReason;
        }
        vrel::Error::error("Event: %d events could not be stored before the stop -- %s\n", lost, reason.c_str());
    }
    retries.reset();
}

void EventRules::set(EventRules *rules) noexcept { Rules = rules; }

EventRules *EventRules::get() noexcept { return Rules.load(); }

} // namespace corvan
