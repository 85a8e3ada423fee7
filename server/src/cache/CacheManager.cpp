/*
 * Keeps one object cache per slot, fills them all from the database when built and writes them all
 * back when freed or destroyed. The constructor makes each cache with its size hint and sets
 * Cache_Manager before loading, because the loaders reach the caches through that global. Loading
 * runs the names first, then the slots in order, on one pooled connection. Unloading runs the
 * slots, then the names, in one transaction. Each slot function checks the slot through cache()
 * and forwards to that vrel::Cache; the borrow functions wrap the object in a handle whose reset
 * goes through giveBack to returnBorrowed.
 */
#include "cache/CacheManager.hpp"

#include "base/Error.hpp"
#include "db/WriteUnit.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/SQLException.hpp"
#include "util/Fmt.hpp"
#include "util/Time.hpp"

namespace corvan {

namespace {

/** Table size hints by slot: hosts, host groups, message formats, users. */
constexpr size_t Hints[CacheManager::Slots] = {100, 100, 2, 10};

// Logs the milliseconds since `since` through the format's one %s, as time2str renders them into a
// stack buffer of the size Fmt asks for.
void debugElapsed(const char *format, int64_t since) {
    char elapsed[vrel::Fmt::TimeStrSize];
    vrel::Error::debug(format, vrel::Fmt::time2str(elapsed, static_cast<double>(vrel::Time::milli() - since)));
}

} // namespace

CacheManager::CacheManager(marlo::ConnectionPool &pool, vrel::OperationQueue *queue, const Kinds &kinds)
    : pool_(pool), queue_(queue), kinds_(kinds) {
    // Slot n gets Hints[n] as its size hint, so the message-format cache (slot 2) starts at 2
    // while hosts start at 100.
    for (int slot = 0; slot < Slots; slot++)
        caches_[slot] = std::make_unique<Cache>(Hints[slot]);
    // The loaders reach the caches through the global.
    Cache_Manager = this;
    // When load raises, the global is cleared again, so nothing reaches a manager whose
    // construction failed; the members already made are freed as the exception unwinds.
    try {
        load();
    } catch (...) {
        Cache_Manager = nullptr;
        throw;
    }
}

CacheManager::~CacheManager() {
    // free sets unloaded_ before it unloads, so a manager it already tried is not unloaded a
    // second time here. A vrel::Exception from unload is only logged, because a destructor must
    // not raise.
    if (!unloaded_) {
        try {
            unload();
        } catch (const vrel::Exception &e) {
            vrel::Error::error("%s: %s\n", e.name(), e.message());
        }
    }
    // The global is cleared only when it still names this manager.
    if (Cache_Manager == this)
        Cache_Manager = nullptr;
}

void CacheManager::free(std::unique_ptr<CacheManager> &manager) {
    VREL_ASSERT(manager);
    // Moving the manager into a local empties the caller's pointer first, so the manager is
    // destroyed when free returns and also when unload raises.
    std::unique_ptr<CacheManager> C = std::move(manager);
    C->unloaded_ = true; // tried once: a failure reaches the caller, not the destructor's log
    C->unload();
}

void CacheManager::load() {
    vrel::Error::debug("Loading cache, please wait...\n");
    int64_t start = vrel::Time::milli();
    // getConnection can give an empty connection, so it is tested before any loader uses it.
    marlo::Connection db = pool_.getConnection();
    if (!db)
        THROW(marlo::SQLException, "CacheManager: Cannot load data -- Connection not available");
    if (kinds_.names)
        kinds_.names->onload(db, pool_, queue_);
    for (CacheKind *kind : kinds_.slots)
        if (kind)
            kind->onload(db, pool_, queue_);
    db.close();
    debugElapsed("Cache loaded in %s\n", start);
}

void CacheManager::unload() {
    vrel::Error::debug("Unloading cache, please wait...\n");
    int64_t start = vrel::Time::milli();
    // The stop's write-back of every host: a connection still lent out at that moment is waited for.
    marlo::Connection db = pool_.waitForConnection(WriteUnit::ConnectionWaitMs);
    if (!db)
        THROW(marlo::SQLException, "CacheManager: Cannot unload data -- Connection not available");
    // Every kind writes back inside one transaction. The slots go first and the names last, the
    // reverse of the load order for the names.
    db.beginTransaction();
    try {
        for (CacheKind *kind : kinds_.slots)
            if (kind)
                kind->onunload(db);
        if (kinds_.names)
            kinds_.names->onunload(db);
    } catch (...) {
        // What was written before the failure stays written.
        try {
            db.commit();
        } catch (const vrel::Exception &e) {
            vrel::Error::error("%s: %s\n", e.name(), e.message());
        }
        // The loader's exception is raised again. A failed commit is only logged, so it cannot
        // hide that exception.
        throw;
    }
    db.commit();
    debugElapsed("Cache unloaded in %s\n", start);
}

CacheManager::Cache &CacheManager::cache(int slot) {
    VREL_ASSERT(slot >= 0 && slot < Slots);
    return *caches_[slot];
}

CachedObject *CacheManager::put(int slot, long long key, CachedObject *object) { return cache(slot).put(key, object); }
// The private handle constructor is reachable because CacheManager is Borrow's friend. An object
// pointer of null gives an empty handle, and reset skips an empty handle, so nothing is given back
// for it.
WriteBorrow<CachedObject> CacheManager::getForWrite(int slot, long long key) {
    return {*this, slot, key, cache(slot).getForWrite(key)};
}
WriteBorrow<CachedObject> CacheManager::tryGetForWrite(int slot, long long key) {
    return {*this, slot, key, cache(slot).tryGetForWrite(key)};
}
ReadBorrow<CachedObject> CacheManager::getForRead(int slot, long long key) {
    return {*this, slot, key, cache(slot).getForRead(key)};
}
void CacheManager::returnBorrowed(int slot, long long key) { cache(slot).returnBorrowed(key); }
void giveBack(CacheManager &manager, int slot, long long key) { manager.returnBorrowed(slot, key); }
CachedObject *CacheManager::remove(int slot, long long key) { return cache(slot).remove(key); }
bool CacheManager::has(int slot, long long key) { return cache(slot).has(key); }
size_t CacheManager::size(int slot) { return cache(slot).size(); }

void CacheManager::mapWrite(int slot, const Apply &apply) {
    VREL_ASSERT(apply);
    // Adapts the manager's one-argument Apply to the cache's key-and-object callback. Capturing
    // apply by reference holds only because the walk finishes before mapWrite returns.
    cache(slot).mapWrite([&apply](long long, CachedObject *object) { apply(object); });
}

void CacheManager::mapRead(int slot, const Apply &apply) {
    VREL_ASSERT(apply);
    cache(slot).mapRead([&apply](long long, CachedObject *object) { apply(object); });
}

void CacheManager::lockRead(int slot) { cache(slot).lockRead(); }
void CacheManager::lockWrite(int slot) { cache(slot).lockWrite(); }
void CacheManager::unlock(int slot) { cache(slot).unlock(); }

} // namespace corvan
