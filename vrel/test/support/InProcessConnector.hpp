#pragma once
// Test support: an HTTP connector in the test's own process, with one host whose servlet /hello answers
// "hello", and the main reactor on a thread of the test. For what a client cannot bring about from
// outside (a broken response pipe, a step that raises) and for what must hold when the server stops.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Clients.hpp"
#include "TempDir.hpp"
#include "Wait.hpp"
#include "container/Build.hpp"
#include "container/HttpConnector.hpp"
#include "container/Service.hpp"
#include "container/Wiring.hpp"
#include "event/Reactor.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Wrapper.hpp"
#include "net/InetAddress.hpp"

namespace vrel::test {

class InProcessConnector : public ::testing::Test {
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
        connector->setEventLoops(eventLoops);
        connector->setBindAddress("127.0.0.1");
        // Connections from the client ports in faults raise in the step named there.
        connector->setProbe([this](const char *step, InetAddress *inet) {
            std::lock_guard lock(faultsMutex);
            auto fault = faults.find(inet->getRemoteHostPort());
            if (fault != faults.end())
                reachedSteps[fault->first].insert(step);
            if (fault != faults.end() && fault->second == step)
                THROW(IOException, "fault injected in %s", step);
        });
        prepareHost(host);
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

    /** A connection to the connector whose steps named step raise. The fault is entered under the
     *  client port before the connection is made: the connector may accept it, and read its head, at once.
     *  The port is bound before the server is known, so the system may give one whose last connection to
     *  the server is not gone on the server's side yet, which resets the new one: then another port. */
    int faultyConnection(const std::string &step) {
        for (int attempt = 0;; attempt++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0) {
                if (s >= 0)
                    close(s);
                return -1;
            }
            {
                std::lock_guard lock(faultsMutex);
                faults[localPort(s)] = step;
            }
            a.sin_port = htons((uint16_t)connector->getPort());
            if (connect(s, (sockaddr *)&a, sizeof a) == 0)
                return s;
            int e = errno;
            closeFaulty(s);
            errno = e;
            if (e != ECONNRESET || attempt == 10)
                return -1;
        }
    }
    /** Closes a faulty connection and forgets its fault: the client port is free for another
     *  connection at once (the server reset this one), which must not inherit it. */
    void closeFaulty(int s) {
        {
            std::lock_guard lock(faultsMutex);
            faults.erase(localPort(s));
            reachedSteps.erase(localPort(s));
        }
        close(s);
    }
    /** The faulty connection's step has begun on the server. */
    bool reached(int s, const char *step) {
        std::lock_guard lock(faultsMutex);
        auto found = reachedSteps.find(localPort(s));
        return found != reachedSteps.end() && found->second.count(step) > 0;
    }
    static int localPort(int s) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(s, (sockaddr *)&local, &length);
        return ntohs(local.sin_port);
    }

    /**
     * A thread per client runs run(client) until stopped; once every client has had rounds whole rounds,
     * the connector stops in the middle of their next ones, and no connection may be left open.
     */
    template <class Client, class Run>
    void stopWhileClientsRun(std::vector<Client> &clients, int rounds, std::atomic<bool> &stopped, Run run) {
        std::vector<std::thread> threads;
        for (Client &c : clients)
            threads.emplace_back([&c, &run] { run(c); });
        EXPECT_TRUE(waitUntil([&] {
            for (const Client &c : clients)
                if (c.rounds < rounds)
                    return false;
            return true;
        }, 120));
        stopped = true;
        stopLoop();
        engine.stop();
        EXPECT_EQ(connector->connectionCount(), 0u);
        for (auto &t : threads)
            t.join();
    }

    /** More of the host before the engine starts. */
    virtual void prepareHost(Host *) {}

    /** The connector's loops: 0 for one per core, as a server has by default. */
    int eventLoops = 0;
    TempDir docroot;
    std::mutex faultsMutex;
    std::map<int, std::set<std::string>> reachedSteps; // of the faulty connections, by client port
    std::map<int, std::string> faults;
    Engine engine;
    Service *service = nullptr; // the engine owns it
    HttpConnector *connector = nullptr;
    std::thread loop;
};

} // namespace vrel::test
