#pragma once
// A sparse set of ids (64-bit, never negative) on a Judy1 array. The engine keeps its id sets in it:
// the hosts a user may see, the hosts and services a rule or a report covers, the members of a group.
// Nothing here locks: callers that share a set hold their own lock.
#include <cstdint>
#include <type_traits>

namespace vrel {

class Bit {
public:
    Bit() noexcept = default;
    ~Bit();
    Bit(Bit &&other) noexcept;
    Bit &operator=(Bit &&other) noexcept;
    Bit(const Bit &) = delete;
    Bit &operator=(const Bit &) = delete;

    /** Removes every member. */
    void clear() noexcept;
    /** True when n was not yet a member. n must not be negative; MemoryException "Judy1Set" when Judy fails. */
    bool put(int64_t n);
    bool member(int64_t n) const noexcept;
    /** True when n was a member; MemoryException "Judy1Unset" when Judy fails. */
    bool remove(int64_t n);
    int64_t length() const noexcept;

    /** apply(n, ap) for every member, ascending; apply must not put or remove (AssertException). */
    void map(void (*apply)(int64_t n, void *ap), void *ap) const;
    /** The same, descending. */
    void rmap(void (*apply)(int64_t n, void *ap), void *ap) const;
    template <class F> void map(F &&apply) const { map(&call<F>, (void *)&apply); }
    template <class F> void rmap(F &&apply) const { rmap(&call<F>, (void *)&apply); }

    /** Proper subset. A null s is below every set t, even an empty one; a null t gives false; both
     *  null: AssertException "t". */
    static bool lt(const Bit *s, const Bit *t);
    /** Same members; false when either is null (unless both are the same pointer). */
    static bool eq(const Bit *s, const Bit *t);
    /** New sets. A null operand counts as empty; both null: AssertException ("s" for minus, else "t"). */
    static Bit union_(const Bit *s, const Bit *t);
    static Bit inter(const Bit *s, const Bit *t);
    static Bit minus(const Bit *s, const Bit *t);
    /** Symmetric difference. */
    static Bit diff(const Bit *s, const Bit *t);

    /** Restarts the iteration of next(). */
    void rewind() noexcept;
    /** The next member in ascending order, the smallest after a rewind; -1 when none is left. */
    int64_t next() noexcept;

private:
    template <class F> static void call(int64_t n, void *f) { (*static_cast<std::remove_reference_t<F> *>(f))(n); }
    void copyInto(Bit &to) const;

    void *judy_ = nullptr;
    uint64_t cursor_ = 0;
    bool started_ = false;
    unsigned timestamp_ = 0;
};

} // namespace vrel
