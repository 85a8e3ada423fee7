// vrel-testd: a small server on the framework, for the integration tests and for anyone who wants to try
// the framework by hand. It takes a home directory, builds a container in code (one engine, a default host
// "localhost" and a second host, each with a certificate from the home's conf directory, one HTTP and one
// HTTPS connector), stays in the foreground and serves a few compiled-in servlets on the default context:
//
//   /echo/*    method, URI, servlet path, path info, parameters and session id, one per line
//   *.echo     the same servlet, mapped by extension
//   /big?n=N   N bytes of text
//   /throw     raises an IOException
//   /sleep?ms=N answers after N milliseconds
//   /session   the request's session, made when missing: its id, hit count and attributes, one per
//              line, or "no session"; ?name=N&value=V sets an attribute first
//
// A second context, /app, has the same servlets and the echo servlet also on its default pattern "/".
// The /app context of "localhost" has sessions when testd.conf says "sessions MAX" (the limit of live
// sessions), with "sessiontimeout SECONDS" and "savesessions 1" (kept in the database of "database URL",
// which becomes the realm's pool) as server.xml's Context attributes would give them.
// Usage: vrel-testd [-d] HOME [HTTP_PORT [HTTPS_PORT]]
// Without ports on the command line they come from HOME/conf/testd.conf, lines "http PORT",
// "https PORT" and optionally "host NAME" (the second host's name, "vrel.test" by default) and "timeout
// SECONDS" (the connectors' connection time-out); when the
// file is missing it is written from the command line. The home
// holds logs/ and conf/; conf/localhost.crt and .key, and conf/NAME.crt and .key, are the certificates; a
// missing certificate leaves the HTTPS connector out. The default context of "localhost" serves
// HOME/docroot (made when missing), where WEB-INF/classes may hold loadable servlets (NAME.clazz on /NAME,
// reloaded when replaced).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ConnectionPool.hpp"
#include "Container/Container.hpp"
#include "authenticate/Realm.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpConnector.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "io/File.hpp"
#include "kernel/Build.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "kernel/Service.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "system/Error.hpp"

using namespace vrel;

