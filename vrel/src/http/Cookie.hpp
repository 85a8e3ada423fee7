#pragma once
// One HTTP cookie, living in a connection's arena. The request lexer makes the received ones from a
// Cookie header (parseHeader); the response's session handling and the form-login authenticator make
// the ones to send and write them as Set-Cookie values with toString. The cookie's version chooses
// the style written: 0 the plain style (Expires, unquoted values), any other the quoted style
// (Version, Comment, Max-Age, quoted values).
#include <cstdint>

// Forward declaration only: the arena is a memory resource, and this header stays light.
namespace std::pmr {
class memory_resource;
}

namespace vrel {

class Cookie;

/** Takes what a Cookie header holds, in header order; the request lexer hands it on to the request. */
class CookieReceiver {
public:
    /** A session id asked for by the session cookie; it points into the header text. secure: the
     *  cookie's name had the prefix "__Secure-", which a browser sends only over TLS. */
    virtual void requestedSessionId(const char *id, bool secure) = 0;
    /** A received cookie, made in the arena given to parseHeader. */
    virtual void addCookie(Cookie *cookie) = 0;

protected:
    ~CookieReceiver() = default;
};

class Cookie {
public:
    static constexpr int SameSiteNone = 0;
    static constexpr int SameSiteStrict = 1;
    static constexpr int SameSiteLax = 2;

    /** A cookie made in arena, with copies of name and value (null for none); maxAge -1, the rest
     *  unset. A missing arena or name raises AssertException; so does a name that cannot be a cookie
     *  name ("Invalid Cookie name '%s'"). The arena releases it: it is never deleted. */
    static Cookie *alloc(std::pmr::memory_resource *arena, const char *name, const char *value);
    /** alloc in the arena of the request the calling thread serves (Arena::requestArena), so only on a
     *  processor thread; elsewhere AssertException "arena". */
    static Cookie *create(const char *name, const char *value);

    /** Parses the value of a request's Cookie header, handing the session id and every cookie to
     *  receiver in order; the cookies are made in arena. NUL bytes are written into header. Returns
     *  null, or the message of a malformed header: "Invalid Cookie header", "Invalid Cookie version",
     *  "Invalid Cookie path" or "Invalid Cookie domain". A cookie with an invalid name is skipped
     *  and reported at debug level. */
    static const char *parseHeader(std::pmr::memory_resource *arena, char *header, CookieReceiver &receiver);

    Cookie(const Cookie &) = delete;
    Cookie &operator=(const Cookie &) = delete;

    const char *getName() const noexcept { return name_; }
    void setValue(const char *value);
    const char *getValue() const noexcept { return value_; }
    void setComment(const char *comment);
    const char *getComment() const noexcept { return comment_; }
    /** Keeps a lower-case copy. */
    void setDomain(const char *domain);
    const char *getDomain() const noexcept { return domain_; }
    /** Seconds; -1 for a session cookie, 0 to delete the cookie at once. */
    void setMaxAge(int64_t maxAge) noexcept { maxAge_ = maxAge; }
    int64_t getMaxAge() const noexcept { return maxAge_; }
    /** A null or empty path gives "/". */
    void setPath(const char *path);
    const char *getPath() const noexcept { return path_; }
    void setSecure(bool secure) noexcept { secure_ = secure; }
    bool getSecure() const noexcept { return secure_; }
    void setVersion(int version) noexcept { version_ = version; }
    int getVersion() const noexcept { return version_; }
    void setHttpOnly(bool httpOnly) noexcept { httpOnly_ = httpOnly; }
    bool getHttpOnly() const noexcept { return httpOnly_; }
    /** SameSiteNone, SameSiteStrict or SameSiteLax; other values raise AssertException. */
    void setSameSite(int sameSite);
    int getSameSite() const noexcept { return sameSite_; }

    /** The Set-Cookie header value, made in the cookie's arena. A field holding a character that
     *  would end the header or break out of its attribute (a control character, ";", or a double
     *  quote where the field is quoted) raises AssertException rather than being sent. */
    const char *toString() const;

private:
    Cookie(std::pmr::memory_resource *arena, const char *name, const char *value);
    void checkField(const char *field, const char *what, bool quoted) const;

    bool secure_ = false;
    int version_ = 0;
    const char *path_ = nullptr;
    const char *name_;
    const char *value_;
    const char *domain_ = nullptr;
    bool httpOnly_ = false;
    const char *comment_ = nullptr;
    int64_t maxAge_ = -1;
    std::pmr::memory_resource *arena_;
    int sameSite_ = SameSiteNone;
};

} // namespace vrel
