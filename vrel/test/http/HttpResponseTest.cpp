// Responses as the client receives them: the head composed once and in order, the security headers,
// Content-Length or chunked bodies, no chunks for HTTP/1.0 clients, no body where none may be,
// error pages, redirects and rewritten URLs.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "../support/HttpExchange.hpp"
#include "StandIns.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "io/OutputStream.hpp"

using namespace vrel;
using vrel::test::exchange;
using vrel::test::Exchange;

namespace {

// A plain HTTP/1.1 GET whose Host has no port; its path /admin/users is the base for the relative
// redirect below.
const char *const Get11 = "GET /admin/users HTTP/1.1\r\nHost: example\r\n\r\n";

// Splits a head into lines at '\n' and drops one trailing '\r' from each. The blank line that ends
// the head becomes "", which is why the expected name list ends with "".
std::vector<std::string> lines(const std::string &head) {
    std::vector<std::string> all;
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);)
        all.push_back(line.substr(0, line.size() - (line.empty() || line.back() != '\r' ? 0 : 1)));
    return all;
}

std::vector<std::string> names(const std::string &head) {
    std::vector<std::string> all;
    for (auto &line : lines(head))
        all.push_back(line.substr(0, line.find(':')));
    return all;
}

// Requires CRLF on both sides, so it matches complete lines only. "Content-Length: 1" does not
// match "Content-Length: 10", the status line never matches, and a two-line argument checks that
// the two lines are adjacent.
bool has(const std::string &head, const std::string &line) { return head.find("\r\n" + line + "\r\n") != std::string::npos; }

// Headers are set before the body, the body fits the buffer, and then finalize fixes the head.
TEST(HttpResponse, HeadIsComposedOnceInOrder) {
    auto X = exchange(Get11);
    X->response->setHeader("X-B", "%d", 2);
    X->response->addHeader("X-A", "one");
    X->response->addHeader("X-A", "two");
    // write(n) sends n bytes of 'b' unless another byte is given.
    X->write(100);
    X->response->finalize();
    // After the commit nothing changes the head.
    X->response->setHeader("X-Late", "1");
    X->response->setStatus(500);
    // Neither the late header nor status 500 took effect; the status is still 200.
    EXPECT_FALSE(X->response->containsHeader("X-Late"));
    EXPECT_EQ(X->response->getStatus(), 200);
    // Committing after finalize does not send a second head: the wire holds one status line.
    X->response->commit();
    X->finish();
    const std::string &head = X->head;
    // The server's own headers come first and Connection last; the servlet's headers sit between
    // Content-Length and Connection.
    EXPECT_EQ(names(head), (std::vector<std::string>{
                               "HTTP/1.1 200 OK", "Date", "Server", "Content-Type", "Permissions-Policy",
                               "Referrer-Policy", "X-XSS-Protection", "X-Content-Type-Options", "Content-Security-Policy",
                               "X-Frame-Options", "Content-Length", "X-A", "X-A", "X-B", "Connection", "Keep-Alive", ""}));
    EXPECT_TRUE(has(head, "Server: Vrel/2.1.1"));
    // Added headers come out newest first: "two" before "one", and X-B, set before them, after
    // both.
    EXPECT_TRUE(has(head, "X-A: two\r\nX-A: one"));
    EXPECT_TRUE(has(head, "Connection: keep-alive\r\nKeep-Alive: timeout=15, max=1"));
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(X->wire.find("HTTP/1.1", 1), std::string::npos);
    EXPECT_EQ(X->body, std::string(100, 'b'));
}

// For plain and secure requests alike the security headers are fixed, and the servlet's ALLOW is
// replaced by SAMEORIGIN. Strict-Transport-Security is the one header that depends on the request
// being secure.
TEST(HttpResponse, SecurityHeaders) {
    for (bool secure : {false, true}) {
        auto X = exchange(Get11);
        X->request->setSecure(secure); // as the lexer marks requests on TLS connections
        X->response->setHeader("X-Frame-Options", "ALLOW");
        X->finish();
        const std::string &head = X->head;
        EXPECT_TRUE(has(head, "X-Frame-Options: SAMEORIGIN"));
        EXPECT_FALSE(has(head, "X-Frame-Options: ALLOW"));
        EXPECT_TRUE(has(head, "Content-Security-Policy: frame-ancestors 'self'"));
        EXPECT_TRUE(has(head, "X-Content-Type-Options: nosniff"));
        EXPECT_TRUE(has(head, "X-XSS-Protection: 1; mode=block"));
        EXPECT_TRUE(has(head, "Referrer-Policy: same-origin"));
        EXPECT_TRUE(has(head, "Permissions-Policy: geolocation=(),microphone=()"));
        EXPECT_EQ(has(head, "Strict-Transport-Security: max-age=63072000; includeSubDomains"), secure);
    }
}

