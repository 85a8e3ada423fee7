#pragma once
// Hash and comparison of C-string keys, the defaults of the string-keyed tables, sets and LRU maps.
// Iteration order over string keys follows from this exact hash.
#include <cstdint>

namespace vrel::StringKey {

/** ELF hash over the bytes taken as signed, in a 64-bit accumulator; "" hashes to 0. */
uint64_t hash(const char *x);
/** strcmp: 0 means equal. */
int cmp(const char *a, const char *b);

} // namespace vrel::StringKey
