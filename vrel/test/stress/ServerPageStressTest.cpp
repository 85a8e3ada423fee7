// Clients that ask for the same server page at once, with and without gzip, each with a value of its own:
// every answer holds its own request's values only, whole, while the processors share the page's kept
// parses and each keeps its deflate stream for its next answer (the thread sanitizer's build runs this).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/Gzip.hpp"
#include "../support/HttpExchange.hpp"
#include "../support/InProcessConnector.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Watchdog.hpp"

using namespace vrel;
using namespace vrel::test;

namespace {

class ServerPageStress : public InProcessConnector {
protected:
    void prepareHost(Host *) override {
        writeFile(docroot.file("page.csp"), "<?cs loop:i = 1, 40, 1 ?><tr><td><?cs var:i ?></td><td>"
                                            "<?cs var:html_escape(Request.Param.who) ?></td></tr>\n<?cs /loop ?>"
                                            "<?cs include:\"part.cs\" ?>");
        writeFile(docroot.file("part.cs"), "end of <?cs var:Request.Param.who ?>\n");
        // Older than the seconds in which a file's times are not trusted: the page's parses are kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
};

std::string expectedPage(const std::string &who) {
    std::string text;
    for (int i = 1; i <= 40; i++)
        text += "<tr><td>" + std::to_string(i) + "</td><td>" + who + "</td></tr>\n";
    return text + "end of " + who + "\n";
}

TEST_F(ServerPageStress, ClientsAskingForOnePageAtOnceEachGetTheirOwn) {
    Watchdog watchdog("the server page stress run", std::chrono::seconds(240));
    constexpr int Clients = 8, Requests = 40;
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; c++)
        threads.emplace_back([&, c] {
            for (int r = 0; r < Requests; r++) {
                std::string who = "client" + std::to_string(c) + "-" + std::to_string(r);
                bool gzip = (c + r) % 2 == 0;
                int s = connectTo(connector->getPort());
                if (s < 0 || !sendBytes(s, "GET /page.csp?who=" + who + " HTTP/1.1\r\nHost: localhost\r\n" +
                                               (gzip ? "Accept-Encoding: gzip\r\n" : "") + "Connection: close\r\n\r\n")) {
                    wrong++;
                    if (s >= 0)
                        close(s);
                    continue;
                }
                std::string wire = readToEnd(s);
                close(s);
                bool compressed = wire.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos;
                std::string body = bodyOf(wire);
                if (compressed)
                    body = gunzip(body);
                if (wire.rfind("HTTP/1.1 200 ", 0) != 0 || compressed != gzip || body != expectedPage(who)) {
                    if (wrong++ == 0)
                        ADD_FAILURE() << "for " << who << (gzip ? " with gzip" : "") << ":\n" << wire.substr(0, 600);
                }
                answered++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(answered, Clients * Requests);
    EXPECT_EQ(wrong, 0);
}

} // namespace
