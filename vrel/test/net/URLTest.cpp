#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exceptions/Exception.hpp"
#include "net/URL.hpp"

using namespace vrel;

namespace {

std::string str(const char *s) { return s ? s : "(null)"; }

// ---- Parsing and printing

struct Parsed {
    const char *text;
    const char *protocol;
    const char *user;
    const char *password;
    const char *host;
    int port;
    const char *path;
    const char *query;
    const char *ref;
    bool ipv6;
    const char *printed;
};

TEST(URL, PartsOfValidURLs) {
    const Parsed cases[] = {
        {"https://www.example.test/path", "https", nullptr, nullptr, "www.example.test", 443, "/path", nullptr, nullptr,
         false, "https://www.example.test/path"},
        {"HTTP://host:8080", "HTTP", nullptr, nullptr, "host", 8080, nullptr, nullptr, nullptr, false,
         "HTTP://host:8080"},
        {"mysql://u:p@h/db?a=1&b=2", "mysql", "u", "p", "h", 3306, "/db", "a=1&b=2", nullptr, false,
         "mysql://u:p@h/db?a=1&b=2"},
        {"http://[::1]:81/x", "http", nullptr, nullptr, "::1", 81, "/x", nullptr, nullptr, true, "http://[::1]:81/x"},
        {"http://[fe80::1:2]/", "http", nullptr, nullptr, "fe80::1:2", 80, "/", nullptr, nullptr, true,
         "http://[fe80::1:2]/"},
        // Leading characters before the scheme are skipped.
        {"x; \t http://host/a", "http", nullptr, nullptr, "host", 80, "/a", nullptr, nullptr, false,
         "http://host/a"},
        // No host: sqlite and file URLs name a path only.
        {"sqlite:///var/db/x.db", "sqlite", nullptr, nullptr, nullptr, -1, "/var/db/x.db", nullptr, nullptr, false,
         "sqlite:///var/db/x.db"},
        {"file:///home/my docs/server.xml", "file", nullptr, nullptr, nullptr, -1, "/home/my docs/server.xml",
         nullptr, nullptr, false, "file:///home/my%20docs/server.xml"},
        // Escaped user, password and path are unescaped, and printed escaped again.
        {"postgresql://us%40r:p%3As%2Fw+d@db.test:5432/my%20db", "postgresql", "us@r", "p:s/w d", "db.test", 5432,
         "/my db", nullptr, nullptr, false, "postgresql://us%40r:p%3As%2Fw%20d@db.test:5432/my%20db"},
        // The last "@" ends the user information.
        {"http://u:p@ss@host/", "http", "u", "p@ss", "host", 80, "/", nullptr, nullptr, false,
         "http://u:p%40ss@host/"},
        {"http://user@host", "http", "user", nullptr, "host", 80, nullptr, nullptr, nullptr, false,
         "http://user@host"},
        // The fragment is kept but not printed; the query is kept as written.
        {"http://h/p?q=a%20b#frag", "http", nullptr, nullptr, "h", 80, "/p", "q=a%20b", "frag", false,
         "http://h/p?q=a%20b"},
        {"http://h:0/", "http", nullptr, nullptr, "h", 0, "/", nullptr, nullptr, false, "http://h:0/"},
        {"http://h:65535/", "http", nullptr, nullptr, "h", 65535, "/", nullptr, nullptr, false, "http://h:65535/"},
        {"http://h:00080/", "http", nullptr, nullptr, "h", 80, "/", nullptr, nullptr, false, "http://h:00080/"},
        {"gopher://h", "gopher", nullptr, nullptr, "h", 70, nullptr, nullptr, nullptr, false, "gopher://h"},
        {"unknown://h", "unknown", nullptr, nullptr, "h", -1, nullptr, nullptr, nullptr, false, "unknown://h"},
        // A path that escapes "?" and ";" prints them escaped, so the text parses back to the same path.
        {"http://h/a%3Fb%3Bc", "http", nullptr, nullptr, "h", 80, "/a?b;c", nullptr, nullptr, false,
         "http://h/a%3Fb%3Bc"},
        // Trailing line ends (a line read from a file) are not part of the URL.
        {"http://h/x\r\n", "http", nullptr, nullptr, "h", 80, "/x", nullptr, nullptr, false, "http://h/x"},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(str(url->getProtocol()), str(c.protocol));
        EXPECT_EQ(str(url->getUser()), str(c.user));
        EXPECT_EQ(str(url->getPassword()), str(c.password));
        EXPECT_EQ(str(url->getHost()), str(c.host));
        EXPECT_EQ(url->getPort(), c.port);
        EXPECT_EQ(str(url->getPath()), str(c.path));
        EXPECT_EQ(str(url->getQueryString()), str(c.query));
        EXPECT_EQ(str(url->getRef()), str(c.ref));
        EXPECT_EQ(url->isIPv6(), c.ipv6);
        EXPECT_STREQ(url->toString(), c.printed);
        // What is printed parses back to the same parts.
        auto again = URL::parse(url->toString());
        ASSERT_TRUE(again);
        EXPECT_EQ(str(again->getUser()), str(c.user));
        EXPECT_EQ(str(again->getPassword()), str(c.password));
        EXPECT_EQ(str(again->getHost()), str(c.host));
        EXPECT_EQ(str(again->getPath()), str(c.path));
        EXPECT_EQ(again->getPort(), c.port);
    }
}

TEST(URL, TextsThatDoNotParse) {
    const char *cases[] = {
        "",
        "host/path",
        "http:/host/path",
        "://host",
        // Ports outside 0 to 65535, or no digits after the colon.
        "http://h:65536/",
        "http://h:99999999999999999999/",
        "http://h:-1/",
        "http://h:/",
        "http://h:80x/",
        // Hosts with characters no host name has.
        "http://ho st/",
        "http://host\">/",
        "http://[]/",
        "http://[::1/",
        "http://[::g]/",
        "http://[::1]x/",
        // Control characters anywhere after the scheme: a header could be smuggled through them.
        "http://host/a\r\nX-Evil: 1",
        "http://host/\x01",
        "http://host/?a=\nb",
        "http://host/#\x7f",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text));
    }
    EXPECT_FALSE(URL::parse(nullptr));
}

