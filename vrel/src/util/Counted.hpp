#pragma once
// The one handle for objects that count their own holders (principals, sessions, processes): a copy
// takes a reference, a destruction or reset drops it, and the object decides at its own release what
// dropping the last reference means (a purged principal deletes itself, a session goes back to its
// manager, a process deletes itself). The object provides increment() and decrement(); Counted is
// the count most of them carry. A handle is used by one thread at a time, as any value; the count
// itself is atomic, so handles to one object may live on many threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vrel {

/** The atomic count of a counted object; the object adds the release rule around decrementCount(). */
class Counted {
public:
    int64_t refcount() const noexcept { return count_.load(std::memory_order_acquire); }

protected:
    Counted() = default;
    ~Counted() = default;
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;

    void incrementCount() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    /** Drops one; true when it was the last. Acquire-release so the one who frees sees every write
     *  the other holders made. */
    bool decrementCount() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) <= 1; }
    /** For an object that starts with references already given out. */
    void setCount(int64_t count) noexcept { count_.store(count, std::memory_order_release); }

private:
    std::atomic<int64_t> count_{0};
};

/** A counted reference to a T; empty or holding one reference that it gives back when it goes. */
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    /** Takes a new reference to object (which may be null). */
    explicit Ref(T *object) noexcept : object_(object) {
        if (object_)
            object_->increment();
    }
    /** Takes over a reference already counted for the caller, without counting another. */
    static Ref adopt(T *object) noexcept {
        Ref r;
        r.object_ = object;
        return r;
    }

    Ref(const Ref &other) noexcept : Ref(other.object_) {}
    Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    /** From a handle of a derived type (a session as the request sees it). */
    template <class U>
    Ref(Ref<U> &&other) noexcept : object_(other.detach()) {}
    template <class U>
    Ref(const Ref<U> &other) noexcept : Ref(other.get()) {}

    Ref &operator=(Ref other) noexcept {
        swap(other);
        return *this;
    }
    ~Ref() { reset(); }

    /** Drops the reference (the object's release may free it) and leaves the handle empty. */
    void reset() noexcept {
        if (T *object = std::exchange(object_, nullptr))
            object->decrement();
    }
    /** Gives the reference up to the caller, who must drop it through the object's decrement(). */
    [[nodiscard]] T *detach() noexcept { return std::exchange(object_, nullptr); }
    void swap(Ref &other) noexcept { std::swap(object_, other.object_); }

    T *get() const noexcept { return object_; }
    T *operator->() const noexcept { return object_; }
    T &operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    friend bool operator==(const Ref &a, const Ref &b) noexcept { return a.object_ == b.object_; }
    friend bool operator==(const Ref &a, std::nullptr_t) noexcept { return a.object_ == nullptr; }
    friend bool operator==(const Ref &a, const T *b) noexcept { return a.object_ == b; }

private:
    T *object_ = nullptr;
};

} // namespace vrel
