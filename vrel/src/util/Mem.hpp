#pragma once
// Checked heap allocation for the places that need raw memory (arenas, C library buffers):
// it never returns null, a failure raises MemoryException at the caller's location.
#include <cstdint>
#include <type_traits>

namespace vrel::Mem {

void *alloc(int64_t nbytes, const char *func, const char *file, int line);
/** Zeroed; count * nbytes is checked for overflow. */
void *calloc(int64_t count, int64_t nbytes, const char *func, const char *file, int line);
void *resize(void *ptr, int64_t nbytes, const char *func, const char *file, int line);
void free(void *ptr, const char *func, const char *file, int line) noexcept;

} // namespace vrel::Mem

#define ALLOC(n) ::vrel::Mem::alloc((n), __func__, __FILE__, __LINE__)
#define CALLOC(c, n) ::vrel::Mem::calloc((c), (n), __func__, __FILE__, __LINE__)
#define RESIZE(p, n) ((p) = (std::remove_reference_t<decltype(p)>)::vrel::Mem::resize((p), (n), __func__, __FILE__, __LINE__))
#define FREE(p) ((void)(::vrel::Mem::free((p), __func__, __FILE__, __LINE__), (p) = nullptr))
