// How a host reaches the database: the save of a new host, the queued write of a changed one with its
// services and service groups, the queued deletion with every row of the host, the store of its
// statistics on the statistics manager's broadcast, and the write-back at shut-down. Writes run on the
// write-behind thread of the operation queue, so a host write and a later deletion run in that order.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/Error.hpp"
#include "cache/host/HostModule.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "statistics/StatisticsStore.hpp"
#include "thread/Observable.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Time.hpp"

namespace corvan {

namespace {

CacheManager &manager() {
    VREL_ASSERT(Cache_Manager);
    return *Cache_Manager;
}

constexpr const char *StatisticsStoreTopic = "statistics store";

// Every column of the row: the insert of a new host writes all that it has, not a part.
constexpr const char *InsertHost =
    "INSERT INTO host (id, created_at, updated_at, incarnation, status, nameid, keepname, vigilid, ipaddrin, ipaddrout, "
    "portin, portout, uname, password, sslin, sslout, description, poll, startdelay, controlfilenameid, statusmodified, "
    "servicemodified, serviceskew, serviceup, servicedown, serviceunmonitorauto, serviceunmonitormanual, version, "
    "platformname, platformrelease, platformversion, platformmachine, platformcpu, platformmemory, platformswap, "
    "platformuptime, statusheartbeat) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

constexpr const char *UpdateHost =
    "UPDATE host SET updated_at=?, incarnation=?, status=?, nameid=?, keepname=?, vigilid=?, ipaddrin=?, ipaddrout=?, "
    "portin=?, portout=?, uname=?, password=?, sslin=?, sslout=?, description=?, poll=?, startdelay=?, "
    "controlfilenameid=?, statusmodified=?, servicemodified=?, serviceskew=?, serviceup=?, servicedown=?, "
    "serviceunmonitorauto=?, serviceunmonitormanual=?, version=?, platformname=?, platformrelease=?, platformversion=?, "
    "platformmachine=?, platformcpu=?, platformmemory=?, platformswap=?, platformuptime=?, statusheartbeat=? WHERE id=?;";

/** incarnation .. statusheartbeat, the 34 columns that the insert and the update share, from first on. */
int bindFields(const HostObject &H, marlo::PreparedStatement &p, int first) {
    int n = first;
    p.setLLong(n++, H.incarnation);
    p.setInt(n++, H.status);
    p.setLLong(n++, H.nameid);
    p.setInt(n++, H.keepname ? 1 : 0);
    p.setString(n++, H.vigilid.c_str());
    p.setString(n++, H.ipaddrin.c_str());
    p.setString(n++, H.ipaddrout.c_str());
    p.setInt(n++, H.portin);
    p.setInt(n++, H.portout);
    p.setString(n++, H.uname.c_str());
    p.setString(n++, H.password.c_str());
    p.setInt(n++, H.sslin);
    p.setInt(n++, H.sslout);
    p.setString(n++, H.description.c_str());
    p.setInt(n++, H.poll);
    p.setInt(n++, H.startdelay);
    p.setLLong(n++, H.controlfilenameid);
    p.setLLong(n++, H.statusmodified);
    p.setLLong(n++, H.servicemodified);
    p.setInt(n++, H.serviceskew);
    p.setInt(n++, H.serviceup);
    p.setInt(n++, H.servicedown);
    p.setInt(n++, H.serviceunmonitorauto);
    p.setInt(n++, H.serviceunmonitormanual);
    p.setString(n++, H.version.c_str());
    p.setString(n++, H.platformname.c_str());
    p.setString(n++, H.platformrelease.c_str());
    p.setString(n++, H.platformversion.c_str());
    p.setString(n++, H.platformmachine.c_str());
    p.setInt(n++, H.platformcpu);
    p.setLLong(n++, H.platformmemory);
    p.setLLong(n++, H.platformswap);
    p.setLLong(n++, H.platformuptime);
    p.setInt(n++, H.statusheartbeat);
    return n;
}

/** What one transaction of a host's write marked as stored, and the rows it deleted: a rollback takes
 *  the marks back, a commit takes the deleted objects out of the host. */
struct Journal {
    bool host = false;
    std::vector<long long> names;
    std::vector<ServiceObject *> services, deletedServices;
    /** Services whose row this transaction updated. */
    std::vector<ServiceObject *> updated;
    std::vector<ServiceGroupObject *> groups, deletedGroups;

