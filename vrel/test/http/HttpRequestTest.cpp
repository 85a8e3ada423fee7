// What a servlet reads from a request: parameters from every source, the server and request URLs,
// the query text rebuilt for reuse in a URL, headers, attributes, and the session and principal
// found through the container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../support/Raises.hpp"
#include "../support/HttpExchange.hpp"
#include "StandIns.hpp"
#include "exceptions/Exception.hpp"
#include "http/Http.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpStore.hpp"
#include "store/Principal.hpp"

using namespace vrel;
using vrel::test::exchange;

namespace {

// The query gives a=query and the body a=body; the expected order shows that body parameters are
// listed ahead of query ones, so the single-value getParameter returns "body".
TEST(HttpRequest, ParameterFromQueryAndBodyNewestFirst) {
    auto X = exchange("POST /f?a=query&n=12&big=99999999999&bad=x HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n");
    // The store holds the body that parseStore reads; it is bound to the exchange's connection and
    // marked URL-encoded, so "a=body" comes back as a name and a value.
    HttpStore *store = HttpStore::alloc(&X->connection(), HTTP_URLENCODED, 6, 32768, 0, 51200000);
    ASSERT_TRUE(store->write("a=body", 6));
    // Writing ends before the request takes the store and parses it.
    store->close();
    X->request->setStore(store);
    X->request->parseStore();
    HttpRequest *r = X->request;
    EXPECT_STREQ(r->getParameter("a"), "body");
    // The formatting overload builds the name first; "A" still finds "a", so names match without
    // regard to case.
    EXPECT_STREQ(r->getParameter("%s", "A"), "body");
    auto values = r->getParameterValues("a");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_STREQ(values[0], "body");
    EXPECT_STREQ(values[1], "query");
    EXPECT_EQ(r->getIntParameter("n"), 12);
    // A missing name gives -1 rather than an exception.
    EXPECT_EQ(r->getIntParameter("missing"), -1);
    EXPECT_EQ(r->getLLongParameter("big"), 99999999999LL);
    // A non-number raises NumberFormatException. So does 99999999999, which is beyond int range
    // but which getLLongParameter reads.
    EXPECT_THROW(r->getIntParameter("bad"), NumberFormatException);
    EXPECT_THROW(r->getIntParameter("big"), NumberFormatException);
    // For a missing name: the given default, nullptr from getParameter, and an empty vector of
    // values.
    EXPECT_STREQ(r->getParameterDefault("missing", "d"), "d");
    EXPECT_EQ(r->getParameter("missing"), nullptr);
    EXPECT_TRUE(r->getParameterValues("missing").empty());
    r->end();
}

TEST(HttpRequest, ServerAndRequestURLs) {
    struct {
        const char *head;
        // Passed to exchange; only with it set does X-Forwarded-Proto turn the scheme to https.
        bool behindProxy;
        const char *serverURL;
        const char *requestURL;
    } cases[] = {
        {"GET /a%20b+c HTTP/1.1\r\nHost: Example:80\r\n\r\n", false, "http://example", "http://example/a%20b+c"},
        {"GET /x HTTP/1.1\r\nHost: example:443\r\nX-Forwarded-Proto: https\r\n\r\n", true, "https://example:443",
         "https://example:443/x"},
        // Any client can send the header: without a proxy in front it means nothing.
        {"GET /x HTTP/1.1\r\nHost: example:443\r\nX-Forwarded-Proto: https\r\n\r\n", false, "http://example:443",
         "http://example:443/x"},
    };
    for (auto &c : cases) {
        auto X = exchange(c.head, c.behindProxy);
        EXPECT_STREQ(X->request->getServerURL(), c.serverURL) << c.head;
        EXPECT_STREQ(X->request->getRequestURL(), c.requestURL) << c.head;
    }
    // Without a Host header: the connection's local name and port.
    auto X = exchange("GET /%3Cx%3E HTTP/1.0\r\n\r\n");
    // The expected URL is built from the connection's own port, so it holds whatever port the
    // exchange listens on.
    const std::string server = "http://127.0.0.1:" + std::to_string(X->connection().getLocalHostPort());
    EXPECT_EQ(X->request->getServerURL(), server);
    EXPECT_EQ(X->request->getRequestURL(), server + "/%3Cx%3E");
}

// The query string is rebuilt from the decoded parameters, not copied from the request line.
TEST(HttpRequest, QueryStringIsEscapedAgain) {
    auto X = exchange("GET /s?q=a%26b%3Dc+d%2B&r=%0D%0ALocation:x&flag= HTTP/1.1\r\nHost: h:8080\r\n\r\n");
    // %26, %3D and %2B decode to &, = and +, and a bare '+' decodes to a space.
    EXPECT_STREQ(X->request->getParameter("q"), "a&b=c d+");
    // The rebuilt order is the reverse of arrival, flag first. The space comes back as %20; &, =
    // and + are escaped again; CR and LF stay as %0D%0A; the ':' stays literal; and the empty
    // value keeps its "=".
    EXPECT_STREQ(X->request->getQueryString(), "flag=&r=%0D%0ALocation:x&q=a%26b%3Dc%20d%2B");
    // Going into a redirect, it reads back as the same parameters.
    X->response->sendRedirect("/s?%s", X->request->getQueryString());
    X->finish();
    // Passed through "%s", the query's own % signs are not taken as format directives. The
    // Location comes out absolute with the Host's port 8080 and the query unchanged, CR and LF
    // still escaped.
    EXPECT_NE(X->head.find("Location: http://h:8080/s?flag=&r=%0D%0ALocation:x&q=a%26b%3Dc%20d%2B\r\n"),
              std::string::npos);
    // Without a '?' the query string is nullptr, not an empty string.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n")->request->getQueryString(), nullptr);
}

TEST(HttpRequest, HeadersAndAttributes) {
    auto X = exchange("GET / HTTP/1.1\r\nHost: h\r\nX-N: 42\r\nX-N: 43\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                      "X-Bad: forty\r\nAuthorization: Basic eDp5\r\n\r\n");
    HttpRequest *r = X->request;
    // Of the two X-N lines the later one, 43, is read, and the lowercase name still finds it.
    EXPECT_EQ(r->getIntHeader("x-n"), 43);
    EXPECT_EQ(r->getIntHeader("missing"), -1);
    // getIntHeader throws on a non-number, while getDateHeader answers -1 for the same unparsable
    // value.
    EXPECT_THROW(r->getIntHeader("X-Bad"), NumberFormatException);
    EXPECT_EQ(r->getDateHeader("If-Modified-Since"), 784111777);
    EXPECT_EQ(r->getDateHeader("X-Bad"), -1);
    // The match is on part of the value and ignores case: "FORT" is found in "forty".
    EXPECT_TRUE(r->containsHeaderValue("x-bad", "FORT"));
    EXPECT_STREQ(r->getAuthorization(), "Basic eDp5");
    // The value is built printf-style, here "id-7".
    r->setAttribute("user", "%s-%d", "id", 7);
    // A null name or a null value stores nothing, which is why only "user" is counted below.
    r->setAttribute(nullptr, "x");
    r->setAttribute("none", nullptr);
    // Attribute names, like header names, match regardless of case.
    EXPECT_STREQ(r->getAttribute("USER"), "id-7");
    EXPECT_EQ(r->getAttributeNames().size(), 1u);
    r->removeAttribute("user");
    EXPECT_EQ(r->getAttribute("user"), nullptr);
    // A method number with no name reads back as "?".
    r->setMethod(9);
    EXPECT_STREQ(r->getMethod(), "?");
    // A null part name is refused with an AssertException rather than answered.
    EXPECT_TRUE(raises<AssertException>([&] { r->getPart(nullptr); }, "name"));
}

// ---- Sessions and principals through the request's context; the realm and the session manager
// are not part of this layer, so stand-ins answer for them. The principals are real ones, each with
// the reference its realm would hold.

class PrincipalsOfTheSession : public ::testing::Test {
protected:
    // Each principal gets the one reference its realm would hold. Only alice has the admin role.
    // Bob is purged, so a session that leads to him is invalidated when it is looked up. The
    // context finds the two test sessions by their ids.
    void SetUp() override {
        alice.increment();
        bob.increment();
        alice.addRole("admin");
        bob.purge();
        context.sessions = {&withAlice, &withBob};
    }

    Principal alice{"alice", "x"}, bob{"bob", "x"};
    vrel::test::TestSession withAlice{"aaaa", false, &alice}, withBob{"bbbb", false, &bob};
    vrel::test::TestContext context;
};

TEST_F(PrincipalsOfTheSession, PrincipalOfTheSession) {
    auto X = exchange("GET / HTTP/1.1\r\nHost: h\r\nCookie: vsessionid=aaaa\r\n\r\n");
    HttpRequest *r = X->request;
    EXPECT_EQ(r->getRequestSession(false), nullptr); // no context, no session manager
    r->setContext(&context);
    // Once the request has the context, the cookie id "aaaa" leads to withAlice, and from there to
    // alice, her roles and the auth type.
    EXPECT_STREQ(r->getRemoteUser(), "alice");
    EXPECT_TRUE(r->isUserInRole("admin"));
    EXPECT_FALSE(r->isUserInRole("guest"));
    EXPECT_STREQ(r->getAuthType(), "FORM");
    EXPECT_EQ(r->getRequestSession(false), &withAlice);
    EXPECT_EQ(r->getSession(false), nullptr) << "not one of the kernel's sessions";
    // While the request holds the session, it holds one reference to it and one to alice on top of
    // the realm's: 1 and 2.
    EXPECT_EQ(withAlice.references, 1);
    EXPECT_EQ(alice.refcount(), 2);
    r->end();
    // Ending the request gives both back: 0 and 1.
    EXPECT_EQ(withAlice.references, 0);
    EXPECT_EQ(alice.refcount(), 1);
}

TEST_F(PrincipalsOfTheSession, PurgedPrincipalInvalidatesTheSession) {
    auto X = exchange("GET / HTTP/1.1\r\nHost: h\r\nCookie: vsessionid=bbbb\r\n\r\n");
    X->request->setContext(&context);
    // Looking up bob, purged in SetUp, yields no principal and invalidates his session. His
    // refcount stays at the realm's 1, so no reference is left behind.
    EXPECT_EQ(X->request->getUserPrincipal(), nullptr);
    EXPECT_TRUE(withBob.invalidated);
    EXPECT_EQ(bob.refcount(), 1);
    EXPECT_FALSE(X->request->isUserInRole("admin"));
    X->request->end();
}

TEST_F(PrincipalsOfTheSession, NoSessionWithoutIdOrForAStaleOne) {
    // One request carries no id; the other carries an id in the path that no session in the
    // context has.
    for (const char *head : {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET /;vsessionid=stale HTTP/1.1\r\nHost: h\r\n\r\n"}) {
        auto X = exchange(head);
        X->request->setContext(&context);
        EXPECT_EQ(X->request->getRequestSession(false), nullptr) << head;
        EXPECT_EQ(X->request->getRequestSession(true), nullptr) << head; // no way to make one here
        EXPECT_EQ(X->request->getUserPrincipal(), nullptr);
    }
}

// The dispatch function hands back the copied request it was given, cast to a dispatcher, so the
// test can read the copy's URI and parameters.
TEST(HttpRequest, RequestDispatcherPaths) {
    HttpRequest *copy = nullptr;
    vrel::test::TestContext context;
    context.dispatch = [&](HttpRequest *, HttpRequest *c) {
        copy = c;
        return reinterpret_cast<RequestDispatcher *>(c); // any non-null dispatcher: it is only compared
    };
    auto X = exchange("GET /app/page?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    X->request->setContext(&context);
    X->request->setContextPath("/app");
    // A path without a leading '/' and a path of 1024 characters both give no dispatcher.
    EXPECT_EQ(X->request->getRequestDispatcher("relative"), nullptr);
    EXPECT_EQ(X->request->getRequestDispatcher(("/" + std::string(1023, 'a')).c_str()), nullptr);
    ASSERT_NE(X->request->getRequestDispatcher("/inc?y=2&x=3"), nullptr);
    // The context path "/app" is put in front of "/inc", while the original request keeps
    // "/app/page".
    EXPECT_STREQ(copy->getRequestURI(), "/app/inc");
    EXPECT_STREQ(X->request->getRequestURI(), "/app/page");
    // The copy shares the parameters with the request it was made from.
    EXPECT_STREQ(copy->getParameter("y"), "2");
    // The dispatch query's x=3 now comes before the request's own x=1.
    EXPECT_STREQ(X->request->getParameter("x"), "3");
    // A path that already starts with the context path is not prefixed again.
    ASSERT_NE(X->request->getRequestDispatcher("/app/other"), nullptr);
    EXPECT_STREQ(copy->getRequestURI(), "/app/other");
}

} // namespace
