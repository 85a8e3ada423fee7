// Contexts: the mapping of paths to servlets (exact, longest prefix, extension of the last segment,
// default), requests mapped and run through a context, forwards and includes, the checks on servlet
// names and URL patterns, the context path, error pages and the order of security constraints.
#include <gtest/gtest.h>

#include <string>

#include "../support/HttpExchange.hpp"
#include "../support/Raises.hpp"
#include "../support/TestSupport.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Filter.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "kernel/Loader.hpp"
#include "kernel/RequestDispatcher.hpp"
#include "kernel/ServletConfig.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace {

/** A context with compiled-in servlets on every kind of pattern. */
struct MappedContext {
    // Holds the servlets that Wiring::equip installs, such as DefaultServlet and
    // ServerPageServlet, plus five more, one for each kind of pattern.
    Context context;
    MappedContext() {
        Wiring::equip(&context);
        context.setContextPath("/app");
        context.createServlet("Exact", "/admin/users/list");
        context.createServlet("Users", "/admin/users/*");
        context.createServlet("Api", "/api/*");
        context.createServlet("Json", "*.json");
        context.createServlet("Everything", "/*");
    }
};

// Each case gives a path, the servlet it should reach, the servlet path, and the path info or
// null.
TEST(Context, MapsByExactThenLongestPrefixThenExtensionThenDefault) {
    struct Case {
        const char *path;
        const char *servlet;
        const char *servletPath;
        const char *pathInfo; // null: none
    } cases[] = {
        {"", "DefaultServlet", "", nullptr},
        {"/", "DefaultServlet", "/", nullptr},
        {"/index.html", "DefaultServlet", "/index.html", nullptr},
        // exact wins over the prefix that also covers it
        {"/admin/users/list", "Exact", "/admin/users/list", nullptr},
        {"/admin/users", "Users", "/admin/users", ""},
        {"/admin/users/", "Users", "/admin/users", "/"},
        {"/admin/users/42", "Users", "/admin/users", "/42"},
        {"/admin/users/list/7", "Users", "/admin/users", "/list/7"},
        // a prefix ends at a segment boundary
        {"/admin/usersX", "DefaultServlet", "/admin/usersX", nullptr},
        // prefix over extension
        {"/admin/users/page.csp", "Users", "/admin/users", "/page.csp"},
        {"/api/v1/hosts.json", "Api", "/api", "/v1/hosts.json"},
        {"/a/page.csp", "ServerPageServlet", "/a/page.csp", nullptr},
        {"/hosts.json", "Json", "/hosts.json", nullptr},
        // the extension is that of the last segment, taken from its last '.'
        {"/dir.v2/page.csp", "ServerPageServlet", "/dir.v2/page.csp", nullptr},
        {"/page.min.csp", "ServerPageServlet", "/page.min.csp", nullptr},
        {"/page.csp.bak", "DefaultServlet", "/page.csp.bak", nullptr},
        {"/a/page.csp/extra", "DefaultServlet", "/a/page.csp/extra", nullptr},
        {"/a/page.csp/", "DefaultServlet", "/a/page.csp/", nullptr},
        // a segment that starts with its last '.' has no extension
        {"/.hidden", "DefaultServlet", "/.hidden", nullptr},
        {"/dir/.csp", "DefaultServlet", "/dir/.csp", nullptr},
        {"/.hidden.csp", "ServerPageServlet", "/.hidden.csp", nullptr},
        // extensions are compared exactly
        {"/page.CSP", "DefaultServlet", "/page.CSP", nullptr},
        // "/*" is accepted as a pattern but never matches
        {"/anything", "DefaultServlet", "/anything", nullptr},
        {"//x", "DefaultServlet", "//x", nullptr},
    };
    MappedContext m;
    for (const Case &c : cases) {
        // mapPath returns the servlet, the length of the servlet path as a prefix of the given
        // path, and a path-info pointer.
        Context::Mapping mapping = m.context.mapPath(c.path);
        ASSERT_NE(mapping.servlet, nullptr) << c.path;
        EXPECT_STREQ(mapping.servlet->getName(), c.servlet) << c.path;
        // The servlet path is the first servletPathLength characters of the input. For
        // "/admin/users/42" the length is 12, giving "/admin/users" and path info "/42".
        EXPECT_EQ(std::string(c.path, mapping.servletPathLength), c.servletPath) << c.path;
        // Null and "" differ here: a prefix match on exactly "/admin/users" gives "" as path info,
        // while exact, extension and default matches give null.
        if (c.pathInfo)
            EXPECT_STREQ(mapping.pathInfo, c.pathInfo) << c.path;
        else
            EXPECT_EQ(mapping.pathInfo, nullptr) << c.path << " has path info " << mapping.pathInfo;
    }
}