    void syncName(long long id, marlo::Connection &db) {
        if (Name::syncDatabase(id, db))
            names.push_back(id);
    }

    void rolledBack(HostObject &H) {
        for (long long id : names)
            Name::rolledBack(id);
        for (ServiceObject *S : services)
            S->flags &= ~ServiceObject::Stored;
        for (ServiceObject *S : updated) // the row is as it was before: written again next time
            S->written = 0;
        for (ServiceGroupObject *G : groups)
            G->flags &= ~ServiceGroupObject::Stored;
        if (host)
            H.flags &= ~HostObject::Stored;
    }

    void committed(HostObject &H) {
        // Another write of the host in the same batch transaction may have taken a deleted one out first.
        auto present = [&H](auto &deleted, const auto &list) {
            deleted.erase(std::remove_if(deleted.begin(), deleted.end(),
                                         [&list](const auto *O) {
                                             return std::none_of(list.begin(), list.end(),
                                                                 [O](const auto &P) { return P.get() == O; });
                                         }),
                          deleted.end());
        };
        present(deletedServices, H.services);
        present(deletedGroups, H.servicegroups);
        auto gone = [](auto &list, const auto &deleted) {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&deleted](const auto &O) {
                                          return std::find(deleted.begin(), deleted.end(), O.get()) != deleted.end();
                                      }),
                       list.end());
        };
        for (ServiceObject *S : deletedServices)
            H.events -= S->events;
        gone(H.services, deletedServices);
        gone(H.servicegroups, deletedGroups);
    }
};

void syncName(long long id, marlo::Connection &db, Journal *journal) {
    if (journal)
        journal->syncName(id, db);
    else
        Name::syncDatabase(id, db);
}

void syncNames(const HostObject &H, marlo::Connection &db, Journal *journal = nullptr) {
    syncName(H.nameid, db, journal);
    syncName(H.controlfilenameid, db, journal);
}

void updateRow(HostObject &H, marlo::PreparedStatement &update) {
    H.updated_at = vrel::Time::now();
    update.setLLong(1, H.updated_at);
    update.setLLong(bindFields(H, update, 2), H.id);
    update.execute();
}

void insertRow(HostObject &H, marlo::Connection &db) {
    H.created_at = H.updated_at = vrel::Time::now();
    marlo::PreparedStatement &insert = db.prepareStatement(InsertHost);
    insert.setLLong(1, H.id);
    insert.setLLong(2, H.created_at);
    insert.setLLong(3, H.updated_at);
    bindFields(H, insert, 4);
    insert.execute();
}

/** Services in list order: the ones marked for deletion go, the others are inserted or updated. True
 *  when every insert and update succeeded. In a transaction (a journal given) it stops at the first
 *  failure, and the deleted services stay in the host until the commit. */
bool writeServices(HostObject &H, marlo::Connection &db, Journal *journal) {
    marlo::PreparedStatement &save = ServiceObject::prepareSave(db);
    marlo::PreparedStatement &update = ServiceObject::prepareUpdate(db);
    marlo::PreparedStatement &remove = ServiceObject::prepareDelete(db);
    bool ok = true;
    for (auto it = H.services.begin(); it != H.services.end();) {
        ServiceObject &S = **it;
        S.host = &H;
        if (S.flags & ServiceObject::DeletePending) {
            if (journal) {
                if (!ServiceObject::executeDelete(S, remove))
                    return false;
                journal->deletedServices.push_back(&S);
                ++it;
                continue;
            }
            H.events -= S.events;
            std::unique_ptr<ServiceObject> gone = std::move(*it);
            it = H.services.erase(it);
            ServiceObject::executeDelete(*gone, remove);
            continue;
        }
        syncName(S.nameid, db, journal);
        bool stored = S.isStored();
        if (stored && !S.needsUpdate()) { // its row holds what it holds
            ++it;
            continue;
        }
        bool done = stored ? S.executeUpdate(update) : S.executeSave(save);
        if (journal && !stored && S.isStored())
            journal->services.push_back(&S);
        if (journal && stored && done)
            journal->updated.push_back(&S);
        if (!done) {
            if (journal)
                return false;
            ok = false;
        }
        ++it;
    }
    return ok;
}

