#pragma once
// A table of objects shared by many threads, with the borrow protocol of the monitoring engine's object
// cache: borrow an object for reading or for writing by its key, work on it while other threads borrow
// other objects (or the same one for reading), then return it. Two levels of read-write locks: the whole
// cache (held shared by every borrow, walk and put of a new key, exclusive by remove and by a put that
// replaces a value) and one per entry. Lock order is always the cache's, then the entry's. A short mutex
// guards the table's structure under the shared lock, so that a new object joins without waiting for
// every borrow to end: a fleet's new agents would otherwise queue behind all the reports in progress.
//
// A thread takes the cache's lock once however deeply it nests borrows and walks (a walk that borrows
// other objects): nested borrows never queue behind a writer that waits for the outer one.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exceptions/Exception.hpp"

namespace vrel {

namespace CacheLocks {
/** How many holds the calling thread has on the lock of the cache at that address. */
inline int &depth(const void *cache) {
    thread_local std::vector<std::pair<const void *, int>> held;
    std::pair<const void *, int> *unused = nullptr;
    for (auto &h : held) {
        if (h.first == cache)
            return h.second;
        if (h.second == 0 && !unused)
            unused = &h;
    }
    if (unused) {
        unused->first = cache;
        return unused->second;
    }
    return held.emplace_back(cache, 0).second;
}

/** What the calling thread does before it waits for a borrow that another thread holds: a thread that
 *  holds a database lock while it borrows lets that lock go first, since the holder of the borrow may be
 *  waiting for it. Null for none. */
inline void (*&beforeWait())() {
    thread_local void (*hook)() = nullptr;
    return hook;
}

/** Takes the lock, calling the thread's hook first when it must wait. */
template <class Lock>
void take(Lock &lock, bool shared) {
    if (shared ? lock.try_lock_shared() : lock.try_lock())
        return;
    if (void (*hook)() = beforeWait())
        hook();
    if (shared)
        lock.lock_shared();
    else
        lock.lock();
}
} // namespace CacheLocks

template <class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class Cache {
public:
    explicit Cache(size_t hint = 0) {
        if (hint)
            table_.reserve(hint);
    }
    /** Waits until nothing is borrowed; the values are the caller's and are not freed. */
    ~Cache() {
        freeing_++;
        std::unique_lock lock(lock_);
        table_.clear();
    }
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    /** Stores value under key and returns the value it replaces, or null. A new key joins at once; a
     *  replaced value waits until nothing is borrowed. A thread that holds a borrow of this cache must
     *  not call it. */
    Value *put(const Key &key, Value *value) {
        if (freeing_.load() > 0)
            return nullptr;
        VREL_ASSERT(CacheLocks::depth(this) == 0);
        {
            Held held(*this);
            std::lock_guard table(table_mutex_);
            if (table_.find(key) == table_.end()) {
                table_[key].value = value;
                return nullptr;
            }
        }
        std::unique_lock lock(lock_);
        auto [it, added] = table_.try_emplace(key);
        Value *old = added ? nullptr : it->second.value;
        it->second.value = value;
        return old;
    }

    /** The value with the cache's read lock and the entry's write lock held, or null (nothing held). */
    Value *getForWrite(const Key &key) { return borrow_<true>(key); }

    /** As getForWrite, but null (nothing held) also when the cache's or the entry's lock is held
     *  elsewhere: for a caller that must not wait, which takes its work elsewhere instead. */
    Value *tryGetForWrite(const Key &key) {
        int &depth = CacheLocks::depth(this);
        if (depth == 0 && !lock_.try_lock_shared())
            return nullptr;
        depth++;
        Entry *e = find_(key);
        if (!e || !e->lock.try_lock()) {
            release_();
            return nullptr;
        }
        e->writer = true;
        return e->value;
    }

    /** The value with the cache's and the entry's read locks held, or null (nothing held). */
    Value *getForRead(const Key &key) { return borrow_<false>(key); }

    /** The return of a borrow: exactly once for each successful get, on the borrowing thread. */
    void returnBorrowed(const Key &key) {
        Entry *found = find_(key);
        if (!found)
            throw AssertException("e", __func__, __FILE__, __LINE__);
        Entry &e = *found;
        // A writer excludes every reader, so when the flag is up the caller is that writer.
        if (e.writer) {
            e.writer = false;
            e.lock.unlock();
        } else {
            e.lock.unlock_shared();
        }
        release_();
    }

    /** Removes key's entry and hands its value back, or null. Waits until nothing is borrowed; a thread
     *  that holds a borrow of this cache must not call it. */
    Value *remove(const Key &key) {
        if (freeing_.load() > 0)
            return nullptr;
        VREL_ASSERT(CacheLocks::depth(this) == 0);
        std::unique_lock lock(lock_);
        auto it = table_.find(key);
        if (it == table_.end())
            return nullptr;
        Value *value = it->second.value;
        table_.erase(it);
        return value;
    }

    bool has(const Key &key) {
        Held held(*this);
        return find_(key) != nullptr;
    }

    size_t size() {
        Held held(*this);
        std::lock_guard table(table_mutex_);
        return table_.size();
    }

    /** Calls apply(key, value) for every entry, each under its write lock; apply may replace the value but
     *  must not put or remove. An exception from apply releases every lock and reaches the caller. */
    template <class Apply>
    void mapWrite(Apply &&apply) {
        Held held(*this);
        for (auto &[key, e] : entries_()) {
            std::unique_lock entry(e->lock);
            apply(key, e->value);
        }
    }

    /** As mapWrite, each entry under its read lock. Apply may borrow other objects of the cache. */
    template <class Apply>
    void mapRead(Apply &&apply) {
        Held held(*this);
        for (auto &[key, e] : entries_()) {
            std::shared_lock entry(e->lock);
            apply(key, e->value);
        }
    }

    /** The cache's own lock, for the cache manager's sequences of its own. */
    void lockWrite() {
        int &depth = CacheLocks::depth(this);
        VREL_ASSERT(depth == 0);
        lock_.lock();
        exclusive_ = true;
        depth = 1;
    }
    void lockRead() { hold_(); }
    void unlock() { release_(); }

private:
    struct Entry {
        Value *value = nullptr;
        std::shared_mutex lock;
        bool writer = false; // set and cleared only under the exclusive lock
    };

    struct Held {
        Cache &c;
        explicit Held(Cache &cache) : c(cache) { c.hold_(); }
        ~Held() { c.release_(); }
    };

    void hold_() {
        int &depth = CacheLocks::depth(this);
        if (depth == 0)
            CacheLocks::take(lock_, true);
        depth++;
    }

    void release_() {
        int &depth = CacheLocks::depth(this);
        VREL_ASSERT(depth > 0);
        if (--depth > 0)
            return;
        if (exclusive_) { // only the exclusive holder can see it set
            exclusive_ = false;
            lock_.unlock();
        } else {
            lock_.unlock_shared();
        }
    }

    /** The key's entry or null; the caller holds the cache's lock, so no entry goes meanwhile. */
    Entry *find_(const Key &key) {
        std::lock_guard table(table_mutex_);
        auto it = table_.find(key);
        return it == table_.end() ? nullptr : &it->second;
    }

    /** The entries as they are now, for a walk: an entry that joins during the walk is not visited. */
    std::vector<std::pair<Key, Entry *>> entries_() {
        std::vector<std::pair<Key, Entry *>> all;
        std::lock_guard table(table_mutex_);
        all.reserve(table_.size());
        for (auto &[key, e] : table_)
            all.emplace_back(key, &e);
        return all;
    }

    template <bool Write>
    Value *borrow_(const Key &key) {
        hold_();
        Entry *e = find_(key);
        if (!e) {
            release_();
            return nullptr;
        }
        if constexpr (Write) {
            CacheLocks::take(e->lock, false);
            e->writer = true;
        } else {
            CacheLocks::take(e->lock, true);
        }
        return e->value;
    }

    std::shared_mutex lock_;
    /** Guards the table's structure while the cache's lock is held shared (lookups, a new key's entry). */
    std::mutex table_mutex_;
    std::unordered_map<Key, Entry, Hash, KeyEqual> table_; // nodes never move: entry locks stay put
    std::atomic<int> freeing_{0};
    bool exclusive_ = false; // set and cleared only under the exclusive lock
};

} // namespace vrel
