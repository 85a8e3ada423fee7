// A connector with several loops under clients that keep their connections and pipeline their requests
// (to a servlet on a processor, to one run on the loop and to a static file, which the loop serves too),
// stopped while they are at it: every answer a client gets whole is the right one and comes in order, no
// connection is left open, and the loops, the processors and the stop share nothing unguarded (the
// thread sanitizer's build runs this).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/InProcessConnector.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Watchdog.hpp"
#include "kernel/Context.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "kernel/Wrapper.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"

using namespace vrel;
using namespace vrel::test;

namespace {

// The loops write the host's access log, as a server's do.
class ConnectorStress : public InProcessConnector {
protected:
    ConnectorStress() { eventLoops = 4; }
    void prepareHost(Host *host) override {
        auto log = std::make_unique<Logger>(logs.file("access.log").c_str());
        log->setUnbuffered(); // no flush timer, which would outlive the fixture's reactor
        accessLog = log.get();
        host->setAccessLogger(std::move(log));
        Wrapper *quick = host->getDefaultContext()->createServlet("quickhello", "/quickhello");
        quick->setDoGet([](HttpRequest *, HttpResponse *response) { response->getOutputStream()->write("hello\n", 6); });
        quick->setRunsOnLoop(true);
        writeFile(docroot.file("hello.txt"), "hello\n");
    }
    TempDir logs;
    Logger *accessLog = nullptr;
};

// Rounds of three pipelined requests; a client either keeps its connection for every round or opens a
// new one each time. It ends when the server is gone: a refused connection, or one closed mid-round.
struct Client {
    bool keep = false;
    std::atomic<int> rounds{0};      // rounds answered whole
    std::atomic<int> wrongRounds{0}; // rounds answered whole but not with three right answers in order
};

void runClient(Client &client, int port, const std::atomic<bool> &stopped) {
    const std::string three = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"
                              "GET /quickhello?second HTTP/1.1\r\nHost: localhost\r\n\r\n"
                              "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    int s = -1;
    for (;;) {
        if (s < 0 && (s = connectTo(port)) < 0)
            return;
        std::string answers;
        bool whole = sendBytes(s, three) && readUntil(s, answers, [](const std::string &a) {
            return occurrences(a, "hello\n") >= 3;
        }, 10000);
        if (!whole) {
            close(s);
            if (stopped)
                return;
            s = -1;
            continue; // not yet stopped: only a stop may cut a round, which the caller checks
        }
        client.rounds++;
        if (occurrences(answers, "HTTP/1.1 200 ") != 3 || occurrences(answers, "hello\n") != 3)
            client.wrongRounds++;
        if (!client.keep) {
            close(s);
            s = -1;
        }
    }
}

TEST_F(ConnectorStress, KeptAndPipelinedConnectionsOnSeveralLoopsWhileTheConnectorStops) {
    Watchdog watchdog("the connector stress run", std::chrono::seconds(240));
    std::atomic<bool> stopped{false};
    std::vector<Client> clients(8);
    for (size_t i = 0; i < clients.size(); i++)
        clients[i].keep = i % 2 == 0;
    // Every client has had some rounds before the stop comes in the middle of the next ones.
    stopWhileClientsRun(clients, 20, stopped, [&](Client &c) { runClient(c, connector->getPort(), stopped); });
    // A whole line for every answer a client had whole, but the one of each client's connection that the
    // stop itself sent, which is not logged.
    int answered = 0;
    for (const Client &c : clients)
        answered += 3 * c.rounds;
    std::string log = readFile(logs.file("access.log"));
    EXPECT_GE((int)occurrences(log, "\n"), answered - (int)clients.size());
    EXPECT_EQ(occurrences(log, "\"GET /hello HTTP/1.1\" 200 6 ") + occurrences(log, "\"GET /quickhello HTTP/1.1\" 200 6 ") +
                  occurrences(log, "\"GET /hello.txt HTTP/1.1\" 200 6 "),
              occurrences(log, "\n"))
        << log.substr(0, 2000);
    for (const Client &c : clients) {
        EXPECT_GE(c.rounds, 20) << (c.keep ? "kept" : "new connection each round");
        EXPECT_EQ(c.wrongRounds, 0) << (c.keep ? "kept" : "new connection each round");
    }
}

} // namespace
