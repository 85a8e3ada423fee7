#pragma once
// Ordered list of element pointers: queues, observer lists, configuration lists and every other
// ordered collection. It never copies or frees its elements and never locks. Nodes of removed
// elements are kept for reuse until the list goes.
#include <list>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <vector>

#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"

namespace vrel {

template <class T = void>
class List {
    using Nodes = std::pmr::list<T *>;

public:
    using Node = typename Nodes::iterator;
    /** A position in the list for hasNext()/next(). Removing the element just returned is safe; a
     *  node removed ahead of the cursor leads it through the kept nodes to an end, never in circles. */
    struct Cursor {
        Node at;
        Node end;
        Node freeEnd;
    };

    /** An empty list in the arena's memory, or on the heap for a null arena. */
    explicit List(Arena *arena = nullptr) : arena_(arena), items_(Arena::resource(arena)), free_(Arena::resource(arena)) {}
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    /** A list made in the arena and dying with it. */
    static List *alloc(Arena *arena) {
        VREL_ASSERT(arena);
        return new (arena->allocate(sizeof(List), alignof(List))) List(arena);
    }

    Arena *arena() const noexcept { return arena_; }

    /** Inserts e at the head. */
    Node push(T *e) { return insert(items_.begin(), e); }

    /** Inserts e at the tail. */
    Node append(T *e) { return insert(items_.end(), e); }

    /** Removes the head; its element, or null for an empty list. */
    T *pop() noexcept {
        if (items_.empty())
            return nullptr;
        T *e = items_.front();
        release(items_.begin());
        return e;
    }

    /** Removes the first node holding this very pointer; e, or null when e is null or absent. */
    T *remove(T *e) noexcept {
        if (!e)
            return nullptr;
        for (Node n = items_.begin(); n != items_.end(); ++n)
            if (*n == e) {
                release(n);
                return e;
            }
        return nullptr;
    }

    /** The first element for which predicate(e) is true, or null. */
    template <class P>
    T *find(P &&predicate) const {
        if constexpr (std::is_pointer_v<std::decay_t<P>>)
            VREL_ASSERT(predicate);
        for (T *e : items_)
            if (predicate(e))
                return e;
        return nullptr;
    }

    /** Appends every element of list in order; list stays as it is. Adding a list to itself does nothing. */
    void cat(const List *list) {
        VREL_ASSERT(list);
        if (list == this)
            return;
        for (T *e : list->items_)
            append(e);
    }

    void reverse() noexcept { items_.reverse(); }

    int length() const noexcept { return (int)items_.size(); }

    /** Empties the list, keeping the nodes for reuse; the change counter does not move. */
    void clear() noexcept {
        free_.splice(free_.begin(), items_);
        clears_++;
    }

    /** apply(e) for each element from head to tail; the callback must not add or remove elements.
     *  A callback that clears the list ends the walk: nothing is left to visit. */
    template <class F>
    void map(F &&apply) {
        if constexpr (std::is_pointer_v<std::decay_t<F>>)
            VREL_ASSERT(apply);
        unsigned stamp = timestamp_, cleared = clears_;
        for (T *e : items_) {
            apply(e);
            if (timestamp_ != stamp)
                THROW_PLAIN(AssertException, "L->timestamp == stamp");
            if (clears_ != cleared)
                return;
        }
    }

    /** The elements in order, in the list's arena or on the heap. */
    std::pmr::vector<T *> toArray() const {
        return std::pmr::vector<T *>(items_.begin(), items_.end(), items_.get_allocator().resource());
    }

    Cursor iterator() noexcept { return Cursor{items_.begin(), items_.end(), free_.end()}; }
    void rewind(Cursor &out) noexcept { out = iterator(); }
    static bool hasNext(const Cursor &cursor) noexcept { return cursor.at != cursor.end && cursor.at != cursor.freeEnd; }
    /** The cursor's element, moving the cursor on; null at the end. */
    static T *next(Cursor &cursor) noexcept { return hasNext(cursor) ? *cursor.at++ : nullptr; }

    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    Node insert(Node where, T *e) {
        Node n;
        if (!free_.empty()) {
            n = free_.begin();
            *n = e;
            items_.splice(where, free_, n);
        } else {
            n = items_.insert(where, e);
        }
        timestamp_++;
        return n;
    }

    void release(Node n) noexcept {
        free_.splice(free_.begin(), items_, n);
        timestamp_++;
    }

    Arena *arena_;
    unsigned timestamp_ = 0; // wraps harmlessly: map() only compares it for equality
    unsigned clears_ = 0;
    Nodes items_;
    Nodes free_;
};

} // namespace vrel
