// Host groups: the record, borrowing, memberships, the name index, the queued writes, the deletion,
// the load at start-up and the write-back at shut-down.
#include "cache/hostgroup/HostGroupObject.hpp"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/Error.hpp"
#include "cache/CacheSupport.hpp"
#include "cache/name/Name.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace corvan {

/** The module's process-wide state: the name index under its mutex, and what the writes need. */
struct HostGroupModule {
    /** Guards the index; held briefly and never around a cache lock. */
    std::mutex mutex;
    /** Upper-cased group name to the cached group's id. */
    std::unordered_map<std::string, long long> byName;
    /** Cached groups whose upper-cased name byName lists under another group (an existing database may
     *  hold names that differ only in letter case): reachable by id; one takes the entry when it goes. */
    std::unordered_multimap<std::string, long long> shadowed;
    marlo::ConnectionPool *pool = nullptr;
    vrel::OperationQueue *queue = nullptr;

    static std::unique_ptr<HostGroupModule> &instance() {
        static std::unique_ptr<HostGroupModule> module;
        return module;
    }
    static HostGroupModule &get() {
        std::unique_ptr<HostGroupModule> &M = instance();
        VREL_ASSERT(M);
        return *M;
    }

    static std::string key(const char *name) {
        std::string k = name ? name : "";
        for (char &c : k)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return k;
    }
    static std::string key(long long nameid) { return key(Name::string(nameid)); }

    /** Enters the group under its name; the id of the group that the name already lists, or 0. */
    long long enter(HostGroupObject &G) {
        std::string k = key(G.nameid);
        std::lock_guard lock(mutex);
        G.indexedNameid_ = G.nameid;
        auto [it, entered] = byName.emplace(k, G.id);
        if (entered || it->second == G.id)
            return 0;
        shadowed.emplace(k, G.id);
        return it->second;
    }
    /** Takes the group's name out; a shadowed group of the same name takes the entry. */
    void leave(const HostGroupObject &G) {
        std::string k = key(G.indexedNameid_);
        std::lock_guard lock(mutex);
        auto it = byName.find(k);
        if (it != byName.end() && it->second == G.id) {
            byName.erase(it);
            auto next = shadowed.find(k);
            if (next != shadowed.end()) {
                byName.emplace(k, next->second);
                shadowed.erase(next);
            }
            return;
        }
        auto [first, last] = shadowed.equal_range(k);
        for (auto s = first; s != last; ++s)
            if (s->second == G.id) {
                shadowed.erase(s);
                break;
            }
    }
    /** Puts the group into the cache and the index; an earlier group of the same id goes. The id of the
     *  group that the name already lists, or 0. */
    long long cache(HostGroupObject *G) {
        std::unique_ptr<HostGroupObject> earlier(
            static_cast<HostGroupObject *>(Cache_Manager->put(CacheSlot_HostGroup, G->id, G)));
        if (earlier)
            leave(*earlier);
        long long listed = enter(*G);
        G->cached_ = true;
        return listed;
    }
};

