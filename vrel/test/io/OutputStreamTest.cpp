/*
 * Exercises OutputStream on the server side of a loopback connection, with TestResponse standing
 * in for the HTTP response. The stream buffers body bytes up to its buffer size, asks the response
 * to commit a head once the buffer fills or on a flush, and then frames later bytes as chunks when
 * the response has turned chunking on. dechunk checks that framing strictly. Responder lets the
 * curl tool decode real chunked and gzip answers over a kept connection. The tests follow a fixed
 * order of calls: setResponse and startCompress before the first commit, end before endChunked,
 * and endChunked before the final flush.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <map>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "../support/Loopback.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "../support/Wait.hpp"
#include "exceptions/Exception.hpp"
#include "io/Chain.hpp"
#include "io/Descriptor.hpp"
#include "io/File.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "util/Arena.hpp"

using namespace vrel;
using vrel::test::gunzip;
using vrel::test::Loopback;
using vrel::test::receive;
using vrel::test::receiveAll;
using vrel::test::sampleText;
using vrel::test::TempDir;

namespace {

// Stands in for the HTTP response, which is not built yet: the stream only calls these four. Like the
// real one it commits a head with a Content-Length when one is known, else switches the stream to
// chunked coding on a kept connection.
class TestResponse : public OutputStream::Response {
public:
    // The head Chain is built in the given memory resource, so a stream in an arena can get its
    // head from the same arena.
    explicit TestResponse(bool gzip = true, std::pmr::memory_resource *arena = nullptr) : gzip_(gzip), arena_(arena) {}

    // A contentLength of -1 means the length is unknown. Chunking is then switched on before the
    // head is handed over, so the body bytes that follow the head are framed. The extra headers
    // come after the framing header, which is why curl sees Content-Encoding right after
    // Transfer-Encoding.
    void commit(OutputStream &stream) override {
        commits++;
        Chain head(arena_);
        head.print("HTTP/1.1 200 OK\r\n");
        if (contentLength >= 0) {
            head.print("Content-Length: %lld\r\n", contentLength);
        } else {
            stream.setChunked(true);
            head.print("Transfer-Encoding: chunked\r\n");
        }
        for (auto &[name, value] : headers)
            head.print("%s: %s\r\n", name.c_str(), value.c_str());
        head.print("\r\n");
        stream.commit(head);
    }
    bool acceptsGzip() const override { return gzip_; }
    void setHeader(const char *name, const char *value) override { headers[name] = value; }
    void removeHeader(const char *name) override { headers.erase(name); }

    // Counts commit calls, so tests can check that the head went out once.
    int commits = 0;
    long long contentLength = -1;
    std::map<std::string, std::string> headers;

private:
    bool gzip_;
    std::pmr::memory_resource *arena_;
};

// The body of chunked wire bytes, checked strictly: the first size line has no CR LF before it, every later
// one has, and the body ends with the zero chunk and an empty trailer. Sets error instead on any deviation.
std::string dechunk(const std::string &wire, std::string &error, std::vector<size_t> *sizes = nullptr) {
    std::string body;
    size_t at = 0;
    // Only the first size line stands without a CR LF before it; every later one needs the CR LF
    // that ends the previous chunk's data.
    for (bool first = true;; first = false) {
        if (!first) {
            if (wire.compare(at, 2, "\r\n") != 0) {
                error = "no CR LF before the size line at " + std::to_string(at);
                return body;
            }
            at += 2;
        }
        size_t eol = wire.find("\r\n", at);
        // eol == at rejects an empty size line.
        if (eol == std::string::npos || eol == at) {
            error = "no size line at " + std::to_string(at);
            return body;
        }
        for (size_t i = at; i < eol; i++) {
            // Upper case is rejected because the stream is expected to write lower-case hex, for
            // example "10" for 16 bytes.
            if (!isxdigit((unsigned char)wire[i]) || isupper((unsigned char)wire[i])) {
                error = "not a lower-case hex size at " + std::to_string(at);
                return body;
            }
        }
        size_t size = std::stoul(wire.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (sizes)
            sizes->push_back(size);
        if (size == 0) {
            // After the zero chunk, only the CR LF of an empty trailer may remain. On any error
            // the body decoded so far is still returned.
            if (wire.substr(at) != "\r\n")
                error = "the zero chunk is not followed by exactly CR LF";
            return body;
        }
        // Guards against a size that claims more bytes than the wire holds.
        if (at + size > wire.size()) {
            error = "chunk runs past the end";
            return body;
        }
        body += wire.substr(at, size);
        at += size;
    }
}

// A response's stream on the server side of a loopback connection, buffering as the HTTP response does.
struct HttpStream {
    Loopback link;
    // Members are built in declaration order, so link exists before out reads its descriptor.
    OutputStream out{link.serverFd()};
    TestResponse response;
    HttpStream() {
        out.setResponse(&response);
        // 8192 bytes is the point at which buffered output is committed.
        out.setBufferSize(8192);
    }
};

std::string bodyOf(const std::string &response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string headOf(const std::string &response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

} // namespace

TEST(OutputStream, ChunkFramingStrings) {
    using Step = std::function<void(OutputStream &)>;
    // flush both commits and sends; endChunked only adds the zero chunk, so a flush must follow
    // it.
    Step flush = [](OutputStream &out) { out.flush(); };
    Step end = [](OutputStream &out) { out.endChunked(); };
    auto write = [](const char *text) { return Step([text](OutputStream &out) { out.print("%s", text); }); };
    struct Case {
        const char *label;
        std::vector<Step> steps;
        const char *wire; // after the head
    } cases[] = {
        {"body and end in one flush", {write("hello"), end, flush}, "5\r\nhello\r\n0\r\n\r\n"},
        {"no body: the end alone", {flush, end, flush}, "0\r\n\r\n"},
        {"committed empty, body later", {flush, write("abc"), flush, end, flush}, "3\r\nabc\r\n0\r\n\r\n"},
        {"two flushes", {write("abc"), flush, write("de"), end, flush}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
        {"end due before more body", {write("abc"), flush, write("0123456789abcdef"), end, flush},
         "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        HttpStream http;
        auto &[link, out, response] = http;
        for (auto &step : c.steps)
            step(out);
        EXPECT_EQ(response.commits, 1);
        EXPECT_EQ(out.buffered(), 0);
        // Shutting the server's write half gives the client an end of file, so receiveAll returns.
        Net::shutdown(link.serverFd(), SHUT_WR);
        std::string wire = receiveAll(link.clientFd());
        EXPECT_EQ(headOf(wire), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        EXPECT_EQ(bodyOf(wire), c.wire);
    }
}

TEST(OutputStream, LongBodyIsCommittedAtTheBufferSizeAndSentChunked) {
    HttpStream http;
    auto &[link, out, response] = http;
    std::string body = sampleText(100000);
    // 8191 bytes stay one short of the buffer size, so nothing is committed or sent yet.
    out.write(body.data(), 8191);
    EXPECT_EQ(response.commits, 0);
    EXPECT_EQ(out.buffered(), 8191);
    // The body exceeds what the socket buffers hold, so a reader must drain them while this thread
    // writes. 100000 / 8192 is about 12, hence more than 10 chunks are expected.
    std::thread reader([&] {
        std::string wire = receiveAll(link.clientFd());
        std::string error;
        std::vector<size_t> sizes;
        EXPECT_EQ(dechunk(bodyOf(wire), error, &sizes), body);
        EXPECT_EQ(error, "");
        EXPECT_GT(sizes.size(), 10u);
    });
    // Filling the buffer commits the chunked head and sends the buffered bytes as the first chunk.
    out.write(body.data() + 8191, 1);
    EXPECT_EQ(response.commits, 1) << "at the 8192nd byte";
    EXPECT_TRUE(out.isChunked());
    EXPECT_EQ(out.buffered(), 0);
    for (size_t at = 8192; at < body.size(); at += 999)
        out.write(body.data() + at, std::min<size_t>(999, body.size() - at));
    out.endChunked();
    EXPECT_GT(out.flush(), 0);
    EXPECT_EQ(out.getBytesWritten(), (int64_t)body.size()) << "body bytes only, without head or framing";
    Net::shutdown(link.serverFd(), SHUT_WR);
    reader.join();
}

TEST(OutputStream, ShortBodyIsCommittedWhenFinalisedWithItsLength) {
    HttpStream http;
    auto &[link, out, response] = http;
    out.print("%s=%d", "answer", 42);
    EXPECT_EQ(response.commits, 0);
    // Setting the length before the flush makes the commit write Content-Length, so nothing is
    // chunked. The head is 17 + 19 + 2 = 38 bytes, plus the 9 of "answer=42", which gives 47.
    response.contentLength = out.buffered(); // what finalising a response does
    EXPECT_EQ(out.flush(), (ssize_t)(strlen("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n") + 9));
    EXPECT_EQ(response.commits, 1);
    EXPECT_FALSE(out.isChunked());
    EXPECT_EQ(out.getBytesWritten(), 9);
    EXPECT_EQ(receive(link.clientFd(), 47), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nanswer=42");
    out.flush();
    EXPECT_EQ(response.commits, 1) << "committed once";
}

TEST(OutputStream, PartialWritesKeepTheFraming) {
    // The reactor writes without waiting: a flush sends what the peer takes and the rest waits, while a
    // servlet may write more. Framed data that is still buffered must stay one chunk.
    Loopback link;
    int small = 65536;
    // Small socket buffers make the peer take only part of a large flush.
    setsockopt(link.serverFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(link.clientFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    OutputStream out(link.serverFd());
    // A time-out of 0 makes flush send only what the socket accepts right now and keep the rest.
    out.setTimeout(0);
    out.setBufferSize(8192);
    out.setChunked(true);
    std::string body = sampleText(1000000);
    int partial = 0;
    for (size_t at = 0; at < body.size(); at += 3333) {
        out.write(body.data() + at, std::min<size_t>(3333, body.size() - at));
        ssize_t before = out.buffered();
        ssize_t n = out.flush();
        ASSERT_GE(n, 0);
        // Counts flushes that sent less than was buffered; at least one is needed for the test to
        // mean anything.
        partial += n < before;
    }
    EXPECT_GT(partial, 0) << "the peer did not take everything at once";
    out.endChunked();
    std::string wire;
    std::thread reader([&] { wire = receiveAll(link.clientFd()); });
    ASSERT_GE(out.flush(), 0);
    // Waits for the socket to become writable and flushes again until nothing is left. dechunk
    // then shows that chunks split across sends kept their framing.
    while (out.buffered() > 0) {
        Descriptor::canWrite(link.serverFd(), 1000);
        ASSERT_GE(out.flush(), 0);
    }
    Net::shutdown(link.serverFd(), SHUT_WR);
    reader.join();
    std::string error;
    EXPECT_EQ(dechunk(wire, error), body);
    EXPECT_EQ(error, "");
}

TEST(OutputStream, GzipCompressedBody) {
    HttpStream http;
    auto &[link, out, response] = http;
    // The level must be 0 to 9. Starting compression sets Content-Encoding through the response.
    EXPECT_TRUE(raises<AssertException>([&] { out.startCompress(10); }, "(level >= 0) && (level <= 9)"));
    EXPECT_TRUE(out.startCompress(6));
    EXPECT_TRUE(out.isCompressed());
    EXPECT_EQ(response.headers["Content-Encoding"], "gzip");
    std::string body = sampleText(200000);
    std::string wire;
    std::thread reader([&] { wire = receiveAll(link.clientFd()); });
    for (size_t at = 0; at < body.size(); at += 5000)
        out.write(body.data() + at, 5000);
    EXPECT_EQ(response.commits, 1);
    // end finishes the gzip data and turns compression off, and endChunked then adds the zero
    // chunk after it.
    out.end();
    EXPECT_FALSE(out.isCompressed());
    out.endChunked();
    out.flush();
    Net::shutdown(link.serverFd(), SHUT_WR);
    reader.join();
    std::string error;
    std::string compressed = dechunk(bodyOf(wire), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(gunzip(compressed), body);
    // The byte count covers compressed output, not the 200000 input bytes.
    EXPECT_EQ(out.getBytesWritten(), (int64_t)compressed.size()) << "compressed bytes are counted";
    EXPECT_NE(headOf(wire).find("Content-Encoding: gzip\r\n"), std::string::npos);
}

TEST(OutputStream, CompressionOnlyWhenTheRequestTakesGzipAndBeforeCommit) {
    Loopback link;
    OutputStream out(link.serverFd());
    TestResponse refusing(false);
    out.setResponse(&refusing);
    // A response that does not take gzip gets no compression and no header. A committed stream
    // also refuses, since its head has already gone.
    EXPECT_FALSE(out.startCompress(6));
    EXPECT_FALSE(out.isCompressed());
    EXPECT_TRUE(refusing.headers.empty()) << "no Content-Encoding";

    TestResponse accepting(true);
    out.setResponse(&accepting);
    out.flush(); // commits
    EXPECT_FALSE(out.startCompress(6));
    EXPECT_TRUE(accepting.headers.empty());

    // Without a response the stream compresses whenever asked, and clear drops it with the header.
    OutputStream plain(link.serverFd());
    EXPECT_TRUE(plain.startCompress(1));
    plain.write("xyz", 3);
    // clear drops the buffered bytes and compression together; with a response it also removes
    // Content-Encoding.
    plain.clear();
    EXPECT_FALSE(plain.isCompressed());
    EXPECT_EQ(plain.buffered(), 0);
    TestResponse later(true);
    OutputStream third(link.serverFd());
    third.setResponse(&later);
    EXPECT_TRUE(third.startCompress(9));
    third.clear();
    EXPECT_TRUE(later.headers.empty()) << "clear removes Content-Encoding";
}

TEST(OutputStream, AfterAWriteErrorOutputIsIgnored) {
    Loopback link;
    OutputStream out(link.serverFd());
    // The reset may show only on a later send, so the loop writes and flushes until the stream
    // closes, at most 100 times.
    link.client->abort(); // the peer resets
    std::string data = sampleText(10000);
    for (int i = 0; i < 100 && !out.isClosed(); i++) {
        out.write(data.data(), data.size());
        out.flush();
    }
    ASSERT_TRUE(out.isClosed());
    int64_t buffered = out.buffered();
    out.write(data.data(), data.size());
    out.print("%s", "more");
    // Once the stream is closed, write and print add nothing, and flush returns -1.
    EXPECT_EQ(out.buffered(), buffered);
    EXPECT_EQ(out.flush(), -1);
}

// A peer that reads nothing: without a wait limit what did not go out waits for a later flush; with
// one, a write that moves nothing within the time-out closes the stream, and so does a peer that
// takes a little now and then once the limit is spent.
TEST(OutputStream, AWaitLimitGivesUpOnAPeerThatDoesNotRead) {
    struct Case {
        const char *label;
        int timeout;
        int waitLimit;
        int readEveryMs; // 0: the peer never reads
        bool closes;
    } cases[] = {
        {"no limit, peer reads nothing", 200, 0, 0, false},
        {"limit, peer reads nothing", 200, 2000, 0, true},
        {"limit, peer reads a little now and then", 1000, 1500, 100, true},
    };
    for (const Case &c : cases) {
        Loopback link;
        int small = 16384;
        // Small socket buffers make writes stall after a few kilobytes.
        setsockopt(link.serverFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(link.clientFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::atomic<bool> done = false;
        std::thread reader([&] {
            char byte[8192];
            // Every readEveryMs the reader takes up to 8192 bytes without blocking. It stops on
            // end of file or when told, and never reads at all when readEveryMs is 0.
            while (c.readEveryMs > 0 && !done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.readEveryMs));
                if (recv(link.clientFd(), byte, sizeof byte, MSG_DONTWAIT) == 0)
                    break;
            }
        });
        OutputStream out(link.serverFd());
        out.setTimeout(c.timeout);
        out.setBufferSize(8192);
        // In these cases a waitLimit of 0 means no limit.
        out.setWaitLimit(c.waitLimit);
        std::string data = sampleText(8192);
        auto start = std::chrono::steady_clock::now();
        // Without a limit every write waits its time-out and goes on: three seconds of it show enough.
        while (!out.isClosed() && secondsSince(start) < 3 + c.waitLimit / 1000.)
            out.write(data.data(), data.size());
        double spent = secondsSince(start);
        done = true;
        reader.join();
        EXPECT_EQ(out.isClosed(), c.closes) << c.label;
        if (c.closes) {
            EXPECT_EQ(out.flush(), -1) << c.label;
            EXPECT_LT(spent, c.waitLimit / 1000. + 3) << c.label; // the limit, plus a margin for a loaded machine
        } else {
            EXPECT_GT(out.buffered(), 0) << c.label;
        }
    }
}

TEST(OutputStream, MappedFileGoesOutWithoutCopyAndBufferingGoesOn) {
    TempDir dir;
    std::string content = sampleText(100000);
    vrel::test::writeFile(dir.file("page.html"), content);
    File file("%s", dir.file("page.html").c_str());
    FileMap *map = file.map("r");
    ASSERT_NE(map, nullptr);

    Loopback link;
    OutputStream out(link.serverFd());
    out.setBufferSize(8192);
    std::string expected = "head:" + content + ":tail" + sampleText(20000);
    std::string wire;
    std::thread reader([&] { wire = receive(link.clientFd(), expected.size()); });
    out.write("head:", 5);
    out.setFileMap(map);
    // The mapping counts as buffered at once: 5 + 100000 bytes. Later writes queue behind it in
    // order.
    EXPECT_EQ(out.buffered(), 5 + (int64_t)content.size());
    out.write(":tail", 5);
    EXPECT_GT(out.flush(), 0);
    std::string more = sampleText(20000);
    // This is the third part of what the reader expects: "head:", the file, ":tail" and then more.
    out.write(more.data(), more.size()); // into the stream's own nodes, never the read-only mapping
    out.flush();
    reader.join();
    EXPECT_EQ(wire, expected);
}

TEST(OutputStream, StreamInAnArenaAndTimeOut) {
    Arena arena;
    Loopback link;
    // The defaults are checked before any setter runs. With no Content-Length the head is chunked,
    // and the 10-byte body is framed as "a".
    OutputStream *out = OutputStream::alloc(&arena, link.serverFd());
    TestResponse response(true, &arena);
    out->setResponse(&response);
    EXPECT_EQ(out->getTimeout(), OutputStream::DefaultTimeout);
    EXPECT_EQ(out->getBufferSize(), OutputStream::DefaultBufferSize);
    EXPECT_TRUE(raises<AssertException>([&] { out->setTimeout(-5); }, "timeout >= 0"));
    out->print("%s", "arena body");
    out->endChunked();
    out->flush();
    Net::shutdown(link.serverFd(), SHUT_WR);
    EXPECT_EQ(bodyOf(receiveAll(link.clientFd())), "a\r\narena body\r\n0\r\n\r\n");
    out->~OutputStream(); // what a connection does before it empties its arena
}

namespace {

// A small HTTP responder on loopback for curl: reads each request head with hasRequest as the
// connector does, answers through the connection's output stream (gzip when asked for), and keeps
// the connection for the next request.
class Responder {
public:
    explicit Responder(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        // The thread starts in the constructor body, after every member, including listener_ and
        // stop_, has been built.
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        // run polls with a 20 ms wait, so it sees stop_ soon and the join returns.
        stop_ = true;
        thread_.join();
    }
    std::string url(const std::string &path) const {
        // The listener is bound to port 0, so its actual port is read back.
        return "http://127.0.0.1:" + std::to_string(Net::getLocalPort(listener_.getSocket())) + path;
    }
    std::atomic<int> requests{0};

private:
    void run() {
        while (!stop_) {
            if (!Descriptor::canRead(listener_.getSocket(), 20))
                continue;
            if (auto connection = listener_.accept())
                serve(*connection);
        }
    }
    void serve(InetAddress &connection) {
        // Serves requests one after another on the same accepted connection. A result of 0 or
        // below (end, reset, unusable head or full buffer) ends the connection.
        for (;;) {
            connection.setNonBlocking();
            InputStream &in = connection.getInputStream();
            char *buffer;
            int n = 0;
            // The 20 ms waits let stop_ end a connection that is idle.
            while (n == 0 && !stop_) {
                Descriptor::canRead(connection.getSocket(), 20);
                n = in.hasRequest(&buffer);
            }
            if (n <= 0)
                return;
            // The head is copied before answering.
            std::string head(buffer, (size_t)n);
            requests++;
            connection.setBlocking();
            answer(connection, head);
            connection.release();
        }
    }
    static bool acceptsGzip(const std::string &head) {
        // The header is searched after a CR LF, so the request line cannot match it. Its value
        // runs to the line end and only needs to contain "gzip".
        const char *line = strcasestr(head.c_str(), "\r\nAccept-Encoding:");
        if (!line)
            return false;
        std::string value(line + 2, strcspn(line + 2, "\r\n"));
        return value.find("gzip") != std::string::npos;
    }
    void answer(InetAddress &connection, const std::string &head) {
        // The path lies between the first two spaces of the request line. An unknown path finds an
        // empty page through operator[].
        size_t start = head.find(' ') + 1;
        std::string path = head.substr(start, head.find(' ', start) - start);
        const std::string &page = pages_[path];
        OutputStream &out = connection.getOutputStream();
        TestResponse response(acceptsGzip(head), connection.getArena());
        out.setResponse(&response);
        out.setBufferSize(8192);
        // Compression starts only when the response accepts gzip, so plain requests get a plain
        // body.
        out.startCompress(6);
        for (size_t at = 0; at < page.size(); at += 3000)
            out.write(page.data() + at, std::min<size_t>(3000, page.size() - at));
        // Finalising, as the HTTP response does.
        out.end();
        // A page larger than the buffer has already been committed as chunked and needs the zero
        // chunk. A smaller one gets Content-Length from the buffered count, and the flush below
        // commits with it.
        if (out.isCommitted())
            out.endChunked();
        else
            response.contentLength = out.buffered();
        // Flushes until nothing more goes out or the stream fails.
        while (out.flush() > 0)
            ;
    }

    std::map<std::string, std::string> pages_;
    ServerSocket listener_{0, "127.0.0.1", 4};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int curl(std::vector<std::string> args, const TempDir &dir) {
    // Quiet except for errors, and capped at 20 seconds, so a hung responder fails the test
    // instead of blocking it.
    args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "20"});
    std::string output;
    int status = vrel::test::run(args, dir.file("curl.log"), &output);
    EXPECT_EQ(status, 0) << output;
    return status;
}

} // namespace

TEST(OutputStream, CurlDecodesChunkedBodiesPlainAndGzip) {
    const std::string big = sampleText(300000), small = sampleText(500);
    Responder responder({{"/big", big}, {"/small", small}});
    TempDir dir;
    auto file = [&](const char *name) { return vrel::test::readFile(dir.file(name)); };

    // The wire bytes of the body, as sent.
    curl({"--raw", "-D", dir.file("raw.head"), "-o", dir.file("raw.body"), responder.url("/big")}, dir);
    EXPECT_NE(file("raw.head").find("Transfer-Encoding: chunked"), std::string::npos);
    std::string raw = file("raw.body");
    // --raw keeps the chunk framing in the saved body.
    EXPECT_TRUE(isxdigit((unsigned char)raw[0])) << "the first size line has no CR LF before it";
    EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n0\r\n\r\n");
    std::string error;
    EXPECT_EQ(dechunk(raw, error), big);
    EXPECT_EQ(error, "");

    // curl's own decoding, plain and gzip, two requests on one connection each time.
    curl({"-o", dir.file("plain.1"), "-o", dir.file("plain.2"), "-w", "%{num_connects},", responder.url("/big"),
          responder.url("/small")},
         dir);
    EXPECT_EQ(file("plain.1"), big);
    EXPECT_EQ(file("plain.2"), small);
    // -w prints the new connections per transfer: 1 for the first and 0 for the second, which
    // reused it.
    EXPECT_EQ(file("curl.log"), "1,0,") << "the second request went over the kept connection";

    curl({"--compressed", "-D", dir.file("gzip.head"), "-o", dir.file("gzip.1"), "-o", dir.file("gzip.2"),
          responder.url("/big"), responder.url("/small")},
         dir);
    EXPECT_EQ(file("gzip.1"), big);
    EXPECT_EQ(file("gzip.2"), small);
    std::string heads = file("gzip.head");
    EXPECT_NE(heads.find("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"), std::string::npos) << heads;
    // 500 bytes fit within the 8192-byte buffer, so that answer is committed by the final flush
    // with Content-Length.
    EXPECT_NE(heads.find("Content-Length: "), std::string::npos) << "the small answer fits the buffer: no chunking";

    // The gzip bytes themselves, as sent.
    curl({"--raw", "-H", "Accept-Encoding: gzip", "-o", dir.file("gzip.raw"), responder.url("/big")}, dir);
    std::string compressed = dechunk(file("gzip.raw"), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(gunzip(compressed), big);
    // 1 raw, 2 plain, 2 gzip and 1 raw gzip request.
    EXPECT_EQ(responder.requests, 6);
}