// The request is not marked secure, but a connector whose proxy scheme is https is enough for
// Strict-Transport-Security.
TEST(HttpResponse, HstsBehindAnHttpsProxy) {
    vrel::test::TestConnector connector;
    connector.proxyScheme = "https";
    auto X = exchange(Get11);
    X->response->setConnector(&connector);
    X->finish();
    EXPECT_TRUE(has(X->head, "Strict-Transport-Security: max-age=63072000; includeSubDomains"));
}

TEST(HttpResponse, StatusReasons) {
    const std::pair<int, const char *> reasons[] = {
        {100, "Continue"},       {200, "OK"},
        {204, "No Content"},     {302, "Moved Temporarily"},
        {304, "Not Modified"},   {400, "Bad Request"},
        {404, "Not Found"},      {413, "Request Entity too large"},
        {414, "Request URI too large"}, {500, "Internal Server error"},
        {501, "Not implemented"}, {505, "Version not supported"},
        {306, "Unknown status"}, {0, "Unknown status"},
        {999, "Unknown status"},
    };
    // Codes with no reason in the table, such as 306, 0 and 999, all read "Unknown status".
    for (auto &r : reasons)
        EXPECT_STREQ(HttpResponse::status(r.first), r.second) << r.first;
    auto X = exchange(Get11);
    X->response->setStatus(201);
    X->finish();
    // 201 gets its reason on the status line.
    EXPECT_EQ(lines(X->head)[0], "HTTP/1.1 201 Created");
}

TEST(HttpResponse, ContentLengthForABufferedBodyChunkedAbove) {
    // The stream flushes, and so commits, when its buffer is full: the largest body sent with a
    // Content-Length is one byte short of the buffer.
    for (size_t size : {(size_t)0, (size_t)100, (size_t)HttpResponse::BufferSize - 1}) {
        // Sizes up to BufferSize - 1 stay buffered until finish, so their length is known and
        // sent.
        auto X = exchange(Get11);
        X->write(size);
        EXPECT_FALSE(X->response->isCommited()) << size;
        X->finish();
        EXPECT_TRUE(has(X->head, "Content-Length: " + std::to_string(size))) << size;
        EXPECT_EQ(X->head.find("Transfer-Encoding"), std::string::npos);
        EXPECT_EQ(X->body, std::string(size, 'b'));
        EXPECT_TRUE(X->keepAlive);
    }
    for (size_t size : {(size_t)HttpResponse::BufferSize, (size_t)20000}) {
        // At BufferSize and above, the first flush commits the head before the length is known.
        // The body goes chunked and ends in the zero-length chunk "0\r\n\r\n", and the connection
        // is still kept.
        auto X = exchange(Get11);
        X->write(size);
        EXPECT_TRUE(X->response->isCommited()) << size; // the first flush committed it
        X->finish();
        const std::string &head = X->head;
        EXPECT_TRUE(has(head, "Transfer-Encoding: chunked"));
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(X->body, std::string(size, 'b'));
        EXPECT_EQ(X->wire.substr(X->wire.size() - 5), "0\r\n\r\n");
        EXPECT_TRUE(X->keepAlive);
    }
}

