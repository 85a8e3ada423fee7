/*
 * Parses Cookie request headers in place and writes Set-Cookie values, copying each cookie and
 * every string it holds into the arena it was made in. parseHeader walks the header one item at a
 * time, and scanValue ends each value with a NUL. A $Version item sets the version of the cookies
 * after it, and $Path and $Domain items set the path and domain of the cookie just before. The
 * session cookie goes to the receiver as an id, and every other item becomes a Cookie through
 * alloc. toString checks each field, then writes the plain or the quoted style by the cookie's
 * version.
 */
#include "http/Cookie.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory_resource>
#include <new>

#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

/** The expiry date of a cookie deleted at once: far enough in the past for every client. */
constexpr const char *ExpiredDate = "Sun, 21 Feb 1993 00:29:55 GMT";
/** 9999-12-31 23:59:59 UTC, the last moment an HTTP date can write. */
constexpr int64_t LatestDate = 253402300799LL;

// A value received under this name, or under it with the secure prefix, is passed on as a session
// id and never made into a Cookie.
constexpr const char *SessionCookie = "vsessionid";
constexpr const char *SecurePrefix = "__Secure-";

bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

bool isSeparator(char c) noexcept { return c == ';' || c == ','; }

bool isValidName(const char *name) noexcept {
    static const char *const reserved[] = {"Comment", "Discard", "Domain", "Expires",  "Max-Age",
                                           "Path",    "Secure",  "Version", "HttpOnly", "SameSite",
                                           nullptr};
    // Attribute names and names starting with '$' are refused, so a cookie cannot pass for an
    // attribute; Str::member compares name with each reserved entry up to the null.
    if (!*name || *name == '$' || Str::member(name, reserved))
        return false;
    // "=" and control characters cannot be written back in a Set-Cookie header either
    for (const char *p = name; *p; p++)
        if (*p == ',' || *p == ';' || *p == ' ' || *p == '=' || isControl((unsigned char)*p))
            return false;
    return true;
}

bool isSecureSessionCookie(const char *name) noexcept {
    // Example: "__Secure-vsessionid" passes, since the rest after the nine-character prefix is
    // "vsessionid"; "__Secure-other" does not.
    return Str::startsWith(name, SecurePrefix) && Str::isEqual(name + strlen(SecurePrefix), SessionCookie);
}

bool isSessionCookie(const char *name) noexcept { return Str::isEqual(name, SessionCookie) || isSecureSessionCookie(name); }

/** 1 or more decimal digits within the range of an int, or -1. */
int parseVersion(const char *s) noexcept {
    if (!*s)
        return -1;
    long long version = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        version = version * 10 + (*s - '0');
        // Checked after each digit, so version stays at most INT_MAX*10+9 and the long long never
        // overflows; "2147483648" gives -1.
        if (version > INT_MAX)
            return -1;
    }
    return (int)version;
}

// Only the leading '/' is checked; the rest of the path is taken as it stands.
bool isValidPath(const char *path) noexcept { return *path == '/'; }

bool isValidDomain(const char *domain) noexcept {
    if (!*domain)
        return false;
    for (const char *p = domain; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
              *p == '-' || *p == '_'))
            return false;
    return true;
}

/** Scans the value of one item from p: a double-quoted value may hold separators, any other runs to
 *  the next separator. Ends the value with a NUL byte and returns where the next item may begin,
 *  or null when the value is malformed. */
char *scanValue(char *p) noexcept {
    while (isBlank(*p))
        p++;
    // A quoted value must close before the end and may hold ';' or ','; after the closing quote
    // only blanks may come before a separator or the end.
    if (*p == '"') {
        for (p++; *p != '"'; p++)
            if (!*p || isControl((unsigned char)*p))
                return nullptr;
        p++;
        while (isBlank(*p))
            p++;
        if (*p && !isSeparator(*p))
            return nullptr;
    } else {
        // An unquoted value may hold a tab but no other control character.
        for (; *p && !isSeparator(*p); p++)
            if (isControl((unsigned char)*p) && *p != '\t')
                return nullptr;
    }
    // Cutting at the separator ends the value; at the end of the header p stays on the NUL, so the
    // caller's next pass returns. Example: in `a="x;y"; b=2` the value of a is `"x;y"` and p is
    // left at " b=2".
    if (*p)
        *p++ = 0;
    return p;
}

} // namespace

Cookie::Cookie(std::pmr::memory_resource *arena, const char *name, const char *value)
    : name_(Str::dup(arena, name)), value_(Str::dup(arena, value)), arena_(arena) {}

Cookie *Cookie::alloc(std::pmr::memory_resource *arena, const char *name, const char *value) {
    VREL_ASSERT(arena);
    VREL_ASSERT(name);
    if (!isValidName(name))
        THROW(AssertException, "Invalid Cookie name '%s'", name);
    void *memory;
    try {
        // The arena allocates the cookie; its bad_alloc becomes MemoryException, and the object is
        // built in place and never deleted.
        memory = arena->allocate(sizeof(Cookie), alignof(Cookie));
    } catch (const std::bad_alloc &) {
        THROW(MemoryException, "%s", strerror(ENOMEM));
    }
    return new (memory) Cookie(arena, name, value);
}

Cookie *Cookie::create(const char *name, const char *value) {
    Arena *arena = Arena::requestArena();
    VREL_ASSERT(arena);
    return alloc(arena, name, value);
}

