// A servlet file replaced again and again while clients keep calling it, directly and through a
// forward from another servlet: no handler may run while its shared object is unloaded, each
// replacement is one reload, and a reload noticed inside a handler must not deadlock with one that
// waits for that handler. hello-v1.clazz and hello-v2.clazz are built beside this test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "../support/HttpExchange.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Wait.hpp"
#include "../support/Watchdog.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Loader.hpp"
#include "kernel/RequestDispatcher.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;

namespace {

void forwardToHello(HttpRequest *request, HttpResponse *response) {
    if (RequestDispatcher *dispatcher = request->getRequestDispatcher("/hello?sleep=1"))
        dispatcher->forward();
    else
        response->sendError(404, "gone");
}

} // namespace

TEST(ServletReloadStress, ClientsKeepCallingWhileTheFileIsReplaced) {
    Watchdog watchdog("the servlet reload stress run", std::chrono::seconds(240));
    test::TempDir dir;
    mkdir(dir.file("WEB-INF").c_str(), 0755);
    mkdir(dir.file("WEB-INF/classes").c_str(), 0755);
    const std::string classFile = dir.file("WEB-INF/classes/hello.clazz");
    const std::string log = dir.file("servlet.log");
    setenv("HELLO_LOG", log.c_str(), 1);
    time_t stamp = 1700000000;
    auto install = [&](const char *version) {
        std::string next = classFile + ".next";
        test::writeFile(next, test::readFile(std::string(VREL_TEST_SERVLET_DIR) + "/hello-" + version + ".clazz"));
        struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
        stamp += 10;
        utimes(next.c_str(), times);
        ASSERT_EQ(rename(next.c_str(), classFile.c_str()), 0);
    };

    Context context;
    Wiring::equip(&context);
    context.setDocBase(dir.path().c_str());
    context.setReloadable(true);
    context.createServlet("Forward", "/forward")->setDoGet(forwardToHello);
    install("v1");
    context.start();

    std::atomic<bool> done{false};
    std::atomic<int> served{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; i++)
        clients.emplace_back([&, i] {
            const char *uri = i % 2 ? "/forward" : "/hello?sleep=1";
            while (!done) {
                auto X = test::exchange(std::string("GET ") + uri + " HTTP/1.1\r\nHost: example\r\n\r\n");
                X->request->setContext(&context);
                context.invoke(X->request, X->response);
                X->finish();
                (X->head.find("\r\nX-Hello-Version: ") != std::string::npos ? served : failed)++;
            }
        });
    // The clients notice most replacements themselves, some of them inside the forwarding handler.
    constexpr int Rounds = 30;
    for (int round = 0; round < Rounds; round++) {
        int before = served.load();
        install(round % 2 ? "v1" : "v2");
        if (!waitUntil([&] { return served.load() >= before + 12 || failed.load() > 0; })) {
            ADD_FAILURE() << "the clients stopped being served in round " << round;
            break;
        }
        context.getLoader()->lookup("hello");
    }
    done = true;
    for (auto &t : clients)
        t.join();
    context.stop();
    unsetenv("HELLO_LOG");

    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    std::string calls = test::readFile(log);
    EXPECT_EQ(calls.find("while handlers run"), std::string::npos) << calls;
    size_t inits = 0, destroys = 0;
    for (size_t at = 0; (at = calls.find("init ", at)) != std::string::npos; at++)
        inits++;
    for (size_t at = 0; (at = calls.find("destroy ", at)) != std::string::npos; at++)
        destroys++;
    EXPECT_EQ(inits, (size_t)Rounds + 1);
    EXPECT_EQ(destroys, (size_t)Rounds + 1);
}
