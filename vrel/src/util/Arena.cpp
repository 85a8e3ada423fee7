/*
 * Carves blocks from a chain of chunks. prev_, avail_ and limit_ describe the current chunk, and
 * each chunk's header saves the state that was current before it was added, so free() can walk
 * back down the chain, restoring that state as it goes. Chunks that free() releases go onto a
 * per-thread spare list reached through a pthread key, and grow() looks there before it calls
 * Mem::alloc. Cleanups form a linked list stored in the arena's own memory, and they run before
 * any chunk is released. spares() gives null until init() has created the key.
 */
#include "util/Arena.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"

namespace vrel {

// Laid over the first HeaderSize bytes of every chunk. On a spare list, prev links the spares and
// limit records the chunk's own end.
struct Arena::Chunk {
    // While in use, prev, avail and limit hold the arena's prev_, avail_ and limit_ from before
    // this chunk; free() copies them back.
    Chunk *prev;
    char *avail;
    char *limit;
};
// The header must fit in the HeaderSize bytes that grow() skips before the first block.
static_assert(sizeof(Arena::Chunk) <= Arena::HeaderSize);

// Kept in the arena itself, so registering costs one small block and no lock.
struct Arena::CleanupLink {
    Cleanup cleanup;
    void *data;
    // Points at the cleanup registered just before, so the list runs newest first.
    CleanupLink *next;
};

namespace {

struct Spares {
    // Kept so free() can stop at MaxSpares without walking the list.
    int count;
    Arena::Chunk *first;
};

// Its per-thread value is the thread's Spares; releaseSpares frees a non-null value when the
// thread exits.
pthread_key_t freechunks;
std::once_flag once;
// Stored with release order only after the key exists, so spares() never reads a key that is not
// yet created.
std::atomic<bool> ready{false};
thread_local Arena *requestArena_ = nullptr;

void releaseSpares(void *value) noexcept {
    auto *s = static_cast<Spares *>(value);
    while (s->first) {
        Arena::Chunk *c = s->first;
        s->first = c->prev;
        ::free(c);
    }
    delete s;
}

Spares *spares() noexcept {
    return ready.load(std::memory_order_acquire) ? static_cast<Spares *>(pthread_getspecific(freechunks)) : nullptr;
}

[[noreturn]] void outOfMemory(const char *func, const char *file, int line) {
    char text[256];
    throw MemoryException(strerror_r(ENOMEM, text, sizeof text), func, file, line);
}

} // namespace

// call_once creates the key once even when arenas are made on several threads at the same moment.
// If pthread_key_create fails, the AssertException leaves the flag unset, so the next call tries
// again.
void Arena::init() {
    std::call_once(once, [] {
        int status = pthread_key_create(&freechunks, releaseSpares);
        if (status != 0) {
            char text[256];
            THROW(AssertException, "ThreadData_create() -- %s", strerror_r(status, text, sizeof text));
        }
        ready.store(true, std::memory_order_release);
    });
}

Arena::Arena() {
    init();
    // Only the first arena on a thread makes the list; later arenas on that thread share it.
    if (!pthread_getspecific(freechunks)) {
        auto *f = new Spares{0, nullptr};
        int status = pthread_setspecific(freechunks, f);
        if (status != 0) {
            delete f;
            checkSystemCall(status, "pthread_setspecific((freechunks), (f))", __func__, __FILE__, __LINE__);
        }
    }
}

Arena::~Arena() { free(); }

Arena *Arena::require(Arena *A, const char *func, const char *file, int line) {
    if (!A) [[unlikely]]
        throw AssertException("A", func, file, line);
    return A;
}

void Arena::grow(int64_t nbytes, const char *func, const char *file, int line) {
    // The first spare big enough serves; smaller ones stay on the list for smaller requests
    // instead of being drained by one large block.
    Chunk *c = nullptr;
    char *end = nullptr;
    if (Spares *s = spares()) {
        for (Chunk **link = &s->first; *link; link = &(*link)->prev) {
            Chunk *spare = *link;
            // Usable room runs from the end of the header to the end the chunk had when it was
            // spared.
            if (spare->limit - (reinterpret_cast<char *>(spare) + HeaderSize) >= nbytes) {
                *link = spare->prev;
                s->count--;
                c = spare;
                end = spare->limit;
                break;
            }
        }
    }
    if (!c) {
        // Example: a 32-byte request that needs a new chunk allocates 32 + 32 + 10240 = 10304
        // bytes, and later small blocks fit in the slack.
        int64_t size = nbytes + HeaderSize + ChunkSlack;
        c = static_cast<Chunk *>(Mem::alloc(size, func, file, line));
        end = reinterpret_cast<char *>(c) + size;
    }
    *c = Chunk{prev_, avail_, limit_};
    // The old state was saved in the new chunk's header just above; blocks start right after that
    // header.
    prev_ = c;
    avail_ = reinterpret_cast<char *>(c) + HeaderSize;
    limit_ = end;
}

void *Arena::alloc(int64_t nbytes, const char *func, const char *file, int line) {
    VREL_ASSERT(nbytes > 0);
    // Rejects sizes where rounding up, or the chunk size that grow() computes, would overflow
    // int64_t.
    if (nbytes > INT64_MAX - HeaderSize - ChunkSlack - Align) [[unlikely]]
        outOfMemory(func, file, line);
    // Rounds up to a multiple of Align: 20 becomes (20 + 15) & ~15 = 32.
    nbytes = (nbytes + Align - 1) & ~(Align - 1);
    // Whatever room is left in the current chunk is abandoned once grow() makes another chunk
    // current.
    if (limit_ - avail_ < nbytes)
        grow(nbytes, func, file, line);
    char *p = avail_;
    avail_ += nbytes;
    return p;
}

void *Arena::calloc(int64_t count, int64_t nbytes, const char *func, const char *file, int line) {
    VREL_ASSERT(count > 0);
    VREL_ASSERT(nbytes > 0);
    int64_t total;
    // An overflowing product raises instead of wrapping into a small allocation.
    if (__builtin_mul_overflow(count, nbytes, &total))
        outOfMemory(func, file, line);
    void *p = alloc(total, func, file, line);
    memset(p, 0, (size_t)total);
    return p;
}

void Arena::addCleanup(Cleanup cleanup, void *data) {
    VREL_ASSERT(cleanup);
    auto *link = static_cast<CleanupLink *>(alloc(sizeof(CleanupLink), __func__, __FILE__, __LINE__));
    *link = CleanupLink{cleanup, data, cleanups_};
    cleanups_ = link;
}

// A cleanup may register another (an object it ends may own one): those run too, before any memory goes.
void Arena::runCleanups() noexcept {
    // The head is unlinked before its call, so each cleanup runs once, and one that registers
    // another pushes it where this loop still reads it.
    while (CleanupLink *link = cleanups_) {
        cleanups_ = link->next;
        link->cleanup(link->data);
    }
}

void Arena::free() noexcept {
    runCleanups();
    Spares *s = spares();
    // Each pass pops the current chunk. end is taken from limit_ before the restore, because
    // limit_ still holds that chunk's own end. After the last pass the state is the one from
    // before the first chunk, all null, so the arena is empty and usable again.
    while (prev_) {
        Chunk *c = prev_;
        char *end = limit_;
        prev_ = c->prev;
        avail_ = c->avail;
        limit_ = c->limit;
        // The chunk is kept only while the thread has a list, that list holds fewer than
        // MaxSpares, and the chunk, header included, is at most SpareMax bytes; its header is
        // rewritten with its own end in limit.
        if (s && s->count < MaxSpares && end - reinterpret_cast<char *>(c) <= SpareMax) {
            c->prev = s->first;
            c->limit = end;
            s->first = c;
            s->count++;
        } else {
            ::free(c);
        }
    }
}

void Arena::dispose(Arena **A) {
    VREL_ASSERT(A && *A);
    delete *A;
    *A = nullptr;
}

void *Arena::do_allocate(size_t bytes, size_t alignment) {
    if (bytes > (size_t)INT64_MAX - alignment)
        outOfMemory(__func__, __FILE__, __LINE__);
    // A zero-byte request still gets a 16-byte block, since alloc() requires a positive size.
    int64_t n = bytes ? (int64_t)bytes : 1;
    if (alignment <= (size_t)Align)
        return alloc(n, __func__, __FILE__, __LINE__);
    // Over-aligned requests are rare (cache-line padded types); pay the extra bytes for them.
    char *p = static_cast<char *>(alloc(n + (int64_t)alignment, __func__, __FILE__, __LINE__));
    // Rounds p up to the next multiple of alignment; the extra alignment bytes requested above
    // leave room for the shift.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(uintptr_t)(alignment - 1);
    return reinterpret_cast<void *>(aligned);
}

// thread_local, so each thread sees only the arena it set itself.
Arena *Arena::requestArena() noexcept { return requestArena_; }

void Arena::setRequestArena(Arena *arena) noexcept { requestArena_ = arena; }

int Arena::spareChunks() noexcept {
    Spares *s = spares();
    // Also 0 before init() and on a thread that never made an arena.
    return s ? s->count : 0;
}

} // namespace vrel
