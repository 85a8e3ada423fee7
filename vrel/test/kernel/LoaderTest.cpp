// The servlet loader with real shared objects: hello-v1.clazz, hello-v2.clazz and hello-noinit.clazz
// are built beside this test. Loading by name and on start, init and destroy once per loading of the
// code, GET answered and POST refused by a loaded servlet, a replaced file reloaded once, a broken or
// removed file taken out, an init that raises. Reloads under load are in the stress tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

#include "../support/HttpExchange.hpp"
#include "../support/ErrorCapture.hpp"
#include "../support/TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/File.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace {

std::string built(const char *name) { return std::string(VREL_TEST_SERVLET_DIR) + "/" + name + ".clazz"; }

/** A context on a temporary document base whose classes directory holds servlet files, and the log
 *  the servlets write their init and destroy calls into. */
struct App {
    test::TempDir dir;
    Context context;
    std::string log = dir.file("servlet.log");
    time_t stamp = 1700000000;

    explicit App(bool reloadable = true) {
        mkdir(dir.file("WEB-INF").c_str(), 0755);
        mkdir(dir.file("WEB-INF/classes").c_str(), 0755);
        setenv("HELLO_LOG", log.c_str(), 1);
        Wiring::equip(&context);
        context.setDocBase(dir.path().c_str());
        context.setReloadable(reloadable);
    }
    ~App() { unsetenv("HELLO_LOG"); }

    std::string classFile(const char *name) const { return dir.file(std::string("WEB-INF/classes/") + name + ".clazz"); }

    /** Puts a servlet file in place as a new file (never rewriting a mapped one) with a new time. */
    void install(const char *name, const std::string &content) {
        std::string next = classFile(name) + ".next";
        test::writeFile(next, content);
        struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
        stamp += 10;
        utimes(next.c_str(), times);
        ASSERT_EQ(rename(next.c_str(), classFile(name).c_str()), 0);
    }
    void installBuilt(const char *name, const char *from) { install(name, test::readFile(built(from))); }

    std::string calls() const { return test::readFile(log); }
    Loader *loader() { return context.getLoader(); }
};

/** One GET through the servlet, as a client sees the answer's head. */
std::string get(Wrapper *servlet, const char *uri = "/hello") {
    auto X = test::exchange(std::string("GET ") + uri + " HTTP/1.1\r\nHost: example\r\n\r\n");
    servlet->doGet(X->request, X->response);
    X->finish();
    return X->head;
}

TEST(Loader, LookupNeverLoadsAFileLoadDoes) {
    App app;
    app.installBuilt("hello", "hello-v1");
    EXPECT_EQ(app.loader()->lookup("hello"), nullptr);
    EXPECT_EQ(app.context.getServletMapping("/hello"), nullptr);
    Wrapper *hello = app.loader()->load("hello");
    ASSERT_NE(hello, nullptr);
    EXPECT_FALSE(hello->isVirtual());
    EXPECT_STREQ(hello->getFilePath(), app.classFile("hello").c_str());
    EXPECT_EQ(hello->getContext(), &app.context);
    EXPECT_EQ(app.loader()->lookup("hello"), hello);
    EXPECT_EQ(app.loader()->load("hello"), hello);
    EXPECT_STREQ(app.context.getServletMapping("/hello"), "hello");
    // Loaded is not initialised: init waits for the start.
    EXPECT_EQ(app.calls(), "");
    EXPECT_EQ(app.loader()->load("absent"), nullptr);
    EXPECT_EQ(app.loader()->load("../hello"), nullptr);
    EXPECT_EQ(app.loader()->load(nullptr), nullptr);
}

TEST(Loader, StartInitsEachServletOnceAndStopDestroysThem) {
    App app;
    app.installBuilt("hello", "hello-v1");
    app.installBuilt("plain", "hello-noinit");
    app.context.start();
    EXPECT_EQ(app.loader()->size(), 4); // two files and the two servlets every context has
    EXPECT_EQ(app.calls(), "init 1\n");
    Wrapper *plain = app.loader()->lookup("plain");
    ASSERT_NE(plain, nullptr);
    // Without an init symbol there is nothing to call.
    EXPECT_FALSE(plain->isInitialized());
    plain->doInit();
    EXPECT_FALSE(plain->isInitialized());
    EXPECT_NE(get(app.loader()->lookup("hello")).find("\r\nX-Hello-Version: 1\r\n"), std::string::npos);
    app.context.stop();
    // Stopped in no particular order.
    std::string calls = app.calls();
    EXPECT_TRUE(calls == "init 1\ndestroy 1\ndestroy 3\n" || calls == "init 1\ndestroy 3\ndestroy 1\n") << calls;
    EXPECT_EQ(app.loader()->size(), 0);
}

