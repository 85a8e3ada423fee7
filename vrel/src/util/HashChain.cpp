/*
 * Chooses a hash chain store's bucket count by scanning an ascending prime table: hint 100 with
 * smallest 19 gives 67.
 */
#include "util/HashChain.hpp"

namespace vrel::detail {

int bucketCount(int hint, int smallest) noexcept {
    static constexpr int primes[] = {19, 37, 67, 127, 509, 1021, 2053, 4093, 8191, 16381, 32771, 65521};
    int size = smallest;
    for (int p : primes)
        if (p >= smallest && p < hint)
            size = p;
    return size;
}

} // namespace vrel::detail
