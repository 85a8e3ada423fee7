// The filter chain of a context: "Auth" first, then the added filters in order, then the servlet's
// handler for the request's method; a filter that answers ends the request; an unknown method code
// runs the filters and no handler; a method without a handler is answered 405 and the connection closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/HttpExchange.hpp"
#include "../support/Raises.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace {

// Filters and handlers each append their name here, so a test can compare the order they ran in;
// each App clears it, and a second run on the same App appends to it.
std::vector<std::string> trail;

// Passing the request on is what lets the next filter, or else the servlet's handler, run.
void first(HttpRequest *request, HttpResponse *response, FilterChain *chain) {
    trail.push_back("First");
    chain->doFilter(request, response);
}
// Records the name of the servlet the chain leads to while the filters are still running; for
// App's servlet that is "Target".
void second(HttpRequest *request, HttpResponse *response, FilterChain *chain) {
    trail.push_back(std::string("Second before ") + chain->servletName());
    chain->doFilter(request, response);
}
// Never calls doFilter: the redirect answers the request, so no later filter and no handler runs,
// and the response is a 302 with a Location header.
void stopper(HttpRequest *, HttpResponse *response, FilterChain *) {
    trail.push_back("Stopper");
    response->sendRedirect("/login");
}

// Each handler appends its own name, made by stringizing the macro argument, so the trail shows
// which method's handler was reached.
#define HANDLER(method)                                                                                                \
    void method(HttpRequest *, HttpResponse *) { trail.push_back(#method); }
HANDLER(doGet)
HANDLER(doPost)
HANDLER(doHead)
HANDLER(doPut)
HANDLER(doDelete)
HANDLER(doTrace)
HANDLER(doOptions)

/** A context "/app" with a servlet on "/target" that has every handler. */
struct App {
    Context context;
    Wrapper *target;
    App() {
        trail.clear();
        Wiring::equip(&context);
        context.setContextPath("/app");
        target = context.createServlet("Target", "/target");
        target->setDoGet(doGet);
        target->setDoPost(doPost);
        target->setDoHead(doHead);
        target->setDoPut(doPut);
        target->setDoDelete(doDelete);
        target->setDoTrace(doTrace);
        target->setDoOptions(doOptions);
    }
    // The context owns each Filter it is given.
    void add(const char *name, Filter::Function function) { context.addFilter(std::make_unique<Filter>(name, function)); }
    /** Runs the request through the context as a processor thread does; the exchange, finished. */
    std::unique_ptr<test::Exchange> run(const char *head, int method = -1) {
        auto X = test::exchange(head);
        if (method >= 0)
            X->request->setMethod(method);
        context.invoke(X->request, X->response);
        // The exchange is finished before it is returned, so a test can read its head, body and
        // keepAlive.
        X->finish();
        return X;
    }
};

const char *const Get = "GET /app/target HTTP/1.1\r\nHost: example\r\n\r\n";

TEST(FilterChain, AuthFirstThenTheAddedFiltersInOrderThenTheServlet) {
    App app;
    app.add("First", first);
    app.add("Second", second);
    std::vector<std::string> names;
    for (auto &filter : app.context.getFilters())
        names.push_back(filter->getName());
    // "Auth" is listed first although only two filters were added.
    EXPECT_EQ(names, (std::vector<std::string>{"Auth", "First", "Second"}));
    app.run(Get);
    EXPECT_EQ(trail, (std::vector<std::string>{"First", "Second before Target", "doGet"}));
}

TEST(FilterChain, AContextWithoutAddedFiltersRunsTheServlet) {
    App app;
    auto X = app.run(Get);
    EXPECT_EQ(trail, (std::vector<std::string>{"doGet"}));
    // The handler writes nothing, yet the response is still 200 OK.
    EXPECT_EQ(X->head.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(FilterChain, AFilterThatAnswersEndsTheRequest) {
    App app;
    app.add("Stopper", stopper);
    app.add("Second", second);
    auto X = app.run(Get);
    EXPECT_EQ(trail, (std::vector<std::string>{"Stopper"}));
    EXPECT_EQ(X->head.substr(0, 12), "HTTP/1.1 302");
    EXPECT_NE(X->head.find("\r\nLocation: "), std::string::npos);
}

TEST(FilterChain, EachMethodCodeReachesItsHandler) {
    const char *const handlers[] = {"doGet", "doPost", "doHead", "doPut", "doDelete", "doTrace", "doOptions"};
    // Codes 0 to 6 map, in order, to the handlers listed above; each pass builds a fresh App, so
    // the trail holds only that pass.
    for (int method = 0; method < 7; method++) {
        App app;
        app.add("First", first);
        app.run(Get, method);
        EXPECT_EQ(trail, (std::vector<std::string>{"First", handlers[method]})) << method;
    }
}

TEST(FilterChain, AnUnknownMethodCodeRunsTheFiltersAndNoHandler) {
    App app;
    app.add("First", first);
    // Code 7 is one past the last handler: the filter still runs, no handler runs, and the
    // response stays 200.
    auto X = app.run(Get, 7);
    EXPECT_EQ(trail, (std::vector<std::string>{"First"}));
    EXPECT_EQ(X->head.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(FilterChain, AMethodWithoutAHandlerIsAnswered405AndTheConnectionClosed) {
    App app;
    // A second servlet in the same context, with a GET handler only, reached as "/app/only".
    Wrapper *only = app.context.createServlet("OnlyGet", "/only");
    only->setDoGet(doGet);
    auto X = app.run("POST /app/only HTTP/1.1\r\nHost: example\r\nContent-Length: 0\r\n\r\n");
    // Empty because no handler ran and this test added no filter.
    EXPECT_TRUE(trail.empty());
    EXPECT_EQ(X->head.substr(0, 12), "HTTP/1.1 405");
    EXPECT_NE(X->head.find("\r\nConnection: close\r\n"), std::string::npos) << X->head;
    EXPECT_FALSE(X->keepAlive);
    EXPECT_NE(X->body.find("Method: POST not allowed for this URL"), std::string::npos) << X->body;
    // The same servlet still answers what it has a handler for.
    app.run("GET /app/only HTTP/1.1\r\nHost: example\r\n\r\n");
    EXPECT_EQ(trail, (std::vector<std::string>{"doGet"}));
}

TEST(Filter, NameAndFunctionAreRequired) {
    // raised gives the message of the exception the call threw; each message names the argument
    // that was missing.
    EXPECT_EQ(raised<AssertException>([] { Filter(nullptr, first); }), "name");
    EXPECT_EQ(raised<AssertException>([] { Filter("x", nullptr); }), "doFilter");
    std::vector<std::unique_ptr<Filter>> none;
    // An empty filter list is accepted, but a null servlet is refused.
    EXPECT_EQ(raised<AssertException>([&] { FilterChain(none, nullptr); }), "servlet");
}

} // namespace