TEST(HttpResponse, Http10ClientsNeverGetChunks) {
    // The body is too big for the buffer, so it is committed before its length is known. Without
    // chunks for HTTP/1.0, Connection: close is sent even though the client asked for keep-alive.
    auto X = exchange("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    X->write(20000);
    X->finish();
    const std::string &head = X->head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(has(head, "Connection: close"));
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos);
    EXPECT_FALSE(X->chunked);
    EXPECT_FALSE(X->keepAlive); // closing the connection ends the body
    EXPECT_EQ(X->body, std::string(20000, 'b'));

    // A body that fits keeps its Content-Length and the connection.
    X = exchange("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // 10 bytes fit the buffer, so the length is known and keep-alive holds.
    X->write(10);
    X->finish();
    EXPECT_TRUE(has(X->head, "Content-Length: 10"));
    EXPECT_TRUE(X->keepAlive);

    // Without keep-alive: Connection: close and no Keep-Alive line.
    X = exchange("GET / HTTP/1.0\r\n\r\n");
    X->finish();
    EXPECT_TRUE(has(X->head, "Connection: close"));
    EXPECT_EQ(X->head.find("Keep-Alive"), std::string::npos);
}

TEST(HttpResponse, NoBodyOnHeadOr204Or304) {
    for (size_t size : {(size_t)100, (size_t)20000}) {
        // A HEAD response sends only the head. For 100 bytes it keeps the length that GET would
        // send; for 20000 it neither chunks nor closes.
        auto X = exchange("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
        X->write(size);
        X->finish();
        EXPECT_EQ(X->wire, X->head) << size;
        EXPECT_EQ(X->head.find("Transfer-Encoding"), std::string::npos);
        EXPECT_TRUE(X->keepAlive);
        if (size == 100) {
            EXPECT_TRUE(has(X->head, "Content-Length: 100")); // what GET would send
        }
    }
    // 204 and 304 get no body, no length and no chunking, even with 20000 bytes written.
    for (int status : {204, 304}) {
        auto X = exchange(Get11);
        X->response->setStatus(status);
        X->write(20000);
        X->finish();
        EXPECT_EQ(X->wire, X->head) << status;
        EXPECT_EQ(X->head.find("Transfer-Encoding"), std::string::npos) << status;
        EXPECT_EQ(X->head.find("Content-Length"), std::string::npos) << status;
    }
    // Error pages too.
    auto X = exchange("HEAD /missing HTTP/1.1\r\nHost: h\r\n\r\n");
    X->response->sendError(404, "gone");
    X->finish();
    // The error page is not sent for HEAD either, though its status is.
    EXPECT_EQ(X->wire, X->head);
    EXPECT_EQ(lines(X->head)[0], "HTTP/1.1 404 Not Found");
}

TEST(HttpResponse, ErrorPages) {
    // sendError throws away the 50 bytes written, drops Content-Encoding and closes the connection
    // for 500. The message is formatted printf-style, and its '<' and '>' are escaped to &lt; and
    // &gt;.
    auto X = exchange(Get11);
    X->response->setHeader("Content-Encoding", "gzip");
    X->write(50, 'x');
    X->response->sendError(500, "%s: %s", "IOException", "<script>alert(1)</script>");
    X->finish();
    const std::string &head = X->head;
    EXPECT_EQ(lines(head)[0], "HTTP/1.1 500 Internal Server error");
    EXPECT_TRUE(has(head, "Content-Type: text/html"));
    EXPECT_TRUE(has(head, "Connection: close"));
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos);
    EXPECT_FALSE(X->keepAlive);
    EXPECT_EQ(X->body,
              "<html>\r\n<head><title>500 Internal Server error</title></head>\r\n<body bgcolor=\"white\">\r\n"
              "<h2>Internal Server error</h2>IOException: &lt;script&gt;alert(1)&lt;/script&gt;\r\n<hr>Vrel/2.1.1\r\n"
              "</body>\r\n</html>\r\n");

    // 404 keeps the connection: the page goes chunked.
    X = exchange(Get11);
    // A null message leaves only the heading. A 404 keeps the connection, and its page goes
    // chunked.
    X->response->sendError(404, nullptr);
    X->finish();
    EXPECT_TRUE(X->keepAlive);
    EXPECT_TRUE(has(X->head, "Transfer-Encoding: chunked"));
    EXPECT_NE(X->body.find("<h2>Not Found</h2>\r\n"), std::string::npos);

    // Nothing once committed.
    X = exchange(Get11);
    // 20000 bytes have already committed a 200, so sendError changes nothing.
    X->write(20000);
    X->response->sendError(500, "late");
    X->finish();
    EXPECT_EQ(lines(X->head)[0], "HTTP/1.1 200 OK");
}

// Renders every error page as "page" and notes what it was asked.
struct NotingRenderer final : ErrorPageRenderer {
    // Records the path, status and message it is given and writes "page". The test below shows
    // that this output then takes the place of the built-in page.
    bool renderErrorPage(HttpResponse *r, const char *path, int status, const char *message) override {
        seen = std::string(path) + " " + std::to_string(status) + " " + message;
        r->getOutputStream()->write("page", 4);
        return true;
    }
    // The last call, as "path status message".
    std::string seen;
};

TEST(HttpResponse, ConfiguredErrorPageIsRenderedByTheContextsRenderer) {
    NotingRenderer renderer;
    vrel::test::TestContext context;
    // Only 403 maps to a page, and its path is joined to docBase before it reaches the renderer.
    context.errorPage = [](int status) -> const char * { return status == 403 ? "/403.csp" : nullptr; };
    context.docBase = "/docroot";
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "with a renderer" : "without one");
        context.renderer = installed ? &renderer : nullptr;
        auto X = exchange(Get11);
        X->response->setContext(&context);
        X->response->sendError(403, "no <access>");
        X->finish();
        if (installed) {
            // The message arrives already escaped: "<access>" is "&lt;access&gt;".
            EXPECT_EQ(renderer.seen, "/docroot/403.csp 403 no &lt;access&gt;");
            EXPECT_EQ(X->body, "page");
        } else {
            // Without a renderer the built-in page is sent, with the message escaped in the same
            // way.
            EXPECT_NE(X->body.find("<h2>Forbidden</h2>no &lt;access&gt;"), std::string::npos) << X->body;
        }
    }
}