const char *Cookie::parseHeader(std::pmr::memory_resource *arena, char *header, CookieReceiver &receiver) {
    VREL_ASSERT(arena);
    VREL_ASSERT(header);
    int version = 0;
    Cookie *last = nullptr; // the cookie that $Path and $Domain items refer to
    char *p = header;
    for (;;) {
        // Skipping separators too makes empty items such as ";;" vanish.
        while (isBlank(*p) || isSeparator(*p))
            p++;
        if (!*p)
            return nullptr;
        char *name = p;
        while (*p && *p != '=' && !isSeparator(*p) && (!isControl((unsigned char)*p) || *p == '\t'))
            p++;
        // A name ended by a separator, a control character or the end of the header, as in "foo;
        // a=1", fails the whole header.
        if (*p != '=')
            return "Invalid Cookie header";
        *p = 0;
        char *value = p + 1;
        p = scanValue(value);
        if (!p)
            return "Invalid Cookie header";
        // Blanks between the name and '=' are dropped: "a =1" names "a".
        Str::rtrim(name);
        Str::unquote(value);
        if (Str::isEqual(name, "$Version")) {
            version = parseVersion(value);
            if (version < 0)
                return "Invalid Cookie version";
            // A $Version starts a new group, so a $Path after it never reaches the cookie before
            // it.
            last = nullptr;
        } else if (Str::isEqual(name, "$Path")) {
            if (!isValidPath(value))
                return "Invalid Cookie path";
            if (last)
                last->setPath(value);
        } else if (Str::isEqual(name, "$Domain")) {
            if (!isValidDomain(value))
                return "Invalid Cookie domain";
            if (last)
                last->setDomain(value);
        } else if (isSessionCookie(name) && Str::isalnum(value)) {
            receiver.requestedSessionId(value, isSecureSessionCookie(name));
            last = nullptr;
        } else {
            try {
                last = alloc(arena, name, value);
            } catch (const AssertException &) {
                Error::debug("Invalid Cookie '%s' ignored\n", name);
                last = nullptr;
                continue;
            }
            // The version is the one from the latest $Version, 0 when none came before.
            last->setVersion(version);
            receiver.addCookie(last);
        }
    }
}

void Cookie::setValue(const char *value) { value_ = Str::dup(arena_, value); }

void Cookie::setComment(const char *comment) { comment_ = Str::dup(arena_, comment); }

void Cookie::setDomain(const char *domain) { domain_ = Str::toLower(Str::dup(arena_, domain)); }

void Cookie::setPath(const char *path) { path_ = Str::dup(arena_, (path && *path) ? path : "/"); }

void Cookie::setSameSite(int sameSite) {
    VREL_ASSERT(sameSite >= SameSiteNone && sameSite <= SameSiteLax);
    sameSite_ = sameSite;
}

void Cookie::checkField(const char *field, const char *what, bool quoted) const {
    if (!field)
        return;
    for (const char *p = field; *p; p++)
        if (isControl((unsigned char)*p) || *p == ';' || (quoted && *p == '"'))
            THROW(AssertException, "Invalid character in the %s of Cookie '%s'", what, name_);
}

const char *Cookie::toString() const {
    // Any version other than 0 selects the quoted style, which also forbids double quotes inside
    // the value, domain and path.
    const bool quoted = version_ != 0;
    checkField(value_, "value", quoted);
    checkField(comment_, "comment", true);
    checkField(domain_, "domain", quoted);
    checkField(path_, "path", quoted);
    const char *q = quoted ? "\"" : "";
    StringBuffer s(256);
    // A secure cookie is written with the prefix before its name: "vsessionid" with value "abc"
    // gives "__Secure-vsessionid=abc".
    s.append("%s%s=%s%s%s", secure_ ? SecurePrefix : "", name_, q, value_ ? value_ : "", q);
    if (quoted) {
        s.append("; Version=\"%d\"", version_);
        if (comment_)
            s.append("; Comment=\"%s\"", comment_);
        if (domain_)
            s.append("; Domain=%s%s%s", q, domain_, q);
    } else if (domain_) {
        s.append("; Domain=%s", domain_);
    }
    // A negative maxAge writes no expiry, so the client keeps the cookie only for the session.
    if (maxAge_ >= 0) {
        if (quoted) {
            s.append("; Max-Age=\"%lld\"", (long long)maxAge_);
        } else if (maxAge_ == 0) {
            s.append("; Expires=%s", ExpiredDate);
        } else {
            int64_t now = Time::now();
            // The sum is clamped without overflow by comparing maxAge_ with the room left before
            // LatestDate; a huge maxAge writes 9999-12-31.
            int64_t expires = maxAge_ > LatestDate - now ? LatestDate : now + maxAge_;
            char date[Time::StrSize];
            s.append("; Expires=%s", Time::str(expires, date));
        }
    }
    if (path_)
        s.append("; Path=%s%s%s", q, path_, q);
    if (secure_)
        s.append("; Secure");
    if (httpOnly_)
        s.append("; HttpOnly");
    if (sameSite_ == SameSiteStrict)
        s.append("; SameSite=strict");
    else if (sameSite_ == SameSiteLax)
        s.append("; SameSite=lax");
    // Copied into the arena because s and its text are gone once toString returns.
    return Str::dup(arena_, s.toString());
}

} // namespace vrel
