#pragma once
// Cryptographically strong random bytes and numbers from the system's generator (through libsodium):
// session ids, salts and tokens, and the jitter of Time::backoff. Thread-safe.
#include <cstddef>
#include <cstdint>

namespace vrel::Random {

/** Fills n bytes; always true. */
bool bytes(void *buffer, size_t n);
/** A uniformly distributed 64-bit number. */
uint64_t number();

} // namespace vrel::Random
