/*
 * Parses URL text into optional parts in one pass over the text (scheme, userinfo, host, port,
 * path, ";" parameters, query, fragment) and renders them back. Rendering escapes each part so
 * that the text parses back to the same values. Parsed parameters are kept in text order, and
 * lookups walk them from the end, so the last one written wins. Rendered texts are cached until a
 * setter drops them. Escaping, unescaping and path normalisation are static helpers that scan()
 * and render() also use.
 */
#include "net/URL.hpp"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

constexpr const char *Masked = "*****";

const struct {
    const char *scheme;
    int port;
} DefaultPorts[] = {
    {"ftp", 21},     {"ssh", 22},     {"telnet", 23}, {"gopher", 70},  {"http", 80},     {"feed", 80},
    {"pop", 110},    {"nntp", 119},   {"imap", 143},  {"ldap", 389},   {"https", 443},   {"ldaps", 636},
    {"imaps", 993},  {"pops", 995},   {"oracle", 1521}, {"mysql", 3306}, {"postgresql", 5432},
};

// A linear, case-insensitive match on the whole name: "HTTPS" gives 443, while "httpx" gives -1.
int defaultPort(const char *scheme) noexcept {
    for (const auto &p : DefaultPorts)
        if (strcasecmp(scheme, p.scheme) == 0)
            return p.port;
    return -1;
}

// The unsafe bytes: 0 to 32, 127 to 255 and 13 others, 175 in all.
constexpr auto Unsafe = [] {
    std::array<bool, 256> table{};
    // Built at compile time, so isunsafe() is a single table read.
    for (int c = 0; c < 256; c++)
        table[c] = c <= 32 || c >= 127;
    for (char c : std::string_view("\"#%<>[\\]^`{|}"))
        table[(unsigned char)c] = true;
    return table;
}();

bool isSchemeChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool isHostChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '~';
}

bool isIPv6Char(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The -1 result lets unescape() leave a malformed escape as written.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The unescaped copy of [start, end); a %00 ends it.
std::string unescaped(const char *start, const char *end) {
    std::string s(start, end);
    URL::unescape(s.data());
    // unescape() shrinks the text in place and ends it with a terminator; resizing to strlen drops
    // the stale tail. For example, "a%41b" becomes "aAb".
    s.resize(strlen(s.c_str()));
    return s;
}

// Each byte for which escaped() holds written "%XX".
template <class Escaped>
std::string escapeIf(const char *text, Escaped escaped) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    if (!text)
        return out;
    // Bytes are read as unsigned so that the table lookup and the nibble split work above 127:
    // byte 0xE9 is written "%E9".
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (escaped(*p)) {
            out += '%';
            out += Hex[*p >> 4];
            out += Hex[*p & 15];
        } else {
            out += (char)*p;
        }
    }
    return out;
}

// URL::escape that also escapes the bytes of extra: those that would end the part when parsed again.
std::string escapeWith(const char *text, const char *extra) {
    return escapeIf(text, [extra](unsigned char c) { return URL::isunsafe(c) || (extra && strchr(extra, c)); });
}

// A path that parses back as the same path: "?" and ";" would end it, "+" would turn into a blank.
constexpr const char *PathExtra = "?;+";

// Returns end when no byte of set occurs, so callers test the result against end.
const char *find(const char *s, const char *end, const char *set) noexcept {
    while (s < end && !strchr(set, *s))
        s++;
    return s;
}

} // namespace

std::unique_ptr<URL> URL::parse(const char *text) {
    if (!text || !*text)
        return nullptr;
    // The constructor is private, so make_unique cannot reach it and plain new is used.
    std::unique_ptr<URL> url(new URL());
    if (!url->scan(text))
        return nullptr;
    return url;
}

std::unique_ptr<URL> URL::create(const char *format, ...) {
    if (!format)
        return nullptr;
    va_list ap;
    va_start(ap, format);
    char *text = Str::vcat(format, ap);
    va_end(ap);
    // The guard frees the formatted text on every exit, including an exception thrown inside
    // parse().
    struct Guard {
        char *text;
        ~Guard() { FREE(text); }
    } guard{text};
    return parse(text);
}

URL::~URL() = default;