TEST(HttpResponse, Redirects) {
    auto X = exchange(Get11);
    X->write(10);
    // The relative "edit" is resolved as if the request URI /admin/users were a directory. The 10
    // bytes written before are dropped, and the connection stays open.
    X->response->sendRedirect("edit");
    // The Host names no port, so the Location carries the connection's port; it is read before
    // finish.
    const std::string port = std::to_string(X->connection().getLocalHostPort()); // no port in the Host header
    X->finish();
    EXPECT_EQ(lines(X->head)[0], "HTTP/1.1 302 Moved Temporarily");
    EXPECT_TRUE(has(X->head, "Location: http://example:" + port + "/admin/users/edit"));
    EXPECT_TRUE(X->keepAlive);
    EXPECT_EQ(X->body, "");

    // Each target is resolved against /p/q%20r as a directory. "/a/../b" collapses to /b, "" gives
    // the root, and "../x?y=1" climbs from "q r" to /p and keeps its query. Port 80 is left out,
    // and an absolute URL passes unchanged.
    struct {
        const char *target;
        const char *location;
    } cases[] = {
        {"/a/../b", "http://example/b"},
        {"", "http://example/"},
        {"../x?y=1", "http://example/p/x?y=1"},
        {"https://elsewhere/x", "https://elsewhere/x"},
    };
    for (auto &c : cases) {
        X = exchange("GET /p/q%20r HTTP/1.1\r\nHost: example:80\r\n\r\n");
        X->response->sendRedirect("%s", c.target);
        X->finish();
        EXPECT_TRUE(has(X->head, std::string("Location: ") + c.location)) << X->head;
        // Of these targets, only the one to another host on https closes the connection.
        EXPECT_EQ(X->keepAlive, strncmp(c.target, "https:", 6) != 0) << c.target;
    }
    // The decoded request URI goes into the location escaped again.
    X = exchange("GET /a%20b/c HTTP/1.1\r\nHost: example:80\r\n\r\n");
    // The request URI is decoded to "/a b/c" and escaped again as "%20" in the Location.
    X->response->sendRedirect("d");
    X->finish();
    EXPECT_TRUE(has(X->head, "Location: http://example/a%20b/c/d"));
}

