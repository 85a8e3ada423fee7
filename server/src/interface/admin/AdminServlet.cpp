// The general administration: the system messages as JSON, and the overview page's values.
#include "interface/admin/AdminServlet.hpp"

#include <cctype>
#include <string>
#include <sys/utsname.h>

#include "container/Build.hpp"
#include "container/Container.hpp"
#include "container/HttpConnector.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/ConnectionPool.hpp"
#include "notification/SystemMessages.hpp"
#include "roles/AccessManager.hpp"
#include "serverpages/ServerPage.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace corvan {

namespace {

// True only for a logged-in user (userid above zero) whom the access manager knows as an
// administrator. Without an access manager it is false, so messages answers "[]" and show refuses.
bool isAdmin(const ServiceContext &t) { return t.userid > 0 && Access_Manager && Access_Manager->isAdminUser(t.userid); }

// The texts are HTML: their producers escape every value that comes from outside.
void messages(ServiceContext &t) {
    OutputStream *out = t.res->getOutputStream();
    // Non-administrators, and servers without system messages, get an empty JSON array rather than
    // an error, so the reply is always a list.
    if (isAdmin(t) && System_Messages)
        System_Messages->json(*out);
    else
        out->print("[]");
}

void database(ServerPage &page) {
    // Without a connection pool no database values are set, and the page gets none of these
    // parameters.
    if (!Connection_Pool)
        return;
    const std::string &url = Connection_Pool->getURL();
    page.add("Request.Param.database_type", url.substr(0, url.find("://")).c_str());
    page.addInt("Request.Param.database_pool_size", Connection_Pool->size());
    page.addInt("Request.Param.database_pool_active", Connection_Pool->active());
    page.addInt("Request.Param.database_pool_min_size", Connection_Pool->getInitialConnections());
    page.addInt("Request.Param.database_pool_max_size", Connection_Pool->getMaxConnections());
}

/** Seconds after which an unused session ends: the session manager's (server.xml's time-out, else
 *  web.xml's, else its default); the context's own value is -1 while neither file sets one. */
int sessionTimeout(const Context &context) {
    if (const SessionManager *sessions = context.getSessionManager())
        return sessions->getMaxInactiveInterval();
    // Used only when the context has no session manager. A timeout of zero or below falls back to
    // the manager's default.
    return context.getSessionTimeout() > 0 ? context.getSessionTimeout() : SessionManager::DefaultMaxInactiveInterval;
}

void build(ServerPage &page) {
    // Without a Build, no session, connector or log file values are added.
    Build *B = Container::Build;
    if (!B)
        return;
    Host *host = B->defaultHost();
    // Session values are set only when there is a default host with a default context.
    if (Context *context = host ? host->getDefaultContext() : nullptr) {
        page.addInt("Request.Param.session_timeout", sessionTimeout(*context));
        page.addInt("Request.Param.session_active", context->getActiveSessions());
        page.addInt("Request.Param.session_maxactive", context->getMaxActiveSessions());
    }
    int n = 0;
    // Connectors are numbered from 0 in the Build's order, giving keys like connector.0.port and
    // connector.1.port.
    for (const auto &connector : B->connectors()) {
        const char *addr = connector->getBindAddress();
        page.vadd("Request.Param.connector.%d.scheme=%s", n, connector->getScheme());
        page.vadd("Request.Param.connector.%d.addr=%s", n, addr ? addr : "*");
        page.vadd("Request.Param.connector.%d.port=%d", n, connector->getPort());
        page.vadd("Request.Param.connector.%d.ipversion=%d", n, connector->getIPVersion());
        page.vadd("Request.Param.connector.%d.processors=%d", n, connector->getProcessorThreads());
        n++;
    }
    // Each log file name is added only when that logger exists. A null host is passed on to Host's
    // lookups as it is.
    if (Logger *log = Logger::errorLog())
        page.add("Request.Param.error_logfile", log->getFileName());
    if (Logger *log = Host::getLogger(host))
        page.add("Request.Param.logfile", log->getFileName());
    if (Logger *log = Host::getAccessLogger(host))
        page.add("Request.Param.access_logfile", log->getFileName());
}

void show(ServiceContext &t) {
    // show refuses non-administrators itself, raising a ServletException, on top of the adminOnly
    // flag that doGet sets.
    if (!isAdmin(t))
        THROW_PLAIN(ServletException, "Permission denied");
    ServerPage &page = *t.page;
    page.add("Request.Param.version", Container::Version);
    // The machine the server runs on, as the kernel names it.
    struct utsname system {};
    // If uname fails, machine and platform are left unset. The system name is lowercased, so
    // "Linux" becomes "linux".
    if (uname(&system) == 0) {
        std::string platform = system.sysname;
        for (char &c : platform)
            c = (char)tolower((unsigned char)c);
        page.add("Request.Param.machine", system.machine);
        page.add("Request.Param.platform", platform.c_str());
    }
    database(page);
    build(page);
}


void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    // Only a URI ending in "/messages" goes to the JSON service. Every other GET renders the
    // overview template.
    if (Str::endsWith(req->getRequestURI(), "/messages")) {
        t.service = messages;
        Service::doService(t);
        return;
    }
    t.adminOnly = true;
    t.template_ = "/admin/general/index.csp";
    t.service = show;
    Service::doPage(t);
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    t.adminOnly = true;
    // POST serves only "/messages"; any other path goes to Service::noSuchService.
    t.service = Str::endsWith(req->getRequestURI(), "/messages") ? messages : Service::noSuchService;
    Service::doService(t);
}

} // namespace

void CreateAdminGeneralServlet(Wrapper *wrapper) {
    // The wrapper must be non-null; both GET and POST handlers are installed on it.
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
