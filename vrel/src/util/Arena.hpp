#pragma once
// Region allocator: many small blocks carved from large chunks and released together. Each
// connection owns one for everything of its current request; containers and strings take it as
// their std::pmr::memory_resource. Released chunks stay on a short per-thread spare list so a busy
// server seldom asks the system for new ones.
#include <cstdint>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>

namespace vrel {

class Arena : public std::pmr::memory_resource {
public:
    /** Alignment of every block. */
    static constexpr int64_t Align = 16;
    /** A chunk starts with a copy of the arena's state before the chunk was added. */
    static constexpr int64_t HeaderSize = 32;
    /** Room a new chunk has beyond the request that made it. */
    static constexpr int64_t ChunkSlack = 10240;
    /** Spare chunks kept per thread; more go back to the system. */
    static constexpr int MaxSpares = 10;
    /** The largest chunk kept as a spare, bytes: a larger one (a large body's parameters) goes back to
     *  the system, so that what a thread keeps stays small whatever its requests carried. */
    static constexpr int64_t SpareMax = 1 << 20;

    /** Once per process; the container's set-up calls it, and so does every new arena. */
    static void init();

    /** An empty arena; gives the calling thread its spare list if it has none yet. */
    Arena();
    ~Arena() override;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    /** nbytes > 0 uninitialised bytes, 16-byte aligned; failure raises MemoryException at the given location. */
    void *alloc(int64_t nbytes, const char *func, const char *file, int line);
    /** count * nbytes zeroed bytes; an overflowing product raises MemoryException. */
    void *calloc(int64_t count, int64_t nbytes, const char *func, const char *file, int line);
    /** Runs the cleanups, newest first, then releases every chunk; the arena stays usable, empty. */
    void free() noexcept;

    /** What an object living in the arena must give back before its memory goes (a destructor). */
    using Cleanup = void (*)(void *data) noexcept;
    /** Has cleanup(data) run when the arena is freed or destroyed; cleanups run newest first, once. */
    void addCleanup(Cleanup cleanup, void *data);
    /** A T made in the arena; one that needs its destructor gets it run as a cleanup. */
    template <class T, class... Args>
    T *make(Args &&...args) {
        T *object = new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
        if constexpr (!std::is_trivially_destructible_v<T>)
            addCleanup([](void *data) noexcept { static_cast<T *>(data)->~T(); }, object);
        return object;
    }
    /** Frees the arena made with new and clears the caller's pointer. */
    static void dispose(Arena **A);

    /** The arena of the request the calling thread serves, null on threads that serve none. */
    static Arena *requestArena() noexcept;
    static void setRequestArena(Arena *arena) noexcept;

    /** The memory of arena, or of the heap for a null arena: what containers built "in an arena or on the heap" use. */
    static std::pmr::memory_resource *resource(Arena *arena) noexcept {
        return arena ? static_cast<std::pmr::memory_resource *>(arena) : std::pmr::new_delete_resource();
    }

    /** Number of spare chunks the calling thread holds. */
    static int spareChunks() noexcept;

    /** Raises AssertException "A" at the caller's location for a null arena. */
    static Arena *require(Arena *A, const char *func, const char *file, int line);

    /** The header of a chunk; only the arena's own code looks inside. */
    struct Chunk;

private:
    void grow(int64_t nbytes, const char *func, const char *file, int line);
    void *do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void *, size_t, size_t) noexcept override {}
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

    struct CleanupLink;
    void runCleanups() noexcept;

    CleanupLink *cleanups_ = nullptr;
    Chunk *prev_ = nullptr;
    char *avail_ = nullptr;
    char *limit_ = nullptr;
};

} // namespace vrel

#define ARENA_ALLOC(A, n) ::vrel::Arena::require((A), __func__, __FILE__, __LINE__)->alloc((n), __func__, __FILE__, __LINE__)
#define ARENA_CALLOC(A, c, n)                                                                                          \
    ::vrel::Arena::require((A), __func__, __FILE__, __LINE__)->calloc((c), (n), __func__, __FILE__, __LINE__)