TEST(URL, CreateFormatsTheText) {
    auto url = URL::create("%s://[%s]:%d%s", "https", "2001:db8::7", 8443, "/_ping");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getHost(), "2001:db8::7");
    EXPECT_EQ(url->getPort(), 8443);
    EXPECT_STREQ(url->toString(), "https://[2001:db8::7]:8443/_ping");
    EXPECT_FALSE(URL::create("%s", "no scheme here"));
}

TEST(URL, ParametersFromPathAndQuery) {
    auto url = URL::parse("mysql://u:p@h/db?a=1&b=2");
    ASSERT_TRUE(url);
    const char *const *names = url->getParameterNames();
    ASSERT_TRUE(names);
    EXPECT_STREQ(names[0], "b");
    EXPECT_STREQ(names[1], "a");
    EXPECT_EQ(names[2], nullptr);
    // Built once and kept.
    EXPECT_EQ(url->getParameterNames(), names);
    EXPECT_STREQ(url->getParameter("a"), "1");
    EXPECT_STREQ(url->getParameter("b"), "2");
    EXPECT_EQ(url->getParameter("A"), nullptr);
    EXPECT_EQ(url->getParameter("c"), nullptr);
    EXPECT_THROW(url->getParameter(nullptr), AssertException);

    // Path parameters come first in the text, so the query's value of the same name wins; values are
    // unescaped, items without "=" are not parameters, and a path parameter's value ends at "/".
    url = URL::parse("http://h/a;x=1;y=v%20w/z;flag?x=2&e=%41+b&noval&=nothing#f");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getPath(), "/a");
    EXPECT_STREQ(url->getParameter("x"), "2");
    EXPECT_STREQ(url->getParameter("y"), "v w");
    EXPECT_STREQ(url->getParameter("e"), "A b");
    EXPECT_EQ(url->getParameter("noval"), nullptr);
    EXPECT_EQ(url->getParameter("flag"), nullptr);
    EXPECT_STREQ(url->getQueryString(), "x=2&e=%41+b&noval&=nothing");
    std::vector<std::string> all;
    for (const char *const *n = url->getParameterNames(); *n; n++)
        all.push_back(*n);
    EXPECT_EQ(all, (std::vector<std::string>{"e", "x", "y", "x"}));

    url = URL::parse("http://h/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->getParameterNames(), nullptr);
}

TEST(URL, SettersReplaceThePrintedText) {
    auto url = URL::parse("http://[::1]:2812/_ping");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->toString(), "http://[::1]:2812/_ping");
    url->setUser("admin");
    url->setPassword("s3cr:t");
    EXPECT_STREQ(url->toString(), "http://admin:s3cr%3At@[::1]:2812/_ping");
    url->setPath("/other path");
    EXPECT_STREQ(url->getPath(), "/other path");
    EXPECT_STREQ(url->toString(), "http://admin:s3cr%3At@[::1]:2812/other%20path");
    url->setPassword(nullptr);
    EXPECT_STREQ(url->toString(), "http://admin@[::1]:2812/other%20path");
    EXPECT_THROW(url->setPath(nullptr), AssertException);
}

