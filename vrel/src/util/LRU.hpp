#pragma once
// String-keyed map that remembers the order of use, so the least recently used entry can be found
// and evicted. Keys and values are stored, never copied or freed: the caller keeps each key alive
// while it is in the map. No locks; the realm's cache of authenticated users is one.
#include <iterator>
#include <list>

#include "util/StringKey.hpp"
#include "util/Table.hpp"

namespace vrel {

template <class V>
class LRU {
public:
    /** hint sizes the key table. */
    explicit LRU(int hint) : table_(hint, &StringKey::cmp, &StringKey::hash), cursor_(ring_.end()) {}
    LRU(const LRU &) = delete;
    LRU &operator=(const LRU &) = delete;

    /** A new key becomes the most recent entry (null is returned); for a present key only the value
     *  changes, not its recency, and the old value is returned. */
    V put(const char *key, V value) {
        VREL_ASSERT(key);
        if (Node *n = table_.lookup(key)) {
            V old = (*n)->value;
            (*n)->value = value;
            return old;
        }
        if (!spare_.empty()) {
            ring_.splice(ring_.begin(), spare_, spare_.begin());
            ring_.front() = Entry{key, value};
        } else {
            ring_.push_front(Entry{key, value});
        }
        table_.put(key, ring_.begin());
        return V{};
    }

    /** The value, or null; a found entry becomes the most recent. */
    V get(const char *key) {
        VREL_ASSERT(key);
        Node *n = table_.lookup(key);
        if (!n)
            return V{};
        ring_.splice(ring_.begin(), ring_, *n);
        return (*n)->value;
    }

    /** Removes the entry; its value, or null. */
    V remove(const char *key) {
        VREL_ASSERT(key);
        Node *n = table_.lookup(key);
        return n ? unlink(*n) : V{};
    }

    /** Removes the least recently used entry; its value, or null when empty. */
    V removeEldest() {
        if (ring_.empty())
            return V{};
        V value = unlink(std::prev(ring_.end()));
        started_ = false;
        return value;
    }

    int length() const noexcept { return (int)ring_.size(); }

    /** Restarts the iteration, which runs from the eldest entry to the most recent. */
    void rewind() noexcept {
        cursor_ = ring_.begin();
        count_ = 0;
        started_ = false;
    }

    /** The next value of the iteration, or null once every entry was returned. A reference, so a
     *  walk over counted handles takes no reference of its own. */
    const V &next() noexcept {
        static const V none{};
        if (ring_.empty() || count_ >= (int)ring_.size())
            return none;
        // One step towards newer entries; from the head the ring wraps round to the eldest.
        if (cursor_ == ring_.begin())
            cursor_ = ring_.end();
        --cursor_;
        count_++;
        started_ = true;
        return cursor_->value;
    }

private:
    /** At most this many removed nodes are kept for reuse. */
    static constexpr size_t MaxSpares = 10;

    struct Entry {
        const char *key;
        V value;
    };
    using Ring = std::list<Entry>; // front: most recent; back: eldest
    using Node = typename Ring::iterator;

    V unlink(Node n) {
        V value = n->value;
        table_.remove(n->key);
        if (cursor_ == n) {
            // Continue with the entry that would have followed: step to the older neighbour, so the
            // next call lands on the removed entry's newer one.
            cursor_ = std::next(n);
            if (started_)
                count_--;
        }
        if (spare_.size() < MaxSpares)
            spare_.splice(spare_.begin(), ring_, n);
        else
            ring_.erase(n);
        if (cursor_ == ring_.end())
            cursor_ = ring_.begin();
        return value;
    }

    Ring ring_;
    Ring spare_;
    Table<const char *, Node> table_;
    Node cursor_;
    int count_ = 0;
    bool started_ = false;
};

} // namespace vrel
