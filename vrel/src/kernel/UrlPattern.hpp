#pragma once
// The one lookup of a path among URL patterns, shared by the servlet mapping of a context and the
// resource collections of security constraints, so that a path reaches the servlet under exactly the
// pattern that protects it. Patterns: exact paths, prefixes ending in "/*", extensions "*.ext" and
// the default "/". An extension is that of the path's last segment: /dir.v2/page.csp has ".csp".
#include <cstring>
#include <string>

namespace vrel::UrlPattern {

enum Kind { None = 0, Exact, Prefix, Extension, Default };

struct Match {
    /** What lookup gave for the pattern found; null when nothing matched. */
    const char *value = nullptr;
    Kind kind = None;
    /** Length of the servlet path: the matched part of the path. */
    size_t servletPathLength = 0;
    /** The rest of the path after a prefix match (empty when the whole path matched); else null. */
    const char *pathInfo = nullptr;
};

/** A NUL-terminated key built on the stack, or on the heap for very long paths. */
class Key {
public:
    const char *set(const char *head, size_t length, const char *tail) {
        size_t tailLength = strlen(tail);
        char *out = stack_;
        if (length + tailLength + 1 > sizeof stack_) {
            heap_.resize(length + tailLength + 1);
            out = heap_.data();
        }
        memcpy(out, head, length);
        memcpy(out + length, tail, tailLength + 1);
        return out;
    }

private:
    char stack_[1040];
    std::string heap_;
};

// Finds the pattern of path: the path itself, then the longest prefix pattern ("/*" after the path,
// then after each '/' from the end down to position firstSlash), then the extension of the last
// segment (none when the segment starts with its last '.'), then "/". lookup(key) gives the value of
// a pattern or null. Paths shorter than two characters go straight to "/".
template <class Lookup>
Match find(const char *path, size_t firstSlash, Lookup &&lookup) {
    Key key;
    const size_t n = strlen(path);
    if (n >= 2) {
        if (const char *value = lookup(path))
            return {value, Exact, n, nullptr};
        if (const char *value = lookup(key.set(path, n, "/*")))
            return {value, Prefix, n, path + n};
        for (size_t i = n; i-- > firstSlash && i > 0;)
            if (path[i] == '/')
                if (const char *value = lookup(key.set(path, i, "/*")))
                    return {value, Prefix, i, path + i};
        const char *slash = strrchr(path, '/');
        const char *segment = slash ? slash + 1 : path;
        const char *dot = strrchr(segment, '.');
        if (dot && dot != segment)
            if (const char *value = lookup(key.set("*", 1, dot)))
                return {value, Extension, n, nullptr};
    }
    if (const char *value = lookup("/"))
        return {value, Default, n, nullptr};
    return {};
}

} // namespace vrel::UrlPattern
