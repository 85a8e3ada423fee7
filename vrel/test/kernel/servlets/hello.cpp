// A servlet in a shared object, for the loader tests: built as hello-v1.clazz and hello-v2.clazz (and
// hello-noinit.clazz without init), it answers GET with its version, has no POST handler, and writes
// what happens to it ("init 1", "destroy 1", ...) into the file that HELLO_LOG names, so a test sees
// the calls of code that is no longer loaded. Nothing it raises leaves the object: each symbol
// catches and reports.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/ServletConfig.hpp"

#ifndef HELLO_VERSION
#define HELLO_VERSION 1
#endif

namespace {

std::atomic<int> running{0};

void note(const char *what) {
    const char *path = getenv("HELLO_LOG");
    if (!path)
        return;
    if (FILE *log = fopen(path, "a")) {
        fprintf(log, "%s %d\n", what, HELLO_VERSION);
        fclose(log);
    }
}

} // namespace

extern "C" {

#ifndef HELLO_NO_INIT
void init(vrel::ServletConfig *config) {
    try {
        note("init");
        if (const char *greeting = config->getInitParameter("greeting"))
            note(greeting);
    } catch (const std::exception &e) {
        fprintf(stderr, "hello: init failed -- %s\n", e.what());
    }
}
#endif

void destroy() {
    // The loader must have waited for every running handler before it gets here.
    note(running.load() == 0 ? "destroy" : "destroy while handlers run");
}

void doGet(vrel::HttpRequest *request, vrel::HttpResponse *response) {
    running++;
    try {
        response->setContentType("text/plain");
        response->setHeader("X-Hello-Version", "%d", HELLO_VERSION);
        // A request may ask the handler to stay a moment, so that a reload meets it running.
        if (const char *ms = request->getParameter("sleep"))
            std::this_thread::sleep_for(std::chrono::milliseconds(atoi(ms)));
    } catch (const std::exception &e) {
        try {
            response->sendError(500, "hello: %s", e.what());
        } catch (...) {
            fprintf(stderr, "hello: doGet failed -- %s\n", e.what());
        }
    }
    running--;
}

} // extern "C"
