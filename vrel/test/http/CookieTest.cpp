/*
 * Tests the Cookie class: cookies made in an arena, written as Set-Cookie text by toString, and
 * read from a Cookie header by parseHeader. toString writes version 0 cookies plain and version 1
 * cookies quoted, adds the __Secure- prefix to a Secure cookie's name, and turns Max-Age into
 * Expires for version 0. Names are checked when a cookie is made; values, paths, domains and
 * comments are checked only when written. parseHeader passes the session id and every other cookie
 * it accepts to a CookieReceiver, which Received records so each case can compare them as text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "util/Arena.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace {

/** A connection's arena stands in for the request's; the cookies die with the fixture. */
class CookieTest : public ::testing::Test {
protected:
    // alloc copies the name and value into the arena, as NewCookieDefaultsAndCopies shows.
    Cookie *make(const char *name, const char *value) { return Cookie::alloc(&arena_, name, value); }

    // A monotonic resource frees nothing until it is destroyed, so every cookie made here stays
    // valid until the test ends.
    std::pmr::monotonic_buffer_resource arena_;
};

/** Collects what a Cookie header yields, each cookie as "name=value v<version> path=<path> domain=<domain>". */
struct Received : CookieReceiver {
    // Stays empty when no session cookie is accepted, which is why the cases expect "".
    std::string sessionId;
    std::vector<Cookie *> made;

    // Taken from the prefixed flag, which is true only when the header used the __Secure- form of
    // the session cookie name.
    bool secure = false;

    // Reached for a vsessionid cookie whose value is letters and digits, matched in any case; the
    // surrounding quotes are removed first, so "\"ABC\"" gives ABC.
    void requestedSessionId(const char *id, bool prefixed) override {
        sessionId = id;
        secure = prefixed;
    }
    void addCookie(Cookie *cookie) override { made.push_back(cookie); }
    /** The cookies as they stand now: $Path and $Domain change a cookie after it was handed on. */
    std::vector<std::string> cookies() const {
        // Each cookie is described when this is called, not when addCookie ran, so a later $Path
        // or $Domain shows up.
        std::vector<std::string> all;
        for (const Cookie *c : made)
            all.push_back(describe(c));
        return all;
    }
    static std::string describe(const Cookie *c) {
        // For example "theme=dark v0" for a version 0 cookie that has no path or domain.
        std::string s = std::string(c->getName()) + "=" + c->getValue() + " v" + std::to_string(c->getVersion());
        if (c->getPath())
            s += std::string(" path=") + c->getPath();
        if (c->getDomain())
            s += std::string(" domain=") + c->getDomain();
        return s;
    }
};

} // namespace

