#pragma once
// A table of objects shared by many threads, with the borrow protocol of the monitoring engine's object
// cache: borrow an object for reading or for writing by its key, work on it while other threads borrow
// other objects (or the same one for reading), then return it. Two levels of read-write locks: the whole
// cache (held shared by every borrow and walk, exclusive by put and remove) and one per entry. Lock order
// is always the cache's, then the entry's.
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

    /** Stores value under key and returns the value it replaces, or null. Waits until nothing is
     *  borrowed; a thread that holds a borrow of this cache must not call it. */
    Value *put(const Key &key, Value *value) {
        if (freeing_.load() > 0)
            return nullptr;
        VREL_ASSERT(CacheLocks::depth(this) == 0);
        std::unique_lock lock(lock_);
        auto [it, added] = table_.try_emplace(key);
        Value *old = added ? nullptr : it->second.value;
        it->second.value = value;
        return old;
    }

    /** The value with the cache's read lock and the entry's write lock held, or null (nothing held). */
    Value *getForWrite(const Key &key) { return borrow_<true>(key); }

    /** The value with the cache's and the entry's read locks held, or null (nothing held). */
    Value *getForRead(const Key &key) { return borrow_<false>(key); }

    /** The return of a borrow: exactly once for each successful get, on the borrowing thread. */
    void returnBorrowed(const Key &key) {
        auto it = table_.find(key);
        if (it == table_.end())
            throw AssertException("e", __func__, __FILE__, __LINE__);
        Entry &e = it->second;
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
        return table_.find(key) != table_.end();
    }

    size_t size() {
        Held held(*this);
        return table_.size();
    }

    /** Calls apply(key, value) for every entry, each under its write lock; apply may replace the value but
     *  must not put or remove. An exception from apply releases every lock and reaches the caller. */
    template <class Apply>
    void mapWrite(Apply &&apply) {
        Held held(*this);
        for (auto &[key, e] : table_) {
            std::unique_lock entry(e.lock);
            apply(key, e.value);
        }
    }

    /** As mapWrite, each entry under its read lock. Apply may borrow other objects of the cache. */
    template <class Apply>
    void mapRead(Apply &&apply) {
        Held held(*this);
        for (auto &[key, e] : table_) {
            std::shared_lock entry(e.lock);
            apply(key, e.value);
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
            lock_.lock_shared();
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

    template <bool Write>
    Value *borrow_(const Key &key) {
        hold_();
        auto it = table_.find(key);
        if (it == table_.end()) {
            release_();
            return nullptr;
        }
        if constexpr (Write) {
            it->second.lock.lock();
            it->second.writer = true;
        } else {
            it->second.lock.lock_shared();
        }
        return it->second.value;
    }

    std::shared_mutex lock_;
    std::unordered_map<Key, Entry, Hash, KeyEqual> table_; // nodes never move: entry locks stay put
    std::atomic<int> freeing_{0};
    bool exclusive_ = false; // set and cleared only under the exclusive lock
};

} // namespace vrel