/** Service groups in list order, as the services; true when every step succeeded. */
bool writeServiceGroups(HostObject &H, marlo::Connection &db, Journal *journal) {
    marlo::PreparedStatement &save = ServiceGroupObject::prepareSave(db);
    marlo::PreparedStatement &update = ServiceGroupObject::prepareUpdate(db);
    marlo::PreparedStatement &remove = ServiceGroupObject::prepareDelete(db);
    marlo::PreparedStatement &member = ServiceGroupObject::prepareGroupedservice(db);
    bool ok = true;
    for (auto it = H.servicegroups.begin(); it != H.servicegroups.end();) {
        ServiceGroupObject &G = **it;
        G.hostid = H.id;
        if (G.flags & ServiceGroupObject::DeletePending) {
            if (journal) {
                if (!ServiceGroupObject::executeDelete(G, remove))
                    return false;
                journal->deletedGroups.push_back(&G);
                ++it;
                continue;
            }
            std::unique_ptr<ServiceGroupObject> gone = std::move(*it);
            it = H.servicegroups.erase(it);
            if (!ServiceGroupObject::executeDelete(*gone, remove))
                ok = false;
            continue;
        }
        syncName(G.nameid, db, journal);
        bool stored = G.isStored();
        bool done = stored ? G.executeUpdate(update, member) : G.executeSave(save, member);
        if (journal && !stored && G.isStored())
            journal->groups.push_back(&G);
        if (!done) {
            if (journal)
                return false;
            ok = false;
        }
        ++it;
    }
    return ok;
}

/** The host's row, its services and groups; true when every row went through. A failed host row
 *  throws. */
bool writeHost(HostObject &H, marlo::Connection &db, Journal *journal) {
    syncNames(H, db, journal);
    if (H.flags & HostObject::Stored) {
        updateRow(H, db.prepareStatement(UpdateHost));
    } else {
        insertRow(H, db);
        H.flags |= HostObject::Stored;
        if (journal)
            journal->host = true;
    }
    return writeServices(H, db, journal) && writeServiceGroups(H, db, journal);
}

/** One host's write as a unit: a transaction of its own, or a savepoint inside the caller's (the
 *  write-back at a stop runs in the unload's transaction, where a failed host must cost only its rows;
 *  a failed statement would otherwise end the whole transaction on some databases). */
struct HostTransaction {
    marlo::Connection &db;
    bool nested;
    /** Only a begun transaction is rolled back: inside the write-behind's, a rollback of none would end
     *  that one, with the writes of the operations before. */
    bool begun = false;

    void begin() {
        if (nested)
            db.execute("SAVEPOINT host_write");
        else
            db.beginTransaction();
        begun = true;
    }
    void commit() {
        if (nested)
            db.execute("RELEASE SAVEPOINT host_write");
        else
            db.commit();
        begun = false;
    }
    void rollback() noexcept {
        if (!begun)
            return;
        begun = false;
        try {
            if (nested) {
                db.execute("ROLLBACK TO SAVEPOINT host_write");
                db.execute("RELEASE SAVEPOINT host_write");
            } else {
                db.rollback();
            }
        } catch (const vrel::Exception &) {
        }
    }
};

/** The host's write in one transaction, one commit for all its rows. False, with every mark and the
 *  names as they were before, when any step failed: the caller then writes row by row, so that a row
 *  that fails costs only itself, as a failed statement ends the whole transaction on some databases.
 *  Nested (inside the caller's transaction), a failure is raised after the rollback to the savepoint. */
bool writeInTransaction(HostObject &H, marlo::Connection &db, bool nested = false, Journal *kept = nullptr) {
    Journal journal;
    HostTransaction transaction{db, nested};
    try {
        // The ids of new rows first, and of new statistics, which the statistics store saves for many
        // hosts in one transaction: a raise of the sequence's mark inside a transaction would wait for
        // that very transaction on SQLite.
        for (auto &S : H.services) {
            if (!S->isStored() && S->id == 0)
                S->id = Sequence::next();
            for (auto &[type, head] : S->statistics)
                for (Statistics *T = head.get(); T; T = T->next().get())
                    if (!T->isStored() && T->getId() == 0)
                        T->setId(Sequence::next());
        }
        for (auto &G : H.servicegroups)
            if (!G->isStored() && G->id == 0)
                G->id = Sequence::next();
        transaction.begin();
        if (writeHost(H, db, &journal)) {
            transaction.commit();
            if (kept)
                *kept = std::move(journal); // the caller's transaction decides
            else
                journal.committed(H);
            return true;
        }
    } catch (const vrel::Exception &) {
        // written again row by row, which reports what fails
        if (nested) {
            transaction.rollback();
            journal.rolledBack(H);
            throw;
        }
    }
    transaction.rollback();
    journal.rolledBack(H);
    return false;
}