// "/admin/users" is extended by "/segment" until the path is at least 3000 characters long. The
// prefix must still be found, with servletPathLength 12.
TEST(Context, LongPathsMapLikeShortOnes) {
    MappedContext m;
    std::string deep = "/admin/users";
    while (deep.size() < 3000)
        deep += "/segment";
    Context::Mapping mapping = m.context.mapPath(deep.c_str());
    ASSERT_NE(mapping.servlet, nullptr);
    EXPECT_STREQ(mapping.servlet->getName(), "Users");
    EXPECT_EQ(mapping.servletPathLength, strlen("/admin/users"));
}

TEST(Context, APatternWithoutAServletMapsToNothing) {
    MappedContext m;
    // Unloading the servlet leaves its pattern behind: the path finds the pattern, the loader has no
    // servlet, and no later step is tried.
    ASSERT_TRUE(m.context.getLoader()->unLoad("Users"));
    EXPECT_EQ(m.context.mapPath("/admin/users/42").servlet, nullptr);
    ASSERT_TRUE(m.context.getLoader()->unLoad("DefaultServlet"));
    // With DefaultServlet gone too, a path that no other pattern covers has no servlet.
    EXPECT_EQ(m.context.mapPath("/elsewhere").servlet, nullptr);
}

// A bare Context has no servlets and no filters. Wiring::newContext adds the Auth filter and two
// servlets, on "/" and on "*.csp".
TEST(Context, EveryContextStartsWithTheDefaultAndServerPageServlets) {
    Context bare;
    EXPECT_EQ(bare.getLoader()->size(), 0);
    EXPECT_TRUE(bare.getFilters().empty());
    std::unique_ptr<Context> made = Wiring::newContext();
    Context &context = *made;
    ASSERT_EQ(context.getFilters().size(), 1u);
    EXPECT_STREQ(context.getFilters()[0]->getName(), "Auth");
    EXPECT_STREQ(context.getServletMapping("/"), "DefaultServlet");
    EXPECT_STREQ(context.getServletMapping("*.csp"), "ServerPageServlet");
    EXPECT_EQ(context.getLoader()->size(), 2);
}

// Rejected names include a dot, a slash, a space, a percent sign, '#', a quote, a brace, DEL and
// the empty name. Letters, digits, '_', '-' and '~' are accepted. A null argument raises with the
// parameter's name as the message.
TEST(Context, ServletNamesMustBeUsableInAURL) {
    Context context;
    for (const char *name : {"a.b", "a/b", "a b", "a%20b", "a#b", "a\"b", "a{b", "\x7f", ""})
        EXPECT_EQ(raised<AssertException>([&] { context.createServlet(name, "/x"); }),
                  std::string("Servlet name '") + name + "' contains invalid characters");
    for (const char *name : {"Hello_World-1", "status", "~user"})
        EXPECT_NE(context.createServlet(name, "/x"), nullptr) << name;
    EXPECT_EQ(raised<AssertException>([&] { context.createServlet(nullptr, "/x"); }), "name");
    EXPECT_EQ(raised<AssertException>([&] { context.createServlet("ok", nullptr); }), "pattern");
}

TEST(Context, UrlPatternsAreChecked) {
    Context context;
    context.createServlet("S", "/s");
    for (const char *pattern : {"", "s", "*.d/o", "*foo", "api/*"})
        EXPECT_EQ(raised<AssertException>([&] { context.addServletMapping("S", pattern); }),
                  std::string("Invalid URL pattern '") + pattern + "'\n");
    for (const char *pattern : {"/", "/*", "/a/b", "/a/*", "*.do", "*."})
        EXPECT_TRUE(context.addServletMapping("S", pattern)) << pattern;
    EXPECT_EQ(raised<AssertException>([&] { context.addServletMapping("S", nullptr); }), "pattern");
    // Unknown servlets are refused before the pattern is looked at.
    EXPECT_FALSE(context.addServletMapping("Nobody", "/n"));
    EXPECT_FALSE(context.addServletMapping("Nobody", nullptr));
    EXPECT_EQ(context.getServletMapping("/n"), nullptr);
}

TEST(Context, ALaterMappingOfAPatternReplacesTheEarlier) {
    Context context;
    context.createServlet("First", "/x/*");
    context.createServlet("Second", "/y");
    ASSERT_TRUE(context.addServletMapping("Second", "/x/*"));
    EXPECT_STREQ(context.mapPath("/x/1").servlet->getName(), "Second");
    // After createDefaultMapping, "/First" reaches First. An unknown name returns false.
    EXPECT_TRUE(context.createDefaultMapping("First"));
    EXPECT_STREQ(context.mapPath("/First").servlet->getName(), "First");
    EXPECT_FALSE(context.createDefaultMapping("Nobody"));
}

