// The connector against clients that try to hold it: clients that do not read their answers, trickle a
// body, a head or a TLS hello, or send bodies the server will not take; a server out of descriptors.
// Bounds on time here are behaviour (a phase ends at its deadline, plus a margin for a loaded machine),
// never speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "../support/Gzip.hpp"
#include "../support/HttpExchange.hpp"
#include "../support/KeptConnection.hpp"
#include "../support/Testd.hpp"
#include "../support/TlsClient.hpp"

using namespace vrel::test;
using Clock = std::chrono::steady_clock;

namespace {

// Two processors, a two-second connection time-out and bodies of at most 1 MB: small enough that a
// handful of clients would hold everything if the connector let them.
class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestdConfig config;
        config.connectionTimeout = 2;
        config.connector = "processors=\"2\" contentLengthLimit=\"1048576\"";
        server = new Testd(config);
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(server->stop(), 0) << server->output();
        EXPECT_EQ(server->output().find("Sanitizer"), std::string::npos) << server->output();
        delete server;
        server = nullptr;
    }
    static Testd *server;
};
Testd *Hostile::server = nullptr;

// The server has ended the connection (close or reset); waits up to limitMs for it, dropping what comes.
bool endedWithin(int s, int limitMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    char buffer[16384];
    while (Clock::now() < deadline) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read(s, buffer, sizeof buffer) <= 0)
            return true;
    }
    return false;
}

// Sends bytes one piece at a time, pauseMs apart, until they are all sent or the server ends the
// connection; the seconds it took the server to end it, or -1 when it never did.
double trickle(int s, const std::string &bytes, size_t piece, int pauseMs) {
    auto start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (send(s, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL) <= 0)
            return secondsSince(start);
        if (endedWithin(s, pauseMs))
            return secondsSince(start);
    }
    return -1;
}

std::string statusOf(const std::string &answer) { return answer.substr(0, 12); }

// The server has closed or reset the connection, seen without reading what it sent.
bool serverEnded(int s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state != TCP_ESTABLISHED;
}

TEST_F(Hostile, ClientsThatNeverReadTheirAnswersDoNotHoldTheProcessors) {
    const std::string big = "GET /big?n=16000000 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (bool secure : {false, true}) {
        // Twice as many such clients as there are processors.
        std::vector<int> plain;
        std::vector<std::unique_ptr<TlsClient>> tls;
        for (int i = 0; i < 4; i++) {
            if (secure) {
                tls.push_back(std::make_unique<TlsClient>(server->https, certificates() + "/localhost.crt"));
                ASSERT_TRUE(tls.back()->connected());
                ASSERT_TRUE(tls.back()->write(big));
            } else {
                plain.push_back(connectTo(server->http, 4096));
                ASSERT_GE(plain.back(), 0);
                ASSERT_TRUE(sendBytes(plain.back(), big));
            }
        }
        // Each holds a processor for the connection time-out at most, then its connection is closed.
        auto start = Clock::now();
        std::string out = server->curl({"-k", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", server->url("/echo/after", secure)});
        EXPECT_EQ(out, "200") << (secure ? "https" : "http");
        EXPECT_LT(secondsSince(start), 15) << (secure ? "https" : "http");
        // Several loops read the four heads side by side, so one may reach the processors after the
        // request above: the clients read nothing until the server has given up on all four.
        EXPECT_TRUE(waitUntil([&] {
            for (int s : plain)
                if (!serverEnded(s))
                    return false;
            for (auto &client : tls)
                if (!serverEnded(client->socket()))
                    return false;
            return true;
        }, 30)) << (secure ? "https" : "http") << "\n" << server->errorLog();
        for (int s : plain) {
            bool closed = false;
            std::string received = readToEnd(s, &closed, 10000);
            EXPECT_TRUE(closed);
            EXPECT_LT(received.size(), 16000000u);
            close(s);
        }
        for (auto &client : tls) {
            bool closed = false;
            std::string received = client->readToEnd(&closed);
            EXPECT_TRUE(closed);
            EXPECT_LT(received.size(), 16000000u);
        }
    }
    // Eight answers cut off, four on each connector, in one line for each: a crowd of such clients costs
    // a line a minute, not one each.
    EXPECT_NE(server->errorLog().find("could not send full response -- connection was closed (\"GET /big HTTP/1.1\""),
              std::string::npos)
        << server->errorLog();
    EXPECT_EQ(occurrences(server->errorLog(), "could not send full response"), 2u) << server->errorLog();
}

TEST_F(Hostile, ABodyTrickledInIsDroppedAtItsDeadline) {
    int s = connectTo(server->http);
    ASSERT_GE(s, 0);
    sendBytes(s, "POST /echo/trickle HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 1000\r\n\r\n");
    // A byte every 400 ms keeps each wait far below the time-out; the body as a whole has 2 s.
    double ended = trickle(s, std::string(25, 'a'), 1, 400); // 10 s, should the deadline not hold
    close(s);
    EXPECT_GT(ended, 0) << "the connection outlived its body's deadline";
    EXPECT_LT(ended, 8);
    // Counted with the other bodies broken off, in one line a minute.
    EXPECT_TRUE(waitUntil([] {
        return server->errorLog().find("were closed with their request body incomplete") != std::string::npos;
    })) << server->errorLog();
}

TEST_F(Hostile, ATlsHelloTrickledInIsDroppedAtTheHandshakeDeadline) {
    int s = connectTo(server->https);
    ASSERT_GE(s, 0);
    // The start of a handshake record, a byte every 400 ms: each wait is short, the whole handshake has 3 s.
    std::string hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, (char)0xfc, 0x03, 0x03};
    hello += std::string(14, 'r'); // 10 s in all
    double ended = trickle(s, hello, 1, 400);
    close(s);
    EXPECT_GT(ended, 0) << "the handshake outlived its deadline";
    EXPECT_LT(ended, 9);
}