/** The final write-back of a stored host inside the unload's transaction: its names and its row, in a
 *  savepoint, so that a refused row costs only this host. */
void writeBack(HostObject &H, marlo::Connection &db, marlo::PreparedStatement &update) {
    Journal journal;
    HostTransaction transaction{db, true};
    transaction.begin();
    try {
        syncNames(H, db, &journal);
        updateRow(H, update);
        transaction.commit();
    } catch (const vrel::Exception &) {
        transaction.rollback();
        journal.rolledBack(H);
        throw;
    }
}

/** The host's write: in one transaction, or row by row when that failed. True when every row went
 *  through. */
bool writeWhole(HostObject &H, marlo::Connection &db) {
    return writeInTransaction(H, db) || writeHost(H, db, nullptr);
}

/** The write of the borrowed host on the connection; the borrow ends here. True when every row went
 *  through. */
bool writeBorrowed(long long id, HostObject::Write borrow, marlo::Connection &db) {
    HostObject *H = borrow.get();
    bool observe = false;
    bool ok = false;
    try {
        if (H->vigilid.empty())
            THROW_PLAIN(vrel::AssertException, "H->vigilid");
        ok = writeWhole(*H, db);
        // A write that went through clears the mark of an earlier failed one.
        if (ok)
            H->flags &= ~HostObject::WriteFailed;
        else
            H->flags |= HostObject::WriteFailed;
        if ((H->flags & HostObject::Stored) && !(H->flags & HostObject::Observed)) {
            H->flags |= HostObject::Observed;
            observe = true;
        }
    } catch (const vrel::Exception &e) {
        vrel::Error::error("Host: synchronization of cached object with database failed (vigilid=%s, cache-db "
                           "synchronization status=0x%x, hostid=%lld, hostnameid=%lld) -- %s: %s -- will retry\n",
                           H->vigilid.c_str(), H->flags, H->id, H->nameid, e.name(), e.message());
        H->flags |= HostObject::WriteFailed;
    }
    // The observer is registered without the host borrowed: a broadcast may be waiting for it.
    borrow.reset();
    if (observe)
        HostModule::observe(id);
    return ok;
}

void queueWriteOf(HostObject::Write H);

/** The write of a host whose last write went through, in a savepoint of the write-behind's transaction;
 *  its journal waits for that transaction's end, and a rollback there has it written again. False, with
 *  nothing written, when it must be written on its own. */
bool writeInUnit(long long id, HostObject::Write &H, marlo::Connection &db) {
    if (H->vigilid.empty() || (H->flags & HostObject::WriteFailed))
        return false;
    auto journal = std::make_shared<Journal>();
    if (!writeInTransaction(*H, db, false, journal.get()))
        return false;
    H.reset();
    // The observer is registered after the commit: the statistics store holds the observers' lock while
    // it waits for the database.
    WriteUnit::onEnd([id, journal](bool committed) {
        HostObject::Write W = HostObject::getForWrite(id);
        if (!W)
            return; // deleted since: its objects went with it
        if (committed) {
            journal->committed(*W);
            bool observe = (W->flags & HostObject::Stored) && !(W->flags & HostObject::Observed);
            if (observe)
                W->flags |= HostObject::Observed;
            W.reset();
            if (observe)
                HostModule::observe(id);
            return;
        }
        journal->rolledBack(*W);
        W->flags |= HostObject::WriteFailed;
        W->flags &= ~HostObject::WriteQueued;
        queueWriteOf(std::move(W));
    });
    return true;
}

