#pragma once
// Key functions for hash tables (vrel::Table) keyed by pointers to ints and to 64-bit ids; every table
// of cached objects is keyed by the object's own id field through LLong's pair. LLong::Hash and
// LLong::Equal are the same pair for the standard containers keyed by the id's value.
#include <cstddef>
#include <cstdint>

namespace corvan {

namespace Int {
/** 0 when the two ints are equal. */
inline int cmp(const int *a, const int *b) noexcept { return *a != *b; }
/** The int itself. */
inline uint64_t hash(const int *a) noexcept { return static_cast<uint64_t>(static_cast<uint32_t>(*a)); }
} // namespace Int

namespace LLong {
/** 0 when the two 64-bit values are equal. */
inline int cmp(const long long *a, const long long *b) noexcept { return *a != *b; }
/** The low 32 bits of the value. */
inline uint64_t hash(const long long *a) noexcept { return static_cast<uint32_t>(*a); }

struct Hash {
    size_t operator()(long long id) const noexcept { return LLong::hash(&id); }
};
struct Equal {
    bool operator()(long long a, long long b) const noexcept { return LLong::cmp(&a, &b) == 0; }
};
} // namespace LLong

} // namespace corvan