TEST_F(CookieTest, SetCookieForms) {
    struct Case {
        const char *what;
        const char *name, *value;
        // Applies the setters to a fresh cookie before toString is compared with expected.
        std::function<void(Cookie *)> set;
        const char *expected;
    } cases[] = {
        {"session cookie on a TLS connection", "vsessionid", "ABC123",
         [](Cookie *c) {
             // Secure makes toString write the name as __Secure-vsessionid; the cookie on a plain
             // connection is written under its bare name.
             c->setSecure(true);
             c->setPath("/");
             c->setHttpOnly(true);
             c->setSameSite(Cookie::SameSiteStrict);
         },
         "__Secure-vsessionid=ABC123; Path=/; Secure; HttpOnly; SameSite=strict"},
        {"session cookie on a plain connection", "vsessionid", "ABC123",
         [](Cookie *c) {
             c->setPath("/app");
             c->setHttpOnly(true);
             c->setSameSite(Cookie::SameSiteStrict);
         },
         "vsessionid=ABC123; Path=/app; HttpOnly; SameSite=strict"},
        {"version 0 deleted at once", "theme", "dark", [](Cookie *c) { c->setMaxAge(0); },
         "theme=dark; Expires=Sun, 21 Feb 1993 00:29:55 GMT"},
        {"version 1 with Max-Age and path", "theme", "dark",
         [](Cookie *c) {
             c->setVersion(1);
             c->setMaxAge(3600);
             c->setPath("/app");
         },
         "theme=\"dark\"; Version=\"1\"; Max-Age=\"3600\"; Path=\"/app\""},
        {"version 1, every attribute", "theme", "dark",
         [](Cookie *c) {
             c->setVersion(1);
             c->setComment("colours");
             // The domain is written in lower case.
             c->setDomain("Example.COM");
             c->setMaxAge(0);
             c->setPath("/");
             c->setSecure(true);
             c->setHttpOnly(true);
             c->setSameSite(Cookie::SameSiteLax);
         },
         "__Secure-theme=\"dark\"; Version=\"1\"; Comment=\"colours\"; Domain=\"example.com\"; Max-Age=\"0\"; "
         "Path=\"/\"; Secure; HttpOnly; SameSite=lax"},
        {"version 0 leaves out the comment", "theme", "dark",
         [](Cookie *c) {
             // Version 0 writes no Comment, but keeps Domain and SameSite.
             c->setComment("colours");
             c->setDomain("example.com");
             c->setSameSite(Cookie::SameSiteLax);
         },
         "theme=dark; Domain=example.com; SameSite=lax"},
        {"no value, version 0", "theme", nullptr, [](Cookie *) {}, "theme="},
        {"no value, version 1", "theme", nullptr, [](Cookie *c) { c->setVersion(1); },
         "theme=\"\"; Version=\"1\""},
        {"an empty path is the root", "theme", "dark", [](Cookie *c) { c->setPath(""); }, "theme=dark; Path=/"},
        {"a null path is the root", "theme", "dark", [](Cookie *c) { c->setPath(nullptr); }, "theme=dark; Path=/"},
        {"SameSite none writes nothing", "theme", "dark",
         [](Cookie *c) {
             // Setting None after Lax takes SameSite away again, and None writes no attribute.
             c->setSameSite(Cookie::SameSiteLax);
             c->setSameSite(Cookie::SameSiteNone);
         },
         "theme=dark"},
        {"max age below -1 writes no expiry", "theme", "dark", [](Cookie *c) { c->setMaxAge(-5); }, "theme=dark"},
        {"a double quote is plain text in version 0", "q", "a\"b", [](Cookie *) {}, "q=a\"b"},
    };
    for (const Case &c : cases) {
        Cookie *cookie = make(c.name, c.value);
        c.set(cookie);
        EXPECT_STREQ(cookie->toString(), c.expected) << c.what;
    }
}

// 69: The default of -1 keeps the method the head was parsed with; any other code is set after
// parsing, so it replaces the GET in the head.
TEST_F(CookieTest, ExpiresIsNowPlusMaxAge) {
    Cookie *cookie = make("theme", "dark");
    cookie->setMaxAge(3600);
    // The clock is read before and after toString, so the expiry written must lie between the two
    // readings plus 3600.
    int64_t before = Time::now();
    std::string text = cookie->toString();
    int64_t after = Time::now();
    const std::string prefix = "theme=dark; Expires=";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    // The date is exactly Time::StrSize - 1 characters long and nothing follows it.
    ASSERT_EQ(text.size(), prefix.size() + Time::StrSize - 1) << text;
    int64_t expires = Time::parse(text.c_str() + prefix.size());
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);
}

