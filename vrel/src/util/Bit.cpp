/*
 * Holds the set as a Judy1 array owned through judy_, where a null pointer is the empty set.
 * timestamp_ changes on every put or remove that alters the set and on clear(). map and rmap
 * assert it is unchanged after each callback, which catches a callback that changes the set it
 * walks. The set operations build a new Bit from map and member. next() keeps its own cursor, so
 * an iteration can pause between calls, and a move carries that cursor to the new owner.
 */
#include "util/Bit.hpp"

#include <Judy.h>
#include <utility>

#include "exceptions/Exception.hpp"

namespace vrel {

Bit::~Bit() {
    clear();
}

Bit::Bit(Bit &&other) noexcept
    : judy_(std::exchange(other.judy_, nullptr)), cursor_(other.cursor_), started_(other.started_) {
    other.rewind();
}

Bit &Bit::operator=(Bit &&other) noexcept {
    if (this != &other) {
        clear();
        judy_ = std::exchange(other.judy_, nullptr);
        cursor_ = other.cursor_;
        started_ = other.started_;
        other.rewind();
    }
    return *this;
}

void Bit::clear() noexcept {
    if (judy_) {
        Judy1FreeArray(&judy_, PJE0);
        judy_ = nullptr;
        // Clearing a non-empty set counts as a change for a map running over it.
        timestamp_++;
    }
}

bool Bit::put(int64_t n) {
    VREL_ASSERT(n >= 0);
    JError_t error;
    // Judy1Set gives 1 for a new member, 0 for one already present and JERR on failure; only a new
    // member bumps timestamp_.
    int rc = Judy1Set(&judy_, (Word_t)n, &error);
    if (rc == JERR)
        THROW_PLAIN(MemoryException, "Judy1Set");
    if (rc)
        timestamp_++;
    return rc == 1;
}

bool Bit::member(int64_t n) const noexcept {
    // A negative n is never a member, so it needs no lookup.
    return n >= 0 && Judy1Test(judy_, (Word_t)n, PJE0) == 1;
}

bool Bit::remove(int64_t n) {
    if (n < 0)
        return false;
    JError_t error;
    int rc = Judy1Unset(&judy_, (Word_t)n, &error);
    if (rc == JERR)
        THROW_PLAIN(MemoryException, "Judy1Unset");
    if (rc)
        timestamp_++;
    return rc == 1;
}

int64_t Bit::length() const noexcept {
    // Counts over the whole index range; a null array gives 0 without a call.
    return judy_ ? (int64_t)Judy1Count(judy_, 0, (Word_t)-1, PJE0) : 0;
}

void Bit::map(void (*apply)(int64_t n, void *ap), void *ap) const {
    VREL_ASSERT(apply);
    unsigned stamp = timestamp_;
    Word_t index = 0;
    for (int found = Judy1First(judy_, &index, PJE0); found == 1; found = Judy1Next(judy_, &index, PJE0)) {
        apply((int64_t)index, ap);
        VREL_ASSERT(timestamp_ == stamp);
    }
}

void Bit::rmap(void (*apply)(int64_t n, void *ap), void *ap) const {
    VREL_ASSERT(apply);
    unsigned stamp = timestamp_;
    // Starting from the largest index lets Judy1Last find the largest member.
    Word_t index = (Word_t)-1;
    for (int found = Judy1Last(judy_, &index, PJE0); found == 1; found = Judy1Prev(judy_, &index, PJE0)) {
        apply((int64_t)index, ap);
        VREL_ASSERT(timestamp_ == stamp);
    }
}

void Bit::copyInto(Bit &to) const {
    map([&to](int64_t n) { to.put(n); });
}

bool Bit::lt(const Bit *s, const Bit *t) {
    if (!s) {
        VREL_ASSERT(t);
        return true; // no set at all is below every set that exists, an empty one included
    }
    // A proper subset has fewer members, so an equal or larger s fails before any walk. For s {1}
    // and t {1,2}, the lengths pass and 1 is then found in t.
    if (!t || s->length() >= t->length())
        return false;
    bool all = true;
    s->map([&](int64_t n) { all = all && t->member(n); });
    return all;
}

bool Bit::eq(const Bit *s, const Bit *t) {
    // Also covers both being null.
    if (s == t)
        return true;
    if (!s || !t || s->length() != t->length())
        return false;
    bool all = true;
    s->map([&](int64_t n) { all = all && t->member(n); });
    return all;
}

Bit Bit::union_(const Bit *s, const Bit *t) {
    if (!s)
        VREL_ASSERT(t);
    Bit result;
    if (s)
        s->copyInto(result);
    if (t)
        t->copyInto(result);
    return result;
}

Bit Bit::inter(const Bit *s, const Bit *t) {
    if (!s)
        VREL_ASSERT(t);
    Bit result;
    if (!s || !t)
        return result;
    // Walks the smaller set and tests each member in the larger, so the cost follows the smaller
    // size.
    const Bit *small = s->length() <= t->length() ? s : t;
    const Bit *large = small == s ? t : s;
    small->map([&](int64_t n) {
        if (large->member(n))
            result.put(n);
    });
    return result;
}

Bit Bit::minus(const Bit *s, const Bit *t) {
    if (!t)
        VREL_ASSERT(s);
    Bit result;
    if (!s)
        return result;
    s->map([&](int64_t n) {
        // A null t removes nothing, so the result is a copy of s.
        if (!t || !t->member(n))
            result.put(n);
    });
    return result;
}

Bit Bit::diff(const Bit *s, const Bit *t) {
    if (!s)
        VREL_ASSERT(t);
    Bit result;
    auto addMissing = [&result](const Bit *from, const Bit *other) {
        if (from)
            from->map([&](int64_t n) {
                if (!other || !other->member(n))
                    result.put(n);
            });
    };
    // Each side adds what the other lacks: {1,2} and {2,3} give {1,3}.
    addMissing(s, t);
    addMissing(t, s);
    return result;
}

void Bit::rewind() noexcept {
    cursor_ = 0;
    started_ = false;
}

int64_t Bit::next() noexcept {
    Word_t index = cursor_;
    // The first call finds the smallest member from 0; later calls search strictly after cursor_,
    // so the array is read as it stands now.
    int found = started_ ? Judy1Next(judy_, &index, PJE0) : Judy1First(judy_, &index, PJE0);
    if (found != 1)
        return -1;
    cursor_ = index;
    started_ = true;
    return (int64_t)index;
}

} // namespace vrel
