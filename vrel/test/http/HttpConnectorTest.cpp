// The connector in this process, its reactor on a thread of the test: for what a client cannot bring
// about from outside (a broken response pipe, a step that raises) and for what must hold when the server
// stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/Gzip.hpp"
#include "../support/InProcessConnector.hpp"
#include "../support/Clients.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Wait.hpp"
#include "http/HttpResponse.hpp"
#include "container/BodyBudget.hpp"
#include "base/ContainerGlobals.hpp"
#include "http/HttpStore.hpp"
#include "io/OutputStream.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "marlo/ConnectionPool.hpp"
#include "store/Realm.hpp"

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
        // The interim answer says that the server has read the head and waits for the body: a body sent
        // before it could come with the head and be read in the head's step.
        {"_handlePostData",
         "POST /hello HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
         "0123456789"},
        {"_processResponse", "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", nullptr},
    };
    auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (secondsSince(start) < 4) {
        for (const Case &c : cases) {
            int s = faultyConnection(c.step);
            ASSERT_GE(s, 0) << c.step << ": " << strerror(errno);
            sendBytes(s, c.head);
            const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
            if (c.body) {
                std::string taken;
                EXPECT_TRUE(readUntil(s, taken, [&](const std::string &t) { return t.size() >= interim.size(); }))
                    << c.step << ": " << taken;
                EXPECT_EQ(taken, interim) << c.step;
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

// Bodies that wait: one loop, so that an answer on a kept connection, asked for after the bodies were
// sent, shows that the loop has read every one of them; request bodies kept in memory up to 256 KB, as the
// shipped configuration has it; a static file beside /hello.
class WaitingBodies : public InProcessConnector {
protected:
    WaitingBodies() { eventLoops = 1; }
    void prepareHost(Host *) override {
        connector->setContentLengthBufferLimit(BufferLimit);
        // The one loop reads and stores megabytes of bodies here; on a busy machine (its disk busy too) it
        // may come to a new connection's first bytes seconds after they came: the head's time alone.
        connector->setFirstByteTimeout(0);
        writeFile(docroot.file("file.txt"), "static\n");
    }
    static constexpr int64_t BufferLimit = 262144;

    /** each connections from each of addresses addresses (127.0.0.2 on), each having sent head and body. */
    std::vector<int> postFrom(int addresses, int each, const std::string &head, const std::string &body) {
        std::vector<int> sent;
        for (int a = 0; a < addresses; a++)
            for (int i = 0; i < each; i++) {
                int s = connectTo(connector->getPort(), 0, ("127.0.0." + std::to_string(a + 2)).c_str());
                if (s < 0 || !sendBytes(s, head + body)) {
                    ADD_FAILURE() << "connection " << sent.size() << ": " << strerror(errno);
                    if (s >= 0)
                        close(s);
                    continue;
                }
                sent.push_back(s);
            }
        return sent;
    }
    /** The answer to a GET of /hello on the kept connection: the loop has read what came before it. */
    static bool hello(int kept) {
        std::string answer;
        sendBytes(kept, "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return readUntil(kept, answer, [](const std::string &t) { return t.find("hello\n") != std::string::npos; });
    }
    static long residentKiB() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }
};

// Gzip bodies of some 300 bytes that inflate to 250000, each announcing 64 bytes more than it sends, then
// silent, from many addresses: what the server holds for them is about what they sent, not what they
// would inflate to (that would be some 75 MB here), and a request from another client is still served.
TEST_F(WaitingBodies, AGzipBodyThatWaitsHoldsWhatItsClientSentNotWhatItInflatesTo) {
    const std::string body = gzip(std::string(250000, 'a'));
    ASSERT_LT(body.size(), 1000u);
    const std::string head = "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size() + 64) + "\r\n\r\n";
    int kept = connectTo(connector->getPort());
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(hello(kept));
    const long before = residentKiB();
    std::vector<int> waiting = postFrom(10, 30, head, body);
    ASSERT_TRUE(hello(kept));
    EXPECT_EQ(connector->connectionCount(), waiting.size() + 1);
    const long grown = residentKiB() - before;
    EXPECT_LT(grown, 16 * 1024) << grown << " KiB more resident for " << waiting.size() << " waiting bodies";
    // Nothing of them is in a file either.
    EXPECT_EQ(HttpStore::spooled(), 0);
    for (int s : waiting)
        close(s);
    close(kept);
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
}

// Bodies that send what they announce but the last bytes: in memory together up to the bound of all bodies
// coming (128 buffer limits), the rest in their files, and none of them given up for it. Once they go,
// their memory and files go with them.
TEST_F(WaitingBodies, BodiesThatWaitShareOneBoundOfMemoryAndGoOnInTheirFiles) {
    const std::string body(200000, 'b');
    const std::string head = "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size() + 64) + "\r\n\r\n";
    std::vector<int> waiting = postFrom(10, 20, head, body);
    // Made once the bodies are sent, and asked at once: a connection silent while they go out (a while
    // on a busy machine) would meet the first-byte time-out.
    int kept = connectTo(connector->getPort());
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(hello(kept));
    // A loopback socket may hold back part of what was sent; the loop reads it as it comes.
    ASSERT_TRUE(waitUntil([&] { return HttpStore::waiting() + HttpStore::spooled() >= (int64_t)(waiting.size() * body.size()); }))
        << HttpStore::waiting() << " in memory, " << HttpStore::spooled() << " in files";
    EXPECT_LE(HttpStore::waiting(), BufferLimit * HttpConnector::WaitingBuffers);
    EXPECT_GT(HttpStore::spooled(), 0);
    // Asked again, so that the kept connection has not been idle for long when the bodies go.
    ASSERT_TRUE(hello(kept));
    EXPECT_EQ(connector->connectionCount(), waiting.size() + 1);
    for (int s : waiting)
        close(s);
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 1; }));
    EXPECT_EQ(HttpStore::waiting(), 0);
    EXPECT_EQ(HttpStore::spooled(), 0);
    close(kept);
}

