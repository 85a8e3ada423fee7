/*
 * Untyped storage behind Map. Keys form a singly linked list, newest at the head, and each key has
 * its own newest-first list of values. Nodes come from the arena resource or from ALLOC/FREE. Once
 * a sixteenth key is added, a case-insensitive unordered_map index is built over all keys and kept
 * in step by findOrAdd, remove and clear. Every mutation moves timestamp_, which Map::map() checks
 * through checkStamp after each callback.
 */
#include "util/Map.hpp"

#include <cctype>
#include <cstdio>
#include <memory_resource>
#include <string_view>
#include <strings.h>
#include <unordered_map>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

// Lower-cases each byte before mixing, so keys differing only in case hash alike, as CaseEqual
// requires.
struct CaseHash {
    size_t operator()(std::string_view s) const noexcept {
        uint64_t h = 14695981039346656037ULL;
        for (unsigned char c : s)
            h = (h ^ (uint64_t)tolower(c)) * 1099511628211ULL;
        return (size_t)h;
    }
};

struct CaseEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }
};

} // namespace

// The index lives where the nodes live: in the arena, whose memory it leaves there, or on the heap.
struct MapBase::Index {
    explicit Index(std::pmr::memory_resource *memory) : keys(memory) {}
    std::pmr::unordered_map<std::string_view, Key *, CaseHash, CaseEqual> keys;
};

MapBase::MapBase(std::pmr::memory_resource *arena) : arena_(arena) { VREL_ASSERT(arena); }

// A map made in an arena frees nothing here: its nodes and index were allocated there and go with
// the arena.
MapBase::~MapBase() {
    if (!arena_) {
        clear();
        delete index_;
    }
}

MapBase::Key *MapBase::find(const char *key) const noexcept {
    if (!key)
        return nullptr;
    if (index_) {
        auto it = index_->keys.find(std::string_view(key));
        return it == index_->keys.end() ? nullptr : it->second;
    }
    for (Key *k = keys_; k; k = k->next)
        if (strcasecmp(k->key, key) == 0)
            return k;
    return nullptr;
}

void MapBase::indexAll() {
    index_ = arena_ ? new (arena_->allocate(sizeof(Index), alignof(Index))) Index(arena_)
                    : new Index(std::pmr::new_delete_resource());
    for (Key *k = keys_; k; k = k->next)
        index_->keys.emplace(std::string_view(k->key), k);
}

MapBase::Key *MapBase::findOrAdd(const char *key) {
    if (Key *k = find(key))
        return k;
    // length_ 15 means the key being added is the sixteenth. The index is built from the existing
    // list before the new node exists, so that node is entered separately below.
    if (!index_ && length_ + 1 >= IndexFrom)
        indexAll();
    void *p = arena_ ? arena_->allocate(sizeof(Key), alignof(Key)) : ALLOC(sizeof(Key));
    Key *k = new (p) Key{key, keys_, nullptr};
    if (index_) {
        try {
            index_->keys.emplace(std::string_view(key), k);
        } catch (...) {
            // If indexing threw, the new node was never linked, so keys_ and length_ are
            // unchanged; a heap node is freed, an arena node's memory stays in the arena.
            if (!arena_)
                FREE(k);
            throw;
        }
    }
    keys_ = k;
    length_++;
    return keys_;
}

MapBase::Value *MapBase::newValue(void *value, Value *next) {
    void *p = arena_ ? arena_->allocate(sizeof(Value), alignof(Value)) : ALLOC(sizeof(Value));
    return new (p) Value{value, next};
}

void MapBase::freeValues(Value *values) noexcept {
    if (arena_)
        return;
    while (values) {
        Value *next = values->next;
        FREE(values);
        values = next;
    }
}

void MapBase::freeKey(Key *key) noexcept {
    freeValues(key->values);
    if (!arena_)
        FREE(key);
}

void MapBase::putValue(const char *key, void *value) {
    if (!key)
        return;
    Key *k = findOrAdd(key);
    // A null value only ensures the key exists; the stamp below moves even when nothing changed.
    if (value)
        k->values = newValue(value, k->values);
    timestamp_++;
}

void MapBase::setValue(const char *key, void *value) {
    if (!key)
        return;
    Key *k = findOrAdd(key);
    // Allocate before dropping the old values, so a failure leaves them in place.
    Value *only = value ? newValue(value, nullptr) : nullptr;
    freeValues(k->values);
    k->values = only;
    timestamp_++;
}

void MapBase::remove(const char *key) noexcept {
    // The stamp moves before the null check, so even a null or absent key counts as a change to a
    // running walk.
    timestamp_++;
    if (!key)
        return;
    // Walking the address of each link lets the head and inner keys be unlinked the same way.
    for (Key **link = &keys_; *link; link = &(*link)->next)
        if (strcasecmp((*link)->key, key) == 0) {
            Key *k = *link;
            *link = k->next;
            // The index entry is erased through k->key before freeKey releases the node holding
            // that pointer.
            if (index_)
                index_->keys.erase(std::string_view(k->key));
            freeKey(k);
            length_--;
            return;
        }
}

void MapBase::clear() noexcept {
    timestamp_++;
    // Emptying the index first keeps it from pointing at nodes about to be freed.
    if (index_)
        index_->keys.clear();
    while (keys_) {
        Key *next = keys_->next;
        freeKey(keys_);
        keys_ = next;
    }
    length_ = 0;
}

bool MapBase::valueContains(const char *key, const char *text) const noexcept {
    if (!text)
        return false;
    if (Key *k = find(key))
        for (Value *v = k->values; v; v = v->next)
            if (Str::sub(static_cast<const char *>(v->value), text))
                return true;
    return false;
}

void MapBase::checkStamp(unsigned stamp) const {
    if (timestamp_ != stamp)
        THROW_PLAIN(AssertException, "M->timestamp == stamp");
}

const char *MapBase::formatKey(char *buffer, const char *format, va_list ap) noexcept {
    // A null format yields an empty key; vsnprintf cuts longer keys to 255 characters plus the
    // terminator.
    buffer[0] = 0;
    if (format)
        vsnprintf(buffer, 256, format, ap);
    return buffer;
}

void MapBase::list() const {
    // Output looks like {a={p1, p2}, b={null}}, keys and values newest first.
    printf("{");
    for (Key *k = keys_; k; k = k->next) {
        printf("%s={", k->key);
        if (!k->values)
            printf("null");
        for (Value *v = k->values; v; v = v->next)
            printf(v->next ? "%p, " : "%p", v->value);
        printf(k->next ? "}, " : "}");
    }
    printf("}\n");
}

} // namespace vrel