TEST_F(CookieTest, ExpiresBeyondTheLastHttpDateIsClamped) {
    Cookie *cookie = make("theme", "dark");
    // Adding INT64_MAX to the current time would overflow int64; the expiry is clamped to the last
    // date an HTTP date can state.
    cookie->setMaxAge(INT64_MAX);
    EXPECT_STREQ(cookie->toString(), "theme=dark; Expires=Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST_F(CookieTest, RefusedNames) {
    // Attribute names are refused in any case, along with names that start with $ and names that
    // hold whitespace, a separator, a control byte or a line break; the empty name is refused too.
    const char *refused[] = {"path",     "PATH",    "Max-age",  "comment", "discard", "domain", "expires",
                             "secure",   "version", "httponly", "SAMESITE", "$Version", "$x",    "my name",
                             "a;b",      "a,b",     "a=b",      "",         "a\tb",     "a\r\nSet-Cookie: evil=1"};
    for (const char *name : refused)
        EXPECT_EQ(raised<AssertException>([&] { make(name, "v"); }), std::string("Invalid Cookie name '") + name + "'")
            << name;
    // Only whole attribute names and a leading $ are refused, so "Path2", "Version-1" and "x$" are
    // accepted.
    for (const char *name : {"theme", "Path2", "__Secure-x", "x$", "Version-1"})
        EXPECT_STREQ(make(name, "v")->getName(), name);
    EXPECT_EQ(raised<AssertException>([&] { make(nullptr, "v"); }), "name");
    EXPECT_EQ(raised<AssertException>([] { Cookie::alloc(nullptr, "theme", "v"); }), "arena");
}

TEST_F(CookieTest, NewCookieDefaultsAndCopies) {
    // Writable arrays, changed after make, prove that the cookie holds copies.
    char name[] = "theme", value[] = "dark";
    Cookie *cookie = make(name, value);
    name[0] = value[0] = 'X';
    EXPECT_STREQ(cookie->getName(), "theme");
    EXPECT_STREQ(cookie->getValue(), "dark");
    EXPECT_EQ(cookie->getMaxAge(), -1);
    EXPECT_EQ(cookie->getVersion(), 0);
    EXPECT_FALSE(cookie->getSecure());
    EXPECT_FALSE(cookie->getHttpOnly());
    EXPECT_EQ(cookie->getSameSite(), Cookie::SameSiteNone);
    EXPECT_EQ(cookie->getPath(), nullptr);
    EXPECT_EQ(cookie->getDomain(), nullptr);
    EXPECT_EQ(cookie->getComment(), nullptr);

    char domain[] = "WWW.Example.Com", path[] = "/App", comment[] = "note", newValue[] = "light";
    cookie->setDomain(domain);
    cookie->setPath(path);
    cookie->setComment(comment);
    cookie->setValue(newValue);
    // After the originals are changed the getters still return the old text, so each setter
    // copies; only the domain is lowercased, while the path keeps its case.
    domain[0] = path[1] = comment[0] = newValue[0] = '?';
    EXPECT_STREQ(cookie->getDomain(), "www.example.com");
    EXPECT_STREQ(cookie->getPath(), "/App");
    EXPECT_STREQ(cookie->getComment(), "note");
    EXPECT_STREQ(cookie->getValue(), "light");
    cookie->setDomain(nullptr);
    EXPECT_EQ(cookie->getDomain(), nullptr);
    // Out-of-range SameSite values are refused and leave the value as it was.
    EXPECT_FALSE(raised<AssertException>([&] { cookie->setSameSite(3); }).empty());
    EXPECT_FALSE(raised<AssertException>([&] { cookie->setSameSite(-1); }).empty());
    EXPECT_EQ(cookie->getSameSite(), Cookie::SameSiteNone);
}

// A field that could end the header line or open a new attribute is never sent.
// create makes the cookie in the arena of the request this thread serves; a thread that serves none has
// no arena to give it.
TEST_F(CookieTest, CreateUsesTheRequestArenaOfTheThread) {
    // Without a request arena set for the thread, create raises "arena".
    EXPECT_TRUE(raises<AssertException>([] { Cookie::create("theme", "dark"); }, "arena"));
    Arena arena;
    Arena::setRequestArena(&arena);
    Cookie *cookie = Cookie::create("theme", "dark");
    // The request arena is reset so later code on this thread sees none; the cookie stays valid
    // because the arena lives until the end of the test.
    Arena::setRequestArena(nullptr);
    EXPECT_STREQ(cookie->getName(), "theme");
    EXPECT_STREQ(cookie->toString(), "theme=dark");
}

// Every setter accepts these values; only toString refuses them, with a message that names the
// field and the cookie.
TEST_F(CookieTest, HeaderBreakingFieldsAreRefusedAtSerialisation) {
    struct Case {
        const char *what;
        std::function<void(Cookie *)> set;
        const char *message;
    } cases[] = {
        {"CR LF in the value", [](Cookie *c) { c->setValue("x\r\nSet-Cookie: admin=1"); },
         "Invalid character in the value of Cookie 'theme'"},
        {"LF in the value", [](Cookie *c) { c->setValue("x\ny"); }, "Invalid character in the value of Cookie 'theme'"},
        {"DEL byte in the value", [](Cookie *c) { c->setValue("x\x7fy"); },
         "Invalid character in the value of Cookie 'theme'"},
        {"attribute injected through the value", [](Cookie *c) { c->setValue("x; Domain=evil.example"); },
         "Invalid character in the value of Cookie 'theme'"},
        {"quote ending a quoted value",
         [](Cookie *c) {
             // In version 1 a quote inside the value would close the quoted value early, so it is
             // refused.
             c->setVersion(1);
             c->setValue("x\"; Domain=\"evil");
         },
         "Invalid character in the value of Cookie 'theme'"},
        {"CR in the path", [](Cookie *c) { c->setPath("/a\rb"); }, "Invalid character in the path of Cookie 'theme'"},
        {"LF in the domain", [](Cookie *c) { c->setDomain("a\nb"); },
         "Invalid character in the domain of Cookie 'theme'"},
        {"quote in a quoted comment",
         [](Cookie *c) {
             c->setVersion(1);
             c->setComment("a\"b");
         },
         "Invalid character in the comment of Cookie 'theme'"},
    };
    for (const Case &c : cases) {
        Cookie *cookie = make("theme", "dark");
        c.set(cookie);
        EXPECT_EQ(raised<AssertException>([&] { cookie->toString(); }), c.message) << c.what;
    }
}

TEST_F(CookieTest, ParseHeader) {
    using Cookies = std::vector<std::string>;
    struct Case {
        const char *header;
        // When an error is returned, the cookies passed on before the bad segment are kept, as
        // "a=1; b" shows.
        const char *error; // null when the header is accepted
        const char *sessionId;
        // Each entry is in the form Received::describe writes.
        Cookies cookies;
    } cases[] = {
        {"vsessionid=ABC; theme=dark", nullptr, "ABC", {"theme=dark v0"}},
        {"__Secure-vsessionid=ABC123", nullptr, "ABC123", {}},
        {"__SECURE-VSESSIONID=abc", nullptr, "abc", {}},
        {"vsessionid=\"ABC\"", nullptr, "ABC", {}},
        // a session id is letters and digits; anything else is an ordinary cookie
        {"vsessionid=AB-C", nullptr, "", {"vsessionid=AB-C v0"}},
        {"vsessionid=", nullptr, "", {"vsessionid= v0"}},
        {"$Version=\"1\"; Customer=\"WILE_E_COYOTE\"; $Path=\"/acme\"; Part=\"Rocket 1\"; $Path=\"/acme\"; "
         "$Domain=\".Example.COM\"",
         nullptr,
         "",
         {"Customer=WILE_E_COYOTE v1 path=/acme", "Part=Rocket 1 v1 path=/acme domain=.example.com"}},
        {"$Version=1; a=1; $Version=0; b=2", nullptr, "", {"a=1 v1", "b=2 v0"}},
        {"a=1, b=2,c=3", nullptr, "", {"a=1 v0", "b=2 v0", "c=3 v0"}},
        {"a=\"x;y, z\"; b=2", nullptr, "", {"a=x;y, z v0", "b=2 v0"}},
        {"a=x=y", nullptr, "", {"a=x=y v0"}},
        {"  a = 1 ;; b= ;\t", nullptr, "", {"a=1 v0", "b= v0"}},
        {"a=\"\"", nullptr, "", {"a= v0"}},
        {"", nullptr, "", {}},
        {" ; ,\t", nullptr, "", {}},
        // $Path and $Domain without a cookie before them are checked, then dropped
        {"$Path=/x; a=1", nullptr, "", {"a=1 v0"}},
        {"vsessionid=ABC; $Path=/; $Domain=example.com", nullptr, "ABC", {}},
        // invalid names are skipped, the rest of the header still counts
        {"path=1; $Port=80; ok=2; bad name=3; =4; x=5", nullptr, "", {"ok=2 v0", "x=5 v0"}},
        {"skipped name=1; $Path=/a", nullptr, "", {}},

        {"a", "Invalid Cookie header", "", {}},
        {"a=1; b", "Invalid Cookie header", "", {"a=1 v0"}},
        {"a=1; b; c=2", "Invalid Cookie header", "", {"a=1 v0"}},
        {"a=\"abc", "Invalid Cookie header", "", {}},
        {"a=\"abc; b=2", "Invalid Cookie header", "", {}},
        {"a=\"", "Invalid Cookie header", "", {}},
        {"a=\"abc\"x", "Invalid Cookie header", "", {}},
        {"a=\"\"\"\"", "Invalid Cookie header", "", {}},
        {"a=1\x01", "Invalid Cookie header", "", {}},
        {"a\r\n=1", "Invalid Cookie header", "", {}},
        {"a=\"x\ny\"", "Invalid Cookie header", "", {}},
        {"$Version=x", "Invalid Cookie version", "", {}},
        {"$Version=", "Invalid Cookie version", "", {}},
        {"$Version=-1", "Invalid Cookie version", "", {}},
        {"$Version=1x", "Invalid Cookie version", "", {}},
        {"$Version=99999999999999999999", "Invalid Cookie version", "", {}},
        {"a=1; $Path=acme", "Invalid Cookie path", "", {"a=1 v0"}},
        {"a=1; $Path=", "Invalid Cookie path", "", {"a=1 v0"}},
        {"a=1; $Domain=exa mple.com", "Invalid Cookie domain", "", {"a=1 v0"}},
        {"a=1; $Domain=\"\"", "Invalid Cookie domain", "", {"a=1 v0"}},
        {"a=1; $Domain=ex/ample", "Invalid Cookie domain", "", {"a=1 v0"}},
    };
    for (const Case &c : cases) {
        // parseHeader takes a writable char buffer, so each header is first copied into a string.
        std::string header = c.header;
        Received received;
        // Returns null when the header is accepted, or else the message for the first error.
        const char *error = Cookie::parseHeader(&arena_, header.data(), received);
        EXPECT_STREQ(error, c.error) << c.header;
        EXPECT_EQ(received.sessionId, c.sessionId) << c.header;
        EXPECT_EQ(received.cookies(), c.cookies) << c.header;
    }
}

// The lexer takes only the prefixed session cookie where the server writes it Secure.
TEST_F(CookieTest, SessionCookieTellsWhetherItIsSecure) {
    // Only the prefix decides secure, in any case; "VSESSIONID" without the prefix is still a
    // session id, but not a secure one.
    const std::pair<const char *, bool> cases[] = {
        {"vsessionid=A1", false}, {"VSESSIONID=A1", false}, {"__Secure-vsessionid=A1", true}, {"__SECURE-VSESSIONID=A1", true}};
    for (const auto &[header, secure] : cases) {
        std::string text = header;
        Received received;
        EXPECT_EQ(Cookie::parseHeader(&arena_, text.data(), received), nullptr);
        EXPECT_EQ(received.sessionId, "A1") << header;
        EXPECT_EQ(received.secure, secure) << header;
    }
}

TEST_F(CookieTest, SkippedCookieIsReportedAtDebugLevel) {
    char header[] = "Path=/x; ok=1";
    Received received;
    const int debug = Container::Debug;
    // Debug is put back right after the call and before any expectation, so later tests see the
    // value it had before.
    Container::Debug = 1;
    testing::internal::CaptureStdout();
    const char *error = Cookie::parseHeader(&arena_, header, received);
    std::string out = testing::internal::GetCapturedStdout();
    Container::Debug = debug;
    EXPECT_EQ(error, nullptr);
    // "Path" is an attribute name, so that cookie is skipped and reported, while "ok=1" is still
    // accepted.
    EXPECT_EQ(out, "Invalid Cookie 'Path' ignored\n");
    EXPECT_EQ(received.cookies(), std::vector<std::string>{"ok=1 v0"});
}

TEST_F(CookieTest, ReceivedCookiesAreCopiesInTheArena) {
    char header[] = "a=1; b=2";
    Received received;
    ASSERT_EQ(Cookie::parseHeader(&arena_, header, received), nullptr);
    ASSERT_EQ(received.made.size(), 2u);
    // Every byte but the terminator is overwritten after parsing, yet the received cookies keep
    // their text, so parseHeader copied it into the arena.
    memset(header, 'X', sizeof header - 1);
    EXPECT_STREQ(received.made[0]->getName(), "a");
    EXPECT_STREQ(received.made[1]->getValue(), "2");
}

// The connection's 8192-byte head bounds a real header; these are far larger, and each must be
// handled in one pass without running past the text.
TEST_F(CookieTest, HugeHeaders) {
    // 20000 cookies must all arrive, first and last in header order.
    std::string many;
    for (int i = 0; i < 20000; i++)
        many += "c" + std::to_string(i) + "=v" + std::to_string(i) + "; ";
    Received received;
    ASSERT_EQ(Cookie::parseHeader(&arena_, many.data(), received), nullptr);
    ASSERT_EQ(received.made.size(), 20000u);
    EXPECT_EQ(received.cookies().front(), "c0=v0 v0");
    EXPECT_EQ(received.cookies().back(), "c19999=v19999 v0");

    // A header of nothing but separators yields no cookies and no error.
    std::string separators(100000, ';');
    Received none;
    EXPECT_EQ(Cookie::parseHeader(&arena_, separators.data(), none), nullptr);
    EXPECT_TRUE(none.made.empty());

    // A single value of 1 MiB arrives whole.
    std::string longValue = "big=" + std::string(1 << 20, 'x');
    Received big;
    ASSERT_EQ(Cookie::parseHeader(&arena_, longValue.data(), big), nullptr);
    ASSERT_EQ(big.made.size(), 1u);
    EXPECT_EQ(strlen(big.made[0]->getValue()), 1u << 20);

    // An odd run of 100001 quotes leaves a quote unclosed, so the header is refused.
    std::string quotes = "a=" + std::string(100001, '"');
    Received quoted;
    EXPECT_STREQ(Cookie::parseHeader(&arena_, quotes.data(), quoted), "Invalid Cookie header");

    // Of 10000 repeated $Version attributes, the last one sets the version of the cookie after it.
    std::string versions;
    for (int i = 0; i < 10000; i++)
        versions += "$Version=1;";
    versions += "a=1";
    Received versioned;
    ASSERT_EQ(Cookie::parseHeader(&arena_, versions.data(), versioned), nullptr);
    EXPECT_EQ(versioned.cookies(), std::vector<std::string>{"a=1 v1"});
}

TEST_F(CookieTest, ParseHeaderChecksItsArguments) {
    Received received;
    char header[] = "a=1";
    // Null arguments raise a message that names the argument.
    EXPECT_EQ(raised<AssertException>([&] { Cookie::parseHeader(nullptr, header, received); }), "arena");
    EXPECT_EQ(raised<AssertException>([&] { Cookie::parseHeader(&arena_, nullptr, received); }), "header");
}
