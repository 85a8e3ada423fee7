#include "container/Wiring.hpp"

#include "authenticate/AuthFilter.hpp"
#include "authenticate/ConnectorView.hpp"
#include "container/Container.hpp"
#include "container/HttpConnector.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "kernel/Context.hpp"
#include "kernel/Filter.hpp"
#include "marlo/ConnectionPool.hpp"
#include "servlets/DefaultServlet.hpp"
#include "servlets/ServerPageServlet.hpp"
#include "ssl/SSLConnection.hpp"
#include "store/Realm.hpp"
#include "thread/Thread.hpp"

namespace vrel::Wiring {

namespace {

/** The request's connector answers; a request that came through none has no HTTPS port and no proxy. */
class HttpConnectorView final : public ConnectorView {
public:
    int redirectPort(HttpRequest *request) const override {
        HttpConnector *connector = request->getConnector();
        return connector ? connector->getRedirectPort() : 0;
    }
    const char *proxyScheme(HttpRequest *request) const override {
        HttpConnector *connector = request->getConnector();
        return connector ? connector->getProxyScheme() : nullptr;
    }
};

} // namespace

const ConnectorView &connectorView() {
    static const HttpConnectorView view;
    return view;
}

void equip(Context *context) {
    VREL_ASSERT(context);
    // "Auth" runs before every filter a program adds.
    VREL_ASSERT(context->getFilters().empty());
    CreateDefaultServlet(context->createServlet("DefaultServlet", "/"));
    CreateServerPageServlet(context->createServlet("ServerPageServlet", "*.csp"));
    context->addFilter(CreateAuthFilter(connectorView()));
}

std::unique_ptr<Context> newContext() {
    auto context = std::make_unique<Context>();
    equip(context.get());
    return context;
}

void install() {
    Container::Realm = Realm::getInstance();
    SSLConnection::setConfigLookup([]() -> const SSLClientConfig * { return Thread::SSLClient_Config; });
}

void uninstall() {
    SSLConnection::setConfigLookup(nullptr);
    Container::Realm = nullptr;
}

void installRealm(std::unique_ptr<marlo::ConnectionPool> database) {
    VREL_ASSERT(database);
    if (Container::Debug)
        marlo::Debug = true;
    Realm::getInstance()->setDatabase(std::move(database));
}

} // namespace vrel::Wiring