namespace replaced {
// Counts calls to the destroy hook, so the test can see the replaced servlet being destroyed.
int destroyed = 0;
void destroy() { destroyed++; }
void init(ServletConfig *) {}
} // namespace replaced

TEST(Context, CreatingAServletAgainReplacesTheOldOne) {
    Context context;
    Wrapper *old = context.createServlet("Status", "/status");
    old->setDestroy(replaced::destroy);
    old->setInit(replaced::init);
    old->doInit();
    // Reset after doInit, so only destroy calls made by the replacement are counted.
    replaced::destroyed = 0;
    // Re-creating "Status" destroys the initialized old wrapper exactly once. The new wrapper
    // starts uninitialized and takes the old one's place in the loader.
    Wrapper *fresh = context.createServlet("Status", "/status/*");
    EXPECT_EQ(replaced::destroyed, 1);
    EXPECT_FALSE(fresh->isInitialized());
    EXPECT_EQ(context.getLoader()->lookup("Status"), fresh);
    // Both patterns lead to the new servlet.
    EXPECT_EQ(context.mapPath("/status").servlet, fresh);
    EXPECT_EQ(context.mapPath("/status/1").servlet, fresh);
}

// Trailing '/', space and tab are trimmed, and "/" becomes "". getPathLength is the trimmed
// length, e.g. "/app// \t" gives "/app", 4.
TEST(Context, ContextPathsLoseTrailingSeparatorsAndBlanks) {
    const std::pair<const char *, const char *> cases[] = {
        {"", ""}, {"/", ""}, {"/app", "/app"}, {"/app/", "/app"}, {"/app// \t", "/app"}, {"/a/b/", "/a/b"}};
    for (auto &c : cases) {
        Context context;
        context.setContextPath(c.first);
        EXPECT_STREQ(context.getContextPath(), c.second) << c.first;
        EXPECT_EQ(context.getPathLength(), (int)strlen(c.second)) << c.first;
    }
    Context context;
    // raised returns "(nothing raised)" when no exception was thrown, so EXPECT_NE here means a
    // relative or null path raised.
    EXPECT_NE(raised<AssertException>([&] { context.setContextPath("app"); }), "(nothing raised)");
    EXPECT_NE(raised<AssertException>([&] { context.setContextPath(nullptr); }), "(nothing raised)");
    // Trailing slashes are removed from the doc base as well.
    context.setDocBase("/var/www//");
    EXPECT_STREQ(context.getDocBase(), "/var/www");
}

// A later setErrorPage for the same status replaces the page. Unset, negative and four-digit
// statuses return null, and setting status 1000 raises.
TEST(Context, ErrorPagesByStatus) {
    Context context;
    EXPECT_EQ(context.getErrorPage(404), nullptr);
    context.setErrorPage(404, "/errors/404.html");
    context.setErrorPage(500, "/errors/500.csp");
    context.setErrorPage(404, "/errors/missing.html");
    EXPECT_STREQ(context.getErrorPage(404), "/errors/missing.html");
    EXPECT_STREQ(context.getErrorPage(500), "/errors/500.csp");
    EXPECT_EQ(context.getErrorPage(403), nullptr);
    EXPECT_EQ(context.getErrorPage(-1), nullptr);
    EXPECT_EQ(context.getErrorPage(4040), nullptr);
    EXPECT_NE(raised<AssertException>([&] { context.setErrorPage(1000, "/x"); }), "(nothing raised)");
}

// getSecurityConstraints lists constraints newest first. Only constraints whose collection has a
// CSRF-protected pattern also appear in the second list, and containsCSRFProtection turns true
// once one is added.
TEST(Context, ConstraintsNewestFirstAndTheCsrfOnesApart) {
    Context context;
    SecurityConstraint *plain = SecurityConstraint::alloc(context.getArena());
    SecurityCollection *pages = SecurityCollection::alloc(context.getArena());
    pages->addPattern("/admin/*");
    plain->addCollection(pages);
    SecurityConstraint *csrf = SecurityConstraint::alloc(context.getArena());
    SecurityCollection *forms = SecurityCollection::alloc(context.getArena());
    forms->addPatternWithCSRFProtection("/admin/save");
    csrf->addCollection(forms);
    EXPECT_FALSE(context.containsCSRFProtection());
    context.addSecurityConstraint(plain);
    context.addSecurityConstraint(csrf);
    EXPECT_EQ(context.getSecurityConstraints().toArray(), (std::pmr::vector<SecurityConstraint *>{csrf, plain}));
    EXPECT_EQ(context.getSecurityConstraintsWithCSRFProtection().toArray(), (std::pmr::vector<SecurityConstraint *>{csrf}));
    EXPECT_TRUE(context.containsCSRFProtection());
    EXPECT_EQ(raised<AssertException>([&] { context.setLoginConfig(nullptr); }), "config");
}

