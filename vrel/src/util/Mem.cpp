/*
 * Wraps malloc, calloc, realloc and free so that a failed or oversized request throws
 * MemoryException carrying the caller's function, file and line instead of returning null. Sizes
 * arrive as signed 64-bit counts and are checked against size_t before any call.
 */
#include "util/Mem.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exceptions/Exception.hpp"

namespace vrel::Mem {

namespace {
[[noreturn]] void fail(const char *func, const char *file, int line) {
    // An allocator that fails need not set errno, so ENOMEM is used when errno is zero.
    int error = errno ? errno : ENOMEM;
    char text[256];
    throw MemoryException(strerror_r(error, text, sizeof text), func, file, line);
}
} // namespace

void *alloc(int64_t nbytes, const char *func, const char *file, int line) {
    VREL_ASSERT(nbytes > 0);
    if ((uint64_t)nbytes > SIZE_MAX)
        fail(func, file, line);
    void *p = ::malloc((size_t)nbytes);
    if (!p)
        fail(func, file, line);
    return p;
}

void *calloc(int64_t count, int64_t nbytes, const char *func, const char *file, int line) {
    VREL_ASSERT(count > 0);
    VREL_ASSERT(nbytes > 0);
    int64_t total;
    // Example: 2^32 members of 2^32 bytes overflow int64_t, so the request fails here before
    // calloc is called.
    if (__builtin_mul_overflow(count, nbytes, &total) || (uint64_t)total > SIZE_MAX) {
        errno = ENOMEM;
        fail(func, file, line);
    }
    void *p = ::calloc((size_t)count, (size_t)nbytes);
    if (!p)
        fail(func, file, line);
    return p;
}

void *resize(void *ptr, int64_t nbytes, const char *func, const char *file, int line) {
    VREL_ASSERT(ptr);
    VREL_ASSERT(nbytes > 0);
    if ((uint64_t)nbytes > SIZE_MAX)
        fail(func, file, line);
    void *p = ::realloc(ptr, (size_t)nbytes);
    if (!p)
        fail(func, file, line);
    return p;
}

void free(void *ptr, const char *, const char *, int) noexcept { ::free(ptr); }

} // namespace vrel::Mem