TEST(URL, RedactedFormHidesPasswords) {
    struct {
        const char *text;
        const char *redacted;
    } cases[] = {
        {"postgresql://corvan:swordfish@db:5432/corvan", "postgresql://corvan:*****@db:5432/corvan"},
        {"mysql://db/corvan?user=corvan&password=swordfish&x=1", "mysql://db/corvan?user=corvan&password=*****&x=1"},
        {"mysql://db/corvan?PASSWORD=swordfish", "mysql://db/corvan?PASSWORD=*****"},
        {"mysql://db/corvan?password=", "mysql://db/corvan?password=*****"},
        {"http://user@h/x%0Ay", "http://user@h/x%0Ay"},
        {"http://h/?passwords=kept&a", "http://h/?passwords=kept&a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_STREQ(url->toRedactedString(), c.redacted);
        EXPECT_EQ(strstr(url->toRedactedString(), "swordfish"), nullptr);
    }
    auto url = URL::parse("http://h:81/_ping");
    ASSERT_TRUE(url);
    url->setUser("monitor");
    url->setPassword("swordfish");
    EXPECT_STREQ(url->toRedactedString(), "http://monitor:*****@h:81/_ping");
    EXPECT_STREQ(url->toString(), "http://monitor:swordfish@h:81/_ping");
}

// ---- Escaping, normalising and the small tests

TEST(URL, EscapeAndUnescape) {
    struct {
        const char *plain;
        const char *escaped;
    } escapes[] = {
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"/path/to/x.html", "/path/to/x.html"},
        {"\"#<>[\\]^`{|}", "%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {"\r\n\t\x7f\xff", "%0D%0A%09%7F%FF"},
        {"", ""},
    };
    for (const auto &c : escapes) {
        EXPECT_EQ(URL::escape(c.plain), c.escaped);
        std::string back = c.escaped;
        URL::unescape(back.data());
        EXPECT_STREQ(back.c_str(), c.plain);
    }
    EXPECT_EQ(URL::escape(nullptr), "");

    struct {
        const char *escaped;
        const char *plain;
    } unescapes[] = {
        {"a+b", "a b"},   {"%41", "A"},       {"%4a%4A", "JJ"}, {"abc%4", "abc"},     {"abc%", "abc"},
        {"%zz1", "%zz1"}, {"50%+off", "50% off"}, {"%2541", "%41"}, {"", ""},
    };
    for (const auto &c : unescapes) {
        std::string s = c.escaped;
        EXPECT_STREQ(URL::unescape(s.data()), c.plain) << c.escaped;
    }
    EXPECT_EQ(URL::unescape(nullptr), nullptr);
}

TEST(URL, UnsafeCharacters) {
    int count = 0;
    for (int c = 0; c < 256; c++)
        count += URL::isunsafe(c);
    EXPECT_EQ(count, 175);
    for (int c : std::initializer_list<int>{0, ' ', 127, 200, 255, '"', '#', '%', '<', '>', '[', '\\', ']', '^', '`', '{', '|', '}'})
        EXPECT_TRUE(URL::isunsafe(c)) << c;
    for (int c : {'a', 'Z', '0', '/', '?', '&', '=', '+', ':', ';', '@', '.', '-', '_', '~'})
        EXPECT_FALSE(URL::isunsafe(c)) << (char)c;
}

TEST(URL, IsAbsolute) {
    EXPECT_TRUE(URL::isabsolute("http://host/"));
    EXPECT_TRUE(URL::isabsolute("x://"));
    EXPECT_FALSE(URL::isabsolute("/relative/path"));
    EXPECT_FALSE(URL::isabsolute("edit"));
    EXPECT_FALSE(URL::isabsolute("mailto:x@y"));
    EXPECT_FALSE(URL::isabsolute("://host"));
    EXPECT_FALSE(URL::isabsolute("a:/"));
    EXPECT_FALSE(URL::isabsolute(""));
    EXPECT_FALSE(URL::isabsolute(nullptr));
}

TEST(URL, Normalize) {
    struct {
        const char *path;
        const char *normal;
    } cases[] = {
        {"/a//b/./c/../d", "/a/b/d"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/b/../../../c", "/c"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"/a/b/", "/a/b/"},
        {"//", "/"},
        {"/", "/"},
        {"/...", "/..."},
        {"/.hidden/..x", "/.hidden/..x"},
        {"a/../b", "b"},
        {"a/..", "/"},
        {".", "/"},
        {"/WEB-INF/../x/./../WEB-INF/web.xml", "/WEB-INF/web.xml"},
    };
    for (const auto &c : cases) {
        std::string s = c.path;
        EXPECT_STREQ(URL::normalize(s.data()), c.normal) << c.path;
        std::string t = c.path;
        EXPECT_EQ(URL::normalize(t), c.normal) << c.path;
    }
    std::string empty;
    EXPECT_EQ(URL::normalize(empty), "/");
    EXPECT_EQ(URL::normalize((char *)nullptr), nullptr);
}

} // namespace
