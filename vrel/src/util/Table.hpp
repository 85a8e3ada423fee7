#pragma once
// Hash table from keys to values with the caller's comparison and hash. It stores what it is given
// (usually pointers) and never copies or frees keys or values; it never locks. The caches, the
// container's registries and the engine's indexes keep their objects in tables.
#include <type_traits>
#include <utility>

#include "util/HashChain.hpp"

namespace vrel {

template <class K, class V>
class Table : public detail::HashChain<K, V> {
    using Base = detail::HashChain<K, V>;

public:
    using typename Base::Compare;
    using typename Base::Hash;

    /** hint >= 0 picks the bucket count; the table never grows. A null arena means the heap. */
    Table(int hint, Compare cmp, Hash hash, Arena *arena = nullptr) : Base(hint, 19, cmp, hash, arena) {}

    /** A table made in the arena and dying with it; a null arena gives a heap table the caller deletes. */
    static Table *alloc(Arena *arena, int hint, Compare cmp, Hash hash) {
        return Base::template make<Table>(arena, hint, cmp, hash);
    }

    /** Binds key to value; the previous value, or a null value when the key is new. */
    V put(K key, V value) {
        checkKey(key);
        if (auto *b = this->find(key)) {
            V previous = b->value;
            b->value = value;
            this->timestamp_++;
            return previous;
        }
        this->add(key, value);
        return V{};
    }

    /** The value bound to key, or a null value. */
    V get(K key) const {
        checkKey(key);
        auto *b = this->find(key);
        return b ? b->value : V{};
    }

    /** The bound value in place, or null when the key is not bound. */
    V *lookup(K key) const {
        checkKey(key);
        auto *b = this->find(key);
        return b ? &b->value : nullptr;
    }

    bool has(K key) const {
        if constexpr (std::is_pointer_v<K>)
            if (!key)
                return false;
        return this->find(key) != nullptr;
    }

    /** Unbinds key; its value, or a null value when it was not bound. */
    V remove(K key) {
        checkKey(key);
        typename Base::Binding b;
        return this->take(key, b) ? b.value : V{};
    }

    /** apply(key, value&) for every binding; the callback may replace the value but not put or remove keys. */
    template <class F>
    void map(F &&apply) {
        if constexpr (std::is_pointer_v<std::decay_t<F>>)
            VREL_ASSERT(apply);
        this->walk([&](typename Base::Binding &b) { apply(b.key, b.value); }, "H->timestamp == stamp");
    }

    /** The keys in iteration order, in the table's arena or on the heap. */
    std::pmr::vector<K> keys() const {
        std::pmr::vector<K> out(this->resource());
        out.reserve((size_t)this->length_);
        this->each([&](const typename Base::Binding &b) { out.push_back(b.key); });
        return out;
    }

    /** The key-value pairs in iteration order. */
    std::pmr::vector<std::pair<K, V>> toArray() const {
        std::pmr::vector<std::pair<K, V>> out(this->resource());
        out.reserve((size_t)this->length_);
        this->each([&](const typename Base::Binding &b) { out.emplace_back(b.key, b.value); });
        return out;
    }

    /** The next value of the iteration that rewind() restarts; a null value at the end. */
    V next() noexcept {
        auto *b = this->nextBinding();
        return b ? b->value : V{};
    }

private:
    static void checkKey(K key) {
        if constexpr (std::is_pointer_v<K>)
            VREL_ASSERT(key);
    }
};

} // namespace vrel
