#pragma once
// The server keeps its configuration objects in memory and serves every request from there: hosts
// (with their services, service groups and statistics), host groups, message formats and users, one
// thread-safe object cache per kind. Threads reach an object only by borrowing it by id, for reading
// or for writing, and returning it. The manager loads every object (and the names) when it is made and
// writes them all back when it is freed. Each object kind wraps the slot functions in its own module;
// the manager knows the kinds only as the loaders that start-up hands in (CacheKind).
//
// Lock rules: a borrow holds the cache's read lock and the object's lock until it is returned, on the
// borrowing thread; put and remove take the cache's write lock, so a thread never puts into or removes
// from a cache it holds a borrow of. Borrows and walks nest freely, within one cache and across caches:
// a thread takes a cache's lock once however deeply it nests, so a waiting put never blocks a nested
// reader (vrel::Cache), and one object's read lock is reader-preferring.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include "cache/Borrow.hpp"
#include "thread/Cache.hpp"
#include "values/Int.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo
namespace vrel {
class OperationQueue;
}

namespace corvan {

/** The slots of the cache manager; every cached record's kind is its slot. */
enum CacheSlot : int { CacheSlot_Host = 0, CacheSlot_HostGroup = 1, CacheSlot_MessageFormat = 2, CacheSlot_User = 3 };

/** How every cached record begins: its kind (the slot) and its own id, the key of its cache. */
struct CachedObject {
    int kind;
    long long id;
};

/** A kind of cached record, or the names (which have tables of their own, no slot), as the manager
 *  sees it: loaded on the manager's connection when it is made, written back and freed when it is. */
class CacheKind {
public:
    virtual void onload(marlo::Connection &db, marlo::ConnectionPool &pool, vrel::OperationQueue *queue) = 0;
    virtual void onunload(marlo::Connection &db) = 0;

protected:
    ~CacheKind() = default;
};

/** The CacheKind of a module with static onload (with or without the queue) and onunload. */
template <class Module>
CacheKind &cacheKindOf() {
    struct Kind final : CacheKind {
        void onload(marlo::Connection &db, marlo::ConnectionPool &pool, vrel::OperationQueue *queue) override {
            if constexpr (requires { Module::onload(db, pool, queue); })
                Module::onload(db, pool, queue);
            else
                Module::onload(db, pool);
        }
        void onunload(marlo::Connection &db) override { Module::onunload(db); }
    };
    static Kind kind;
    return kind;
}

class CacheManager;
/** The one process-wide manager, set while it loads and cleared when it is freed. */
inline CacheManager *Cache_Manager = nullptr;

class CacheManager {
public:
    static constexpr int Slots = 4;
    using Apply = std::function<void(CachedObject *object)>;

    /** What start-up hands in: the names, loaded first and written back last, and the kind of each
     *  slot. A null one is skipped. */
    struct Kinds {
        CacheKind *names = nullptr;
        std::array<CacheKind *, Slots> slots{};
    };

    /** Makes the four caches, becomes Cache_Manager, then loads the names and every object kind on one
     *  connection of the pool; the queue takes the names' writes behind. A failure to load raises. */
    CacheManager(marlo::ConnectionPool &pool, vrel::OperationQueue *queue, const Kinds &kinds);
    /** Unloads unless free did; a failure then is only logged. */
    ~CacheManager();
    CacheManager(const CacheManager &) = delete;
    CacheManager &operator=(const CacheManager &) = delete;

    /** Writes every object and name back in one transaction, committed also after a failure, frees the
     *  caches and the manager and clears the pointer; the failure then reaches the caller. */
    static void free(std::unique_ptr<CacheManager> &manager);

    /** Caches the object under key; the object cached there before (the caller's now), or null. Null
     *  without effect while the cache is being freed. */
    CachedObject *put(int slot, long long key, CachedObject *object);
    /** The object borrowed exclusively until the handle goes, or an empty handle (then nothing stays
     *  locked). The handle is dropped on the borrowing thread. */
    WriteBorrow<CachedObject> getForWrite(int slot, long long key);
    /** As getForWrite, but empty also when the object or its cache is held elsewhere: never waits. */
    WriteBorrow<CachedObject> tryGetForWrite(int slot, long long key);
    /** The object borrowed shared until the handle goes, or an empty handle (nothing stays locked). */
    ReadBorrow<CachedObject> getForRead(int slot, long long key);
    /** Takes the object out; the caller owns it. Null when absent or while the cache is being freed. */
    CachedObject *remove(int slot, long long key);
    bool has(int slot, long long key);
    size_t size(int slot);
    /** Calls apply on every object, each borrowed for writing while apply runs, under the cache's read lock. */
    void mapWrite(int slot, const Apply &apply);
    /** Calls apply on every object, each borrowed for reading; apply may borrow others, also nested. */
    void mapRead(int slot, const Apply &apply);
    /** The whole cache held, no single object: the host walk in sort order holds it for reading. */
    void lockRead(int slot);
    void lockWrite(int slot);
    void unlock(int slot);

private:
    friend void giveBack(CacheManager &manager, int slot, long long key);
    /** Gives a borrowed object back, on the borrowing thread; the key must be cached. */
    void returnBorrowed(int slot, long long key);

    using Cache = vrel::Cache<long long, CachedObject, LLong::Hash, LLong::Equal>;

    Cache &cache(int slot);
    void load();
    void unload();

    marlo::ConnectionPool &pool_;
    vrel::OperationQueue *queue_;
    Kinds kinds_;
    std::array<std::unique_ptr<Cache>, Slots> caches_;
    bool unloaded_ = false;
};

} // namespace corvan
