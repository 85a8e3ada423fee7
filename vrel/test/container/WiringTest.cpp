// The composition root: what every context gets from it, the transport guarantee as the Auth filter's
// permission check applies it with a real connector, and the process-wide pieces it installs and takes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/HttpExchange.hpp"
#include "authenticate/Permissions.hpp"
#include "container/Container.hpp"
#include "container/HttpConnector.hpp"
#include "container/Wiring.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "kernel/Filter.hpp"
#include "kernel/Loader.hpp"
#include "kernel/Wrapper.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "store/Realm.hpp"

using namespace vrel;

namespace {

std::unique_ptr<test::Exchange> request(const char *uri) {
    return test::exchange(std::string("GET ") + uri + " HTTP/1.1\r\nHost: example\r\n\r\n");
}

TEST(Wiring, EveryContextStartsWithItsServletsTheAuthFilterAndErrorPages) {
    auto context = Wiring::newContext();
    ASSERT_EQ(context->getFilters().size(), 1u);
    EXPECT_STREQ(context->getFilters()[0]->getName(), "Auth");
    for (const char *name : {"DefaultServlet", "ServerPageServlet"}) {
        Wrapper *servlet = context->getLoader()->lookup(name);
        ASSERT_NE(servlet, nullptr) << name;
    }
    EXPECT_NE(context->getErrorPageRenderer(), nullptr);
    // Mapping goes by the path's extension: a .csp page goes to ServerPageServlet and any other
    // path falls to DefaultServlet.
    auto X = request("/index.csp");
    EXPECT_STREQ(context->map(X->request, X->response)->getName(), "ServerPageServlet");
    X->finish();
    auto Y = request("/style.css");
    EXPECT_STREQ(context->map(Y->request, Y->response)->getName(), "DefaultServlet");
    Y->finish();
}

// A confidential constraint sends a plain request to the connector's HTTPS port, and refuses it
// where the connector has none.
TEST(Wiring, ATransportGuaranteeRedirectsToTheConnectorsHttpsPort) {
    // A redirectPort of 0 skips setRedirectPort, so the connector keeps its default and the
    // constraint must refuse with 403 instead of redirecting.
    struct Case {
        int redirectPort;
        const char *status;
        const char *location;
    } cases[] = {
        {8443, "HTTP/1.1 302", "Location: https://example:8443/a%20b?q=1\r\n"},
        {0, "HTTP/1.1 403", nullptr},
    };
    // Each case gets a new exchange and connector, so the first case's redirect cannot leak into
    // the second.
    for (const Case &c : cases) {
        auto X = request("/a%20b?q=1");
        HttpConnector connector;
        if (c.redirectPort)
            connector.setRedirectPort(c.redirectPort);
        X->request->setConnector(&connector);
        // The constraint is allocated in the request's arena, so it lasts as long as the request.
        SecurityConstraint *constraint = SecurityConstraint::alloc(X->request->getArena());
        constraint->setUserConstraint("CONFIDENTIAL");
        std::vector<SecurityConstraint *> matched{constraint};
        // The check returns false both when it redirects and when it refuses; only the status line
        // written to the head tells the two apart.
        EXPECT_FALSE(Permissions::hasUserDataPermission(X->request, X->response, matched));
        // The connector is a local of this iteration, so the request's pointer to it is cleared
        // before the exchange is finished.
        X->request->setConnector(nullptr);
        X->finish();
        EXPECT_EQ(X->head.rfind(c.status, 0), 0u) << X->head;
        if (c.location) {
            // The redirect must keep the path and query exactly as sent, with %20 still encoded.
            EXPECT_NE(X->head.find(c.location), std::string::npos) << X->head;
        }
    }
}

TEST(Wiring, InstallsTheRealmAndTakesItBack) {
    Wiring::install();
    EXPECT_EQ(Container::Realm, Realm::getInstance());
    Wiring::uninstall();
    EXPECT_EQ(Container::Realm, nullptr);
    // uninstall only takes the pointer back; Realm::free releases the instance itself.
    Realm::free();
}

} // namespace