TEST_F(Hostile, AHeadInManySmallPiecesIsAnswered) {
    const std::string head = "GET /echo/pieces?a=1 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: pieces\r\nAccept: */*\r\n"
                             "X-Filler: " + std::string(60, 'f') + "\r\nConnection: close\r\n\r\n";
    // Plain: six TCP pieces; TLS: thirty records. 20 ms apart, well within the connection time-out.
    struct Case {
        bool secure;
        int pieces;
    } cases[] = {{false, 6}, {true, 30}};
    for (const Case &c : cases) {
        size_t piece = (head.size() + c.pieces - 1) / c.pieces;
        std::string answer;
        bool closed = false;
        if (c.secure) {
            TlsClient client(server->https, certificates() + "/localhost.crt");
            ASSERT_TRUE(client.connected());
            for (size_t at = 0; at < head.size(); at += piece) {
                ASSERT_TRUE(client.write(head.substr(at, piece)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            answer = client.readToEnd(&closed);
        } else {
            int s = connectTo(server->http);
            ASSERT_GE(s, 0);
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            for (size_t at = 0; at < head.size(); at += piece) {
                ASSERT_TRUE(sendBytes(s, head.substr(at, piece)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            answer = readToEnd(s, &closed);
            close(s);
        }
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << c.pieces << " pieces\n" << answer;
        EXPECT_NE(answer.find("parameter a: 1\n"), std::string::npos) << answer;
    }
}

TEST_F(Hostile, ASilentNewConnectionGets408AfterTheConnectionTimeout) {
    int s = connectTo(server->http);
    ASSERT_GE(s, 0);
    auto start = Clock::now();
    bool closed = false;
    std::string answer = readToEnd(s, &closed, 10000);
    double waited = secondsSince(start);
    close(s);
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 408") << answer;
    EXPECT_TRUE(closed);
    EXPECT_GT(waited, 1.5);
    EXPECT_LT(waited, 6);
}

TEST_F(Hostile, AHeadTrickledPastTheConnectionTimeoutIsDropped) {
    int s = connectTo(server->http);
    ASSERT_GE(s, 0);
    std::string head = "GET /echo/slow HTTP/1.1\r\n";
    for (int i = 0; i < 40; i++)
        head += "X-" + std::to_string(i) + ": y\r\n";
    // A header line every 300 ms: every read leaves the head incomplete, the time since its start counts.
    double ended = trickle(s, head, 7, 300);
    close(s);
    EXPECT_GT(ended, 1.5) << "dropped before its time-out";
    EXPECT_LT(ended, 6);
}

TEST_F(Hostile, AnIdleKeptConnectionIsDroppedSilently) {
    int s = connectTo(server->http);
    ASSERT_GE(s, 0);
    sendBytes(s, "GET /echo/kept HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string answer;
    ASSERT_TRUE(readUntil(s, answer, [](const std::string &a) { return a.find("user: -\n") != std::string::npos; }))
        << answer;
    auto start = Clock::now();
    bool closed = false;
    std::string more = readToEnd(s, &closed, 30000);
    double idle = secondsSince(start);
    close(s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(more, "") << "an idle kept connection ends without an answer";
    EXPECT_GT(idle, 14); // the keep-alive time-out is 15 s
    EXPECT_LT(idle, 22);
}

std::string chunked(const std::string &body, size_t chunk) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += chunk) {
        size_t n = std::min(chunk, body.size() - at);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(Hostile, BodiesTheServerWillNotTakeGetTheirStatusThenTheConnectionCloses) {
    const std::string bomb = gzip(std::string(4 * 1048576, '\0')); // a few KB that inflate past the 1 MB limit
    struct Case {
        const char *label;
        std::string headers;
        std::string body;
        const char *status;
        const char *message;
    } cases[] = {
        {"gzip bomb", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n", bomb, "413",
         "Request entity too large"},
        {"chunked past the limit", "Transfer-Encoding: chunked\r\n", chunked(std::string(1100000, 'c'), 65536), "413",
         "Request entity too large"},
        {"chunk size too long", "Transfer-Encoding: chunked\r\n", "123456789\r\nabc\r\n0\r\n\r\n", "400",
         "Invalid chunked body"},
        {"invalid gzip data", "Content-Encoding: gzip\r\nContent-Length: 24\r\n", "this is not gzip at all!", "400",
         "Invalid compressed body"},
    };
    for (const Case &c : cases) {
        std::string request = "POST /echo/refused?token=s3cr3t HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n" + c.headers + "\r\n" + c.body;
        bool closed = false;
        std::string answer = server->exchange(request, &closed);
        EXPECT_EQ(statusOf(answer), std::string("HTTP/1.1 ") + c.status) << c.label << "\n" << answer.substr(0, 300);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.label;
        EXPECT_NE(answer.find(c.message), std::string::npos) << c.label;
        EXPECT_TRUE(closed) << c.label;
        EXPECT_TRUE(waitUntil([&] {
            return server->errorLog().find(std::string("HTTP ") + c.status + " ") != std::string::npos;
        })) << c.label;
    }
    std::string log = server->errorLog();
    EXPECT_NE(log.find("Request entity too large -- \"POST /echo/refused HTTP/1.1\" request handled in "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST_F(Hostile, TheReportOfAHeadTooLargeShowsNeitherPathParametersNorQuery) {
    bool closed = false;
    std::string answer = server->exchange("GET /echo/x;vsessionid=abc123def?token=s3cr3t&a=1 HTTP/1.1\r\nHost: localhost\r\n"
                                          "X-Long: " + std::string(9000, 'h') + "\r\n\r\n",
                                          &closed);
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 413") << answer;
    std::string log = server->errorLog();
    EXPECT_NE(log.find("Request exceeded maximum size 8192:\n---\nGET /echo/x HTTP/1.1\n---\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("abc123def"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

// A server whose new connections have one second for their first byte (the head itself 30 s) and whose
// clients may hold four connections each.
class Crowd : public ::testing::Test {
protected:
    void SetUp() override {
        TestdConfig config;
        config.connectionTimeout = 30;
        // One loop takes the connections in the order they came: with several, a later connection may be
        // taken before an earlier one and count against the cap in its place.
        config.connector = "firstByteTimeout=\"1\" maxConnectionsPerAddress=\"4\" eventLoops=\"1\"";
        server = std::make_unique<Testd>(config);
    }
    void TearDown() override {
        EXPECT_EQ(server->stop(), 0) << server->output();
        EXPECT_EQ(server->output().find("Sanitizer"), std::string::npos) << server->output();
    }
    /** A connection that has sent the start of a head, and so is past its first byte. */
    int begun() {
        int s = connectTo(server->http);
        EXPECT_GE(s, 0);
        EXPECT_TRUE(sendBytes(s, "GET /echo/begun HTTP/1.1\r\n"));
        return s;
    }
    std::unique_ptr<Testd> server;
};

// The silent connection is answered while the one that has begun its head, made at the same time, is
// still open and then answered in full: the first-byte wait is the silent one's alone.
TEST_F(Crowd, ASilentConnectionGets408WhileABegunHeadHasItsWholeTime) {
    int silent = connectTo(server->http);
    ASSERT_GE(silent, 0);
    int head = begun();
    bool closed = false;
    std::string answer = readToEnd(silent, &closed);
    close(silent);
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 408") << answer;
    EXPECT_TRUE(closed);
    ASSERT_TRUE(sendBytes(head, "Host: localhost\r\nConnection: close\r\n\r\n"));
    answer = readToEnd(head, &closed);
    close(head);
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << answer;
    // More silent connections: each is answered 408, all of them reported in one line.
    for (int i = 0; i < 3; i++) {
        int s = connectTo(server->http);
        ASSERT_GE(s, 0);
        EXPECT_EQ(statusOf(readToEnd(s)), "HTTP/1.1 408");
        close(s);
    }
    std::string log = server->errorLog();
    const std::string line = "connection(s) at port " + std::to_string(server->http) + " sent no request and were answered 408";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("HTTP 408"), std::string::npos) << log;
}

// The held connections are kept ones that have had an answer: a connection only sent to may not have been
// taken yet, or may be refused in place of the start-up's probe, which the server still counts until it
// sees it closed.
TEST_F(Crowd, OneAddressHoldsAtMostItsShareOfConnections) {
    auto answered = [](const std::string &text) {
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        if (text.find("chunked") != std::string::npos)
            return text.size() >= 5 && text.compare(text.size() - 5, 5, "0\r\n\r\n") == 0;
        size_t length = text.find("Content-Length: ");
        return length != std::string::npos && text.size() - end - 4 >= std::stoul(text.substr(length + 16));
    };
    std::vector<int> held;
    for (int attempt = 0; held.size() < 4 && attempt < 40; attempt++) {
        int s = connectTo(server->http);
        ASSERT_GE(s, 0);
        std::string text;
        if (sendBytes(s, "GET /echo/kept HTTP/1.1\r\nHost: localhost\r\n\r\n") && readUntil(s, text, answered) &&
            statusOf(text) == "HTTP/1.1 200") {
            held.push_back(s);
        } else {
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_EQ(held.size(), 4u);
    // The fifth is closed at once, without an answer, and so is the sixth; one report for both.
    for (int i = 0; i < 2; i++) {
        int s = connectTo(server->http);
        ASSERT_GE(s, 0);
        bool closed = false;
        EXPECT_EQ(readToEnd(s, &closed), "");
        EXPECT_TRUE(closed);
        close(s);
    }
    // The four are served, and once one has gone a new connection is taken again.
    ASSERT_TRUE(sendBytes(held[0], "GET /echo/last HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(readToEnd(held[0])), "HTTP/1.1 200");
    close(held[0]);
    EXPECT_TRUE(waitUntil([&] {
        return server->curl({"-o", "/dev/null", "-w", "%{http_code}", server->url("/echo/again")}) == "200";
    }));
    for (size_t i = 1; i < held.size(); i++)
        close(held[i]);
    std::string log = server->errorLog();
    const std::string line = "connection(s) refused at port " + std::to_string(server->http) + " since the last report";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// A head begun and never finished, as a client that holds connections sends it.
const std::string slowHead = "POST /v_security_check HTTP/1.1\r\nHost: localhost\r\n";

// Its own server, whose heads have two seconds: heads that never end are each answered 408 at their
// deadline, and all of them reported in one line.
TEST(IncompleteHeads, AreAnswered408AtTheirDeadlineAndReportedInOneLine) {
    TestdConfig config;
    config.connectionTimeout = 2;
    Testd server(config);
    std::vector<int> heads;
    for (int i = 0; i < 4; i++) {
        int s = connectTo(server.http);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendBytes(s, slowHead));
        heads.push_back(s);
    }
    for (int s : heads) {
        bool closed = false;
        std::string answer = readToEnd(s, &closed, 20000);
        close(s);
        EXPECT_EQ(statusOf(answer), "HTTP/1.1 408") << answer;
        EXPECT_TRUE(closed);
    }
    std::string log = server.errorLog();
    const std::string line = "connection(s) at port " + std::to_string(server.http) +
                             " sent an incomplete request head and were answered 408 since the last report\n";
    EXPECT_EQ(occurrences(log, line), 1u) << log;
    EXPECT_EQ(log.find("HTTP 408"), std::string::npos) << log;
}

// Its own server, whose bodies have two seconds: many bodies broken off, most by clients that send one
// byte of the ten they announce and close, two that stall past their deadline. Each closes its connection;
// all of them are reported in one line, not one line each.
TEST(BrokenBodies, AreReportedInOneLine) {
    TestdConfig config;
    config.connectionTimeout = 2;
    Testd server(config);
    const std::string head = "POST /echo/broken HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n";
    std::vector<int> stalled;
    for (int i = 0; i < 2; i++) {
        int s = connectTo(server.http);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendBytes(s, head + "a"));
        stalled.push_back(s);
    }
    for (int i = 0; i < 40; i++) {
        int s = connectTo(server.http);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendBytes(s, head + "a"));
        close(s);
    }
    for (int s : stalled) {
        EXPECT_TRUE(endedWithin(s, 30000));
        close(s);
    }
    const std::string line = "connection(s) at port " + std::to_string(server.http) +
                             " were closed with their request body incomplete (peer closed connection, read timed "
                             "out or network error) since the last report\n";
    EXPECT_TRUE(waitUntil([&] { return occurrences(server.errorLog(), line) > 0; })) << server.errorLog();
    // Served as before meanwhile.
    EXPECT_EQ(server.curl({"-o", "/dev/null", "-w", "%{http_code}", "--data", "a=1", server.url("/echo/after")}), "200");
    std::string log = server.errorLog();
    EXPECT_EQ(occurrences(log, line), 1u) << log;
    EXPECT_EQ(log.find("could not read request body"), std::string::npos) << log;
}

// Whether the server has ended the connection: what it sent comes into answer.
bool ended(int s, std::string &answer) {
    char buffer[4096];
    for (;;) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        ssize_t n = read(s, buffer, sizeof buffer);
        if (n <= 0)
            return true;
        answer.append(buffer, (size_t)n);
    }
}

// While others hold connections: a client of 127.0.0.1 gets a static file (served on the loop) and the
// answer to a POST (on a processor), each on a new connection.
void expectServedFromAnotherAddress(const Testd &server, const std::string &label) {
    bool closed = false;
    std::string answer = server.exchange("GET /file.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                         &closed, "127.0.0.1");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << label << "\n" << answer;
    EXPECT_NE(answer.find("\r\n\r\nstatic\n"), std::string::npos) << label << "\n" << answer;
    answer = server.exchange("POST /echo/report HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nhost=a1",
                             &closed, "127.0.0.1");
    const std::string log = server.errorLog();
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << label << "\n" << answer << "\nthe end of the error log:\n"
                                                 << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(answer.find("parameter host: a1\n"), std::string::npos) << label << "\n" << answer;
}

// Slow heads from five addresses, more of them than the server has descriptors for, each the start of a
// login's head and nothing more: the server keeps a share of them per address, and the newest below its
// ceiling, so that requests from another address are still answered, a static file on the loop and a
// POST on a processor. The heads that gave way were answered 408, reported in one line.
TEST(SlowHeads, HeadsThatNeverEndFromAFewAddressesLeaveRoomForOthers) {
    const int addresses = 5, perAddress = 60;
    // 256 descriptors: connections take at most 224, and heads that wait at most 196 of them, 28 (an
    // eighth) from one address. Two loops: a bound holds on each one but by one connection.
    struct Case {
        const char *label;
        const char *connector;
        int perAddressShare; // 0: none
        int waitingCeiling;
    } cases[] = {
        {"a share per address", "eventLoops=\"2\"", 28 + 2, 196 + 2},
        {"no cap per address", "eventLoops=\"2\" maxConnectionsPerAddress=\"0\"", 0, 196 + 2},
    };
    for (const Case &c : cases) {
        TestdConfig config;
        config.connectionTimeout = 600; // the heads stay however long a loaded machine takes
        config.descriptorLimit = 256;
        config.connector = c.connector;
        Testd server(config, [](const TempDir &home) { writeFile(home.file("docroot/file.txt"), "static\n"); });
        std::vector<int> heads;
        for (int a = 0; a < addresses; a++) {
            std::string from = "127.0.0." + std::to_string(a + 2);
            for (int i = 0; i < perAddress; i++) {
                int s = connectTo(server.http, 0, from.c_str());
                ASSERT_GE(s, 0) << c.label << ": " << from << ": " << strerror(errno);
                sendBytes(s, slowHead); // one that gave way already may refuse it
                heads.push_back(s);
            }
        }
        expectServedFromAnotherAddress(server, c.label);
        // Once the server has taken every head: those past an address's share, or past the ceiling, were
        // answered 408 and closed.
        std::vector<std::string> answers(heads.size());
        std::vector<bool> gone(heads.size(), false);
        int open = 0;
        auto settled = [&] {
            open = 0;
            for (size_t i = 0; i < heads.size(); i++) {
                if (!gone[i])
                    gone[i] = ended(heads[i], answers[i]);
                open += !gone[i];
            }
            bool shared = true;
            for (int a = 0; a < addresses && c.perAddressShare > 0; a++)
                shared = shared && std::count(gone.begin() + a * perAddress, gone.begin() + (a + 1) * perAddress, false) <=
                                       c.perAddressShare;
            return shared && open <= c.waitingCeiling;
        };
        EXPECT_TRUE(waitUntil(settled, 60)) << c.label << ": " << open << " open\n" << server.errorLog();
        // A head that gave way before its client had sent it (a loaded machine may pause the client
        // between its connect and its send) was reset instead.
        int answered = 0;
        for (size_t i = 0; i < heads.size(); i++) {
            if (gone[i] && !answers[i].empty()) {
                EXPECT_EQ(statusOf(answers[i]), "HTTP/1.1 408") << c.label << "\n" << answers[i];
                answered++;
            }
            close(heads[i]);
        }
        EXPECT_GT(answered, 0) << c.label;
        std::string log = server.errorLog();
        const std::string line = "connection(s) at port " + std::to_string(server.http) +
                                 " waiting for a request head were closed for new ones since the last report\n";
        EXPECT_EQ(occurrences(log, line), 1u) << c.label << "\n" << log;
        EXPECT_EQ(log.find("HTTP 408"), std::string::npos) << c.label << "\n" << log;
    }
}

// What a client that holds connections sends on each, and how it keeps it.
struct Holding {
    const char *state;
    std::string request; // sent once; the first bytes of its answer show the server has taken it
    int receiveBuffer;   // 0: the default
    bool again;          // the request is sent again now and then, as a kept connection's next one
    int burst = 0;       // bytes sent once, about a second after the request, as a body's fast start
    int trickle = 0;     // bytes sent every 200 ms after that, as a body that crawls on
};

// Connections from a few addresses, or one from each of many, in one state, held until the end of the
// test: one the server closes is opened again at once, an idle kept one asks again every 5 s, as a client
// that holds connections does.
class Holders {
public:
    /** perAddress from each of addresses loopback addresses (127.0.0.2 on), each taken by the server
     *  before the next is opened. */
    Holders(int port, const Holding &holding, int addresses, int perAddress) : port_(port), holding_(holding) {
        int missed = 0;
        for (int a = 0; a < addresses; a++) {
            for (int i = 0; i < perAddress; i++) {
                held_.push_back({"127.0.0." + std::to_string(a + 2), -1});
                open_(held_.back());
                // Taken (its answer begins), or closed: the next one comes after it. A server that no
                // longer accepts leaves the rest in its backlog; they are not waited for long.
                pollfd p = {held_.back().socket, POLLIN, 0};
                if (poll(&p, 1, missed ? 100 : 10000) <= 0)
                    missed++;
            }
        }
        keeper_ = std::thread([this] { keep_(); });
    }
    /** One from each address, all opened at once. */
    Holders(int port, const Holding &holding, const std::vector<std::string> &from) : port_(port), holding_(holding) {
        held_.reserve(from.size());
        size_t started = 0; // those before it have had their burst
        for (const std::string &f : from) {
            held_.push_back({f, -1});
            open_(held_.back());
            for (; started < held_.size() && burst_(held_[started]); started++) {
            }
        }
        keeper_ = std::thread([this] { keep_(); });
    }
    ~Holders() {
        stop_ = true;
        keeper_.join();
        for (Held &h : held_)
            if (h.socket >= 0)
                close(h.socket);
    }
    /** Connections the server closed so far. */
    int closed() const { return closed_; }

private:
    struct Held {
        std::string from;
        int socket;
        Clock::time_point opened{};
        bool burst = false; // its burst sent
    };
    // Sends the burst once the connection has been open a second (its head read by then, even on a busy
    // server, and not with it: bytes that come with a head are no progress); true once sent, or when there
    // is none.
    bool burst_(Held &h) {
        if (holding_.burst <= 0 || h.burst)
            return true;
        if (Clock::now() - h.opened < std::chrono::seconds(1))
            return false;
        h.burst = true;
        if (h.socket >= 0)
            sendBytes(h.socket, std::string((size_t)holding_.burst, 'b'));
        return true;
    }
    void open_(Held &h) {
        h.opened = Clock::now();
        h.burst = false;
        h.socket = connectTo(port_, holding_.receiveBuffer, h.from.c_str());
        if (h.socket >= 0)
            sendBytes(h.socket, holding_.request);
    }
    // Whether the server has ended it: an answer not read stays unread, so the state is looked at, not read.
    static bool ended(int s) {
        tcp_info info{};
        socklen_t length = sizeof info;
        return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_ESTABLISHED;
    }
    void keep_() {
        char dropped[16384];
        for (int tick = 1; !stop_; tick++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (Held &h : held_) {
                if (h.socket < 0 || ended(h.socket)) {
                    if (h.socket >= 0) {
                        close(h.socket);
                        closed_++;
                    }
                    open_(h);
                    continue;
                }
                if (holding_.receiveBuffer == 0)
                    while (recv(h.socket, dropped, sizeof dropped, MSG_DONTWAIT) > 0) {
                    }
                if (holding_.again && tick % 25 == 0)
                    sendBytes(h.socket, holding_.request);
                if (h.burst && holding_.trickle > 0)
                    sendBytes(h.socket, std::string((size_t)holding_.trickle, 'b'));
                else
                    burst_(h);
            }
        }
    }
    const int port_;
    const Holding holding_;
    std::vector<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::thread keeper_;
};

// Connections past a complete head, held from five addresses, more of them than the server has
// descriptors for: requests whose body never comes, kept connections idle after their answer, answers the
// client does not read. Each state on a server of its own, with the cap per address and without it: the
// server keeps room for others, so that a static file (on the loop) and a POST (on a processor) from
// another address are still answered.
TEST(HeldConnections, BodiesIdleKeptConnectionsAndUnreadAnswersFromAFewAddressesLeaveRoomForOthers) {
    const Holding holdings[] = {
        {"body never sent",
         "POST /echo/held HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n",
         0, false},
        {"idle kept", "GET /file.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 0, true},
        {"answer not read", "GET /big.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 4096, false},
    };
    const char *connectors[] = {"eventLoops=\"2\"", "eventLoops=\"2\" maxConnectionsPerAddress=\"0\""};
    for (const Holding &holding : holdings) {
        for (const char *connector : connectors) {
            std::string label = std::string(holding.state) + ", " + connector;
            TestdConfig config;
            config.connectionTimeout = 600; // the held connections stay however long a loaded machine takes
            config.descriptorLimit = 256;
            config.connector = connector;
            Testd server(config, [](const TempDir &home) {
                writeFile(home.file("docroot/file.txt"), "static\n");
                writeFile(home.file("docroot/big.txt"), std::string(262144, 'b'));
            });
            {
                Holders held(server.http, holding, 5, 60);
                expectServedFromAnotherAddress(server, label);
            }
            // Those that gave way are reported in one line, whatever their number.
            const std::string line = "connection(s) at port " + std::to_string(server.http) +
                                     " idle, waiting for a request body or for the client to read its answer were "
                                     "closed for new ones since the last report\n";
            EXPECT_LE(occurrences(server.errorLog(), line), 1u) << label << "\n" << server.errorLog();
        }
    }
}

// Its own server: one that runs out of descriptors for connections that are all being served, so that
// none can give way to a new one. Its processors are enough for all of them.
TEST(OutOfDescriptors, TheServerPausesAcceptingInsteadOfSpinningAndServesOnceDescriptorsAreFree) {
    TestdConfig config;
    config.connectionTimeout = 600; // the held connections stay however long a loaded machine takes to fill the limit
    config.descriptorLimit = 256; // the least the runtime starts with is 129
    config.connector = "processors=\"240\" maxConnectionsPerAddress=\"0\"";
    Testd server(config, [](const TempDir &home) { writeFile(home.file("docroot/file.txt"), "static\n"); });
    // A connection the server has certainly taken before the limit: it has answered on it. Which of the
    // held ones below a loop takes first is the kernel's and the loops' choice; one taken past the limit
    // is reset.
    KeptConnection taken(server.https, true);
    std::string body, error;
    bool closing = false;
    ASSERT_TRUE(taken.send("GET /file.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(taken.answer(body, closing, error)) << error;
    ASSERT_FALSE(closing);
    // Idle, it would give way for a new connection of either connector: it sends a body at 20 KB/s
    // meanwhile, which never gives way, and the rest once the server is at the limit.
    const size_t uploadSize = 4000000;
    std::atomic<bool> atLimit{false};
    // JSON, which the echo servlet does not read: a body of another type would be a form, bounded far below.
    bool uploaded = taken.send("POST /echo/taken HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(uploadSize) + "\r\n\r\n");
    std::thread upload([&] {
        size_t sent = 0;
        for (; uploaded && !atLimit && sent + 2048 < uploadSize; sent += 2048) {
            uploaded = taken.send(std::string(2048, 'u'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (uploaded)
            uploaded = taken.send(std::string(uploadSize - sent, 'u'));
    });
    struct Join {
        std::atomic<bool> &atLimit;
        std::thread &upload;
        ~Join() {
            atLimit = true;
            if (upload.joinable())
                upload.join();
        }
    } join{atLimit, upload};
    // Its body moves before the crowd comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // More connections than the server has descriptors for: the rest wait in the listener's backlog. Each
    // asks for an answer that takes its servlet 20 s: a connection that waits on its client would give
    // way to the next one, one whose request is being served holds its descriptor.
    std::vector<int> held;
    for (int i = 0; i < 230; i++) {
        // A busy machine's loopback may refuse a connect now and then; the server is what is tested here.
        int s = -1;
        for (int attempt = 0; attempt < 5 && s < 0; attempt++) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s = connectTo(server.http);
        }
        ASSERT_GE(s, 0) << "connection " << i << ": " << strerror(errno);
        sendBytes(s, "GET /sleep?ms=20000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
        held.push_back(s);
    }
    // A loaded machine may take its time to hand the server the 230 connections. The HTTPS connector,
    // out of descriptors as well, reports its own port.
    const std::string failed = "Cannot accept connections at port " + std::to_string(server.http) + " ";
    ASSERT_TRUE(waitUntil([&] { return server.errorLog().find(failed) != std::string::npos; }, 60))
        << server.errorLog();
    // At the limit, for two seconds: a server that spins on accept would use about as much CPU time.
    double before = server.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(server.cpuSeconds() - before, 0.5);
    // Reported once, however often accept failed meanwhile.
    std::string log = server.errorLog();
    size_t first = log.find(failed);
    EXPECT_EQ(log.find(failed, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("Too many open files; not accepting for 1000 ms\n"), std::string::npos) << log;
    atLimit = true;
    upload.join();
    ASSERT_TRUE(uploaded);
    ASSERT_TRUE(taken.answer(body, closing, error)) << error;
    ASSERT_FALSE(closing);
    // The descriptors kept back from clients: a connection taken before the limit still gets a file.
    ASSERT_TRUE(taken.send("GET /file.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(taken.answer(body, closing, error)) << error;
    EXPECT_EQ(body, "static\n");
    // Their descriptors are free once their servlets have answered.
    for (int s : held)
        close(s);
    EXPECT_TRUE(waitUntil(
        [&] { return server.curl({"-o", "/dev/null", "-w", "%{http_code}", server.url("/echo/again")}) == "200"; }, 60));
}

} // namespace

// Bodies in temporary files are bounded for all requests together, and an address holds at most an eighth
// of them: a body past that share alone is refused. Bodies held half sent from eight more addresses, each
// at its share, fill the files: a body from another address is refused while they still move, and takes
// the room of one of them once they have stopped moving, long before their connections' time is up.
TEST(SpoolLimit, BodiesInTemporaryFilesShareOneBoundAndThoseThatStopGiveWay) {
    TestdConfig config;
    config.connectionTimeout = 600;
    config.connector = "contentLengthSpoolLimit=\"800000\"";
    Testd server(config);
    auto post = [&](size_t bytes) {
        writeFile(server.home.file("body"), "a=" + std::string(bytes, 'x'));
        return server.curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + server.home.file("body"),
                            server.url("/echo/spool")});
    };
    EXPECT_EQ(post(60000), "200"); // past the 32768 bytes kept in memory: in a file
    EXPECT_EQ(post(150000), "503"); // past the address's share of 100000
    std::vector<int> held;
    for (int a = 2; a < 10; a++) {
        int s = connectTo(server.http, 0, ("127.0.0." + std::to_string(a)).c_str());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendBytes(s, "POST /echo/held HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200000\r\n\r\n" +
                                     std::string(99000, 'y')));
        held.push_back(s);
    }
    // The held bodies are in their files once the server has read them: the next no longer fits while they
    // move, and fits once one of them gives way.
    EXPECT_TRUE(waitUntil([&] { return post(60000) == "503"; }));
    EXPECT_TRUE(waitUntil([&] { return post(60000) == "200"; }, 120));
    // The body that gave way is closed by its loop soon after.
    auto closed = [&] {
        int count = 0;
        for (int s : held) {
            pollfd p = {s, POLLIN, 0};
            char c;
            if (poll(&p, 1, 0) > 0 && recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0)
                count++;
        }
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return closed() >= 1; }));
    for (int s : held)
        close(s);
    EXPECT_TRUE(waitUntil([&] { return post(60000) == "200"; }));
    const std::string log = server.errorLog();
    EXPECT_NE(log.find("request body(ies) at port"), std::string::npos) << log;
    EXPECT_NE(log.find("not moving were closed for others' room"), std::string::npos) << log;
    EXPECT_EQ(log.find("HTTP 503 Service unavailable Too many request bodies"), std::string::npos) << log;
}

namespace {

// A head begun and never finished: it waits on its client.
const Holding partialHead{"partial head", slowHead, 0, false};

// A server of 256 descriptors with the connector's attributes, whose clients may hold connections however
// long a loaded machine takes, with the static file /file.txt and what more adds.
std::unique_ptr<Testd> smallServer(const std::string &connector, const std::function<void(const TempDir &)> &more = {}) {
    TestdConfig config;
    config.connectionTimeout = 600;
    config.descriptorLimit = 256;
    config.connector = connector;
    return std::make_unique<Testd>(config, [&](const TempDir &home) {
        writeFile(home.file("docroot/file.txt"), "static\n");
        if (more)
            more(home);
    });
}

std::vector<std::string> addresses(const std::string &prefix, int first, int count) {
    std::vector<std::string> all;
    for (int i = first; i < first + count; i++)
        all.push_back(prefix + std::to_string(i));
    return all;
}

// The honest client's answer to a request sent on a new connection of its own; "" when none came.
std::string askOnce(int port, const std::string &request, const char *from = "127.0.0.1") {
    int s = connectTo(port, 0, from);
    if (s < 0)
        return "";
    sendBytes(s, request);
    std::string answer = readToEnd(s);
    close(s);
    return answer;
}

} // namespace

// An honest client under way from one address: an upload sent at 20 KB/s, a download it reads, and a kept
// connection idle between its requests. Then 31 decoys (one partial head from each of 31 addresses) and
// 250 fillers (one each from 250 more addresses), reopened whenever the server closes them, more than
// the server has room for: the upload and the download go on to their ends, and the kept connection is
// still there for its next request, since the fillers hold as many connections as the honest address.
TEST(GiveWay, HonestTransfersUnderWaySurviveDecoysAndFillersAtTheCeiling) {
    const size_t fileSize = 16 << 20;
    std::unique_ptr<Testd> started = smallServer("eventLoops=\"2\"", [&](const TempDir &home) {
        writeFile(home.file("docroot/big.bin"), std::string(fileSize, 'd'));
    });
    Testd &server = *started;
    const std::string fileRequest = "GET /file.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    int kept = connectTo(server.http, 0, "127.0.0.1");
    ASSERT_GE(kept, 0);
    std::string keptAnswer;
    ASSERT_TRUE(sendBytes(kept, fileRequest));
    ASSERT_TRUE(readUntil(kept, keptAnswer, [](const std::string &t) { return t.find("static\n") != std::string::npos; }));

    std::atomic<bool> attacked{false}, fast{false};
    // The upload: 160 KB at 2 KB every 100 ms, to the echo servlet, which answers once it has it all.
    const size_t uploadSize = 160 * 1024;
    std::string uploadAnswer;
    bool uploadSent = true;
    std::thread upload([&] {
        int s = connectTo(server.http, 0, "127.0.0.1");
        if (s < 0) {
            uploadSent = false;
            return;
        }
        uploadSent = sendBytes(s, "POST /echo/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                                  "Connection: close\r\nContent-Length: " + std::to_string(uploadSize) + "\r\n\r\n");
        for (size_t sent = 0; uploadSent && sent < uploadSize; sent += 2048) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uploadSent = sendBytes(s, std::string(std::min<size_t>(2048, uploadSize - sent), 'u'));
        }
        uploadAnswer = readToEnd(s);
        close(s);
    });
    // The download: a static file written by the loop, read 32 KB every 50 ms through a small receive
    // buffer until the attack is over, then as fast as it comes.
    size_t downloaded = 0;
    bool downloadEnded = false;
    std::thread download([&] {
        int s = connectTo(server.http, 16384, "127.0.0.1");
        if (s < 0)
            return;
        sendBytes(s, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        char buffer[32768];
        for (;;) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                break;
            ssize_t n = read(s, buffer, sizeof buffer);
            if (n <= 0) {
                downloadEnded = n == 0;
                break;
            }
            downloaded += (size_t)n;
            if (!fast)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(s);
    });
    // Both under way for a while before the attack.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int closedHeads = 0;
    {
        Holders decoys(server.http, partialHead, addresses("127.0.0.", 2, 31));
        Holders fillers(server.http, partialHead, addresses("127.0.1.", 1, 250));
        attacked = true;
        // Until the ceiling has been reached for a while (heads closed), at most as long as the upload.
        waitUntil([&] { return decoys.closed() + fillers.closed() > 100; }, 5);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The kept connection's next request, still among the attack.
        keptAnswer.clear();
        EXPECT_TRUE(sendBytes(kept, fileRequest));
        EXPECT_TRUE(readUntil(kept, keptAnswer,
                              [](const std::string &t) { return t.find("static\n") != std::string::npos; }))
            << "the idle kept connection gave way\n" << keptAnswer;
        upload.join();
        closedHeads = decoys.closed() + fillers.closed();
    }
    fast = true;
    download.join();
    close(kept);
    EXPECT_GT(closedHeads, 0) << "the heads never reached the ceiling";
    EXPECT_TRUE(uploadSent) << "the upload was reset";
    EXPECT_EQ(statusOf(uploadAnswer), "HTTP/1.1 200") << uploadAnswer;
    EXPECT_TRUE(downloadEnded);
    // The whole file behind its head.
    EXPECT_GT(downloaded, fileSize) << "the download was cut after " << downloaded << " bytes";
    EXPECT_LT(downloaded, fileSize + 1024);
    const std::string log = server.errorLog();
    EXPECT_NE(log.find("waiting for a request head were closed for new ones"), std::string::npos) << log;
    EXPECT_EQ(log.find("idle, waiting for a request body or for the client to read its answer were closed"),
              std::string::npos)
        << log;
}

// At the descriptors a server has as shipped: the reactor watches 4,096 and the hard limit is above it, so
// that a descriptor past the reactor's table can be had. 18 addresses hold 250 bodies each, more than the
// server has room for, and open again at once what it closes: bodies that each hold a temporary file and
// then stall, and bodies that come fast at first (2,000 bytes in a second) and then crawl on at 5 bytes a
// second (their deadline is 600 s away). Fresh connections from another address are served, every one: the
// held bodies give way for them (the body's file counted as the descriptor it is, and a crawl judged by its
// rate as its bytes come), and the newcomer is one the reactor can watch.
TEST(ShippedDescriptors, HeldBodiesGiveWayAndEveryNewcomerIsServed) {
    const int addressCount = 18, perAddress = 250;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 6000)
        GTEST_SKIP() << "the test's own clients need 6,000 descriptors; the hard limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 65536 : limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string head = "POST /echo/held HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: ";
    struct Case {
        const char *label;
        const char *connector;
        Holding holding;
    } cases[] = {
        // Past the 512-byte buffer a body goes on in its file: each holds two descriptors. The 600 bytes
        // that come with its head are its progress, less than a second's worth at the rate that moves.
        {"bodies in temporary files, stalled", "contentLengthBufferLimit=\"512\"",
         {"file", head + "100000\r\n\r\n" + std::string(600, 'a'), 0, false}},
        {"bodies fast for a second, then crawling", "", {"crawl", head + "20000\r\n\r\n", 0, false, 2000, 1}},
    };
    std::vector<std::string> from;
    for (int a = 0; a < addressCount; a++)
        for (int i = 0; i < perAddress; i++)
            from.push_back("127.0.2." + std::to_string(a + 1));
    for (const Case &c : cases) {
        TestdConfig config;
        config.connectionTimeout = 600;
        config.descriptorLimit = 4096;
        config.descriptorHardLimit = 8192;
        config.connector = c.connector;
        Testd server(config, [](const TempDir &home) { writeFile(home.file("docroot/file.txt"), "static\n"); });
        int served = 0, closed = 0;
        std::vector<std::string> failed;
        {
            Holders held(server.http, c.holding, from);
            // The server is full: it has closed held bodies for others.
            EXPECT_TRUE(waitUntil([&] { return held.closed() > 100; }, 120)) << c.label << "\n" << server.errorLog();
            for (int i = 0; i < 10; i++) {
                std::string answer =
                    askOnce(server.http, "GET /file.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
                if (statusOf(answer) == "HTTP/1.1 200" && answer.find("\r\n\r\nstatic\n") != std::string::npos)
                    served++;
                else
                    failed.push_back(answer.empty() ? "(reset, or no answer)" : answer.substr(0, 200));
            }
            expectServedFromAnotherAddress(server, c.label);
            closed = held.closed();
        }
        EXPECT_EQ(served, 10) << c.label << ": " << closed << " held closed; first failure: "
                              << (failed.empty() ? "" : failed.front()) << "\n"
                              << server.errorLog().substr(0, 4000);
        const std::string log = server.errorLog();
        const size_t ranOut = log.find("Too many open files");
        EXPECT_EQ(ranOut, std::string::npos)
            << c.label << "\n" << log.substr(ranOut == std::string::npos ? 0 : ranOut - std::min<size_t>(ranOut, 2000), 4000);
    }
}

// Four processors held busy, and 8 addresses sending 28 complete requests each for a processor: one of
// each address waits for a processor, the rest are answered 503 with Retry-After at once and closed, so
// that they hold no descriptor. An honest static file (on the loop) and an honest request for a processor
// from another address are still served.
TEST(QueuedRequests, PastTheirShareAreAnswered503AtOnceWhileHonestRequestsAreServed) {
    std::unique_ptr<Testd> started = smallServer("processors=\"4\" eventLoops=\"2\"");
    Testd &server = *started;
    std::vector<int> busy;
    for (int i = 0; i < 4; i++) {
        busy.push_back(connectTo(server.http, 0, "127.0.0.10"));
        ASSERT_GE(busy.back(), 0);
        sendBytes(busy.back(), "GET /sleep?ms=4000 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    }
    ASSERT_TRUE(waitUntil([&] { return occurrences(server.output(), "sleeping 4000 ms") == 4; }, 30)) << server.output();
    std::vector<int> crowd;
    for (const std::string &from : addresses("127.0.0.", 2, 8)) {
        for (int i = 0; i < 28; i++) {
            int s = connectTo(server.http, 0, from.c_str());
            ASSERT_GE(s, 0) << from << ": " << strerror(errno);
            sendBytes(s, "GET /sleep?ms=1000 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            crowd.push_back(s);
        }
    }
    std::string answer = askOnce(server.http, "GET /file.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find("\r\n\r\nstatic\n"), std::string::npos) << answer;
    answer = askOnce(server.http, "GET /echo/honest HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << answer;
    int refused = 0, served = 0;
    for (int s : crowd) {
        std::string got = readToEnd(s);
        close(s);
        if (statusOf(got) == "HTTP/1.1 503") {
            refused++;
            EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
            EXPECT_NE(got.find("Too many requests waiting for a processor, try again later"), std::string::npos) << got;
            EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
        } else {
            EXPECT_EQ(statusOf(got), "HTTP/1.1 200") << got;
            served++;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GE(served, 8) << "one of each address waits for a processor";
    for (int s : busy) {
        EXPECT_EQ(statusOf(readToEnd(s)), "HTTP/1.1 200");
        close(s);
    }
    // The refusals in one line, whatever their number.
    const std::string line = "request(s) at port " + std::to_string(server.http) +
                             " were answered 503 since the last report -- too many requests waiting for a processor\n";
    EXPECT_EQ(occurrences(server.errorLog(), line), 1u) << server.errorLog();
}

// Two connectors share one room: slow heads on the plain connector fill its waiting connections' share,
// then requests that are served on the TLS connector take the descriptors that are left. Each new TLS
// connection is still taken, a slow head of the plain connector giving way for it (closed by its own
// loop), and so is an honest one after them.
TEST(TwoConnectors, SlowHeadsOnOneGiveWayForConnectionsOfTheOther) {
    std::unique_ptr<Testd> started = smallServer("processors=\"64\" eventLoops=\"2\"");
    Testd &server = *started;
    Holders heads(server.http, partialHead, addresses("127.0.2.", 1, 220));
    ASSERT_TRUE(waitUntil([&] { return heads.closed() > 0; }, 30)) << "the heads never filled their share";
    const std::string certificate = certificates() + "/localhost.crt";
    const char *from[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12"};
    std::vector<std::unique_ptr<TlsClient>> sleepers;
    for (int i = 0; i < 60; i++) {
        sleepers.push_back(std::make_unique<TlsClient>(server.https, certificate, from[i % 3]));
        ASSERT_TRUE(sleepers.back()->connected()) << "TLS connection " << i << " was not taken";
        ASSERT_TRUE(sleepers.back()->write("GET /sleep?ms=20000 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    }
    EXPECT_TRUE(waitUntil([&] { return occurrences(server.output(), "sleeping 20000 ms") == 60; }, 30)) << server.output();
    TlsClient honest(server.https, certificate);
    ASSERT_TRUE(honest.connected());
    ASSERT_TRUE(honest.write("GET /file.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string answer = honest.readToEnd(&closed);
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find("\r\n\r\nstatic\n"), std::string::npos) << answer;
    const std::string line = "connection(s) at port " + std::to_string(server.http) +
                             " waiting for a request head were closed for new ones since the last report\n";
    EXPECT_NE(server.errorLog().find(line), std::string::npos) << server.errorLog();
}