bool URL::scan(const char *text) {
    const char *p = text;
    const char *end = text + strlen(text);
    // Trailing blanks and line ends are cut so that they never land in the last part.
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        end--;
    // 1. The scheme: the first run of scheme characters followed by "://"; anything before it is skipped.
    for (;;) {
        while (p < end && !isSchemeChar(*p))
            p++;
        if (p == end)
            return false;
        const char *run = p;
        while (p < end && isSchemeChar(*p))
            p++;
        if (end - p >= 3 && strncmp(p, "://", 3) == 0) {
            protocol_.assign(run, p);
            p += 3;
            break;
        }
    }
    // Control characters belong in no part of a URL; unescaped parts may still carry them as %XX.
    for (const char *c = p; c < end; c++)
        if ((unsigned char)*c < 32 || *c == 127)
            return false;
    // 2. User information: up to the last "@" before the path, query or fragment.
    const char *authorityEnd = find(p, end, "/?#");
    const char *at = nullptr;
    // The last "@" in the authority wins: in "u@x:p@h" the userinfo is "u@x:p", which gives user
    // "u@x" and password "p".
    for (const char *c = p; c < authorityEnd; c++)
        if (*c == '@')
            at = c;
    if (at) {
        const char *colon = find(p, at, ":");
        // The user is set only when text stands before the colon, so ":pw@h" gives a password
        // without a user.
        if (colon > p)
            user_ = unescaped(p, colon);
        if (colon < at && colon + 1 < at)
            password_ = unescaped(colon + 1, at);
        // Unescaping can leave nothing, as "%00@h" does, and an empty part counts as absent.
        if (user_ && user_->empty())
            user_.reset();
        if (password_ && password_->empty())
            password_.reset();
        p = at + 1;
    }
    // 3. The host: a name, or an IPv6 address in brackets.
    if (p < end && *p == '[') {
        const char *close = find(p, authorityEnd, "]");
        // Fails when no "]" stands inside the authority, or when the brackets are empty.
        if (close == authorityEnd || close == p + 1)
            return false;
        for (const char *c = p + 1; c < close; c++)
            if (!isIPv6Char(*c))
                return false;
        host_ = std::string(p + 1, close);
        ipv6_ = true;
        p = close + 1;
    } else {
        const char *start = p;
        while (p < end && isHostChar(*p))
            p++;
        if (p > start)
            host_ = std::string(start, p);
    }
    // 4. The port, 0 to 65535.
    if (p < end && *p == ':') {
        const char *digits = ++p;
        long port = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            port = port * 10 + (*p - '0');
            // The limit is checked after each digit, so the value never grows past 65535 before
            // "h:65536" fails.
            if (port > 65535)
                return false;
            p++;
        }
        // A ":" with no digits after it fails.
        if (p == digits)
            return false;
        portText_ = std::string(digits, p);
        port_ = (int)port;
    } else {
        // portText_ stays absent here, so render() prints no port for a default.
        port_ = defaultPort(protocol_.c_str());
    }
    if (p < end && !strchr("/;?#", *p))
        return false;
    // 5. The path.
    if (p < end && *p == '/') {
        const char *pathEnd = find(p, end, ";?#");
        path_ = unescaped(p, pathEnd);
        p = pathEnd;
    }
    // 6. Parameters after the path.
    if (p < end && *p == ';') {
        const char *paramsEnd = find(p, end, "?#");
        // Each value is cut at the first of its stop bytes: ";a=1;b=x/y" gives a=1 and b=x.
        addParameters(p + 1, paramsEnd, ';', " #&/;=?");
        p = paramsEnd;
    }
    // 7. The query, kept as written and also split into parameters.
    if (p < end && *p == '?') {
        const char *queryEnd = find(p, end, "#");
        query_ = std::string(p + 1, queryEnd);
        // Query values are not cut, only unescaped, so "+" in them becomes a blank.
        addParameters(p + 1, queryEnd, '&', nullptr);
        p = queryEnd;
    }
    // 8. The fragment.
    if (p < end && *p == '#')
        ref_ = std::string(p + 1, end);
    return true;
}

void URL::addParameters(const char *start, const char *end, char separator, const char *valueEnd) {
    while (start < end) {
        const char *pieceEnd = start;
        while (pieceEnd < end && *pieceEnd != separator)
            pieceEnd++;
        const char *eq = start;
        while (eq < pieceEnd && *eq != '=')
            eq++;
        // Pieces without "=" or with an empty name are skipped: "=v&a=1" keeps only a.
        if (eq < pieceEnd && eq > start) {
            const char *value = eq + 1;
            const char *stop = valueEnd ? find(value, pieceEnd, valueEnd) : pieceEnd;
            parameters_.push_back({std::string(start, eq), unescaped(value, stop)});
        }
        start = pieceEnd + 1;
    }
}

const char *const *URL::getParameterNames() {
    if (parameters_.empty())
        return nullptr;
    // parameters_ is filled only by scan(), so this cache of pointers into its names stays valid
    // once built.
    if (parameterNames_.empty()) {
        // A name that occurs twice is listed twice.
        for (auto p = parameters_.rbegin(); p != parameters_.rend(); ++p)
            parameterNames_.push_back(p->name.c_str());
        parameterNames_.push_back(nullptr);
    }
    return parameterNames_.data();
}

const char *URL::getParameter(const char *name) const {
    VREL_ASSERT(name);
    // Searching from the end returns the last occurrence: "?a=1&a=2" gives "2".
    for (auto p = parameters_.rbegin(); p != parameters_.rend(); ++p)
        if (p->name == name)
            return p->value.c_str();
    return nullptr;
}

void URL::dropText() noexcept {
    // The cached texts are rebuilt on the next toString() or toRedactedString().
    toString_.reset();
    redacted_.reset();
}

void URL::setUser(const char *user) {
    user_ = user ? std::optional<std::string>(user) : std::nullopt;
    dropText();
}