namespace {

CacheManager &manager() {
    VREL_ASSERT(Cache_Manager);
    return *Cache_Manager;
}

/** The group's changes: its row, then its memberships. Failures are logged and leave the group marked
 *  failed, with what did not reach the database still marked for the next write. */
void writeChanges(HostGroupObject &G, marlo::Connection &db) {
    G.flags &= ~(HostGroupObject::WriteQueued | HostGroupObject::WriteFailed);
    try {
        if (G.flags & HostGroupObject::RowChanged) {
            Name::syncDatabase(G.nameid, db);
            if (G.flags & HostGroupObject::Stored) {
                marlo::PreparedStatement &p = db.prepareStatement("UPDATE hostgroup SET nameid=? WHERE id=?;");
                p.setLLong(1, G.nameid);
                p.setLLong(2, G.id);
                p.execute();
            } else {
                marlo::PreparedStatement &p = db.prepareStatement("INSERT INTO hostgroup (id, nameid) VALUES (?, ?);");
                p.setLLong(1, G.id);
                p.setLLong(2, G.nameid);
                p.execute();
                G.flags |= HostGroupObject::Stored;
            }
            G.flags &= ~HostGroupObject::RowChanged;
        }
        if (G.flags & HostGroupObject::MembersChanged) {
            marlo::PreparedStatement &save = GroupedHostObject::prepareSave(db);
            marlo::PreparedStatement &remove = GroupedHostObject::prepareDelete(db);
            int failures = 0;
            for (auto it = G.members.begin(); it != G.members.end();) {
                if (it->second->flags & GroupedHostObject::Removed) {
                    std::unique_ptr<GroupedHostObject> gone = std::move(it->second);
                    it = G.members.erase(it);
                    GroupedHostObject::executeDelete(std::move(gone), remove); // gone from memory either way
                    continue;
                }
                if (!it->second->executeSave(save)) {
                    G.flags |= HostGroupObject::WriteFailed;
                    failures++;
                }
                ++it;
            }
            if (failures == 0)
                G.flags &= ~HostGroupObject::MembersChanged;
        }
    } catch (const vrel::Exception &e) {
        G.flags |= HostGroupObject::WriteFailed;
        vrel::Error::error("HostGroup: synchronization of cached object with database failed (hostgroupid=%lld) -- %s: "
                           "%s -- will retry\n",
                           G.id, e.name(), e.message());
    }
}

/** Operation: the write of the group with the id, on the write-behind thread. */
void syncToDatabase(void *object) {
    long long id = pointerAsId(object);
    HostGroupObject::Write G = HostGroupObject::getForWrite(id);
    if (!G)
        return; // deleted since
    marlo::Connection db = HostGroupModule::get().pool->waitForConnection(WriteUnit::ConnectionWaitMs);
    if (!db) {
        // Still marked write queued: no other write is queued, the write at shut-down covers it.
        G->flags |= HostGroupObject::WriteFailed;
        THROW(marlo::SQLException,
              "Cannot synchronize the hostgroup (id=%lld) -- database connection not available, will retry", id);
    }
    writeChanges(*G, db);
    G.reset();
    db.close();
}

/** Marks the write queued; true when the caller is to queue it (none was queued). */
bool markQueued(HostGroupObject &G) {
    if (G.flags & HostGroupObject::WriteQueued)
        return false;
    G.flags |= HostGroupObject::WriteQueued;
    return true;
}

/** Queues the write of the group with the id; without a queue it runs at once, so the caller has given
 *  the group back. */
void queueWrite(long long id) {
    auto operation = std::make_unique<vrel::Operation>(syncToDatabase, idAsPointer(id));
    if (vrel::OperationQueue *queue = HostGroupModule::get().queue)
        queue->add(std::move(operation));
    else
        vrel::Operation::execute(std::move(operation));
}

/** The end of save and update: the row marked changed, the group given back, its write queued. */
void queueWriteOf(HostGroupObject::Write G) {
    long long id = G->id;
    G->flags |= HostGroupObject::RowChanged;
    bool queue = markQueued(*G);
    G.reset();
    if (queue)
        queueWrite(id);
}

/** The group's rows and the role and rule rows that named only this group: a row emptied of its hosts
 *  and groups would select every host, and a row that still names others keeps them. A role or rule
 *  whose every row went that way goes too; other rules without rows (an "always" rule) stay. */
void deleteRows(marlo::Connection &db, long long id) {
#define EMPTIED_ROLEROWS                                                                                     \
    "SELECT rolerowid FROM rolerowhostgroup WHERE hostgroupid=? AND rolerowid NOT IN (SELECT rolerowid FROM " \
    "rolerowhostgroup WHERE hostgroupid<>?) AND rolerowid NOT IN (SELECT rolerowid FROM rolerowhost)"
#define EMPTIED_RULEROWS                                                                                     \
    "SELECT rulerowid FROM rulerowhostgroup WHERE hostgroupid=? AND rulerowid NOT IN (SELECT rulerowid FROM " \
    "rulerowhostgroup WHERE hostgroupid<>?) AND rulerowid NOT IN (SELECT rulerowid FROM rulerowhost)"
    static const char *const Statements[] = {
        "DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow WHERE id IN (" EMPTIED_ROLEROWS
        ")) AND id NOT IN (SELECT roleid FROM rolerow WHERE id NOT IN (" EMPTIED_ROLEROWS "));",
        "DELETE FROM rolerowpermission WHERE rolerowid IN (" EMPTIED_ROLEROWS ");",
        "DELETE FROM rolerow WHERE id IN (" EMPTIED_ROLEROWS ");",
        "DELETE FROM rolerowhostgroup WHERE hostgroupid=?;",
        "DELETE FROM rule WHERE id IN (SELECT ruleid FROM rulerow WHERE id IN (" EMPTIED_RULEROWS
        ")) AND id NOT IN (SELECT ruleid FROM rulerow WHERE id NOT IN (" EMPTIED_RULEROWS "));",
        "DELETE FROM rulerow WHERE id IN (" EMPTIED_RULEROWS ");",
        "DELETE FROM rulerowhostgroup WHERE hostgroupid=?;",
        "DELETE FROM hostgroup WHERE id=?;"};
#undef EMPTIED_ROLEROWS
#undef EMPTIED_RULEROWS
    for (const char *sql : Statements)
        executeForId(db, sql, id);
}

} // namespace

