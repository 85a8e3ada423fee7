#pragma once
// The chained hash store under Table and Set: a fixed prime number of buckets chosen at
// construction, newest binding first in each chain, a bounded free list of bindings, a resumable
// cursor and a change counter that walks check. Not used directly.
#include <cstdint>
#include <forward_list>
#include <memory_resource>
#include <new>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"

namespace vrel::detail {

/** The largest of 19, 37, 67, 127, 509, 1021, ..., 65521 that is at least smallest and below hint; else smallest. */
int bucketCount(int hint, int smallest) noexcept;

struct NoValue {};

template <class K, class V>
class HashChain {
public:
    using Compare = int (*)(K, K);
    using Hash = uint64_t (*)(K);

    HashChain(const HashChain &) = delete;
    HashChain &operator=(const HashChain &) = delete;
    HashChain(HashChain &&) = default;
    HashChain &operator=(HashChain &&) = default;

    int length() const noexcept { return length_; }
    /** The number of buckets, fixed for the life of the store. */
    int buckets() const noexcept { return (int)buckets_.size(); }
    Arena *arena() const noexcept { return arena_; }
    Compare compare() const noexcept { return cmp_; }
    Hash hasher() const noexcept { return hash_; }
    void rewind() noexcept {
        index_ = 0;
        started_ = false;
    }

protected:
    /** Bindings removed beyond this many are given back, unless the store lives in an arena. */
    static constexpr int MaxFree = 100;

    struct Binding {
        K key;
        [[no_unique_address]] V value;
    };
    using Chain = std::pmr::forward_list<Binding>;

    HashChain(int hint, int smallest, Compare cmp, Hash hash, Arena *arena)
        : arena_(arena), cmp_(cmp), hash_(hash),
          buckets_((size_t)bucketCount(hint, smallest), Arena::resource(arena)), free_(Arena::resource(arena)) {
        VREL_ASSERT(hint >= 0);
        VREL_ASSERT(cmp);
        VREL_ASSERT(hash);
    }
    ~HashChain() = default;

    /** A store of type Self made in the arena, or on the heap for a null arena. */
    template <class Self>
    static Self *make(Arena *arena, int hint, Compare cmp, Hash hash) {
        if (!arena)
            return new Self(hint, cmp, hash);
        return new (arena->allocate(sizeof(Self), alignof(Self))) Self(hint, cmp, hash, arena);
    }

    std::pmr::memory_resource *resource() const noexcept { return buckets_.get_allocator().resource(); }

    size_t bucketOf(K key) const { return (uint32_t)hash_(key) % buckets_.size(); }

    Binding *find(K key) const {
        for (const Binding &b : buckets_[bucketOf(key)])
            if (cmp_(key, b.key) == 0)
                return const_cast<Binding *>(&b);
        return nullptr;
    }

    /** Binds a key known to be absent at the head of its chain. */
    Binding &add(K key, V value) {
        Chain &chain = buckets_[bucketOf(key)];
        if (!free_.empty()) {
            chain.splice_after(chain.before_begin(), free_, free_.before_begin());
            freecount_--;
            chain.front() = Binding{key, value};
        } else {
            chain.push_front(Binding{key, value});
        }
        length_++;
        timestamp_++;
        return chain.front();
    }

    /** Unbinds key into out; the change counter moves also when the key is absent. */
    bool take(K key, Binding &out) {
        timestamp_++;
        size_t index = bucketOf(key);
        Chain &chain = buckets_[index];
        for (auto before = chain.before_begin(), it = chain.begin(); it != chain.end(); before = it++) {
            if (cmp_(key, it->key) != 0)
                continue;
            out = *it;
            if (started_ && (size_t)index_ == index && cursor_ == it)
                ++cursor_;
            length_--;
            if (arena_ || freecount_ < MaxFree) {
                free_.splice_after(free_.before_begin(), chain, before);
                freecount_++;
            } else {
                chain.erase_after(before);
            }
            return true;
        }
        return false;
    }

    /** The next binding of the cursor, or null at the end. */
    Binding *nextBinding() noexcept {
        if (length_ == 0)
            return nullptr;
        while ((size_t)index_ < buckets_.size()) {
            Chain &chain = buckets_[index_];
            if (!started_) {
                cursor_ = chain.begin();
                started_ = true;
            }
            if (cursor_ != chain.end())
                return &*cursor_++;
            index_++;
            started_ = false;
        }
        return nullptr;
    }

    /** Every binding in bucket order, newest first in a bucket. */
    template <class F>
    void each(F &&f) const {
        for (const Chain &chain : buckets_)
            for (const Binding &b : chain)
                f(b);
    }

    /** each() for callbacks that may touch the bindings; raises stampText when the store changes. */
    template <class F>
    void walk(F &&f, const char *stampText) {
        unsigned stamp = timestamp_;
        for (Chain &chain : buckets_)
            for (Binding &b : chain) {
                f(b);
                if (timestamp_ != stamp)
                    THROW_PLAIN(AssertException, stampText);
            }
    }

    Arena *arena_;
    Compare cmp_;
    Hash hash_;
    int length_ = 0;
    unsigned timestamp_ = 0; // wraps harmlessly: walks only compare it for equality
    int freecount_ = 0;
    int index_ = 0;
    bool started_ = false;
    typename Chain::iterator cursor_{};
    std::pmr::vector<Chain> buckets_;
    Chain free_;
};

} // namespace vrel::detail
