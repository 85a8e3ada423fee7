#include "values/String.hpp"

#include <cstring>
#include <string>
#include <string_view>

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

std::string escapeSQL(const char *s) {
    std::string out;
    if (!s)
        return out;
    for (const char *p = s; *p; p++) {
        switch (*p) {
        case '%': out += '%'; break;
        case '\'': out += '\''; break;
        case '"': out += '\\'; break;
        }
        out += *p;
    }
    return out;
}

namespace {

/** The bytes the JSON escaping adds to s; the length of s into length. */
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

std::string escapeJSON(const char *s) {
    std::string out;
    appendJSON(out, s);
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

std::string escapeURL(const char *s) {
    std::string out;
    if (!s)
        return out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (URLSafe.c[*p]) {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += Hex[*p >> 4];
            out += Hex[*p & 0xF];
        }
    }
    return out;
}

std::string entityify(const char *s) {
    std::string out;
    if (!s)
        return out;
    for (const char *p = s; *p; p++) {
        switch (*p) {
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&':
            if (size_t n = entityLength(p)) {
                out.append(p, n);
                p += n - 1;
            } else {
                out += "&amp;";
            }
            break;
        default: out += *p;
        }
    }
    return out;
}

} // namespace corvan::String