// A body sent to a URL whose servlet reads none (a static file) is counted as it comes, and neither kept
// nor inflated: a gzip body that would inflate far past the size limit gets the file, as any other POST
// of it does.
TEST_F(WaitingBodies, ABodyForAUrlThatTakesNoneIsNeitherKeptNorInflated) {
    const std::string bomb = gzip(std::string(64 << 20, '\0'));
    int s = connectTo(connector->getPort());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(sendBytes(s, "POST /file.txt HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
    bool closed = false;
    std::string answer = readToEnd(s, &closed);
    close(s);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
    EXPECT_NE(answer.find("\r\n\r\nstatic\n"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(HttpStore::spooled(), 0);
}

// Temporary files of request bodies bounded at 8 MB, an address's share an eighth of them.
class SpooledBodies : public WaitingBodies {
protected:
    void prepareHost(Host *host) override {
        WaitingBodies::prepareHost(host);
        connector->setContentLengthSpoolLimit(SpoolLimit);
    }
    static constexpr int64_t SpoolLimit = 8 << 20;
};

// One address announces bodies past the buffer limit and sends all but their last bytes, more of them than
// the temporary files hold: it holds its share of the files, no more, and a body of another address, sent
// whole, is answered as it is when nobody else posts. Its refusals cost one line in the log, not one or
// two each. Once the address goes, its files go with it.
TEST_F(SpooledBodies, OneAddressHoldsItsShareOfTheTemporaryFilesAndAnotherAddressIsServed) {
    ErrorCapture errors;
    const std::string body(300000, 'b');
    const std::string head = "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto honest = [&] {
        int s = connectTo(connector->getPort(), 0, "127.0.0.9");
        sendBytes(s, head + body);
        std::string answer;
        readUntil(s, answer, [](const std::string &t) { return t.find("\r\n\r\n") != std::string::npos; });
        close(s);
        return answer.substr(0, answer.find("\r\n"));
    };
    const std::string alone = honest();
    ASSERT_EQ(alone.substr(0, 9), "HTTP/1.1 ") << alone;
    ASSERT_NE(alone.substr(9, 3), "503") << alone;
    const int bodies = (int)(SpoolLimit / (int64_t)body.size()) + 8;
    // Those past the share are answered 503 and closed while their bytes still come: a send may fail.
    std::vector<int> waiting;
    for (int i = 0; i < bodies; i++) {
        int s = connectTo(connector->getPort(), 0, "127.0.0.2");
        ASSERT_GE(s, 0) << strerror(errno);
        sendBytes(s, head + body.substr(0, body.size() - 20));
        waiting.push_back(s);
    }
    ASSERT_TRUE(waitUntil([&] {
        return HttpStore::spooled() >= SpoolLimit / BodyBudget::AddressShare - (int64_t)body.size();
    })) << HttpStore::spooled();
    EXPECT_LE(HttpStore::spooled(), SpoolLimit / BodyBudget::AddressShare);
    EXPECT_EQ(honest(), alone) << HttpStore::spooled() << " bytes in temporary files";
    const std::string log = errors.text();
    size_t lines = 0;
    for (size_t at = log.find("temporary files"); at != std::string::npos; at = log.find("temporary files", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << log;
    for (int s : waiting)
        close(s);
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
    EXPECT_EQ(HttpStore::spooled(), 0);
    EXPECT_EQ(HttpStore::waiting(), 0);
}

// Bodies judged by their rate over the last connectionTimeout: one that sent a megabyte at once and then a
// byte every half second is closed soon after its window, not after the 17 minutes the megabyte would
// have bought at a second per KB.
class TrickledBodies : public WaitingBodies {
protected:
    void prepareHost(Host *host) override {
        WaitingBodies::prepareHost(host);
        connector->setConnectionTimeout(2);
    }
};

TEST_F(TrickledBodies, ABodyThatSentFastAndThenTricklesIsClosedWithinItsWindow) {
    const std::string burst(1 << 20, 'b');
    int s = connectTo(connector->getPort());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(sendBytes(s, "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(2 * burst.size()) + "\r\n\r\n" + burst));
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    while (!closed && secondsSince(start) < 60) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 500) > 0) {
            char buf[4096];
            closed = read(s, buf, sizeof buf) <= 0;
        } else {
            closed = send(s, "b", 1, MSG_NOSIGNAL) != 1;
        }
    }
    close(s);
    EXPECT_TRUE(closed) << "the body was still read after " << secondsSince(start) << " s";
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
    EXPECT_EQ(HttpStore::spooled(), 0);
}

// A request whose body has not all come when its connection goes, on a path other than its loop's own
// (the server stops while a processor hands the connection back, or the hand-back itself fails), gets no
// success: nothing ran for it. Its store goes with it, temporary file and all, and what all bodies hold
// together is back to zero. The processor is held at a step until the loop has stopped, so that the
// hand-back meets the stop rather than a loop that would go on with it.
struct MidBodyCase {
    const char *name;
    const char *holdAt; // the processor's step that waits for the loop to stop
    std::string sent;   // after a first GET on the same connection, when asked
    bool pipeFails;     // the hand-back cannot wake the loop; else the server stops
    const char *status; // the answer's start, "" for none
};

// Every POST to the host's context is checked on its head (no login asked): a processor checks it and
// begins its body. The check needs a realm with a database (in realm), though it asks nothing of it.
void checkPostsOnTheirHeads(Host *host, const TempDir &realm) {
    Realm::getInstance()->setDatabase(std::make_unique<marlo::ConnectionPool>("sqlite://" + realm.file("realm.db")));
    Context *context = host->getDefaultContext();
    SecurityCollection *posts = SecurityCollection::alloc(context->getArena());
    posts->addPattern("/*");
    posts->addMethod("POST");
    SecurityConstraint *constraint = SecurityConstraint::alloc(context->getArena());
    constraint->addCollection(posts);
    context->addSecurityConstraint(constraint);
}

// A connector whose processor the probe holds at a step until the test lets it go on; the bodies' files
// go to work, the realm of the checks on the heads to realm.
class HeldProcessor : public InProcessConnector {
protected:
    HeldProcessor() { eventLoops = 1; }
    void TearDown() override {
        release();
        InProcessConnector::TearDown();
        Realm::free();
        ContainerGlobals::WorkDir = "/tmp";
    }
    /** On the probe's thread: holds it until release. The lock is the probe's. */
    void hold(std::unique_lock<std::mutex> &lock) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool holding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return held; });
    }
    TempDir work;  // the temporary files of bodies
    TempDir realm; // its database
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

class MidBody : public HeldProcessor, public ::testing::WithParamInterface<MidBodyCase> {
protected:
    void prepareHost(Host *host) override {
        ContainerGlobals::WorkDir = work.path().c_str();
        checkPostsOnTheirHeads(host, realm);
        connector->setProbe([this](const char *step, InetAddress *) {
            std::unique_lock lock(mutex);
            if (strcmp(step, "_doAccept") == 0)
                loopThread = std::this_thread::get_id();
            if (held || std::this_thread::get_id() == loopThread || strcmp(step, GetParam().holdAt) != 0)
                return;
            hold(lock);
        });
    }
    std::thread::id loopThread;
};

TEST_P(MidBody, ABodyNotAllComeGetsNoSuccessAndLeavesNothing) {
    const MidBodyCase &c = GetParam();
    ErrorCapture errors;
    int s = connectTo(connector->getPort());
    ASSERT_GE(s, 0);
    ASSERT_TRUE(sendBytes(s, c.sent));
    ASSERT_TRUE(holding()) << errors.text();
    if (c.pipeFails) {
        HttpConnector::PipeWrite = [](int, const void *, size_t) -> ssize_t {
            errno = EPIPE;
            return -1;
        };
        release();
        EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; })) << errors.text();
    } else {
        stopLoop();
        release();
        engine.stop();
        EXPECT_EQ(connector->connectionCount(), 0u);
    }
    bool closed = false;
    std::string answer = readToEnd(s, &closed, 10000);
    close(s);
    EXPECT_TRUE(closed);
    // The first GET's answer, where one was asked, comes whole before the rest.
    std::string rest = answer;
    if (c.sent.rfind("GET /hello", 0) == 0) {
        const std::string first = "hello\n";
        size_t after = answer.find(first);
        ASSERT_NE(after, std::string::npos) << answer;
        rest = answer.substr(after + first.size());
    }
    if (*c.status) {
        EXPECT_EQ(rest.substr(0, strlen(c.status)), c.status) << rest;
    } else {
        EXPECT_EQ(rest, "");
    }
    EXPECT_EQ(rest.find("HTTP/1.1 2"), std::string::npos) << rest;
    EXPECT_EQ(work.names(), std::vector<std::string>{}) << "temporary body files left";
    HttpConnector::BodyTotals held = HttpConnector::bodyTotals();
    EXPECT_EQ(held.waiting, 0);
    EXPECT_EQ(held.spooled, 0);
}

