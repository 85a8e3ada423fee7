// The composition root: what the "Auth" filter learns of a request's connector through it (the HTTPS
// port a transport guarantee redirects to, the scheme a proxy announces), as the permission check
// uses it, and the process-wide pieces it installs and takes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../http/HttpExchange.hpp"
#include "authenticate/ConnectorView.hpp"
#include "authenticate/Permissions.hpp"
#include "container/Container.hpp"
#include "container/HttpConnector.hpp"
#include "container/Wiring.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "store/Realm.hpp"

using namespace vrel;

namespace {

std::unique_ptr<test::Exchange> request(const char *uri) {
    return test::exchange(std::string("GET ") + uri + " HTTP/1.1\r\nHost: example\r\n\r\n");
}

TEST(Wiring, TheConnectorViewReadsTheRequestsConnector) {
    const ConnectorView &view = Wiring::connectorView();
    auto X = request("/");
    EXPECT_EQ(view.redirectPort(X->request), 0) << "no connector";
    EXPECT_EQ(view.proxyScheme(X->request), nullptr);
    HttpConnector connector;
    connector.setRedirectPort(8443);
    connector.setProxyScheme("https");
    X->request->setConnector(&connector);
    EXPECT_EQ(view.redirectPort(X->request), 8443);
    EXPECT_STREQ(view.proxyScheme(X->request), "https");
    X->request->setConnector(nullptr);
    X->finish();
}

// A confidential constraint sends a plain request to the connector's HTTPS port, and refuses it
// where the connector has none.
TEST(Wiring, ATransportGuaranteeRedirectsToTheConnectorsHttpsPort) {
    struct Case {
        int redirectPort;
        const char *status;
        const char *location;
    } cases[] = {
        {8443, "HTTP/1.1 302", "Location: https://example:8443/a%20b?q=1\r\n"},
        {0, "HTTP/1.1 403", nullptr},
    };
    for (const Case &c : cases) {
        auto X = request("/a%20b?q=1");
        HttpConnector connector;
        if (c.redirectPort)
            connector.setRedirectPort(c.redirectPort);
        X->request->setConnector(&connector);
        SecurityConstraint *constraint = SecurityConstraint::alloc(X->request->getArena());
        constraint->setUserConstraint("CONFIDENTIAL");
        std::vector<SecurityConstraint *> matched{constraint};
        EXPECT_FALSE(Permissions::hasUserDataPermission(X->request, X->response, matched, Wiring::connectorView()));
        X->request->setConnector(nullptr);
        X->finish();
        EXPECT_EQ(X->head.rfind(c.status, 0), 0u) << X->head;
        if (c.location) {
            EXPECT_NE(X->head.find(c.location), std::string::npos) << X->head;
        }
    }
}

TEST(Wiring, InstallsTheRealmAndTakesItBack) {
    Wiring::install();
    EXPECT_EQ(Container::Realm, Realm::getInstance());
    Wiring::uninstall();
    EXPECT_EQ(Container::Realm, nullptr);
    Realm::free();
}

} // namespace