/** Operation: the write of the host with the id, on the write-behind thread. */
void syncToDatabase(void *object) {
    long long id = pointerAsId(object);
    HostObject::Write H = HostObject::getForWrite(id);
    if (!H)
        return; // deleted since
    H->flags &= ~HostObject::WriteQueued;
    if (marlo::Connection *unit = WriteUnit::connection()) {
        if (writeInUnit(id, H, *unit))
            return;
        // Written on its own from here, after what the unit holds: its end borrows hosts.
        H.reset();
        WriteUnit::end();
        H = HostObject::getForWrite(id);
        if (!H)
            return;
    }
    marlo::Connection db = HostModule::get().pool->waitForConnection(WriteUnit::ConnectionWaitMs);
    if (!db) {
        H->flags |= HostObject::WriteFailed;
        THROW(marlo::SQLException, "Cannot synchronize the host (id=%lld) -- database connection not available, will retry", id);
    }
    writeBorrowed(id, std::move(H), db);
}

/** Puts a host whose deletion failed back into the cache, still marked: it is neither written nor
 *  deleted again while the server runs. */
void putBack(HostObject *H) {
    H->flags |= HostObject::Cached;
    Cache_Manager->put(CacheSlot_Host, H->id, H);
    HostModule::get().registerHost(H);
}

/** The host's rows and the rows that refer to it. A role or rule row that named the host is deleted
 *  only when the host was the last thing it selected: an emptied row would select every host. So is a
 *  role or rule whose every row went that way. */
void deleteRows(marlo::Connection &db, long long id) {
#define EMPTIED_ROLEROWS                                                                                        \
    "SELECT rolerowid FROM rolerowhost WHERE hostid=? AND rolerowid NOT IN (SELECT rolerowid FROM rolerowhost " \
    "WHERE hostid<>?) AND rolerowid NOT IN (SELECT rolerowid FROM rolerowhostgroup)"
#define EMPTIED_RULEROWS                                                                                        \
    "SELECT rulerowid FROM rulerowhost WHERE hostid=? AND rulerowid NOT IN (SELECT rulerowid FROM rulerowhost " \
    "WHERE hostid<>?) AND rulerowid NOT IN (SELECT rulerowid FROM rulerowhostgroup)"
#define HOST_STATISTICS "SELECT id FROM statistics WHERE serviceid IN (SELECT id FROM service WHERE hostid=?)"
    static const char *const Statements[] = {
        "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow WHERE id IN (" EMPTIED_ROLEROWS
        ")) AND id NOT IN (SELECT roleid FROM rolerow WHERE id NOT IN (" EMPTIED_ROLEROWS "));",
        "DELETE FROM rolerowpermission WHERE rolerowid IN (" EMPTIED_ROLEROWS ");",
        "DELETE FROM rolerow WHERE id IN (" EMPTIED_ROLEROWS ");",
        "DELETE FROM rolerowhost WHERE hostid=?;",
        "DELETE FROM rule WHERE id IN (SELECT ruleid FROM rulerow WHERE id IN (" EMPTIED_RULEROWS
        ")) AND id NOT IN (SELECT ruleid FROM rulerow WHERE id NOT IN (" EMPTIED_RULEROWS "));",
        "DELETE FROM rulerow WHERE id IN (" EMPTIED_RULEROWS ");",
        "DELETE FROM rulerowhost WHERE hostid=?;",
        "DELETE FROM groupedhost WHERE hostid=?;",
        "DELETE FROM statistics_string WHERE statisticsid IN (" HOST_STATISTICS ");",
        "DELETE FROM statistics WHERE serviceid IN (SELECT id FROM service WHERE hostid=?);",
        "DELETE FROM groupedservices WHERE servicegroupid IN (SELECT id FROM servicegroup WHERE hostid=?);",
        "DELETE FROM servicegroup WHERE hostid=?;",
        "DELETE FROM service WHERE hostid=?;",
        "DELETE FROM host WHERE id=?;"};
    for (size_t n = 0; n < sizeof(Statements) / sizeof(*Statements); n++) {
        if (n == 8) // the statistics' values go before the statistics that they refer to
            for (int level = 1; level <= StatisticsAggregate::Last; level++) {
                std::string sql = std::string("DELETE FROM ") + StatisticsAggregate::getTable(level) +
                                  " WHERE statisticsid IN (" HOST_STATISTICS ");";
                executeForId(db, sql.c_str(), id);
            }
        executeForId(db, Statements[n], id);
    }
#undef EMPTIED_ROLEROWS
#undef EMPTIED_RULEROWS
#undef HOST_STATISTICS
}

