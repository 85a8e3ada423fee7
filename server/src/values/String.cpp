#include "values/String.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "util/Arena.hpp"

namespace corvan::String {

namespace {

constexpr char Hex[] = "0123456789ABCDEF";

// JSON: 0 copied, 1 written as \u00XX, else the character written after a backslash.
constexpr auto JSONTable = [] {
    struct {
        unsigned char c[256] = {};
    } t;
    for (int b = 0; b < 0x20; b++)
        t.c[b] = 1;
    // DEL is legal JSON as it stands, but the framework's own reader (and some others) refuse it raw.
    t.c[0x7F] = 1;
    t.c[0x08] = 'b';
    t.c[0x09] = 't';
    t.c[0x0A] = 'n';
    t.c[0x0C] = 'f';
    t.c[0x0D] = 'r';
    t.c['"'] = '"';
    t.c['/'] = '/';
    t.c['\\'] = '\\';
    return t;
}();

// URL: true for the bytes copied unchanged.
constexpr auto URLSafe = [] {
    struct {
        bool c[256] = {};
    } t;
    for (int b = '0'; b <= '9'; b++)
        t.c[b] = true;
    for (int b = 'A'; b <= 'Z'; b++)
        t.c[b] = t.c[b + 32] = true;
    for (unsigned char b : std::string_view("!$'()*+,-.;_~"))
        t.c[b] = true;
    return t;
}();

char *allocate(vrel::Arena *A, size_t length) {
    return static_cast<char *>(vrel::Arena::require(A, __func__, __FILE__, __LINE__)
                                   ->alloc(static_cast<int64_t>(length + 1), __func__, __FILE__, __LINE__));
}

bool isEntityCharacter(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

/** The length of the entity that starts at the ampersand s, 0 when s starts none. */
size_t entityLength(const char *s) noexcept {
    size_t n = 1;
    while (isEntityCharacter(static_cast<unsigned char>(s[n])))
        n++;
    return s[n] == ';' ? n + 1 : 0;
}

} // namespace

const char *escapeSQL(vrel::Arena *A, const char *s) {
    if (!s)
        return nullptr;
    size_t extra = 0;
    for (const char *p = s; *p; p++)
        extra += (*p == '%' || *p == '\'' || *p == '"');
    if (!extra)
        return s;
    char *out = allocate(A, strlen(s) + extra), *q = out;
    for (const char *p = s; *p; p++) {
        switch (*p) {
        case '%': *q++ = '%'; break;
        case '\'': *q++ = '\''; break;
        case '"': *q++ = '\\'; break;
        }
        *q++ = *p;
    }
    *q = 0;
    return out;
}

namespace {

/** The bytes escapeJSON adds to s; the length of s into length. */
size_t jsonExtra(const char *s, size_t &length) noexcept {
    size_t extra = 0;
    length = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++, length++) {
        unsigned char k = JSONTable.c[*p];
        extra += k == 0 ? 0 : k == 1 ? 5 : 1;
    }
    return extra;
}

/** Writes s escaped at q, which has room for it; the end of what was written. */
char *writeJSON(char *q, const char *s) noexcept {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        unsigned char k = JSONTable.c[*p];
        if (k == 0) {
            *q++ = static_cast<char>(*p);
        } else if (k == 1) {
            memcpy(q, "\\u00", 4);
            q[4] = Hex[*p >> 4];
            q[5] = Hex[*p & 0xF];
            q += 6;
        } else {
            *q++ = '\\';
            *q++ = static_cast<char>(k);
        }
    }
    return q;
}

} // namespace

const char *escapeJSON(vrel::Arena *A, const char *s) {
    if (!s)
        return nullptr;
    size_t length;
    size_t extra = jsonExtra(s, length);
    if (!extra)
        return s;
    char *out = allocate(A, length + extra);
    *writeJSON(out, s) = 0;
    return out;
}

void appendJSON(std::string &out, const char *s) {
    if (!s)
        return;
    size_t length;
    size_t extra = jsonExtra(s, length);
    if (!extra) {
        out.append(s, length);
        return;
    }
    size_t at = out.size();
    out.resize(at + length + extra);
    writeJSON(out.data() + at, s);
}

const char *escapeURL(vrel::Arena *A, const char *s) {
    if (!s)
        return nullptr;
    size_t length = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        length += URLSafe.c[*p] ? 1 : 3;
    char *out = allocate(A, length), *q = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (URLSafe.c[*p]) {
            *q++ = static_cast<char>(*p);
        } else {
            *q++ = '%';
            *q++ = Hex[*p >> 4];
            *q++ = Hex[*p & 0xF];
        }
    }
    *q = 0;
    return out;
}

const char *entityify(vrel::Arena *A, const char *s) {
    if (!s)
        return nullptr;
    size_t length = 0, extra = 0;
    for (const char *p = s; *p; p++, length++) {
        switch (*p) {
        case '"':
        case '\'': extra += 4; break; // &#34; &#39;
        case '<':
        case '>': extra += 3; break; // &lt; &gt;
        case '&': extra += 4; break; // &amp;, or kept: the reserve covers both
        }
    }
    if (!extra)
        return s;
    char *out = allocate(A, length + extra), *q = out;
    for (const char *p = s; *p; p++) {
        const char *entity = nullptr;
        switch (*p) {
        case '"': entity = "&#34;"; break;
        case '\'': entity = "&#39;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&':
            if (size_t n = entityLength(p)) {
                memcpy(q, p, n);
                q += n;
                p += n - 1;
                continue;
            }
            entity = "&amp;";
            break;
        }
        if (entity) {
            size_t n = strlen(entity);
            memcpy(q, entity, n);
            q += n;
        } else {
            *q++ = *p;
        }
    }
    *q = 0;
    return out;
}

} // namespace corvan::String
