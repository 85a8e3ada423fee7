#pragma once
// Test support: a context on a temporary document root, and requests run through it as the connector
// runs them: the head scanned by the lexer on a loopback connection, the context's mapping, filter chain
// and servlet on the calling thread, then the response finalised and read back by the client side.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "HttpExchange.hpp"
#include "TestSupport.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletContext.hpp"

namespace vrel::test {

/** What the client read. */
struct Answer {
    std::string wire, head, body;
    int status = 0;

    /** The value of the first header line of that name (case ignored); "<none>" without one. */
    std::string header(const std::string &name) const {
        for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
            size_t end = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, end - at - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0)
                return line.substr(colon + 2);
            at = end;
        }
        return "<none>";
    }
    bool has(const std::string &name) const { return header(name) != "<none>"; }
};

class Site {
public:
    TempDir root;
    const std::string docBase = root.path() + "/docroot";
    std::unique_ptr<Context> context;

    Site() {
        ::mkdir(docBase.c_str(), 0755);
        context = Wiring::newContext();
        context->setContextPath("");
        context->setDocBase(docBase.c_str());
    }
    ~Site() { context.reset(); }
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    /** A file below the document root, its directories made as needed. */
    std::string put(const std::string &path, const std::string &content) {
        std::string full = docBase + path;
        for (size_t slash = full.find('/', docBase.size() + 1); slash != std::string::npos; slash = full.find('/', slash + 1))
            ::mkdir(full.substr(0, slash).c_str(), 0755);
        writeFile(full, content);
        return full;
    }

    /** Reads WEB-INF/web.xml, as starting the context does. */
    void readWebXml() { context->getServletContext()->parseConf(); }

    /**
     * Runs the request head through the context. prepare, when given, sees the request before the
     * context maps it; handle, when given, answers instead of the context (the request is mapped first).
     */
    Answer run(const std::string &head, const std::function<void(HttpRequest *, HttpResponse *)> &prepare = {},
               const std::function<void(HttpRequest *, HttpResponse *)> &handle = {}) {
        auto X = exchange(head);
        Answer answer;
        if (!X->request || !X->response)
            return answer;
        X->request->setContext(context.get());
        X->response->setContext(context.get());
        Arena::setRequestArena(X->request->getArena());
        if (prepare)
            prepare(X->request, X->response);
        if (handle) {
            context->map(X->request, X->response);
            handle(X->request, X->response);
        } else {
            context->invoke(X->request, X->response);
        }
        Arena::setRequestArena(nullptr);
        X->finish();
        answer.wire = X->wire;
        answer.head = X->head;
        answer.body = X->body;
        answer.status = atoi(answer.head.c_str() + answer.head.find(' ') + 1);
        return answer;
    }

    /** A GET of path for host localhost:8080, with extra header lines ("Name: value\r\n" each). */
    Answer get(const std::string &path, const std::string &headers = "") {
        return run("GET " + path + " HTTP/1.1\r\nHost: localhost:8080\r\n" + headers + "\r\n");
    }
};

} // namespace vrel::test