TEST(HttpResponse, LineBreaksInHeadersAreRefused) {
    auto X = exchange(Get11);
    // CR or LF in a redirect target or a header value, and a name with a space or ':', raise
    // AssertException before anything is stored or committed. No extra header line can enter the
    // head this way.
    EXPECT_TRUE(raises<AssertException>([&] { X->response->sendRedirect("/x\r\nSet-Cookie: admin=1"); },
                                        "Redirect location holds a line break"));
    EXPECT_FALSE(X->response->isCommited());
    EXPECT_TRUE(raises<AssertException>([&] { X->response->setHeader("X-Name", "a\nb"); }, "Header 'X-Name' holds a line break"));
    EXPECT_TRUE(raises<AssertException>([&] { X->response->addHeader("X-Name", "a\rb"); }, "Header 'X-Name' holds a line break"));
    EXPECT_TRUE(raises<AssertException>([&] { X->response->setHeader("Bad Name", "v"); }, "Invalid header name 'Bad Name'"));
    EXPECT_TRUE(raises<AssertException>([&] { X->response->setHeader("X:Y", "v"); }, "Invalid header name 'X:Y'"));
    EXPECT_FALSE(X->response->containsHeader("X-Name"));
    // The servlet's exception becomes an error page, which still goes out.
    X->response->sendError(500, "refused");
    X->finish();
    EXPECT_EQ(lines(X->head)[0], "HTTP/1.1 500 Internal Server error");
    EXPECT_EQ(X->head.find("Set-Cookie"), std::string::npos);
    // The first blank line is the last four bytes, so no value split the head early.
    EXPECT_EQ(X->head.find("\r\n\r\n"), X->head.size() - 4);
}

