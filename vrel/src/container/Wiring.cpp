/*
 * Sets up each context with the default servlets, the "Auth" filter and server-page error
 * rendering, and sets the process-wide realm and client TLS settings lookup. newContext builds a
 * Context and passes it to equip; install and uninstall set and clear the two globals in reverse
 * order; installRealm hands the pool to the realm singleton.
 */
#include "container/Wiring.hpp"

#include "authenticate/AuthFilter.hpp"
#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Context.hpp"
#include "kernel/Filter.hpp"
#include "marlo/ConnectionPool.hpp"
#include "serverpages/ServerPage.hpp"
#include "servlets/DefaultServlet.hpp"
#include "servlets/ServerPageServlet.hpp"
#include "ssl/SSLConnection.hpp"
#include "store/Realm.hpp"
#include "thread/Thread.hpp"

namespace vrel::Wiring {

void equip(Context *context) {
    VREL_ASSERT(context);
    // "Auth" runs before every filter a program adds.
    VREL_ASSERT(context->getFilters().empty());
    CreateDefaultServlet(context->createServlet("DefaultServlet", "/"));
    CreateServerPageServlet(context->createServlet("ServerPageServlet", "*.csp"));
    context->addFilter(CreateAuthFilter());
    context->setErrorPageRenderer(&ServerPage::errorPageRenderer());
}

std::unique_ptr<Context> newContext() {
    auto context = std::make_unique<Context>();
    equip(context.get());
    return context;
}

void install() {
    Container::Realm = Realm::getInstance();
    // The lambda reads Thread::SSLClient_Config each time it is called, not once here.
    SSLConnection::setConfigLookup([]() -> const SSLClientConfig * { return Thread::SSLClient_Config; });
}

void uninstall() {
    SSLConnection::setConfigLookup(nullptr);
    Container::Realm = nullptr;
}

void installRealm(std::unique_ptr<marlo::ConnectionPool> database) {
    VREL_ASSERT(database);
    // This only ever turns marlo's debug output on, never off.
    if (Container::Debug)
        marlo::Debug = true;
    // The realm singleton takes ownership of the pool.
    Realm::getInstance()->setDatabase(std::move(database));
}

} // namespace vrel::Wiring
