#pragma once
// The one way to hold a cached object (host, host group, message format, user): a move-only handle of a
// borrow for reading or for writing, like std::unique_lock. The object goes back to its cache when the
// handle goes, on every path, also when an exception passes; reset gives it back earlier. A read borrow
// gives the object const. An empty handle (nothing cached under the id) tests false.
#include <type_traits>
#include <utility>

namespace corvan {

class CacheManager;
struct CachedObject;

/** Gives a borrow back to the manager; only the handles call it. */
void giveBack(CacheManager &manager, int slot, long long key);

template <class T, bool Exclusive>
class Borrow {
public:
    using Object = std::conditional_t<Exclusive, T, const T>;

    Borrow() noexcept = default;
    Borrow(Borrow &&other) noexcept { take(other); }
    Borrow &operator=(Borrow &&other) {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Borrow(const Borrow &) = delete;
    Borrow &operator=(const Borrow &) = delete;
    ~Borrow() { reset(); }

    /** The same borrow typed as the kind's record (T derives from U). */
    template <class U>
    explicit Borrow(Borrow<U, Exclusive> &&other) noexcept
        : manager_(other.manager_), slot_(other.slot_), key_(other.key_),
          object_(static_cast<T *>(std::exchange(other.object_, nullptr))) {}

    Object *get() const noexcept { return object_; }
    Object *operator->() const noexcept { return object_; }
    Object &operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    /** Gives the object back now; the handle is empty afterwards. A kind with a static written(const T &)
     *  hears of the end of each write borrow first, while the object is still held. */
    void reset() {
        if (object_) {
            T *object = std::exchange(object_, nullptr);
            if constexpr (Exclusive && requires(const T &t) { T::written(t); })
                T::written(*object);
            giveBack(*manager_, slot_, key_);
        }
    }

private:
    friend class CacheManager;
    template <class, bool>
    friend class Borrow;

    Borrow(CacheManager &manager, int slot, long long key, T *object) noexcept
        : manager_(&manager), slot_(slot), key_(key), object_(object) {}

    void take(Borrow &other) noexcept {
        manager_ = other.manager_;
        slot_ = other.slot_;
        key_ = other.key_;
        object_ = std::exchange(other.object_, nullptr);
    }

    CacheManager *manager_ = nullptr;
    int slot_ = 0;
    long long key_ = 0;
    T *object_ = nullptr;
};

template <class T>
using ReadBorrow = Borrow<T, false>;
template <class T>
using WriteBorrow = Borrow<T, true>;

} // namespace corvan
