// The request lexer over raw request bytes: what it refuses, with which status and message, and what
// it reads out of the heads it accepts. Framing that lets two readers disagree on where a request
// ends is refused, and nothing after a refused head is read as a request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/Loopback.hpp"
#include "../support/HttpExchange.hpp"
#include "StandIns.hpp"
#include "http/Cookie.hpp"
#include "http/Http.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStore.hpp"
#include "io/InputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "util/Map.hpp"

using namespace vrel;
using vrel::test::Loopback;

namespace {

// Holds everything one parse needs alive together: the loopback whose server side is the
// connection, the bytes the cursor points into, the lexer state, the request and the status
// returned. It is only handed out through a unique_ptr, so the struct never moves and the cursor
// and limit keep pointing into its own bytes.
struct Lexed {
    Loopback link;
    std::string bytes;
    HttpLexerState state;
    HttpRequest *request = nullptr;
    int status = 0;
};

// The default limit of 51200000 is the one the "body above the limit" refusal is one byte over.
// With trustForwarded false, X-Forwarded headers change nothing. A null connector means there is
// no proxy scheme to weigh session cookies against.
std::unique_ptr<Lexed> lex(const std::string &bytes, int64_t limit = 51200000, bool trustForwarded = false,
                           RequestConnector *connector = nullptr) {
    auto L = std::make_unique<Lexed>();
    L->bytes = bytes;
    // The request comes from the server connection's arena, the same connection the state is
    // linked to below, so the Reads test can find it again through getInetAddress.
    L->request = HttpRequest::alloc(L->link.server->getArena());
    L->state.request = L->request;
    L->state.trustForwarded = trustForwarded;
    L->state.inet = L->link.server.get();
    L->state.connector = connector;
    L->state.contentLengthLimit = limit;
    // The cursor and limit span exactly the given bytes, so a head cut short ends at the limit, as
    // in the "head cut" refusals.
    L->state.cursor = L->bytes.data();
    L->state.limit = L->bytes.data() + L->bytes.size();
    // The returned status is kept apart from state.status so that the Refused test can check the
    // two agree.
    L->status = HttpLexer::parse(L->state);
    return L;
}

// Every HTTP/1.1 case needs a Host line, because without one it is refused with "Host required".
// Prepending this valid one keeps each case down to the single fault it tests.
const std::string H = "Host: example\r\n";

// One refused head: its label, its bytes, the status parse must return and the message it must
// leave. The message is an empty string where the lexer names none, as for 501, 505 and cut heads.
struct Refusal {
    const char *what;
    std::string bytes;
    int status;
    const char *message;
};

// Each entry whose head is complete is also fed to serve below, which checks that a request sent
// behind it is never parsed.
const std::vector<Refusal> refusals = {
    // Request line
    {"unknown method", "FOO / HTTP/1.1\r\n" + H + "\r\n", 501, ""},
    {"method beginning with a digit", "1GET / HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid HTTP request"},
    {"method without its space", "GET\t/ HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid HTTP request"},
    {"asterisk with GET", "GET * HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid path"},
    {"target without slash", "GET index.html HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid path"},
    {"path of 1024 characters", "GET /" + std::string(1023, 'a') + " HTTP/1.1\r\n" + H + "\r\n", 414, "Path too long"},
    {"name without value before &", "GET /?flag&a=1 HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid ref part"},
    {"control byte after the path", "GET /a\x01 HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid query part"},
    {"path ending the line", "GET /a\r\n" + H + "\r\n", 400, "Invalid query part"},
    {"control byte after the query", "GET /a?x=1\x01 HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid ref part"},
    {"version 1.2", "GET / HTTP/1.2\r\n" + H + "\r\n", 505, ""},
    {"version 2", "GET / HTTP/2\r\n" + H + "\r\n", 505, ""},
    {"trailing text after the version", "GET / HTTP/1.1 x\r\n" + H + "\r\n", 505, ""},
    {"another protocol", "GET / FTP/1.0\r\n" + H + "\r\n", 400, "Invalid protocol part"},
    {"no version number", "GET / HTTP/x\r\n" + H + "\r\n", 400, "Invalid protocol part"},
    // Paths: decoded control bytes and broken escapes
    {"encoded NUL in the path", "GET /a%00b HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid path"},
    {"encoded CR LF in the path", "GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid path"},
    {"encoded DEL in the path", "GET /a%7f HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid path"},
    {"broken escape in the path", "GET /a%zz HTTP/1.1\r\n" + H + "\r\n", 400, "Invalid path"},
    // Headers
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "Host required"},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Invalid Host header"},
    {"port that is not a number", "GET / HTTP/1.1\r\nHost: example:x\r\n\r\n", 400, "Invalid port in Host header"},
    {"port out of range", "GET / HTTP/1.1\r\nHost: example:65536\r\n\r\n", 400, "Invalid port in Host header"},
    {"control byte in Host", "GET / HTTP/1.1\r\nHost: a\x01z\r\n\r\n", 400, "Invalid Host header"},
    // A Host that is not a name or address would travel into absolute redirect locations.
    {"path in Host", "GET / HTTP/1.1\r\nHost: evil.example/x?\r\n\r\n", 400, "Invalid Host header"},
    {"user part in Host", "GET / HTTP/1.1\r\nHost: user@evil.example\r\n\r\n", 400, "Invalid Host header"},
    {"blank inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Invalid Host header"},
    {"escape in Host", "GET / HTTP/1.1\r\nHost: a%2fb\r\n\r\n", 400, "Invalid Host header"},
    {"two colons in Host", "GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", 400, "Invalid Host header"},
    {"name in brackets", "GET / HTTP/1.1\r\nHost: [evil.example]\r\n\r\n", 400, "Invalid Host header"},
    {"Host name of 256 characters", "GET / HTTP/1.1\r\nHost: " + std::string(256, 'h') + "\r\n\r\n", 400,
     "Invalid Host header"},
    {"control byte in Content-Type", "GET / HTTP/1.1\r\n" + H + "Content-Type: a\x02\r\n\r\n", 400, "Invalid Content-Type header"},
    {"control byte in Connection", "GET / HTTP/1.1\r\n" + H + "Connection: a\x02\r\n\r\n", 400, "Invalid Connection header"},
    {"control byte in Accept-Encoding", "GET / HTTP/1.1\r\n" + H + "Accept-Encoding: \x02\r\n\r\n", 400, "Invalid Accept-Encoding header"},
    {"control byte in Content-Encoding", "GET / HTTP/1.1\r\n" + H + "Content-Encoding: \x02\r\n\r\n", 400, "Invalid Transfer-Encoding header"},
    {"control byte in Content-Length", "GET / HTTP/1.1\r\n" + H + "Content-Length: 1\x02\r\n\r\n", 400, "Invalid Content-Length header"},
    {"line without colon", "GET / HTTP/1.1\r\n" + H + "Broken\r\n\r\n", 400, "Invalid request header"},
    {"question mark in a name", "GET / HTTP/1.1\r\n" + H + "X?y: 1\r\n\r\n", 400, "Invalid request header"},
    {"control byte in a value", "GET / HTTP/1.1\r\n" + H + "X-A: 1\x7\r\n\r\n", 400, "Invalid request header"},
    {"bare CR in a value", "GET / HTTP/1.1\r\n" + H + "X-A: 1\r2\r\n\r\n", 400, "Invalid request header"},
    {"colon followed by the line end", "GET / HTTP/1.1\r\n" + H + "X-A:\r\n\r\n", 400, "Invalid request header"},
    // Limits of one request
    {"257 header lines", "GET / HTTP/1.1\r\n" + H + [] {
         // Lines X-0 up to X-(HeaderMax-1) make HeaderMax lines. With the Host line that is one
         // more than the limit. The accepted "256 header lines" case stops one short.
         std::string lines;
         for (int i = 0; i < HttpRequest::HeaderMax; i++)
             lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
     }() + "\r\n", 413, "Too many request headers"},
    {"10001 query parameters", "GET /?" + [] {
         // "p=1" followed by ParameterMax more "&p=1" gives ParameterMax+1 pairs, one over the
         // limit.
         std::string pairs = "p=1";
         for (int i = 1; i < HttpRequest::ParameterMax + 1; i++)
             pairs += "&p=1";
         return pairs;
     }() + " HTTP/1.1\r\n" + H + "\r\n", 413, "Too many request parameters"},
    {"257 cookies", "GET / HTTP/1.1\r\n" + H + "Cookie: " + [] {
         // The loop runs from 0 through CookieMax inclusive, giving CookieMax+1 cookies, each
         // followed by "; ", including the last.
         std::string cookies;
         for (int i = 0; i <= HttpRequest::CookieMax; i++)
             cookies += "c" + std::to_string(i) + "=v; ";
         return cookies;
     }() + "\r\n\r\n", 413, "Too many cookies"},
    {"control byte where a line begins", "GET / HTTP/1.1\r\n" + H + "\x01X: 1\r\n\r\n", 400, "Invalid request header"},
    {"cookie version not a number", "GET / HTTP/1.1\r\n" + H + "Cookie: $Version=x; a=b\r\n\r\n", 400, "Invalid Cookie version"},
    {"cookie without =", "GET / HTTP/1.1\r\n" + H + "Cookie: justaname\r\n\r\n", 400, "Invalid Cookie header"},
    {"head cut inside a line", "GET / HTTP/1.1\r\nHost: exam", 400, ""},
    {"head cut in the request line", "GET /ab", 400, ""},
    // Bodies
    {"POST without Content-Length", "POST / HTTP/1.1\r\n" + H + "\r\n", 400, "Content-Length required"},
    {"PUT without Content-Length", "PUT / HTTP/1.1\r\n" + H + "\r\n", 400, "Content-Length required"},
    {"body above the limit", "POST / HTTP/1.1\r\n" + H + "Content-Length: 51200001\r\n\r\n", 413, "Request entity too large"},
    {"PUT with Content-Range", "PUT / HTTP/1.1\r\n" + H + "Content-Length: 1\r\nContent-Range: bytes 0-0/1\r\n\r\n", 400,
     "Content-Range not allowed in PUT request"},
    // Request smuggling: framing that two readers could read differently
    {"Transfer-Encoding with Content-Length",
     "POST / HTTP/1.1\r\n" + H + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     "Content-Length not allowed with Transfer-Encoding"},
    {"Content-Length with Transfer-Encoding",
     "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
     "Content-Length not allowed with Transfer-Encoding"},
    {"Content-Length 5x", "POST / HTTP/1.1\r\n" + H + "Content-Length: 5x\r\n\r\n", 400, "Invalid Content-Length"},
    {"negative Content-Length", "POST / HTTP/1.1\r\n" + H + "Content-Length: -1\r\n\r\n", 400, "Invalid Content-Length"},
    {"signed Content-Length", "POST / HTTP/1.1\r\n" + H + "Content-Length: +5\r\n\r\n", 400, "Invalid Content-Length"},
    {"Content-Length list", "POST / HTTP/1.1\r\n" + H + "Content-Length: 5, 5\r\n\r\n", 400, "Invalid Content-Length"},
    {"empty Content-Length", "POST / HTTP/1.1\r\n" + H + "Content-Length:\r\n\r\n", 400, "Invalid Content-Length"},
    {"overflowing Content-Length", "POST / HTTP/1.1\r\n" + H + "Content-Length: 99999999999999999999\r\n\r\n", 400,
     "Invalid Content-Length"},
    {"two different Content-Lengths", "POST / HTTP/1.1\r\n" + H + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
     "Invalid Content-Length"},
    {"space before the colon", "POST / HTTP/1.1\r\n" + H + "Content-Length : 5\r\n\r\n", 400, "Invalid request header"},
    {"tab before the colon", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding\t: chunked\r\n\r\n", 400, "Invalid request header"},
    {"folded header line", "GET / HTTP/1.1\r\n" + H + "X-A: 1\r\n folded\r\n\r\n", 400, "Invalid request header"},
    {"folded with a tab", "GET / HTTP/1.1\r\n" + H + "X-A: 1\r\n\tfolded\r\n\r\n", 400, "Invalid request header"},
    {"unknown transfer coding", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip\r\n\r\n", 400, "Invalid Transfer-Encoding header"},
    {"chunked not last", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400,
     "Invalid Transfer-Encoding header"},
    {"padded chunked", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunkedx\r\n\r\n", 400, "Invalid Transfer-Encoding header"},
    {"coding beneath chunked", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, ""},
    {"two Transfer-Encoding lines",
     "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     "Invalid Transfer-Encoding header"},
    {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     "Invalid Transfer-Encoding header"},
};

// Lets gtest print the case label on failure instead of the raw bytes, which may hold control
// characters.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class Refused : public ::testing::TestWithParam<Refusal> {};

// A refusal must return its status, set the same status and message in the state, and leave the
// connection with nothing to keep or read.
TEST_P(Refused, StatusAndMessageAndNoKeepAlive) {
    const Refusal &c = GetParam();
    auto L = lex(c.bytes);
    EXPECT_EQ(L->status, c.status);
    EXPECT_STREQ(L->state.message, c.message);
    EXPECT_EQ(L->state.status, c.status);
    // The connection ends with the answer: its keep-alive count is gone and no response was linked.
    EXPECT_EQ(L->link.server->getKeepAlive(), 0);
    // Both the connection's count and the state's must be zero. serve below relies on the
    // connection's count to stop reading after a refusal.
    EXPECT_EQ(L->state.keepAlive, 0);
    // No body is stored after a refused head, so no bytes behind it are consumed as a body.
    EXPECT_FALSE(L->state.storeBody);
    EXPECT_EQ(L->state.response, nullptr);
}

// gtest test names may hold only letters, digits and underscores, so every other character of the
// label becomes '_': "two Host lines" becomes "two_Host_lines". Labels must stay distinct after
// this mapping, because gtest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Heads, Refused, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// ---- Accepted heads

struct Accepted {
    // The expected fields of one accepted head. A null uri skips the URI check, which is used
    // where the URI is too long to spell out. keepAlive is checked on both the response and the
    // connection.
    const char *what;
    std::string bytes;
    const char *method;
    const char *uri;
    const char *protocol;
    bool keepAlive;
    // Parameters expected, as "name=value" newest first, joined by "&".
    const char *parameters;
};

// Joins the parameter map in the order its map call visits entries, writing a null value as empty.
// The test data shows that order is newest first: "?a=1&b=x%26y+z&c=" becomes "c=&b=x&y z&a=1".
std::string parameters(HttpRequest *r) {
    std::string all;
    r->getParameterMap()->map([&](const char *name, const char *value) {
        all += std::string(all.empty() ? "" : "&") + name + "=" + (value ? value : "");
    });
    return all;
}

// Each of these heads must parse with status 200. Where the parameters are empty, the head carries
// no parameters that survive parsing.
const std::vector<Accepted> accepted = {
    {"lower-case method", "get / HTTP/1.1\r\n" + H + "\r\n", "GET", "/", "HTTP/1.1", true, ""},
    {"leading blanks", " \tGET / HTTP/1.1\r\n" + H + "\r\n", "GET", "/", "HTTP/1.1", true, ""},
    {"options asterisk", "OPTIONS * HTTP/1.1\r\n" + H + "\r\n", "OPTIONS", "*", "HTTP/1.1", true, ""},
    {"path of 1023 characters", "GET /" + std::string(1022, 'a') + " HTTP/1.1\r\n" + H + "\r\n", "GET",
     nullptr, "HTTP/1.1", true, ""},
    {"plus stays plus", "GET /a+b%20c HTTP/1.1\r\n" + H + "\r\n", "GET", "/a+b c", "HTTP/1.1", true, ""},
    {"normalised path", "GET /a//b/./c/../d HTTP/1.1\r\n" + H + "\r\n", "GET", "/a/b/d", "HTTP/1.1", true, ""},
    {"encoded dots cannot climb", "GET /%2e%2e/%2E%2E/etc HTTP/1.1\r\n" + H + "\r\n", "GET", "/etc", "HTTP/1.1", true, ""},
    {"query pairs", "GET /p?a=1&b=x%26y+z&c= HTTP/1.1\r\n" + H + "\r\n", "GET", "/p", "HTTP/1.1", true,
     "c=&b=x&y z&a=1"},
    {"value holding =", "GET /p?a=1=2 HTTP/1.1\r\n" + H + "\r\n", "GET", "/p", "HTTP/1.1", true, "a=1=2"},
    {"last name without value", "GET /?a=1&flag HTTP/1.1\r\n" + H + "\r\n", "GET", "/", "HTTP/1.1", true, "a=1"},
    {"fragment dropped", "GET /a?x=1#frag HTTP/1.1\r\n" + H + "\r\n", "GET", "/a", "HTTP/1.1", true, "x=1"},
    {"path parameter", "GET /a;lang=en%20GB?x=1 HTTP/1.1\r\n" + H + "\r\n", "GET", "/a", "HTTP/1.1", true,
     "x=1&lang=en GB"},
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", false, ""},
    {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "HTTP/1.0", true, ""},
    {"HTTP/1.1 close", "GET / HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n", "GET", "/", "HTTP/1.1", false, ""},
    {"bare LF line ends", "GET / HTTP/1.1\n" + H.substr(0, H.size() - 2) + "\n\n", "GET", "/", "HTTP/1.1", true, ""},
    {"blanks after the version", "GET / HTTP/1.1 \t\r\n" + H + "\r\n", "GET", "/", "HTTP/1.1", true, ""},
    {"POST with empty body", "POST /f HTTP/1.1\r\n" + H + "Content-Length: 0\r\n\r\n", "POST", "/f", "HTTP/1.1", true, ""},
    {"blank header value", "GET / HTTP/1.1\r\n" + H + "X-A: \r\nX-B:\t\r\n\r\n", "GET", "/", "HTTP/1.1", true, ""},
    {"256 header lines", "GET / HTTP/1.1\r\n" + H + [] {
         // Starting at 1 gives HeaderMax-1 lines. With Host that is exactly HeaderMax, the most a
         // head may have.
         std::string lines;
         for (int i = 1; i < HttpRequest::HeaderMax; i++)
             lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
     }() + "\r\n", "GET", "/", "HTTP/1.1", true, ""},
};

void PrintTo(const Accepted &c, std::ostream *os) { *os << c.what; }

class Reads : public ::testing::TestWithParam<Accepted> {};

// Checks what the lexer read out of an accepted head, and how it linked the request, the response
// and the connection's streams to each other.
TEST_P(Reads, RequestFields) {
    const Accepted &c = GetParam();
    auto L = lex(c.bytes);
    ASSERT_EQ(L->status, 200) << L->state.message;
    HttpRequest *r = L->request;
    EXPECT_STREQ(r->getMethod(), c.method);
    // Skipped for the 1023-character path, which is only checked for acceptance.
    if (c.uri) {
        EXPECT_STREQ(r->getRequestURI(), c.uri);
    }
    EXPECT_STREQ(r->getProtocol(), c.protocol);
    EXPECT_EQ(parameters(r), c.parameters);
    // Linked to each other and to the connection's streams; the response always speaks HTTP/1.1.
    ASSERT_NE(L->state.response, nullptr);
    EXPECT_EQ(r->getInetAddress(), L->link.server.get());
    EXPECT_EQ(L->state.response->getOutputStream(), &L->link.server->getOutputStream());
    EXPECT_EQ(r->getResponse(), L->state.response);
    EXPECT_EQ(L->state.response->getRequest(), r);
    EXPECT_EQ(L->state.response->getKeepAlive(), c.keepAlive);
    // The connection's count ends at 99 after one kept request and at 0 when the response closes.
    // HundredRequestsPerConnection shows it counting down per request.
    EXPECT_EQ(L->link.server->getKeepAlive(), c.keepAlive ? 99 : 0);
    // None of these heads announces a body; even POST with Content-Length 0 stores none.
    EXPECT_FALSE(L->state.storeBody);
}

// Same name mapping as for the refusals.
INSTANTIATE_TEST_SUITE_P(Heads, Reads, ::testing::ValuesIn(accepted),
                         [](const ::testing::TestParamInfo<Accepted> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// A ";vsessionid=" path parameter is taken out of both the URI and the parameters. A vsessionid
// cookie is taken out of the cookie list, leaving only theme, while the raw Cookie header stays
// whole. The lower-case header lookup still finds it.
TEST(HttpLexer, SessionIdFromThePathAndFromTheCookie) {
    auto L = lex("GET /a;vsessionid=ABC123?x=1 HTTP/1.1\r\n" + H + "\r\n");
    ASSERT_EQ(L->status, 200);
    EXPECT_STREQ(L->request->getRequestURI(), "/a");
    EXPECT_STREQ(L->request->getRequestSessionId(), "ABC123");
    EXPECT_TRUE(L->request->isRequestedSessionIdFromURL());
    EXPECT_STREQ(L->request->getParameter("x"), "1");

    L = lex("GET / HTTP/1.1\r\n" + H + "Cookie: vsessionid=ABC; theme=dark\r\n\r\n");
    ASSERT_EQ(L->status, 200);
    EXPECT_STREQ(L->request->getRequestSessionId(), "ABC");
    EXPECT_TRUE(L->request->isRequestedSessionIdFromCookie());
    ASSERT_EQ(L->request->getCookies().size(), 1u);
    EXPECT_STREQ(L->request->getCookie("theme")->getValue(), "dark");
    EXPECT_STREQ(L->request->getHeader("cookie"), "vsessionid=ABC; theme=dark");
}

// Where the server writes its session cookie Secure (here: behind an HTTPS proxy), a plain one that
// could have been planted is never taken, in whichever order the two come.
TEST(HttpLexer, SessionCookieOfTheSchemeTheServerWrites) {
    // Without a proxy scheme, the later of the two cookies wins, in either order. Behind an https
    // proxy, only the __Secure- name counts, matched without regard to case, and a plain cookie
    // alone gives no session id at all.
    struct Case {
        const char *cookies;
        const char *proxyScheme;
        const char *id; // null: no session id
    } cases[] = {
        {"vsessionid=PLAIN; __Secure-vsessionid=SECURE", nullptr, "SECURE"},
        {"__Secure-vsessionid=SECURE; vsessionid=PLAIN", nullptr, "PLAIN"},
        {"vsessionid=PLAIN", nullptr, "PLAIN"},
        {"vsessionid=PLAIN; __Secure-vsessionid=SECURE", "https", "SECURE"},
        {"__Secure-vsessionid=SECURE; vsessionid=PLAIN", "https", "SECURE"},
        {"__secure-VSESSIONID=SECURE", "https", "SECURE"},
        {"vsessionid=PLAIN; theme=dark", "https", nullptr},
    };
    for (const Case &c : cases) {
        // A fresh connector per case, so one case's proxy scheme never carries into the next.
        test::TestConnector connector;
        connector.proxyScheme = c.proxyScheme;
        auto L = lex("GET / HTTP/1.1\r\n" + H + "Cookie: " + c.cookies + "\r\n\r\n", 51200000, false, &connector);
        ASSERT_EQ(L->status, 200) << c.cookies;
        EXPECT_STREQ(L->request->getRequestSessionId(), c.id) << c.cookies << " via " << (c.proxyScheme ? c.proxyScheme : "-");
    }
}

// $Version applies to the cookies after it, while $Path and $Domain attach to the cookie before
// them. The quotes around "x y" are dropped and the domain is lower-cased.
TEST(HttpLexer, CookieVersionPathAndDomain) {
    auto L = lex("GET / HTTP/1.1\r\n" + H + "Cookie: $Version=1; a=\"x y\"; $Path=/p; $Domain=Example.COM; path=q\r\n\r\n");
    ASSERT_EQ(L->status, 200) << L->state.message;
    Cookie *a = L->request->getCookie("a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getValue(), "x y");
    EXPECT_EQ(a->getVersion(), 1);
    EXPECT_STREQ(a->getPath(), "/p");
    EXPECT_STREQ(a->getDomain(), "example.com");
    EXPECT_EQ(L->request->getCookie("path"), nullptr); // a reserved name is skipped
}

// The server name is lower-cased and stripped of IPv6 brackets, and the port is 0 when none is
// given. The Host header itself keeps its exact text.
TEST(HttpLexer, HostNamesAndPorts) {
    struct {
        const char *host;
        const char *name;
        int port;
    } cases[] = {
        {"Example:8443", "example", 8443},
        {"example", "example", 0},
        {"[::1]", "::1", 0},
        {"[::1]:81", "::1", 81},
        {"10.0.0.7:8080", "10.0.0.7", 8080},
        {"build_host-2.example.", "build_host-2.example.", 0},
        {"[::ffff:10.0.0.7]", "::ffff:10.0.0.7", 0},
    };
    for (auto &c : cases) {
        auto L = lex(std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
        ASSERT_EQ(L->status, 200) << c.host;
        EXPECT_STREQ(L->request->getServerName(), c.name) << c.host;
        EXPECT_EQ(L->state.port, c.port) << c.host;
        EXPECT_STREQ(L->request->getHeader("host"), c.host);
    }
}

// trustForwarded is true here, so X-Forwarded-Proto (upper case) and X-Forwarded-Port set the
// scheme and port. A repeated Content-Length with the same value is accepted, unlike two different
// ones. Header names and the multipart type match without regard to case.
TEST(HttpLexer, InterpretedHeaders) {
    auto L = lex("POST /u HTTP/1.1\r\nhost: h\r\ncontent-type: Multipart/Form-Data; boundary=x\r\n"
                 "Content-Length: 12\r\nContent-Length: 12\r\nContent-Encoding: x-gzip\r\nAccept-Encoding: deflate, gzip\r\n"
                 "X-Forwarded-Proto: HTTPS\r\nX-Forwarded-Port: 8443\r\nX-Custom:  spaced value \t\r\n\r\n",
                 51200000, true);
    ASSERT_EQ(L->status, 200) << L->state.message;
    HttpRequest *r = L->request;
    EXPECT_EQ(L->state.contentKind, HTTP_MULTIPART);
    EXPECT_EQ(r->getContentLength(), 12);
    EXPECT_TRUE(L->state.storeBody);
    EXPECT_FALSE(L->state.chunked);
    // Both x-gzip in Content-Encoding and gzip as the second item of Accept-Encoding read as
    // coding 1.
    EXPECT_EQ(r->getContentEncoding(), 1);
    EXPECT_EQ(r->getAcceptEncoding(), 1);
    EXPECT_STREQ(r->getScheme(), "https");
    EXPECT_EQ(r->getServerPort(), 8443);
    // The value is trimmed of blanks and tabs at both ends.
    EXPECT_STREQ(r->getHeader("x-custom"), "spaced value");
    // Interpreted headers are kept under their canonical names.
    EXPECT_EQ(r->getHeaderValues("Content-Length").size(), 2u);
    EXPECT_STREQ(r->getHeaderNames().back(), "Host");

    // A forwarded port beyond the range of ports is ignored, and an unknown scheme too.
    L = lex("GET / HTTP/1.1\r\nHost: h:81\r\nX-Forwarded-Port: 99999999999999999999\r\nX-Forwarded-Proto: gopher\r\n\r\n",
            51200000, true);
    ASSERT_EQ(L->status, 200);
    // The overflowing forwarded port leaves the Host port 81 in force.
    EXPECT_EQ(L->request->getServerPort(), 81);
    EXPECT_STREQ(L->request->getScheme(), "http");
    // Without a proxy in front, forwarded headers are a client's claim and change nothing.
    L = lex("GET / HTTP/1.1\r\nHost: h:81\r\nX-Forwarded-Port: 8443\r\nX-Forwarded-Proto: https\r\n\r\n");
    ASSERT_EQ(L->status, 200);
    EXPECT_EQ(L->request->getServerPort(), 81);
    EXPECT_STREQ(L->request->getScheme(), "http");

    // The coding of Content-Encoding is gzip only as a whole item of its list.
    struct {
        const char *value;
        int encoding;
    } codings[] = {{"gzip", 1}, {"GZIP", 1}, {"x-gzip", 1}, {"identity, gzip", 1}, {"nogzip", 0}, {"gzipped", 0},
                   {"deflate", 0}, {"", 0}};
    // Only a whole list item counts: "nogzip" and "gzipped" give 0, while "identity, gzip" gives
    // 1. An empty value parses too, since a blank follows the colon.
    for (auto &c : codings) {
        L = lex(std::string("GET / HTTP/1.1\r\nHost: h\r\nContent-Encoding: ") + c.value + "\r\n\r\n");
        ASSERT_EQ(L->status, 200) << c.value;
        EXPECT_EQ(L->request->getContentEncoding(), c.encoding) << c.value;
    }

    // A blank value is an ordinary header with an empty value.
    L = lex("GET / HTTP/1.1\r\nHost: h\r\nX-A: \r\n\r\n");
    ASSERT_EQ(L->status, 200) << L->state.message;
    EXPECT_STREQ(L->request->getHeader("x-a"), "");

    struct {
        const char *type;
        int kind;
    } kinds[] = {{"application/x-www-form-urlencoded", HTTP_URLENCODED},
                 {"text/xml; charset=utf-8", HTTP_XML},
                 {"application/json", HTTP_JSON},
                 {"image/png", HTTP_URLENCODED}};
    // The kind is read even on a bodiless GET. An unknown type such as image/png falls back to
    // HTTP_URLENCODED.
    for (auto &k : kinds) {
        L = lex(std::string("GET / HTTP/1.1\r\nHost: h\r\nContent-Type: ") + k.type + "\r\n\r\n");
        EXPECT_EQ(L->state.contentKind, k.kind) << k.type;
    }
}

// "Chunked" matches without regard to case. The connection's input stream is switched to chunk
// decoding, and a content length of -1 marks the length as unknown.
TEST(HttpLexer, BodiesAreFramedForEveryMethod) {
    // A chunked body needs no Content-Length; its length is unknown and the input decodes chunks.
    auto L = lex("POST /c HTTP/1.1\r\n" + H + "Transfer-Encoding: Chunked\r\n\r\n");
    ASSERT_EQ(L->status, 200) << L->state.message;
    EXPECT_TRUE(L->state.storeBody);
    EXPECT_TRUE(L->state.chunked);
    EXPECT_TRUE(L->link.server->getInputStream().isChunked());
    EXPECT_EQ(L->request->getContentLength(), -1);

    // A body on a GET or DELETE is read like any other, never left to be taken for the next request.
    for (const char *method : {"GET", "DELETE", "OPTIONS"}) {
        L = lex(std::string(method) + " / HTTP/1.1\r\n" + H + "Content-Length: 3\r\n\r\n");
        ASSERT_EQ(L->status, 200) << method;
        EXPECT_TRUE(L->state.storeBody) << method;
        EXPECT_EQ(L->state.contentLength, 3) << method;
        L = lex(std::string(method) + " / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n");
        ASSERT_EQ(L->status, 200) << method;
        EXPECT_TRUE(L->state.storeBody && L->state.chunked) << method;
    }
    // The limit is the connector's.
    EXPECT_EQ(lex("POST / HTTP/1.1\r\n" + H + "Content-Length: 11\r\n\r\n", 10)->status, 413);
    EXPECT_EQ(lex("POST / HTTP/1.1\r\n" + H + "Content-Length: 10\r\n\r\n", 10)->status, 200);
}

TEST(HttpLexer, SchemeFollowsTheConnection) {
    // The exchange helper's connection is not secure by default, so the request starts plain until
    // setSecure turns its scheme to https.
    auto X = vrel::test::exchange("GET / HTTP/1.1\r\n" + H + "\r\n");
    EXPECT_FALSE(X->request->isSecure()) << "a plain connection";
    X->request->setSecure(true);
    EXPECT_STREQ(X->request->getScheme(), "https");
}

// One connection takes a fresh state and request per head, and is released between requests. The
// 100th response is the first that is not kept alive.
TEST(HttpLexer, HundredRequestsPerConnection) {
    Loopback link;
    for (int i = 1; i <= 100; i++) {
        std::string bytes = "GET / HTTP/1.1\r\n" + H + "\r\n";
        HttpLexerState state;
        state.request = HttpRequest::alloc(link.server->getArena());
        state.inet = link.server.get();
        state.cursor = bytes.data();
        state.limit = bytes.data() + bytes.size();
        ASSERT_EQ(HttpLexer::parse(state), 200);
        EXPECT_EQ(state.response->getKeepAlive(), i < 100) << "request " << i;
        link.server->release();
    }
}

// ---- A connection's bytes, request after request

// What the connector does with a connection's bytes, over a real connection and its input stream:
// take a head, scan it, read the body into a store (never more than the store still expects; a
// chunked body until the stream's decoding ends), and go on while the connection is kept. It stops at
// nothing else, so whatever it parses after a refusal the lexer let through. The client sends
// everything and closes its side, so the stream ends where the bytes do.
std::vector<std::string> serve(const std::string &bytes) {
    // The client side sends everything and then shuts its write side. readLine and readBytes then
    // reach the end of the stream instead of waiting for more.
    Loopback link;
    EXPECT_TRUE(vrel::test::sendAll(link.clientFd(), bytes));
    Net::shutdown(link.clientFd(), SHUT_WR);
    InetAddress &connection = *link.server;
    InputStream &in = connection.getInputStream();
    std::vector<std::string> served;
    // The loop relies on the lexer: a refusal that left the count above zero would let a request
    // sent behind it be parsed.
    while (connection.getKeepAlive() > 0) {
        std::string head;
        char line[InputStream::BufferSize];
        // Blank lines before a request line are skipped. A head ends with the first blank line
        // after it, and that line is included.
        while (in.readLine(line, sizeof line)) {
            bool blank = strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
            if (blank && head.empty())
                continue; // line ends before a request line
            head += line;
            if (blank)
                break;
        }
        // An empty head means the stream ended.
        if (head.empty())
            break;
        HttpLexerState state;
        state.request = HttpRequest::alloc(connection.getArena());
        state.inet = &connection;
        state.cursor = head.data();
        state.limit = head.data() + head.size();
        // A refusal records only its status and continues rather than stops, so only a count set
        // to zero ends the loop.
        if (HttpLexer::parse(state) != 200) {
            served.push_back(std::to_string(state.status));
            continue;
        }
        served.push_back(std::string(state.request->getMethod()) + " " + state.request->getRequestURI());
        if (state.storeBody) {
            // A chunked body gets an unknown length of -1. Otherwise the store expects exactly the
            // announced length.
            HttpStore *store = HttpStore::alloc(&connection, state.contentKind, state.chunked ? -1 : state.contentLength,
                                                32768, 0, 51200000);
            char piece[8192];
            int n = 0;
            if (state.chunked) {
                // Chunks are read until the stream's decoding ends with the last chunk, leaving
                // the bytes after it for the next head.
                while (in.isChunked() && (n = in.readBytes(piece, sizeof piece)) > 0)
                    EXPECT_TRUE(store->write(piece, n));
            } else {
                // Reads never ask for more than the store still expects. For "Content-Length: 7"
                // with "name=ab", exactly 7 bytes are read, and "GET /next" stays in the stream.
                while (store->remaining() > 0 &&
                       (n = in.readBytes(piece, (int)std::min<int64_t>(sizeof piece, store->remaining()))) > 0)
                    EXPECT_TRUE(store->write(piece, n));
            }
            // The store is closed and handed to the request, which parses its parameters out of
            // it. Those parameters are then added to the served line.
            store->close();
            state.request->setStore(store);
            state.request->parseStore();
            served.back() += " body=" + parameters(state.request);
            state.request->end();
        }
        // A response that is not kept alive ends the connection, even if its count is still above
        // zero.
        if (!state.response->getKeepAlive())
            break;
    }
    return served;
}

// Each body is read to its end, and the request behind it is served as the next one.
TEST(HttpLexer, RequestPipelinedBehindAPostIsServedNext) {
    auto served = serve("POST /form HTTP/1.1\r\n" + H + "Content-Length: 7\r\n\r\nname=ab" + "GET /next HTTP/1.1\r\n" + H + "\r\n");
    EXPECT_EQ(served, (std::vector<std::string>{"POST /form body=name=ab", "GET /next"}));
    // The chunks "a=b" and "&c" join to "a=b&c". Since a last name without a value is dropped,
    // only a=b remains.
    served = serve("POST /c HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n3\r\na=b\r\n2\r\n&c\r\n0\r\n\r\n" +
                   "GET /next HTTP/1.1\r\n" + H + "\r\n");
    EXPECT_EQ(served, (std::vector<std::string>{"POST /c body=a=b", "GET /next"}));
    // A body on a GET is read too, and the request behind it is the next one.
    served = serve("GET /g HTTP/1.1\r\n" + H + "Content-Length: 3\r\n\r\nx=1" + "GET /next HTTP/1.1\r\n" + H + "\r\n");
    EXPECT_EQ(served, (std::vector<std::string>{"GET /g body=x=1", "GET /next"}));
}

// The first case shows that serve does go on to a request sent behind an accepted head. So where a
// refused head yields a single status, it is the refusal that stopped it.
TEST(HttpLexer, NothingAfterARefusedHeadIsParsed) {
    const std::string next = "GET /smuggled HTTP/1.1\r\n" + H + "\r\n";
    EXPECT_EQ(serve("GET /first HTTP/1.1\r\n" + H + "\r\n" + next), (std::vector<std::string>{"GET /first", "GET /smuggled"}));
    for (const Refusal &c : refusals) {
        // Cut heads have no blank line, so readLine would hand the request behind them over as
        // part of the same head.
        if (c.bytes.find("\r\n\r\n") == std::string::npos)
            continue; // a cut head is not a head the connector would hand over
        // Only the refusal's status may come back, and never "GET /smuggled".
        EXPECT_EQ(serve(c.bytes + next), std::vector<std::string>{std::to_string(c.status)}) << c.what;
    }
    // The classic: one reader takes the Content-Length, the other the chunks; both are refused.
    EXPECT_EQ(serve("POST / HTTP/1.1\r\n" + H + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next),
              std::vector<std::string>{"400"});
}

} // namespace
