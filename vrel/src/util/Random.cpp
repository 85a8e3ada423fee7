#include "util/Random.hpp"

#include <sodium.h>

#include "exceptions/Exception.hpp"

namespace vrel::Random {

namespace {
// sodium_init is idempotent and thread-safe; it picks the system source once.
void init() {
    static const int rc = sodium_init();
    VREL_ASSERT(rc >= 0);
}
} // namespace

bool bytes(void *buffer, size_t n) {
    if (n == 0)
        return true;
    VREL_ASSERT(buffer);
    init();
    randombytes_buf(buffer, n);
    return true;
}

uint64_t number() {
    uint64_t n;
    bytes(&n, sizeof n);
    return n;
}

} // namespace vrel::Random
