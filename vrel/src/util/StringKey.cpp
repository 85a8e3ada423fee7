#include "util/StringKey.hpp"

#include "util/Str.hpp"

namespace vrel::StringKey {

// Typed adapters: the tables take functions of their key type, Str hashes untyped keys.
uint64_t hash(const char *x) { return Str::hash(x); }

int cmp(const char *a, const char *b) { return Str::cmp(a, b); }

} // namespace vrel::StringKey