// Nothing logged before a logger exists reaches the file; only the line after setLogger does. With
// timestamps off, the file holds exactly that line.
TEST(Context, LogsThroughTheHostsErrorLog) {
    test::TempDir dir;
    std::string path = dir.path() + "/error.log";
    Context context;
    context.log("before a host %d\n", 1);
    EXPECT_EQ(context.getHostName(), nullptr);
    Host host;
    host.setName("Example.com");
    context.setHost(&host);
    // The host name is stored in lower case, and the context reports its host's name.
    EXPECT_STREQ(context.getHostName(), "example.com");
    context.log("without a log %d\n", 2);
    auto log = std::make_unique<Logger>(path.c_str());
    log->setTimestamp(false);
    host.setLogger(std::move(log));
    context.log("servlet %s failed\n", "x");
    EXPECT_EQ(test::readFile(path), "servlet x failed\n");
    // A null host raises with "parent" as the message.
    EXPECT_EQ(raised<AssertException>([&] { context.setHost(nullptr); }), "parent");
}

// ---- Requests through a context, as a processor thread runs them.

/** What the last servlet that ran saw of its request. */
struct Seen {
    // Strings that were null on the request are stored as "(none)" by text(), so an absent path
    // info reads as "(none)".
    std::string servlet, contextPath, servletPath, pathInfo, uri, forwardedFrom, parameter;
    bool forwarding = false, including = false;
};
// Global because servlets are plain functions without state. Each Serving resets it, so an empty
// servlet name means no recording servlet ran.
Seen seen;

std::string text(const char *s) { return s ? s : "(none)"; }

void record(HttpRequest *request, HttpResponse *response) {
    seen.servlet = request->getServletConfig()->getServletName();
    seen.contextPath = text(request->getContextPath());
    seen.servletPath = text(request->getServletPath());
    seen.pathInfo = text(request->getPathInfo());
    seen.uri = text(request->getRequestURI());
    // During a forward this holds the original URI; the forward test expects "/app/forward".
    seen.forwardedFrom = text(request->getAttribute("servlet.request_uri"));
    seen.parameter = text(request->getParameter("x"));
    seen.forwarding = response->isProcessingForward();
    seen.including = response->isProcessingInclude();
}

// Sets a header and writes output, so the tests can tell a forward, which keeps both, from an
// include, which keeps only the output.
void target(HttpRequest *request, HttpResponse *response) {
    record(request, response);
    response->setHeader("X-Target", "yes");
    response->getOutputStream()->print("target;");
}

void forwarding(HttpRequest *request, HttpResponse *response) {
    // Written before the forward, which clears the buffer; the final body lacks it.
    response->getOutputStream()->print("dropped;");
    // The query "?x=1" on the dispatcher path becomes parameter x for the target.
    RequestDispatcher *dispatcher = request->getRequestDispatcher("/target?x=1");
    ASSERT_NE(dispatcher, nullptr);
    EXPECT_TRUE(dispatcher->forward());
    // Once forward returns, the response no longer reports a forward in progress.
    EXPECT_FALSE(response->isProcessingForward());
}

void including(HttpRequest *request, HttpResponse *response) {
    response->getOutputStream()->print("before;");
    EXPECT_TRUE(request->getRequestDispatcher("/target")->include());
    response->getOutputStream()->print("after");
}

// Writes BufferSize+100 bytes and flushes, so the response is committed. The forward then returns
// false, and Target never runs.
void forwardingTooLate(HttpRequest *request, HttpResponse *response) {
    std::string big(HttpResponse::BufferSize + 100, 'b');
    response->getOutputStream()->write(big.data(), big.size());
    response->getOutputStream()->flush();
    EXPECT_FALSE(request->getRequestDispatcher("/target")->forward());
}