// ---- The record ----

HostGroupObject::HostGroupObject() : CachedObject{CacheSlot_HostGroup, 0} { members.reserve(100); }

HostGroupObject::~HostGroupObject() = default;

// ---- Borrowing ----

HostGroupObject::Read HostGroupObject::getForRead(long long id) {
    return Read(manager().getForRead(CacheSlot_HostGroup, id));
}

HostGroupObject::Write HostGroupObject::getForWrite(long long id) {
    return Write(manager().getForWrite(CacheSlot_HostGroup, id));
}

void HostGroupObject::mapRead(const std::function<void(HostGroupObject &group)> &apply) {
    VREL_ASSERT(apply);
    manager().mapRead(CacheSlot_HostGroup, [&apply](CachedObject *o) { apply(*static_cast<HostGroupObject *>(o)); });
}

void HostGroupObject::mapWrite(const std::function<void(HostGroupObject &group)> &apply) {
    VREL_ASSERT(apply);
    manager().mapWrite(CacheSlot_HostGroup, [&apply](CachedObject *o) { apply(*static_cast<HostGroupObject *>(o)); });
}

int HostGroupObject::number() { return static_cast<int>(manager().size(CacheSlot_HostGroup)); }

// ---- Names and memberships ----

bool HostGroupObject::hasName(const char *name) { return idOf(name) != 0; }

long long HostGroupObject::idOf(const char *name) {
    VREL_ASSERT(name);
    HostGroupModule &M = HostGroupModule::get();
    std::string k = HostGroupModule::key(name);
    std::lock_guard lock(M.mutex);
    auto it = M.byName.find(k);
    return it == M.byName.end() ? 0 : it->second;
}

bool HostGroupObject::hasHost(long long groupId, long long hostId) {
    Read G = getForRead(groupId);
    return G && G->members.count(hostId) > 0;
}

bool HostGroupObject::addHost(long long hostId, int origin) {
    auto it = members.find(hostId);
    if (it != members.end()) {
        it->second->flags &= ~GroupedHostObject::Removed;
        return false;
    }
    auto member = std::make_unique<GroupedHostObject>();
    member->group = this;
    member->hostid = hostId;
    member->origin = origin;
    member->flags = GroupedHostObject::New;
    members.emplace(hostId, std::move(member));
    flags |= MembersChanged;
    return true;
}

bool HostGroupObject::removeHost(long long hostId, int origin) {
    auto it = members.find(hostId);
    if (it == members.end() || (origin != GroupedHostObject::Any && origin != it->second->origin))
        return false;
    it->second->flags |= GroupedHostObject::Removed;
    flags |= MembersChanged;
    return true;
}

void HostGroupObject::scheduleSync() {
    // Without a queue a write would run at once and wait for this borrow: the changes stay marked for
    // the next save, update or the write at shut-down.
    if (HostGroupModule::get().queue && markQueued(*this))
        queueWrite(id);
}

// ---- Saving, updating, deleting ----

void HostGroupObject::save(std::unique_ptr<HostGroupObject> G) {
    VREL_ASSERT(G && !G->cached_);
    long long id = G->id;
    G->flags |= RowChanged;
    bool queue = markQueued(*G);
    HostGroupModule::get().cache(G.release()); // visible to readers from now on
    if (queue)
        queueWrite(id);
}

void HostGroupObject::save(Write G) {
    VREL_ASSERT(G);
    queueWriteOf(std::move(G));
}

