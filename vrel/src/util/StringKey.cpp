#include "util/StringKey.hpp"

#include <cstring>

#include "exceptions/Exception.hpp"

namespace vrel::StringKey {

uint64_t hash(const char *x) {
    VREL_ASSERT(x);
    uint64_t h = 0;
    for (const char *p = x; *p; p++) {
        h = h * 16 + (uint64_t)(int64_t)(signed char)*p;
        uint64_t g = h & 0xF0000000u;
        if (g)
            h = (h ^ (g >> 24)) & ~g;
    }
    return h;
}

int cmp(const char *a, const char *b) {
    VREL_ASSERT(a && b);
    return strcmp(a, b);
}

} // namespace vrel::StringKey
