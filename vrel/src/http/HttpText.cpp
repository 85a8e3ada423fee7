#include "http/HttpText.hpp"

#include <cstring>
#include <memory_resource>

namespace vrel::HttpText {

static int hexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

bool decodePath(char *path) noexcept {
    unsigned char *r = (unsigned char *)path, *w = r;
    for (; *r; r++) {
        unsigned char c = *r;
        if (c == '%') {
            int high = hexValue(r[1]);
            int low = high < 0 ? -1 : hexValue(r[2]);
            if (low < 0)
                return false;
            c = (unsigned char)(high * 16 + low);
            r += 2;
        }
        if (isControl(c))
            return false;
        *w++ = c;
    }
    *w = 0;
    return true;
}

char *unescape(char *text) noexcept {
    if (!text)
        return nullptr;
    unsigned char *r = (unsigned char *)text, *w = r;
    for (; *r; r++) {
        if (*r == '+') {
            *w++ = ' ';
        } else if (*r == '%') {
            int high = hexValue(r[1]);
            int low = high < 0 ? -1 : hexValue(r[2]);
            if (low < 0) {
                if (!r[1] || !r[2])
                    break;
                *w++ = *r;
                continue;
            }
            *w++ = (unsigned char)(high * 16 + low);
            r += 2;
        } else {
            *w++ = *r;
        }
    }
    *w = 0;
    return text;
}

char *normalize(char *path) noexcept {
    if (!path)
        return nullptr;
    char *w = path;
    const char *r = path;
    const bool absolute = *r == '/';
    while (*r) {
        while (*r == '/')
            r++;
        const char *segment = r;
        while (*r && *r != '/')
            r++;
        size_t length = (size_t)(r - segment);
        if (length == 0 || (length == 1 && segment[0] == '.'))
            continue;
        if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            // Back to the slash before the last segment written, never above the start.
            while (w > path && *--w != '/')
                ;
            continue;
        }
        if (w > path || absolute)
            *w++ = '/';
        memmove(w, segment, length);
        w += length;
    }
    if (w == path)
        *w++ = '/';
    else if (r > path && r[-1] == '/' && w[-1] != '/')
        *w++ = '/';
    *w = 0;
    return path;
}

bool isAbsolute(const char *url) noexcept {
    if (!url || !*url)
        return false;
    const char *colon = strchr(url + 1, ':');
    return colon && colon[1] == '/' && colon[2] == '/';
}

static bool isUnsafe(unsigned char c, bool query) noexcept {
    if (c <= 32 || c >= 127)
        return true;
    if (strchr("\"#%<>[\\]^`{|}", c))
        return true;
    return query && strchr("&=+", c);
}

const char *escape(std::pmr::memory_resource *A, const char *s, bool query) {
    if (!s)
        return nullptr;
    size_t extra = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (isUnsafe(*p, query))
            extra += 2;
    if (!extra)
        return s;
    size_t length = strlen(s);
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