const std::string KeptGet = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
// Past the 32 KB kept in memory: the body has a temporary file from its head on. What is sent of it comes
// with the head, in one read, so that nothing is left unread when the connection closes (which would
// make the close a reset, which may destroy the answer before the client reads it).
const std::string BigPost = "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Content-Length: 1000000\r\n\r\n" + std::string(4000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Paths, MidBody,
    ::testing::Values(
        // The processor checked the head and began the body; the rest was to come on the loop.
        MidBodyCase{"BodyBegunOnAProcessorAtTheStop", "_handlePostData", BigPost, false, "HTTP/1.1 503"},
        MidBodyCase{"BodyBegunOnAProcessorWhoseHandBackFails", "_handlePostData", BigPost, true, ""},
        // A kept connection's next head, read by the processor that answered the first: its body (a PUT,
        // whose head nothing checks) was for the loop to read, or its refusal for the loop to write.
        MidBodyCase{"NextHeadWithABodyAtTheStop", "_readRequest",
                    KeptGet + "PUT /hello HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n01234", false,
                    "HTTP/1.1 503"},
        MidBodyCase{"NextHeadRefusedAtTheStop", "_readRequest", KeptGet + "GET /hello HTTP/9.9\r\nHost: localhost\r\n\r\n",
                    false, "HTTP/1.1 505"}),
    [](const auto &info) { return std::string(info.param.name); });

