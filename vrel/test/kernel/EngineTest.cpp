/*
 * Checks how hosts map a URI to the context whose path is its longest prefix at a segment
 * boundary, with a default context for everything else. It also checks how an engine finds a host
 * by lower-cased name or alias, falls back to its default host, and maps a request through that
 * host. The helper context adds a context for a non-empty path and makes it the default context
 * for "". The helper host builds a named host with aliases for the engine to take over.
 */
#include <gtest/gtest.h>

#include <memory>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "util/Arena.hpp"

using namespace vrel;

namespace {

Context *context(Host *host, const char *path) {
    auto c = Wiring::newContext();
    c->setContextPath(path);
    // An empty path makes the context the host's default context; any other path is added under
    // that path. The host keeps the context and returns a pointer to it.
    return *path ? host->addContext(std::move(c)) : host->setDefaultContext(std::move(c));
}

std::unique_ptr<Host> host(const char *name, std::initializer_list<const char *> aliases = {}) {
    auto h = std::make_unique<Host>();
    h->setName(name);
    for (const char *alias : aliases)
        h->addAlias(alias);
    return h;
}

// "/a/bc" maps to "/a" and "/ab" maps to the root, since a context path only matches up to a '/'
// or the end of the URI.
TEST(Host, MapsTheLongestContextPathPrefix) {
    Host h;
    Context *root = context(&h, "");
    Context *a = context(&h, "/a");
    Context *ab = context(&h, "/a/b");
    struct {
        const char *uri;
        Context *expected;
    } cases[] = {
        {"/a/b/c", ab}, {"/a/b", ab}, {"/a/bc", a}, {"/a/", a}, {"/a", a}, {"/ab", root},
        {"/", root},    {"", root},   {"/x/a/b", root},
    };
    for (auto &c : cases)
        EXPECT_EQ(h.map(c.uri), c.expected) << c.uri;
    EXPECT_EQ(h.getContext("/a"), a);
    // getContext needs the exact path: "/a/" finds nothing, although map sends "/a/" to the same
    // context.
    EXPECT_EQ(h.getContext("/a/"), nullptr);
    EXPECT_EQ(a->getHost(), &h);
}

TEST(Host, WithoutADefaultContextAnUnmatchedPathHasNone) {
    Host h;
    context(&h, "/a");
    // Without a default context, a URI that matches no context path maps to null, even "/".
    EXPECT_EQ(h.map("/b"), nullptr);
    EXPECT_EQ(h.map("/"), nullptr);
}

TEST(Host, ALaterContextWithTheSamePathReplacesTheEarlier) {
    Host h;
    context(&h, "");
    context(&h, "/a");
    Context *second = context(&h, "/a");
    // The second "/a" context takes over its path; three adds leave getContexts at two entries.
    EXPECT_EQ(h.map("/a/x"), second);
    EXPECT_EQ(h.getContexts().size(), 2u);
    Context *root = context(&h, "");
    EXPECT_EQ(h.getDefaultContext(), root);
}

TEST(Host, NamesAndAliasesAreLowerCase) {
    Host h;
    h.setName("WWW.Example.COM");
    h.addAlias("Alias.Example.com");
    EXPECT_STREQ(h.getName(), "www.example.com");
    EXPECT_EQ(h.getAliases().at(0), "alias.example.com");
    // setAppBase refuses a path that is not an existing directory.
    EXPECT_TRUE(raises<AssertException>([&] { h.setAppBase("/no/such/dir"); }, "Host appbase '/no/such/dir' is not a directory"));
    EXPECT_EQ(h.getSSLClientConfig(), h.getSSLClientConfig());
}

TEST(Engine, FindsHostsByNameOrAliasAndFallsBackToTheDefault) {
    Engine engine;
    Host *one = engine.addHost(host("one.example", {"uno.example"}));
    Host *two = engine.addHost(host("two.example"));
    engine.setDefaultHost(two);
    EXPECT_EQ(engine.findHost("one.example"), one);
    // Aliases match without regard to case.
    EXPECT_EQ(engine.findHost("UNO.example"), one);
    EXPECT_EQ(engine.findHost("three.example"), nullptr);
    // findHost gives null for an unknown name, while selectHost gives the default host for an
    // unknown or a null name.
    EXPECT_EQ(engine.selectHost("three.example"), two);
    EXPECT_EQ(engine.selectHost(nullptr), two);
    EXPECT_STREQ(engine.getDefaultHostName(), "two.example");
}

TEST(Engine, MapsARequestThroughItsHost) {
    Engine engine;
    Host *one = engine.addHost(host("one.example", {"uno.example"}));
    Host *two = engine.addHost(host("two.example"));
    Context *oneApp = context(one, "/app");
    Context *twoRoot = context(two, "");
    engine.setDefaultHost(two);
    Arena arena;
    struct {
        const char *serverName;
        const char *uri;
        Context *expected;
        const char *nameAfter;
    } cases[] = {
        {"uno.example", "/app/x", oneApp, "uno.example"}, // by alias
        {"one.example", "/other", nullptr, "one.example"}, // no default context there
        {"elsewhere.example", "/app/x", twoRoot, "elsewhere.example"},
        {nullptr, "/app/x", twoRoot, "two.example"}, // no name: the default host's
    };
    for (auto &c : cases) {
        HttpRequest *request = HttpRequest::alloc(&arena);
        if (c.serverName)
            request->setServerName(c.serverName);
        request->setRequestURI(c.uri);
        // When the request has no server name, map sets it to the default host's name. A given
        // name is kept, even one that matched no host.
        EXPECT_EQ(engine.map(request), c.expected) << (c.serverName ? c.serverName : "(none)");
        EXPECT_STREQ(request->getServerName(), c.nameAfter);
    }
}

TEST(Engine, RefusesADuplicateNameOrAlias) {
    Engine engine;
    engine.addHost(host("one.example", {"uno.example"}));
    // Names and aliases are compared in lower case, so "ONE.example" and "Uno.Example" clash with
    // the first host.
    EXPECT_TRUE(raises<AssertException>([&] { engine.addHost(host("ONE.example")); },
                                        "A host with the name 'one.example' has already been added"));
    EXPECT_TRUE(raises<AssertException>([&] { engine.addHost(host("other.example", {"Uno.Example"})); },
                                        "A host with the alias 'uno.example' has already been added"));
    // Refused hosts are not added.
    EXPECT_EQ(engine.getHosts().size(), 1u);
    // start needs a default host.
    EXPECT_TRUE(raises<AssertException>([&] { engine.start(); }, "Default host not defined"));
}

} // namespace