/** Operation: the deletion of a host taken out of the cache; it owns the host. */
void deleteHost(void *object) {
    std::unique_ptr<HostObject> H(static_cast<HostObject *>(object));
    if (!(H->flags & HostObject::Stored))
        return;
    long long id = H->id;
    marlo::Connection db = HostModule::get().pool->getConnection();
    if (!db) {
        putBack(H.release());
        THROW(marlo::SQLException, "delete from the database failed (id=%lld) -- database connection not available", id);
    }
    try {
        db.beginTransaction();
        deleteRows(db, id);
        db.commit();
    } catch (const vrel::Exception &e) {
        vrel::Error::error("Host: delete from the database failed (hostid=%lld) -- %s: %s\n", id, e.name(), e.message());
        try {
            db.rollback();
        } catch (const vrel::Exception &) {
        }
        putBack(H.release());
        return;
    }
    H.reset();
    if (Observable)
        Observable->notifyObservers("host change", &db);
}

void run(vrel::OperationQueue *queue, vrel::Operation::Job job, void *object, bool framed = false) {
    auto operation = std::make_unique<vrel::Operation>(job, object);
    if (framed)
        operation->setFramed();
    if (queue)
        queue->add(std::move(operation));
    else
        vrel::Operation::execute(std::move(operation));
}

/** Observer of "statistics store": the host (its id is the observer) stores its statistics of the
 *  record's level through the record, which writes them in the run's transaction. */
void saveStatistics(void *observer, void *data) {
    StatisticsStore &R = *static_cast<StatisticsStore *>(data);
    HostObject::Write H = HostObject::getForWrite(pointerAsId(observer));
    if (!H)
        return;
    R.beginHost(H->id);
    try {
        std::vector<Statistics *> fresh; // saved together after the walk, then stored
        for (auto &S : H->services) {
            if (!S->isStored() || (S->flags & ServiceObject::DeletePending))
                continue;
            bool monitored = S->monitoringstate & MonitoringState_Monitored;
            for (auto head = S->statistics.begin(); head != S->statistics.end();) {
                std::unique_ptr<Statistics> *link = &head->second;
                while (*link) {
                    Statistics &T = **link;
                    if (T.getData().isStale()) {
                        if (monitored) { // not reported by the agent's latest incarnation: it goes
                            std::unique_ptr<Statistics> gone = std::move(*link);
                            *link = std::move(gone->next());
                            if (gone->isStored()) {
                                H->removeStatistics(*gone);
                                R.deleteStatistics(std::move(gone));
                            }
                            continue;
                        }
                        link = &T.next();
                        continue;
                    }
                    link = &T.next();
                    if (!T.isStored()) {
                        T.setServiceId(S->id);
                        fresh.push_back(&T);
                        continue;
                    }
                    R.store(T);
                }
                head = head->second ? std::next(head) : S->statistics.erase(head);
            }
        }
        for (Statistics *T : R.saveStatistics(fresh)) {
            H->putStatistics(*T);
            R.store(*T);
        }
    } catch (const vrel::Exception &e) {
        vrel::Error::error("%s: %s when storing hostid %lld statistics\n", e.name(), e.message(), H->id);
        R.endHost(false);
        return;
    }
    R.endHost(true);
}

} // namespace

void HostModule::observe(long long id) {
    if (Observable)
        Observable->addObserver(idAsPointer(id), StatisticsStoreTopic, saveStatistics);
}

void HostModule::queueWrite(long long id) { run(queue, syncToDatabase, idAsPointer(id), true); }

namespace {

/** How long a delete waits for a new host's first write. */
constexpr std::chrono::seconds FirstWriteWait{10};

/** Step 3 of save and update: queue a write unless one is queued or a deletion is pending; the
 *  borrow ends either way. The write is in the queue before the host is given back: a report that
 *  takes the host next and finds the mark queues nothing of its own, and its event must come after
 *  the write that stores the event's service. Without a queue the write runs at once on this thread,
 *  which must give the host back first. */
void queueWriteOf(HostObject::Write H) {
    long long id = H->id;
    if (H->flags & (HostObject::WriteQueued | HostObject::DeletePending))
        return;
    HostModule &M = HostModule::get();
    H->flags |= HostObject::WriteQueued;
    if (M.queue) {
        try {
            M.queueWrite(id);
        } catch (...) {
            H->flags &= ~HostObject::WriteQueued;
            throw;
        }
    }
    H.reset();
    if (HostObject::afterWriteQueued)
        HostObject::afterWriteQueued(id);
    if (!M.queue)
        M.queueWrite(id);
}

} // namespace