namespace {

struct Settings {
    std::string home;
    int httpPort = 0;
    int httpsPort = 0;
    std::string secondHost = "vrel.test";
    int connectionTimeout = 0; // seconds; 0 keeps the connector's default
    std::string database;
    int maxActiveSessions = 0;
    int sessionTimeout = 0;
    bool saveSessions = false;
};

Settings settings;

void print(HttpResponse *response, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print(HttpResponse *response, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    response->getOutputStream()->vprint(format, ap);
    va_end(ap);
}

const char *orDash(const char *s) { return s && *s ? s : "-"; }

void doEcho(HttpRequest *request, HttpResponse *response) {
    print(response, "method: %s\n", request->getMethod());
    print(response, "uri: %s\n", request->getRequestURI());
    print(response, "servlet path: %s\n", orDash(request->getServletPath()));
    print(response, "path info: %s\n", orDash(request->getPathInfo()));
    OutputStream *out = response->getOutputStream();
    for (const char *name : request->getParameterNames()) {
        for (const char *value : request->getParameterValues("%s", name)) {
            print(response, "parameter %s: ", name);
            out->write(value, strlen(value)); // any length
            out->write("\n", 1);
        }
    }
    print(response, "session: %s\n", orDash(request->getRequestSessionId()));
}

void doBig(HttpRequest *request, HttpResponse *response) {
    long long n = request->getLLongParameter("n");
    if (n < 0)
        THROW(ServletException, "n must not be negative");
    char line[64];
    memset(line, 'x', sizeof line - 1);
    line[sizeof line - 1] = '\n';
    while (n > 0) {
        size_t k = n < (long long)sizeof line ? (size_t)n : sizeof line;
        response->getOutputStream()->write(line, k);
        n -= (long long)k;
    }
}

void doThrow(HttpRequest *, HttpResponse *) { THROW(IOException, "thrown on purpose by %s", "/throw"); }

void doSleep(HttpRequest *request, HttpResponse *response) {
    int ms = request->getIntParameter("ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
    print(response, "slept %d ms\n", ms);
}

void doSession(HttpRequest *request, HttpResponse *response) {
    HttpSession *session = request->getSession(true);
    if (!session) {
        print(response, "no session\n");
        return;
    }
    if (const char *name = request->getParameter("name"))
        session->setAttribute(name, "%s", request->getParameter("value") ? request->getParameter("value") : "");
    int hits = session->getIntAttribute("hits");
    session->setAttribute("hits", "%d", hits < 0 ? 1 : hits + 1);
    print(response, "id: %s\n", session->getId());
    session->map([](const char *name, const char *value, void *out) {
        print(static_cast<HttpResponse *>(out), "attribute %s: %s\n", name, value);
    }, response);
}

Wrapper *servlet(Context *context, const char *name, const char *pattern, Wrapper::Handler handler) {
    Wrapper *w = context->createServlet(name, pattern);
    w->setDoGet(handler);
    w->setDoPost(handler);
    w->setDoHead(handler);
    return w;
}

Context *makeContext(const char *path, const std::string &docBase) {
    auto context = std::make_unique<Context>();
    context->setContextPath(path);
    context->setDocBase(docBase.c_str());
    context->setReloadable(true); // a replaced servlet file is loaded again
    servlet(context.get(), "echo", "/echo/*", doEcho);
    context->addServletMapping("echo", "*.echo");
    servlet(context.get(), "big", "/big", doBig);
    servlet(context.get(), "throw", "/throw", doThrow);
    servlet(context.get(), "sleep", "/sleep", doSleep);
    servlet(context.get(), "session", "/session", doSession);
    return context.release();
}

bool certificate(const std::string &name, std::string &crt, std::string &key) {
    crt = settings.home + "/conf/" + name + ".crt";
    key = settings.home + "/conf/" + name + ".key";
    return File::isFile(crt.c_str()) && File::isFile(key.c_str());
}

// Each context has a document directory of its own: HOME/docroot for the default host's default context,
// HOME/NAME and HOME/NAME/app for the others (made when missing). Two contexts loading one servlet file
// would share its loaded code, and a replaced file could not be loaded again.
std::string directory(const std::string &path) {
    mkdir(path.c_str(), 0755);
    return path;
}

Host *makeHost(const char *name, const std::string &docBase, bool &tls) {
    auto host = std::make_unique<Host>();
    host->setName(name);
    host->setAppBase(settings.home.c_str());
    std::string crt, key;
    tls = certificate(name, crt, key);
    if (tls) {
        host->setCertificate(crt.c_str());
        host->setCertificateKey(key.c_str());
    }
    host->setDefaultContext(makeContext("", docBase));
    // A second application whose default pattern "/" goes to the echo servlet.
    Context *app = makeContext("/app", directory(settings.home + "/" + name + "-app"));
    app->addServletMapping("echo", "/");
    if (settings.maxActiveSessions > 0 && strcmp(name, "localhost") == 0) {
        app->activateSessionManager()->setMaxActiveSessions(settings.maxActiveSessions);
        if (settings.sessionTimeout > 0)
            app->setSessionTimeout(settings.sessionTimeout);
        app->setSaveSessions(settings.saveSessions);
    }
    host->addContext(app);
    return host.release();
}

// The tree a server.xml with these elements would give.
Build *buildInCode(const char *home, const char *) {
    std::string logs = std::string(home) + "/logs/";
    Error::init((logs + "error.log").c_str());
    auto build = std::make_unique<Build>();
    if (!settings.database.empty())
        Realm::getInstance()->setDatabase(std::make_unique<marlo::ConnectionPool>(settings.database));
    Engine *engine = build->getEngine();
    std::string docroot = directory(std::string(home) + "/docroot");
    bool tls = false, secondTls = false;
    Host *localhost = makeHost("localhost", docroot, tls);
    auto *log = new Logger((logs + "localhost.log").c_str());
    localhost->setLogger(log);
    log->setTimestamp(true);
    localhost->setAccessLogger(new Logger((logs + "access.log").c_str()));
    engine->addHost(localhost);
    engine->setDefaultHost(localhost);
    engine->addHost(makeHost(settings.secondHost.c_str(), directory(settings.home + "/" + settings.secondHost), secondTls));
    for (bool secure : {false, true}) {
        int port = secure ? settings.httpsPort : settings.httpPort;
        if (secure && (!tls || port <= 0))
            continue;
        auto *connector = new HttpConnector();
        connector->setPort(port);
        connector->setBindAddress("127.0.0.1");
        connector->setSecure(secure);
        if (settings.connectionTimeout > 0)
            connector->setConnectionTimeout(settings.connectionTimeout);
        build->getService()->addConnector(connector);
    }
    return build.release();
}

void readSettingsFile(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return;
    char key[64], value[256];
    while (fscanf(f, "%63s %255s", key, value) == 2) {
        if (strcmp(key, "http") == 0)
            settings.httpPort = atoi(value);
        else if (strcmp(key, "https") == 0)
            settings.httpsPort = atoi(value);
        else if (strcmp(key, "host") == 0)
            settings.secondHost = value;
        else if (strcmp(key, "timeout") == 0)
            settings.connectionTimeout = atoi(value);
        else if (strcmp(key, "database") == 0)
            settings.database = value;
        else if (strcmp(key, "sessions") == 0)
            settings.maxActiveSessions = atoi(value);
        else if (strcmp(key, "sessiontimeout") == 0)
            settings.sessionTimeout = atoi(value);
        else if (strcmp(key, "savesessions") == 0)
            settings.saveSessions = atoi(value) != 0;
    }
    fclose(f);
}

int usage() {
    fprintf(stderr, "Usage: vrel-testd [-d] HOME [HTTP_PORT [HTTPS_PORT]]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int arg = 1;
    while (arg < argc && argv[arg][0] == '-') {
        if (strcmp(argv[arg], "-d") == 0 && Container::Debug < 2)
            Container::Debug++;
        else
            return usage();
        arg++;
    }
    if (arg >= argc)
        return usage();
    try {
        Container::Name = "vrel-testd";
        Container::Standalone = true;
        Container container;
        container.setIsDaemon(false);
        container.setHome(argv[arg]);
        settings.home = container.getHome();
        std::string conf = settings.home + "/conf/testd.conf";
        readSettingsFile(conf);
        if (arg + 1 < argc)
            settings.httpPort = atoi(argv[arg + 1]);
        if (arg + 2 < argc)
            settings.httpsPort = atoi(argv[arg + 2]);
        if (!File::isFile(conf.c_str())) {
            // The control file of this server: written from the command line when the home has none.
            FILE *f = fopen(conf.c_str(), "we");
            if (!f)
                THROW(AssertException, "Cannot write '%s' -- %s", conf.c_str(), strerror(errno));
            fprintf(f, "http %d\nhttps %d\nhost %s\n", settings.httpPort, settings.httpsPort, settings.secondHost.c_str());
            fclose(f);
        }
        container.setControlFile(conf.c_str());
        Build::InCode = buildInCode;
        container.start();
    } catch (const Exception &e) {
        Container::AbortHandler("%s: %s\n", e.name(), e.message());
    } catch (...) {
        Caught c = Caught::current();
        Container::AbortHandler("%s: %s\n", c.name, c.message);
    }
    return 0;
}
