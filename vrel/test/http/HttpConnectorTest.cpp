// The connector in this process, its reactor on a thread of the test: for what a client cannot bring
// about from outside (a broken response pipe, a step that raises) and for what must hold when the server
// stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "../support/ErrorCapture.hpp"
#include "../support/InProcessConnector.hpp"
#include "../support/Clients.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Wait.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"

using namespace vrel;
using namespace vrel::test;

namespace {

using InProcess = InProcessConnector;

TEST_F(InProcess, AConnectionThatCannotBeHandedBackIsClosed) {
    ErrorCapture errors;
    HttpConnector::PipeWrite = [](int, const void *, size_t) -> ssize_t {
        errno = EPIPE;
        return -1;
    };
    int s = connectTo(connector->getPort());
    ASSERT_GE(s, 0);
    // A kept connection's processor writes the answer itself; one that closes leaves it to the loop.
    sendBytes(s, "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string answer = readToEnd(s, &closed);
    close(s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
    EXPECT_TRUE(errors.contains("Failed writing to Response Pipe\n")) << errors.text();
}

// The loops share their port, but a second server started on it is refused, as it is with one loop: its
// first listener does not ask to share, so it never takes a part of the connections meant for the first.
TEST_F(InProcess, ASecondServerCannotListenOnThePortOfTheLoops) {
    for (int loops : {1, 2}) {
        HttpConnector second;
        second.setEngine(&engine);
        second.setPort(connector->getPort());
        second.setBindAddress("127.0.0.1");
        second.setEventLoops(loops);
        EXPECT_THROW(second.start(), IOException) << loops << " loops";
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)connector->getPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    errno = 0;
    EXPECT_NE(bind(s, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(s);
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

// A raise in one connection's reactor step closes that connection and is logged; the loop never sees it,
// and the clients of a load run on other connections meanwhile get every answer.
TEST_F(InProcess, ARaiseInOneConnectionsStepClosesThatConnectionWhileOthersAreServed) {
    ErrorCapture errors;
    TempDir out;
    test::Child wrk({"wrk", "-t", "2", "-c", "16", "-d", "5s", "http://127.0.0.1:" + std::to_string(connector->getPort()) + "/hello"},
              out.file("wrk.out"));
    struct Case {
        const char *step;
        const char *head;
        const char *body; // sent once the head has been taken, so that the body's own step runs
    } cases[] = {
        {"_readRequest", "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr},
        {"_handlePostData", "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n", "0123456789"},
        {"_processResponse", "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr},
    };
    auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (secondsSince(start) < 4) {
        for (const Case &c : cases) {
            int s = faultyConnection(c.step);
            ASSERT_GE(s, 0);
            sendBytes(s, c.head);
            if (c.body) {
                // The head's step has begun (a loaded machine may take its time), and has read what there was.
                EXPECT_TRUE(waitUntil([&] { return reached(s, "_readRequest"); })) << c.step;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sendBytes(s, c.body);
            }
            bool closed = false;
            std::string answer = readToEnd(s, &closed, 10000);
            closeFaulty(s);
            EXPECT_TRUE(closed) << c.step;
            EXPECT_EQ(answer, "") << c.step;
            EXPECT_TRUE(errors.contains(std::string("IOException: fault injected in ") + c.step + " raised in " + c.step +
                                        " -- connection closed\n"))
                << errors.text();
        }
        rounds++;
    }
    EXPECT_EQ(wrk.wait(), 0);
    std::string report = wrk.output();
    EXPECT_NE(report.find("Requests/sec"), std::string::npos) << report;
    EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
    EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
    EXPECT_GE(rounds, 2);
    EXPECT_FALSE(errors.contains("raised in a callback")) << errors.text();
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
}

} // namespace