void HostObject::save(std::unique_ptr<HostObject> H) {
    VREL_ASSERT(H);
    if (H->id == 0)
        H->id = Sequence::next();
    long long id = H->id;
    H->flags |= Cached;
    HostObject *host = H.release(); // the cache's from here on
    if (CachedObject *old = manager().put(CacheSlot_Host, id, host))
        delete static_cast<HostObject *>(old);
    if (!HostModule::get().registerHost(host))
        return; // a duplicate identity: reported and freed
    if (Write W = getForWrite(id))
        update(std::move(W));
}

void HostObject::save(Write H) { update(std::move(H)); }

void HostObject::update(Write H) {
    VREL_ASSERT(H);
    H->getVigilService();
    queueWriteOf(std::move(H));
}

bool HostObject::writeNow(long long id, marlo::Connection &db) {
    Write H = getForWrite(id);
    if (!H)
        return false;
    // Whatever the host holds now is written here: a write still queued finds nothing new, and the next
    // change queues one of its own.
    H->flags &= ~WriteQueued;
    return writeBorrowed(id, std::move(H), db);
}

void HostObject::remove(long long id) {
    // A new host's first write waits on the write-behind for a few seconds: the delete has it run now
    // and waits for it, so that the rows it writes go too. A host whose write failed has no row to wait
    // for.
    const auto until = std::chrono::steady_clock::now() + FirstWriteWait;
    for (bool asked = false;; asked = true) {
        int flags = 0;
        if (Read H = getForRead(id))
            flags = H->flags;
        else
            break;
        if (flags & DeletePending)
            THROW(vrel::AssertException, "Host delete operation in progress already (id=%lld)", id);
        if ((flags & Stored) || !(flags & WriteQueued))
            break;
        if (std::chrono::steady_clock::now() >= until)
            THROW(vrel::ServletException, "Host (id=%lld) is still being written to the database -- try the delete again", id);
        if (!asked && HostModule::get().queue)
            HostModule::get().queue->invoke();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto *H = static_cast<HostObject *>(manager().remove(CacheSlot_Host, id));
    if (!H)
        THROW(vrel::ServletException, "Host not found (id=%lld)", id);
    HostModule &M = HostModule::get();
    M.unregisterHost(*H);
    H->flags = (H->flags & ~Cached) | DeletePending;
    if (Observable)
        Observable->removeObserverForKey(idAsPointer(id), StatisticsStoreTopic);
    HostGroupObject::mapWrite([id](HostGroupObject &G) { G.removeHost(id, GroupedHostObject::Any); });
    run(M.queue, deleteHost, H);
}

void HostObject::onunload(marlo::Connection &db) {
    std::unique_ptr<HostModule> &M = HostModule::instance();
    if (!M)
        return;
    std::vector<long long> ids;
    {
        std::lock_guard lock(M->mutex);
        for (const auto &[vigilid, id] : M->byVigilId)
            ids.push_back(id);
        M->byVigilId.clear();
    }
    marlo::PreparedStatement &update = db.prepareStatement(UpdateHost);
    for (long long id : ids) {
        std::unique_ptr<HostObject> H(static_cast<HostObject *>(manager().remove(CacheSlot_Host, id)));
        if (!H)
            continue;
        if (Observable)
            Observable->removeObserver(idAsPointer(id));
        try {
            // A host whose last write failed (the database was away) is written whole, a new one
            // inserted: what its agent reported and was answered must not go with the stop.
            if (H->flags & WriteFailed) {
                if (H->vigilid.empty())
                    continue;
                if (writeInTransaction(*H, db, true))
                    H->flags &= ~WriteFailed;
                else
                    vrel::Error::error("Host: a row of hostid %lld was refused on shutdown -- its rows are not written\n", id);
                continue;
            }
            if (!(H->flags & Stored))
                continue;
            writeBack(*H, db, update);
        } catch (const vrel::Exception &e) {
            vrel::Error::error("%s: %s when updating hostid %lld on shutdown\n", e.name(), e.message(), id);
        }
    }
    M.reset();
}

} // namespace corvan
