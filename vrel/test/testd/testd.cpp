// vrel-testd: a small server on the framework, for the integration tests and for anyone who wants to try
// the framework by hand. It builds its container from HOME/conf/server.xml (hosts, contexts, connectors,
// loggers, the realm), stays in the foreground and serves a few compiled-in servlets on every context:
//
//   /echo/*    method, URI, servlet path, path info, parameters, session id and user, one per line
//   *.echo     the same servlet, mapped by extension
//   /loop/*    the same servlet run on the loop that read the request
//   /big?n=N   N bytes of text
//   /quick?n=N the same from a servlet that runs on the loop that read the request
//   /throw     raises an IOException
//   /sleep?ms=N answers after N milliseconds; says "sleeping N ms" on standard error when it starts and
//               "slept N ms" when it ends
//   /session   the request's session, made when missing: its id, hit count and attributes, one per
//              line, or "no session"; ?name=N&value=V sets an attribute first
//
// A context with the path /app also has the echo servlet on its default pattern "/".
// Usage: vrel-testd [-d] HOME
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/HttpSession.hpp"
#include "io/OutputStream.hpp"
#include "container/Build.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace {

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
    print(response, "user: %s\n", orDash(request->getRemoteUser()));
    print(response, "server URL: %s\n", request->getServerURL());
    print(response, "servlet context: %s\n", request->getServletContext() && response->getServletContext() ? "yes" : "-");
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
    // Tests wait for this line to know that a processor is taken.
    fprintf(stderr, "sleeping %d ms\n", ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
    // ...and this one to know that it is free again.
    fprintf(stderr, "slept %d ms\n", ms);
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

// Every context of every host gets the compiled-in servlets; one with the path "/app" also sends its
// default pattern "/" to the echo servlet.
void addServlets(Build *build) {
    for (auto &host : build->getEngine()->getHosts())
        for (auto &context : host->getContexts()) {
            Context *c = context.get();
            servlet(c, "echo", "/echo/*", doEcho);
            c->addServletMapping("echo", "*.echo");
            servlet(c, "loopecho", "/loop/*", doEcho)->setRunsOnLoop(true);
            servlet(c, "big", "/big", doBig);
            servlet(c, "quick", "/quick", doBig)->setRunsOnLoop(true);
            servlet(c, "throw", "/throw", doThrow);
            servlet(c, "sleep", "/sleep", doSleep);
            servlet(c, "session", "/session", doSession);
            if (strcmp(c->getContextPath(), "/app") == 0)
                c->addServletMapping("echo", "/");
        }
}

int usage() {
    fprintf(stderr, "Usage: vrel-testd [-d] HOME\n");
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
        addServlets(container.bootstrap());
        container.start();
    } catch (...) {
        Exception::abortCurrent();
    }
    return 0;
}