TEST(HttpResponse, ResetAndHeaders) {
    auto X = exchange(Get11);
    // Int and date headers are stored as text. After set 7 and add 8, getHeader reads the newest,
    // "8". The seconds 784111777 read back as the same HTTP date that the request test parses to
    // that number.
    X->response->setIntHeader("X-Int", 7);
    X->response->addIntHeader("X-Int", 8);
    X->response->setDateHeader("Last-Modified", 784111777);
    X->response->setContentType("application/json");
    X->response->setContentLength(3);
    EXPECT_STREQ(X->response->getHeader("x-int"), "8");
    // The value match is partial and ignores case: "JSON" is found in "application/json".
    EXPECT_TRUE(X->response->containsHeaderValue("Content-Type", "JSON"));
    EXPECT_STREQ(X->response->getHeader("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    X->response->removeHeader("X-Int");
    EXPECT_FALSE(X->response->containsHeader("X-Int"));
    EXPECT_TRUE(raises<AssertException>([&] { X->response->removeHeader(nullptr); }, "key"));
    X->write(3);
    X->response->setStatus(418);
    // reset drops status 418, the headers and the 3 bytes written. The head then shows 200,
    // Content-Length 0 and the default text/plain.
    X->response->reset();
    EXPECT_EQ(X->response->getStatus(), 200);
    EXPECT_FALSE(X->response->containsHeader("Content-Type"));
    X->finish();
    EXPECT_TRUE(has(X->head, "Content-Length: 0"));
    EXPECT_TRUE(has(X->head, "Content-Type: text/plain"));

    // A reset keeps the decision to close, and the client still hears of it.
    X = exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // A request that asked to close keeps Connection: close across reset, with no Keep-Alive line.
    X->response->reset();
    X->finish();
    EXPECT_TRUE(has(X->head, "Connection: close"));
    EXPECT_EQ(X->head.find("Keep-Alive"), std::string::npos);
}

TEST(HttpResponse, MappedFileIsSentAndGivenBackToTheCache) {
    vrel::test::TempDir dir;
    vrel::test::writeFile(dir.file("site.css"), "body { color: red }");
    // The response takes over the reference that get returned: after finish the count is one below
    // what it was, "users - 1".
    FileMap *map = FileCache::getInstance()->get(dir.file("site.css").c_str(), false);
    ASSERT_NE(map, nullptr);
    const int users = map->refcount;
    vrel::test::TestContext context;
    context.mimeType = [](const char *path) -> const char * { return strstr(path, ".css") ? "text/css" : nullptr; };
    auto X = exchange(Get11);
    X->response->setContext(&context);
    X->response->setFileMap(map);
    // setFileMap commits at once. Content-Type comes from the context's mime lookup, text/css for
    // ".css", and the length is the file's 19 bytes.
    EXPECT_TRUE(X->response->isCommited());
    X->finish();
    EXPECT_TRUE(has(X->head, "Content-Length: 19"));
    EXPECT_TRUE(has(X->head, "Content-Type: text/css"));
    EXPECT_EQ(X->body, "body { color: red }");
    EXPECT_EQ(map->refcount, users - 1) << "the connection's end gave the map back";
    // Frees the cache's instance so it does not outlast the test.
    FileCache::free();
}

// ---- Sessions: the session manager is not part of this layer, so stand-ins answer for it.

class SessionCookiesAndURLs : public ::testing::Test {
protected:
    void SetUp() override {
        // "/app" becomes the cookie's Path. known is found by its id, and fresh is what a request
        // asking to create a session gets.
        context.path = "/app";
        context.sessions = {&known};
        context.made = &fresh;
    }

    // Both halves get the context: the request finds sessions through it, and the response uses it
    // for encodeURL and for the cookie.
    std::unique_ptr<Exchange> inContext(const std::string &head, bool secure = false) {
        auto X = exchange(head);
        X->request->setSecure(secure);
        X->request->setContext(&context);
        X->response->setContext(&context);
        return X;
    }

    // Ids of 32 hex digits, the form that generated ids take in HttpSessionTest.
    vrel::test::TestSession known{"0123456789abcdef0123456789abcdef", false};
    vrel::test::TestSession fresh{"fedcba9876543210fedcba9876543210", true};
    vrel::test::TestContext context;
};

TEST_F(SessionCookiesAndURLs, EncodeURL) {
    const std::string id = known.id;
    auto X = inContext("GET /a;vsessionid=" + id + " HTTP/1.1\r\nHost: example\r\n\r\n");
    HttpResponse *r = X->response;
    // With the id taken from the URL, encodeURL puts ";vsessionid=" and the id in front of the
    // query or fragment, or at the end. A URL on another host, an empty one and nullptr come back
    // unchanged.
    EXPECT_EQ(std::string(r->encodeURL("/list?page=2")), "/list;vsessionid=" + id + "?page=2");
    EXPECT_EQ(std::string(r->encodeURL("/list#top")), "/list;vsessionid=" + id + "#top");
    EXPECT_EQ(std::string(r->encodeURL("?page=2")), ";vsessionid=" + id + "?page=2");
    EXPECT_EQ(std::string(r->encodeURL("http://example/x")), "http://example/x;vsessionid=" + id);
    EXPECT_STREQ(r->encodeURL("http://elsewhere/x"), "http://elsewhere/x");
    EXPECT_STREQ(r->encodeURL(""), "");
    EXPECT_EQ(r->encodeURL(nullptr), nullptr);
    // The request holds one reference to the session until it ends.
    EXPECT_EQ(known.references, 1);
    X->request->end();
    EXPECT_EQ(known.references, 0);

    // An id from a cookie, or no session: unchanged.
    X = inContext("GET / HTTP/1.1\r\nHost: example\r\nCookie: vsessionid=" + id + "\r\n\r\n");
    // An id from a cookie needs no URL rewriting, and no id, or a stale one, leaves nothing to
    // add.
    EXPECT_STREQ(X->response->encodeURL("/list?page=2"), "/list?page=2");
    X = inContext("GET / HTTP/1.1\r\nHost: example\r\n\r\n");
    EXPECT_STREQ(X->response->encodeURL("/list?page=2"), "/list?page=2");
    X = inContext("GET /;vsessionid=stale HTTP/1.1\r\nHost: example\r\n\r\n");
    EXPECT_STREQ(X->response->encodeURL("/list"), "/list");
}

TEST_F(SessionCookiesAndURLs, NewSessionGetsItsCookieOnce) {
    for (bool secure : {false, true}) {
        // A newly made session is announced in Set-Cookie with the context path. On a secure
        // request the name takes the "__Secure-" prefix and the cookie gets Secure.
        auto X = inContext("GET / HTTP/1.1\r\nHost: example\r\n\r\n", secure);
        ASSERT_EQ(X->request->getRequestSession(true), &fresh);
        X->finish();
        std::string cookie = std::string("Set-Cookie: ") + (secure ? "__Secure-" : "") + "vsessionid=" + fresh.id +
                             "; Path=/app" + (secure ? "; Secure" : "") + "; HttpOnly; SameSite=strict";
        EXPECT_TRUE(has(X->head, cookie)) << X->head;
    }
    // A session found from the client's cookie gets no Set-Cookie.
    auto X = inContext("GET / HTTP/1.1\r\nHost: example\r\nCookie: vsessionid=" + std::string(known.id) + "\r\n\r\n");
    ASSERT_EQ(X->request->getRequestSession(false), &known);
    X->finish();
    EXPECT_EQ(X->head.find("Set-Cookie"), std::string::npos);
}

} // namespace
