#pragma once
// Hash and comparison of C-string keys, the defaults of the string-keyed tables, sets and LRU maps.
// Iteration order over string keys follows from this exact hash.
#include <cstdint>

namespace vrel::StringKey {

/** Str::hash for string keys; "" hashes to 0. */
uint64_t hash(const char *x);
/** Str::cmp: 0 means equal. */
int cmp(const char *a, const char *b);

} // namespace vrel::StringKey
