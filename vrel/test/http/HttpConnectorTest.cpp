// The connector in this process, its reactor on a thread of the test: for what a client cannot bring
// about from outside (a broken response pipe) and for what must hold when the server stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "../support/ErrorCapture.hpp"
#include "../support/Clients.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Wait.hpp"
#include "event/Reactor.hpp"
#include "container/HttpConnector.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "container/Build.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "container/Service.hpp"
#include "kernel/Wrapper.hpp"

using namespace vrel;
using namespace vrel::test;

namespace {

class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        Build::init();
        auto owned = std::make_unique<Service>();
        service = owned.get();
        engine.setService(std::move(owned));
        service->setEngine(&engine);
        auto named = std::make_unique<Host>();
        named->setName("localhost");
        Host *host = engine.addHost(std::move(named));
        auto context = Wiring::newContext();
        context->setContextPath("");
        context->setDocBase(docroot.path().c_str());
        context->createServlet("hello", "/hello")->setDoGet([](HttpRequest *, HttpResponse *response) {
            response->getOutputStream()->write("hello\n", 6);
        });
        host->setDefaultContext(std::move(context));
        engine.setDefaultHost(host);
        connector = service->addConnector(std::make_unique<HttpConnector>());
        connector->setPort(0);
        connector->setBindAddress("127.0.0.1");
        engine.start();
        loop = std::thread([] { Reactor::getInstance()->start(); });
        ASSERT_TRUE(waitUntil([] { return Reactor::getInstance()->isRunning(); }));
    }
    void TearDown() override {
        stopLoop();
        if (!engine.isStopped())
            engine.stop();
        HttpConnector::PipeWrite = ::write;
        Reactor::free();
    }
    void stopLoop() {
        if (loop.joinable()) {
            Reactor::getInstance()->stop();
            loop.join();
        }
    }

    TempDir docroot;
    Engine engine;
    Service *service = nullptr; // the engine owns it
    HttpConnector *connector = nullptr;
    std::thread loop;
};

TEST_F(InProcess, AConnectionThatCannotBeHandedBackIsClosed) {
    ErrorCapture errors;
    HttpConnector::PipeWrite = [](int, const void *, size_t) -> ssize_t {
        errno = EPIPE;
        return -1;
    };
    int s = connectTo(connector->getPort());
    ASSERT_GE(s, 0);
    sendBytes(s, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
    bool closed = false;
    std::string answer = readToEnd(s, &closed);
    close(s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
    EXPECT_TRUE(errors.contains("Failed writing to Response Pipe\n")) << errors.text();
}

TEST_F(InProcess, StopClosesTheConnectionsThatWait) {
    int idle = connectTo(connector->getPort());
    int partial = connectTo(connector->getPort());
    int served = connectTo(connector->getPort());
    ASSERT_GE(idle, 0);
    sendBytes(partial, "GET /hello HTTP/1.1\r\nHo");
    sendBytes(served, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The served one answers and is kept.
    std::string answer;
    ASSERT_TRUE(readUntil(served, answer, [](const std::string &a) { return a.find("hello\n") != std::string::npos; }))
        << answer;
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 3; }));
    stopLoop();
    engine.stop();
    EXPECT_EQ(connector->connectionCount(), 0u);
    for (int s : {idle, partial, served}) {
        bool closed = false;
        readToEnd(s, &closed, 5000);
        EXPECT_TRUE(closed);
        close(s);
    }
}

} // namespace
