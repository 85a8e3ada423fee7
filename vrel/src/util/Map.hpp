#pragma once
// A small multimap from case-insensitive string keys to lists of values: HTTP request headers and
// parameters, response headers, URL parameters and other name/value data where a name may carry
// several values and names are few. It stores the key and value pointers it is given and never
// copies or frees them. Keys and each key's values are kept newest first in plain linked lists;
// a map made in an arena leaves its nodes to the arena. Past a few keys a hash index finds them,
// so that a request with thousands of parameters is still read in linear time.
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

// Forward declaration only: the arena is a memory resource, and this header stays light.
namespace std::pmr {
class memory_resource;
}

namespace vrel {

/** The untyped lists behind Map<V>. */
class MapBase {
public:
    MapBase(const MapBase &) = delete;
    MapBase &operator=(const MapBase &) = delete;

    /** Number of keys. */
    size_t length() const noexcept { return length_; }
    /** True when the key exists, with or without values; false for a null key. */
    bool has(const char *key) const noexcept { return find(key) != nullptr; }
    /** Removes the key and its values. */
    void remove(const char *key) noexcept;
    /** Removes every key. */
    void clear() noexcept;
    /** Prints the keys and value pointers on standard output, for debugging. */
    void list() const;

protected:
    struct Value {
        void *value;
        Value *next;
    };
    struct Key {
        const char *key;
        Key *next;
        Value *values;
    };

    /** Keys from which on lookups go through the hash index. */
    static constexpr size_t IndexFrom = 16;

    MapBase() noexcept = default;
    explicit MapBase(std::pmr::memory_resource *arena);
    ~MapBase();

    void putValue(const char *key, void *value);
    void setValue(const char *key, void *value);
    Key *find(const char *key) const noexcept;
    bool valueContains(const char *key, const char *text) const noexcept;
    /** Raises when the map changed since the walk took its stamp. */
    void checkStamp(unsigned stamp) const;
    /** Formats a key into the 256 bytes of buffer. */
    static const char *formatKey(char *buffer, const char *format, va_list ap) noexcept
        __attribute__((format(printf, 2, 0)));

    unsigned timestamp_ = 0;
    Key *keys_ = nullptr;

private:
    Key *findOrAdd(const char *key);
    Value *newValue(void *value, Value *next);
    void freeValues(Value *values) noexcept;
    void freeKey(Key *key) noexcept;

    struct Index;
    void indexAll();

    std::pmr::memory_resource *arena_ = nullptr;
    size_t length_ = 0;
    Index *index_ = nullptr;
};

/** Map of case-insensitive string keys to V pointers (Map<const char> for text values). */
template <class V>
class Map : public MapBase {
public:
    /** A map whose nodes live on the heap. */
    Map() noexcept = default;
    /** A map whose nodes live in arena (not null) and die with it. */
    explicit Map(std::pmr::memory_resource *arena) : MapBase(arena) {}

    /** Adds value to the key's values, creating the key first when new; a null value only creates
     *  the key; a null key does nothing. */
    void put(const char *key, V *value) { putValue(key, untyped(value)); }
    /** Makes value the key's only value; a null value leaves the key without values. */
    void set(const char *key, V *value) { setValue(key, untyped(value)); }
    /** The newest value of key, or null. */
    V *get(const char *key) const noexcept {
        Key *k = find(key);
        return (k && k->values) ? static_cast<V *>(k->values->value) : nullptr;
    }
    /** get() with the key formatted into 256 bytes. */
    V *vget(const char *format, va_list ap) const __attribute__((format(printf, 2, 0))) {
        char key[256];
        return get(formatKey(key, format, ap));
    }
    /** All values of key, newest first: empty for a key without values, none when the key is absent. */
    std::optional<std::vector<V *>> gets(const char *key) const {
        Key *k = find(key);
        if (!k)
            return std::nullopt;
        std::vector<V *> all;
        for (Value *v = k->values; v; v = v->next)
            all.push_back(static_cast<V *>(v->value));
        return all;
    }
    /** gets() with the key formatted into 256 bytes. */
    std::optional<std::vector<V *>> vgets(const char *format, va_list ap) const __attribute__((format(printf, 2, 0))) {
        char key[256];
        return gets(formatKey(key, format, ap));
    }
    /** True when a value of key contains text, compared without regard to case. */
    bool hasValue(const char *key, const char *text) const noexcept
        requires std::is_same_v<std::remove_const_t<V>, char>
    {
        return valueContains(key, text);
    }

    /** Calls apply(key, value) for each key, newest first, once per value, newest first, or once
     *  with a null value for a key without values. apply must not change the map. */
    template <class F>
    void map(F &&apply) {
        const unsigned stamp = timestamp_;
        for (Key *k = keys_; k; k = k->next) {
            if (!k->values) {
                apply(k->key, static_cast<V *>(nullptr));
                checkStamp(stamp);
            }
            for (Value *v = k->values; v; v = v->next) {
                apply(k->key, static_cast<V *>(v->value));
                checkStamp(stamp);
            }
        }
    }

    /** The keys, newest first. */
    std::vector<const char *> keys() const {
        std::vector<const char *> all;
        for (Key *k = keys_; k; k = k->next)
            all.push_back(k->key);
        return all;
    }
    /** Every value of every key: keys newest first, each key's values newest first. */
    std::vector<V *> values() const {
        std::vector<V *> all;
        for (Key *k = keys_; k; k = k->next)
            for (Value *v = k->values; v; v = v->next)
                all.push_back(static_cast<V *>(v->value));
        return all;
    }

private:
    static void *untyped(V *value) noexcept { return const_cast<void *>(static_cast<const void *>(value)); }
};

} // namespace vrel