TEST(Loader, ALoadedServletAnswersGetAndRefusesPost) {
    App app;
    app.installBuilt("hello", "hello-v1");
    app.context.start();
    for (const char *head : {"GET /hello HTTP/1.1\r\nHost: example\r\n\r\n",
                             "POST /hello HTTP/1.1\r\nHost: example\r\nContent-Length: 0\r\n\r\n"}) {
        auto X = test::exchange(head);
        app.context.invoke(X->request, X->response);
        X->finish();
        if (head[0] == 'G') {
            EXPECT_EQ(X->head.substr(0, 15), "HTTP/1.1 200 OK");
            EXPECT_NE(X->head.find("\r\nX-Hello-Version: 1\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(X->head.substr(0, 12), "HTTP/1.1 405");
            EXPECT_NE(X->body.find("Method: POST not allowed for this URL"), std::string::npos) << X->body;
            EXPECT_FALSE(X->keepAlive);
        }
    }
    app.context.stop();
}

TEST(Loader, AReplacedFileIsReloadedOnce) {
    App app;
    app.installBuilt("hello", "hello-v1");
    app.context.start();
    Wrapper *hello = app.loader()->lookup("hello");
    EXPECT_NE(get(hello).find("X-Hello-Version: 1"), std::string::npos);

    app.installBuilt("hello", "hello-v2");
    // The next lookup destroys the old code, loads the new and calls its init; later ones reload nothing.
    EXPECT_EQ(app.loader()->lookup("hello"), hello);
    EXPECT_EQ(app.loader()->lookup("hello"), hello);
    EXPECT_EQ(app.context.mapPath("/hello").servlet, hello);
    EXPECT_EQ(app.calls(), "init 1\ndestroy 1\ninit 2\n");
    EXPECT_NE(get(hello).find("X-Hello-Version: 2"), std::string::npos);
    app.context.stop();
    EXPECT_EQ(app.calls(), "init 1\ndestroy 1\ninit 2\ndestroy 2\n");
}

TEST(Loader, AContextThatIsNotReloadableKeepsItsCode) {
    App app(false);
    app.installBuilt("hello", "hello-v1");
    app.context.start();
    app.installBuilt("hello", "hello-v2");
    Wrapper *hello = app.loader()->lookup("hello");
    ASSERT_NE(hello, nullptr);
    EXPECT_NE(get(hello).find("X-Hello-Version: 1"), std::string::npos);
    EXPECT_EQ(app.calls(), "init 1\n");
    app.context.stop();
}

TEST(Loader, AFileThatCannotBeLoadedAgainIsTakenOut) {
    for (bool removed : {false, true}) {
        App app;
        app.installBuilt("hello", "hello-v1");
        app.context.start();
        Wrapper *hello = app.loader()->lookup("hello");
        ErrorCapture errors;
        if (removed)
            ASSERT_EQ(unlink(app.classFile("hello").c_str()), 0);
        else
            app.install("hello", "not a shared object");
        EXPECT_EQ(app.loader()->lookup("hello"), nullptr);
        EXPECT_EQ(app.context.mapPath("/hello").servlet, nullptr);
        EXPECT_EQ(app.loader()->size(), 2);
        if (removed)
            EXPECT_EQ(errors.text(), "Loader: Error loading servlet '" + app.classFile("hello") + "' -- No such file\n");
        else
            EXPECT_TRUE(errors.contains("Loader: Error loading servlet '" + app.classFile("hello") + "' -- ")) << errors.text();
        // A request that still holds the servlet finds it gone, not its code.
        EXPECT_NE(get(hello).find("HTTP/1.1 404 "), std::string::npos);
        EXPECT_EQ(app.calls(), "init 1\ndestroy 1\n");
        app.context.stop();
    }
}

TEST(Loader, AFileThatIsNoSharedObjectIsNotRegistered) {
    App app;
    app.install("broken", "#!/bin/sh\n");
    ErrorCapture errors;
    app.context.start();
    EXPECT_EQ(app.loader()->lookup("broken"), nullptr);
    EXPECT_TRUE(errors.contains("Loader: Error loading servlet '" + app.classFile("broken") + "' -- ")) << errors.text();
    app.context.stop();
}

namespace raising {
void init(ServletConfig *) { THROW(AssertException, "%s", "no database"); }
int destroyed = 0;
void destroy() { destroyed++; }
} // namespace raising

TEST(Loader, AServletWhoseInitRaisesIsUnloadedAndTheContextStarts) {
    App app;
    app.installBuilt("hello", "hello-v1");
    Wrapper *broken = app.context.createServlet("Broken", "/broken");
    broken->setInit(raising::init);
    broken->setDestroy(raising::destroy);
    raising::destroyed = 0;
    ErrorCapture errors;
    app.context.start();
    EXPECT_EQ(errors.text(), "AssertException when calling servlet 'Broken' init method -- no database\n");
    EXPECT_EQ(app.loader()->lookup("Broken"), nullptr);
    EXPECT_EQ(raising::destroyed, 1);
    EXPECT_NE(app.loader()->lookup("hello"), nullptr);
    app.context.stop();
}

TEST(Loader, ACompiledInServletReplacesALoadedOne) {
    App app;
    app.installBuilt("hello", "hello-v1");
    app.context.start();
    Wrapper *replacement = app.context.createServlet("hello", "/hello");
    EXPECT_TRUE(replacement->isVirtual());
    EXPECT_EQ(app.calls(), "init 1\ndestroy 1\n");
    EXPECT_EQ(app.loader()->lookup("hello"), replacement);
    EXPECT_FALSE(app.loader()->unLoad("nobody"));
    app.context.stop();
}

} // namespace