/** A context "/app" with recording servlets. */
struct Serving : MappedContext {
    Serving() {
        // Gives every mapped servlet and DefaultServlet the recording handler, so any path that
        // reaches a servlet fills seen.
        for (const char *name : {"Exact", "Users", "Api", "Json", "Everything", "DefaultServlet"})
            context.getLoader()->lookup(name)->setDoGet(record);
        context.createServlet("Target", "/target")->setDoGet(target);
        context.createServlet("Forwarding", "/forward")->setDoGet(forwarding);
        context.createServlet("Including", "/include")->setDoGet(including);
        context.createServlet("TooLate", "/late")->setDoGet(forwardingTooLate);
        seen = Seen();
    }
    // Sends one GET through invoke, the way a processor thread does, with the context set on both
    // request and response first.
    std::unique_ptr<test::Exchange> get(const std::string &uri) {
        auto X = test::exchange("GET " + uri + " HTTP/1.1\r\nHost: example\r\n\r\n");
        X->request->setContext(&context);
        X->response->setContext(&context);
        context.invoke(X->request, X->response);
        X->finish();
        return X;
    }
};

TEST(Context, InvokeGivesTheRequestItsPaths) {
    struct Case {
        const char *uri, *servlet, *servletPath, *pathInfo;
    } cases[] = {
        {"/app/admin/users/42", "Users", "/admin/users", "/42"},
        {"/app/admin/users", "Users", "/admin/users", "(none)"},
        {"/app/admin/users/list", "Exact", "/admin/users/list", "(none)"},
        {"/app/reports/week.json?x=1", "Json", "/reports/week.json", "(none)"},
        {"/app/", "DefaultServlet", "/", "(none)"},
        {"/app", "DefaultServlet", "", "(none)"},
    };
    // A fresh Serving for each case resets seen, so a case can't pass on an earlier case's record.
    for (const Case &c : cases) {
        Serving s;
        auto X = s.get(c.uri);
        EXPECT_EQ(seen.servlet, c.servlet) << c.uri;
        EXPECT_EQ(seen.contextPath, "/app") << c.uri;
        EXPECT_EQ(seen.servletPath, c.servletPath) << c.uri;
        EXPECT_EQ(seen.pathInfo, c.pathInfo) << c.uri;
        // 15 characters is exactly "HTTP/1.1 200 OK".
        EXPECT_EQ(X->head.substr(0, 15), "HTTP/1.1 200 OK") << c.uri;
    }
}

// With DefaultServlet unloaded, "/nothing/here" reaches no servlet, so the answer is a 404 and no
// handler runs.
TEST(Context, APathThatMapsToNoServletIs404) {
    Serving s;
    s.context.getLoader()->unLoad("DefaultServlet");
    auto X = s.get("/app/nothing/here");
    EXPECT_EQ(X->head.substr(0, 12), "HTTP/1.1 404");
    EXPECT_NE(X->body.find("The requested URL was not found on this server"), std::string::npos) << X->body;
    EXPECT_EQ(seen.servlet, "");
    // Nor is there a dispatcher for it.
    auto Y = test::exchange("GET /app/target HTTP/1.1\r\nHost: example\r\n\r\n");
    Y->request->setContext(&s.context);
    Y->request->setContextPath("/app");
    EXPECT_EQ(Y->request->getRequestDispatcher("/nothing/here"), nullptr);
    EXPECT_NE(Y->request->getRequestDispatcher("/target"), nullptr);
    Y->finish();
}

// The target sees the forwarded URI and path, the query's parameter, and a forward in progress.
TEST(Context, AForwardRunsTheOtherServletOnAClearedResponse) {
    Serving s;
    auto X = s.get("/app/forward");
    EXPECT_EQ(seen.servlet, "Target");
    EXPECT_EQ(seen.uri, "/app/target");
    EXPECT_EQ(seen.servletPath, "/target");
    EXPECT_EQ(seen.forwardedFrom, "/app/forward");
    EXPECT_EQ(seen.parameter, "1");
    EXPECT_TRUE(seen.forwarding);
    EXPECT_EQ(X->body, "target;");
    EXPECT_NE(X->head.find("\r\nX-Target: yes\r\n"), std::string::npos);
}

TEST(Context, AnIncludeAddsTheOtherServletsOutputOnly) {
    Serving s;
    auto X = s.get("/app/include");
    EXPECT_EQ(seen.servlet, "Target");
    EXPECT_TRUE(seen.including);
    EXPECT_EQ(X->body, "before;target;after");
    // Headers stay the including servlet's.
    EXPECT_EQ(X->head.find("X-Target"), std::string::npos);
}

// The forward is refused on the committed response, so the body is only the b's and nothing is
// recorded.
TEST(Context, AForwardOnACommittedResponseChangesNothing) {
    Serving s;
    auto X = s.get("/app/late");
    EXPECT_EQ(seen.servlet, "");
    EXPECT_EQ(X->body, std::string(HttpResponse::BufferSize + 100, 'b'));
}

} // namespace
