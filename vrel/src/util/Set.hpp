#pragma once
// Hash set of members (usually pointers) with the caller's comparison and hash, and the four set
// operations. Members are stored, never copied or freed; no locks. Principals keep their role
// names in one.
#include <algorithm>
#include <optional>
#include <type_traits>

#include "util/HashChain.hpp"

namespace vrel {

template <class T>
class Set : public detail::HashChain<T, detail::NoValue> {
    using Base = detail::HashChain<T, detail::NoValue>;
    using Binding = typename Base::Binding;

public:
    using typename Base::Compare;
    using typename Base::Hash;

    /** hint >= 0 picks the bucket count (127 at least); the set never grows. A null arena means the heap. */
    Set(int hint, Compare cmp, Hash hash, Arena *arena = nullptr) : Base(hint, 127, cmp, hash, arena) {}

    /** A set made in the arena and dying with it; a null arena gives a heap set the caller deletes. */
    static Set *alloc(Arena *arena, int hint, Compare cmp, Hash hash) {
        return Base::template make<Set>(arena, hint, cmp, hash);
    }

    /** Adds member; an equal member already present is replaced by this one. */
    void put(T member) {
        checkMember(member);
        if (Binding *b = this->find(member)) {
            b->key = member;
            this->timestamp_++;
        } else {
            this->add(member, {});
        }
    }

    bool member(T member) const {
        checkMember(member);
        return this->find(member) != nullptr;
    }

    /** Removes the equal member; the stored one, or a null member when none was present. */
    T remove(T member) {
        checkMember(member);
        Binding b;
        return this->take(member, b) ? b.key : T{};
    }

    /** apply(member) for every member in bucket order; the callback may not put or remove. */
    template <class F>
    void map(F &&apply) {
        if constexpr (std::is_pointer_v<std::decay_t<F>>)
            VREL_ASSERT(apply);
        this->walk([&](Binding &b) { apply(b.key); }, "S->timestamp == stamp");
    }

    /** The next member of the iteration that rewind() restarts; a null member at the end. */
    T next() noexcept {
        Binding *b = this->nextBinding();
        return b ? b->key : T{};
    }

    // The set operations make a new set beside their operands (same arena or heap); members are
    // shared. One operand may be null, not both.

    /** Members of either set; those of t replace equal ones of s. */
    static Set union_(const Set *s, const Set *t) {
        if (auto alone = single(s, t, Lone::Copy, Lone::Copy, "t"))
            return std::move(*alone);
        Set out = s->copy(std::max(s->buckets(), t->buckets()));
        t->each([&](const Binding &b) { out.put(b.key); });
        return out;
    }

    /** Members of both, as stored in the smaller set. */
    static Set inter(const Set *s, const Set *t) {
        if (auto alone = single(s, t, Lone::Empty, Lone::Empty, "t"))
            return std::move(*alone);
        if (s->length() < t->length())
            std::swap(s, t);
        Set out = s->empty(std::min(s->buckets(), t->buckets()));
        t->each([&](const Binding &b) {
            if (s->find(b.key))
                out.put(b.key);
        });
        return out;
    }

    /** Members of s that are not members of t. */
    static Set minus(const Set *s, const Set *t) {
        if (auto alone = single(s, t, Lone::Empty, Lone::Copy, "s"))
            return std::move(*alone);
        Set out = s->empty(std::min(s->buckets(), t->buckets()));
        out.putAbsent(s, t);
        return out;
    }

    /** Members of exactly one of the two. */
    static Set diff(const Set *s, const Set *t) {
        if (auto alone = single(s, t, Lone::Copy, Lone::Copy, "t"))
            return std::move(*alone);
        Set out = s->empty(std::min(s->buckets(), t->buckets()));
        out.putAbsent(s, t);
        out.putAbsent(t, s);
        return out;
    }

private:
    static void checkMember(T member) {
        if constexpr (std::is_pointer_v<T>)
            VREL_ASSERT(member);
    }

    enum class Lone { Copy, Empty };

    /** With a null operand, the result made from the other one (a copy or an empty set); with two,
     *  nothing, once they are checked to be of one kind. */
    static std::optional<Set> single(const Set *s, const Set *t, Lone sNull, Lone tNull, const char *neither) {
        if (s && t) {
            if (s->cmp_ != t->cmp_ || s->hash_ != t->hash_ || s->arena_ != t->arena_)
                THROW_PLAIN(AssertException, "s->cmp == t->cmp && s->hash == t->hash && s->arena == t->arena");
            return std::nullopt;
        }
        if (!s && !t)
            THROW_PLAIN(AssertException, neither);
        const Set *other = s ? s : t;
        if ((s ? tNull : sNull) == Lone::Copy)
            return other->copy(other->buckets());
        return other->empty(other->buckets());
    }

    /** Puts the members of from that other lacks. */
    void putAbsent(const Set *from, const Set *other) {
        from->each([&](const Binding &b) {
            if (!other->find(b.key))
                put(b.key);
        });
    }

    Set empty(int hint) const { return Set(hint, this->cmp_, this->hash_, this->arena_); }

    Set copy(int hint) const {
        Set out = empty(hint);
        this->each([&](const Binding &b) { out.put(b.key); });
        return out;
    }
};

} // namespace vrel