void HostGroupObject::update(Write G) {
    VREL_ASSERT(G);
    if (G->nameid != G->indexedNameid_) {
        HostGroupModule &M = HostGroupModule::get();
        M.leave(*G);
        M.enter(*G);
    }
    queueWriteOf(std::move(G));
}

void HostGroupObject::remove(long long id) {
    HostGroupModule &M = HostGroupModule::get();
    std::unique_ptr<HostGroupObject> G(static_cast<HostGroupObject *>(manager().remove(CacheSlot_HostGroup, id)));
    if (!G)
        THROW(vrel::ServletException, "Hostgroup not found (id=%lld)", id);
    M.leave(*G);
    if (!(G->flags & Stored))
        return; // never written: nothing in the database
    marlo::Connection db = M.pool->getConnection();
    if (!db) {
        M.cache(G.release());
        vrel::Error::error("HostGroup: delete from the database failed (hostgroupid=%lld) -- %s: %s\n", id,
                           "SQLException", "database connection not available");
        THROW(marlo::SQLException, "HostGroup: delete from the database failed (hostgroupid=%lld) -- database "
                                   "connection not available", id);
    }
    try {
        db.beginTransaction();
        deleteRows(db, id);
        db.commit();
    } catch (const vrel::Exception &e) {
        vrel::Error::error("HostGroup: delete from the database failed (hostgroupid=%lld) -- %s: %s\n", id, e.name(),
                           e.message());
        try {
            db.rollback();
        } catch (const vrel::Exception &) {
        }
        M.cache(G.release());
        throw; // the administration reports the failure
    }
    G.reset();
    if (Observable)
        Observable->notifyObservers("hostgroup change", &db);
}

// ---- Loading and unloading ----

void HostGroupObject::onload(marlo::Connection &con, marlo::ConnectionPool &pool, vrel::OperationQueue *queue) {
    std::unique_ptr<HostGroupModule> &M = HostGroupModule::instance();
    M = std::make_unique<HostGroupModule>();
    M->byName.reserve(128);
    M->pool = &pool;
    M->queue = queue;
    marlo::ResultSet &r = con.executeQuery(
        "SELECT id, nameid, hostid, origin FROM hostgroup LEFT OUTER JOIN groupedhost ON id=groupid ORDER BY id;");
    HostGroupObject *G = nullptr;
    std::unordered_map<long long, long long> loaded; // group id to name id, for the pairs of names
    auto text = [](long long nameid) {
        const char *name = Name::string(nameid);
        return name ? name : "";
    };
    while (r.next()) {
        long long id = r.getLLong(1);
        if (!G || G->id != id) {
            G = new HostGroupObject();
            G->id = id;
            G->nameid = r.getLLong(2);
            G->flags = Stored;
            if (long long listed = M->cache(G))
                vrel::Error::error("HostGroup: the names of host groups '%s' (id=%lld) and '%s' (id=%lld) differ only in "
                                   "letter case -- both are kept, the name finds the first\n",
                                   text(loaded[listed]), listed, text(G->nameid), G->id);
            loaded[G->id] = G->nameid;
        }
        if (!r.isnull(3)) {
            auto member = std::make_unique<GroupedHostObject>();
            member->group = G;
            member->hostid = r.getLLong(3);
            member->origin = r.getInt(4);
            member->flags = GroupedHostObject::Stored;
            G->members[member->hostid] = std::move(member);
        }
    }
}

void HostGroupObject::onunload(marlo::Connection &con) {
    std::unique_ptr<HostGroupModule> &M = HostGroupModule::instance();
    if (!M)
        return;
    // The index and the shadowed groups list every group that this module cached (a rename moves the
    // entry, it never drops it).
    std::vector<long long> ids;
    {
        std::lock_guard lock(M->mutex);
        for (const auto &[name, id] : M->byName)
            ids.push_back(id);
        for (const auto &[name, id] : M->shadowed)
            ids.push_back(id);
        M->byName.clear();
        M->shadowed.clear();
    }
    for (long long id : ids) {
        std::unique_ptr<HostGroupObject> G(static_cast<HostGroupObject *>(manager().remove(CacheSlot_HostGroup, id)));
        if (G)
            writeChanges(*G, con);
    }
    M.reset();
}

} // namespace corvan
