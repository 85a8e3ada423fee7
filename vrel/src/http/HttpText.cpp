/*
 * Decodes request paths in place and builds escaped copies of texts in a memory resource.
 * decodePath can write over the bytes it reads because decoding only shortens the text. escape
 * scans its input twice: first to size one exact allocation, then to fill it.
 */
#include "http/HttpText.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory_resource>

#include "net/URL.hpp"

namespace vrel::HttpText {

static bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

bool decodePath(char *path) noexcept {
    // w never passes r, since each three-byte escape yields one byte, so "a%41" becomes "aA" in
    // the same buffer.
    unsigned char *r = (unsigned char *)path, *w = r;
    for (; *r; r++) {
        unsigned char c = *r;
        if (c == '%') {
            // The && stops at a NUL in r[1], so r[2] is never read past the terminator.
            if (!isxdigit(r[1]) || !isxdigit(r[2]))
                return false;
            const char hex[3] = {(char)r[1], (char)r[2], 0};
            c = (unsigned char)strtoul(hex, nullptr, 16);
            r += 2;
        }
        // Checked after decoding, so "%0A" is refused like a raw control byte.
        if (isControl(c))
            return false;
        *w++ = c;
    }
    *w = 0;
    return true;
}

static bool isUnsafe(unsigned char c, bool query) noexcept { return URL::isunsafe(c) || (query && strchr("&=+", c)); }

const char *escape(std::pmr::memory_resource *A, const char *s, bool query) {
    if (!s)
        return nullptr;
    size_t extra = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (isUnsafe(*p, query))
            extra += 2;
    size_t length = strlen(s);
    // Each unsafe byte grows by two: 5 bytes with 2 unsafe take 5 + 4 + 1 = 10 bytes, NUL
    // included.
    char *t = (char *)A->allocate(length + extra + 1, 1);
    char *w = t;
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (isUnsafe(*p, query)) {
            *w++ = '%';
            *w++ = hex[*p >> 4];
            *w++ = hex[*p & 15];
        } else {
            *w++ = (char)*p;
        }
    }
    *w = 0;
    return t;
}

} // namespace vrel::HttpText