// A body that the budget names to give way while a processor reads it keeps its name: the processor hands
// it back to its loop for the rest (its client sends no more), and the loop closes it then, as it closes
// a named body that waits there, instead of keeping it (and its file) uncounted until its time-out. Bodies
// past a 1 KB buffer go to their files, which hold 16 KB in all, 2 KB for one address.
class NamedBodies : public HeldProcessor {
protected:
    void prepareHost(Host *host) override {
        ContainerGlobals::WorkDir = work.path().c_str();
        checkPostsOnTheirHeads(host, realm);
        connector->setContentLengthBufferLimit(1024);
        connector->setContentLengthSpoolLimit(16384);
        connector->setConnectionTimeout(120); // the old fault kept the body until then
        // The first body's processor is held at its second read, once the bytes that came with the head
        // are in its file, until the test lets it go on.
        connector->setProbe([this](const char *step, InetAddress *) {
            std::unique_lock lock(mutex);
            if (held || strcmp(step, "_handlePostData") != 0 || ++reads < 2)
                return;
            hold(lock);
        });
    }
    int reads = 0;
};

TEST_F(NamedBodies, ABodyNamedWhileAProcessorReadsItGivesWayWhenItNextWaits) {
    ErrorCapture errors;
    const std::string head = "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: ";
    int stalled = connectTo(connector->getPort());
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(sendBytes(stalled, head + "100000\r\n\r\n" + std::string(1500, 's')));
    ASSERT_TRUE(holding()) << errors.text();
    // 1,500 bytes in its first second and none since: after two seconds it no longer moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Another body of the same address needs 1,500 bytes of the files, past the address's share with the
    // stalled one's: that one, not moving, gives way for it while its processor still holds it.
    int next = connectTo(connector->getPort());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(sendBytes(next, head + "1500\r\nConnection: close\r\n\r\n" + std::string(1500, 'n')));
    bool nextClosed = false;
    const std::string nextAnswer = readToEnd(next, &nextClosed, 30000);
    close(next);
    EXPECT_EQ(nextAnswer.find("503"), std::string::npos) << nextAnswer;
    EXPECT_TRUE(nextClosed);
    release();
    bool closed = false;
    const std::string answer = readToEnd(stalled, &closed, 30000);
    close(stalled);
    EXPECT_TRUE(closed) << "the named body was kept";
    EXPECT_EQ(answer.find("HTTP/1.1 2"), std::string::npos) << answer;
    EXPECT_TRUE(waitUntil([&] { return connector->connectionCount() == 0; }));
    EXPECT_TRUE(errors.contains("not moving were closed for others' room")) << errors.text();
    EXPECT_EQ(work.names(), std::vector<std::string>{}) << "temporary body files left";
    EXPECT_EQ(HttpConnector::bodyTotals().spooled, 0);
}

} // namespace