void URL::setPassword(const char *password) {
    password_ = password ? std::optional<std::string>(password) : std::nullopt;
    dropText();
}

void URL::setPath(const char *path) {
    VREL_ASSERT(path);
    path_ = path;
    dropText();
}

std::string URL::render(bool redacted) const {
    // "+" is escaped too: unescaping reads it as a blank.
    std::string s = protocol_ + "://";
    // A password without a user still needs its userinfo: dropping it would connect without the password.
    if (user_ || password_) {
        if (user_)
            s += escapeWith(user_->c_str(), ":@/?;+");
        if (password_) {
            s += ':';
            s += redacted ? Masked : escapeWith(password_->c_str(), ":@/?;+");
        }
        s += '@';
    }
    if (host_)
        s += ipv6_ ? "[" + *host_ + "]" : *host_;
    if (portText_)
        s += ":" + *portText_;
    if (path_)
        s += escapePath(path_->c_str());
    // The fragment is never rendered.
    if (query_) {
        s += '?';
        if (!redacted) {
            s += *query_;
        } else {
            const char *q = query_->c_str();
            while (*q) {
                size_t length = strcspn(q, "&");
                const char *eq = (const char *)memchr(q, '=', length);
                // The name must be exactly "password" in any case: "Password=x" is shown as
                // "Password=*****", while "passwords=x" is kept as written.
                if (eq && eq - q == 8 && strncasecmp(q, "password", 8) == 0)
                    s.append(q, eq + 1 - q).append(Masked);
                else
                    s.append(q, length);
                q += length;
                // The "&" is copied over so that the pieces keep their separators.
                if (*q)
                    s += *q++;
            }
        }
    }
    return s;
}

const char *URL::toString() {
    if (!toString_)
        toString_ = render(false);
    return toString_->c_str();
}

const char *URL::toRedactedString() {
    if (!redacted_)
        redacted_ = render(true);
    return redacted_->c_str();
}

std::string URL::escape(const char *text) { return escapeWith(text, nullptr); }

std::string URL::escapePath(const char *path) { return escapeWith(path, PathExtra); }

std::string URL::escapeQuery(const char *query) {
    // "%" and "&" are kept as written, so the query's escapes and pieces are sent unchanged.
    return escapeIf(query, [](unsigned char c) { return c <= 32 || c >= 127; });
}

char *URL::unescape(char *text) noexcept {
    if (!text)
        return text;
    char *out = text;
    const char *in = text;
    while (*in) {
        if (*in == '+') {
            *out++ = ' ';
            in++;
        } else if (*in == '%') {
            // The "%" and everything after it are dropped: "a%4" becomes "a".
            if (!in[1] || !in[2])
                break;
            int high = hexValue(in[1]), low = hexValue(in[2]);
            // A bad escape copies only the "%" and resumes at the next byte, so "%zz" stays "%zz".
            if (high < 0 || low < 0) {
                *out++ = *in++;
                continue;
            }
            *out++ = (char)(high * 16 + low);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
    return text;
}

bool URL::isunsafe(int c) noexcept { return Unsafe[(unsigned char)c]; }

bool URL::isabsolute(const char *text) noexcept {
    if (!text || !*text)
        return false;
    const char *colon = strchr(text + 1, ':');
    return colon && colon[1] == '/' && colon[2] == '/';
}

char *URL::normalize(char *path) noexcept {
    if (!path || !*path)
        return path;
    // Segments are copied down over the text: every copied segment that had a "/" after it keeps one,
    // so ".." can step back to the "/" before the last segment.
    char *start = path[0] == '/' ? path + 1 : path;
    char *w = start;
    const char *r = start;
    for (;;) {
        while (*r == '/')
            r++;
        if (!*r)
            break;
        const char *segment = r;
        while (*r && *r != '/')
            r++;
        size_t length = (size_t)(r - segment);
        if (length == 1 && segment[0] == '.')
            continue;
        if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            // w steps back over the "/" after the last kept segment, then back to just after the
            // "/" before that segment. Tracing "/a/b/../c": "a/b/" shrinks to "a/", then "c"
            // follows, giving "/a/c". At the start ".." is dropped, so "/../a" gives "/a".
            if (w > start) {
                w--;
                while (w > start && w[-1] != '/')
                    w--;
            }
            continue;
        }
        bool slash = *r == '/';
        // The copy moves down within the same buffer, and source and target may overlap, so
        // memmove is needed.
        memmove(w, segment, length);
        w += length;
        if (slash)
            *w++ = '/';
    }
    *w = 0;
    // Only a text without a leading "/" can end up empty, as "a/.." does; it had at least two
    // bytes, so "/" fits.
    if (!*path) {
        path[0] = '/';
        path[1] = 0;
    }
    return path;
}

std::string &URL::normalize(std::string &path) {
    // The char form leaves an empty text unchanged, so the string form supplies the "/" itself.
    if (path.empty()) {
        path.assign(1, '/');
        return path;
    }
    normalize(path.data());
    path.resize(strlen(path.c_str()));
    return path;
}

} // namespace vrel
