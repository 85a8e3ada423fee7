/*
 * Exercises InputStream over a loopback socket pair: the client side sends bytes and the server
 * side's stream reads them. The tests pin down what hasRequest returns (the length of a complete
 * head, 0 for not yet, -1 for an end or an unusable head, -2 for a full buffer) and how bytes
 * given to carry are examined before any socket read. They also cover line, text and byte reads
 * under a time-out, and chunked decoding, where malformed framing closes the stream. Each case
 * builds its own Loopback, so no stream state passes between cases; only Container::Debug is
 * shared, and the cut-short test sets it and then clears it.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "../support/Loopback.hpp"
#include "../support/Raises.hpp"
#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/InputStream.hpp"
#include "util/Arena.hpp"

using namespace vrel;
using vrel::test::Loopback;
using vrel::test::sendAll;

namespace {

// Offers the parts to the server side one at a time, as they would arrive, asking hasRequest after each.
struct HeadCase {
    const char *label;
    std::vector<std::string> parts;
    // The loop indexes this by part number, so it needs at least as many entries as parts.
    std::vector<int> results; // hasRequest after each part
};

// Waits up to 3000 ms for the descriptor to become readable, so a non-blocking stream sees bytes
// the client has just sent. canRead's result is ignored, so after a time-out hasRequest still runs
// and reports whatever it finds.
int ask(InputStream &in, char **buffer) {
    Descriptor::canRead(in.getDescriptor(), 3000);
    return in.hasRequest(buffer);
}

} // namespace

TEST(InputStream, HasRequestFindsTheEndOfAHead) {
    // 16 bytes of request line, 9 of Host line and 2 for the blank line.
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n"; // 27 bytes
    // Leading blanks count toward the result: 11 spaces give 11 + 27 = 38, and the 7 bytes "
    // \t\r\n\r\n\n" give 34. With 12 blanks the result is -1, even when they come 6 and 6 over two
    // reads. A bare LF LF is accepted only once one more byte has arrived: "GET / HTTP/1.0\n\n"
    // gives 0 until "X" follows, then 16. Bytes after the head, such as a body, are not counted.
    const HeadCase cases[] = {
        {"complete at once", {get}, {27}},
        {"11 blanks before it", {std::string(11, ' ') + get}, {38}},
        {"blank kinds", {" \t\r\n\r\n\n" + get}, {34}},
        {"12 blanks before it", {std::string(12, ' ') + get}, {-1}},
        {"12 blanks over two reads", {std::string(6, '\n'), std::string(6, '\n') + get}, {0, -1}},
        {"only blanks so far", {"   "}, {0}},
        {"split over reads", {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r", "\n"}, {0, 0, 0, 27}},
        {"bare LF LF needs one byte more", {"GET / HTTP/1.0\n\n", "X"}, {0, 16}},
        {"bare LF LF inside the bytes", {"GET / HTTP/1.0\n\nbody"}, {16}},
        {"a one-letter line is not the end", {"GET / HTTP/1.0\nA\nB: c\r\n\r\n"}, {25}},
        {"body after the head", {get + "name=value"}, {27}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Loopback link;
        InputStream &in = link.server->getInputStream();
        // Non-blocking, so a call that finds no complete head returns 0 at once and the next part
        // can be sent.
        link.server->setNonBlocking();
        char *buffer = nullptr;
        for (size_t i = 0; i < c.parts.size(); i++) {
            ASSERT_TRUE(sendAll(link.clientFd(), c.parts[i]));
            int result = ask(in, &buffer);
            EXPECT_EQ(result, c.results[i]) << "after part " << i;
        }
        // Every case leaves buffer set after its last call, whatever the result.
        ASSERT_NE(buffer, nullptr);
    }
}

TEST(InputStream, HasRequestResultsAtTheLimits) {
    {
        Loopback link;
        InputStream &in = link.server->getInputStream();
        char *buffer = nullptr;
        // Exactly BufferSize bytes with no blank line fill the buffer, and the four extra bytes
        // are left unread.
        std::string nothing(InputStream::BufferSize, 'a');
        ASSERT_TRUE(sendAll(link.clientFd(), nothing + "more"));
        int result = 0;
        // One read may take fewer bytes than were sent, and each partial fill returns 0, so the
        // loop asks again until it gets a non-zero answer, at most 100 times.
        for (int i = 0; i < 100 && result == 0; i++)
            result = ask(in, &buffer);
        EXPECT_EQ(result, -2) << "a full buffer without a blank line";
        EXPECT_EQ(std::string(buffer), nothing) << "NUL-terminated after the buffered bytes";
    }
    {
        Loopback link;
        InputStream &in = link.server->getInputStream();
        char *buffer = nullptr;
        // No wait happens here, so with nothing sent the answer is 0 and the peer is not yet seen
        // as gone.
        EXPECT_EQ(in.hasRequest(&buffer), 0) << "nothing yet";
        EXPECT_FALSE(in.peerClosed());
        link.client->shutdownWrite();
        EXPECT_EQ(ask(in, &buffer), -1) << "end of file";
        EXPECT_TRUE(in.peerClosed());
    }
    {
        Loopback link;
        InputStream &in = link.server->getInputStream();
        char *buffer = nullptr;
        // A reset differs from an end of file: the stream itself becomes closed, and every later
        // hasRequest gives -1 without reading.
        link.client->abort();
        EXPECT_EQ(ask(in, &buffer), -1) << "a reset";
        EXPECT_TRUE(in.isClosed());
        EXPECT_EQ(in.hasRequest(&buffer), -1) << "a closed stream";
    }
}

TEST(InputStream, ClearStartsANewHead) {
    Loopback link;
    InputStream &in = link.server->getInputStream();
    char *buffer;
    sendAll(link.clientFd(), "   GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ask(in, &buffer), 22);
    // Clearing drops the first head and restarts the count of leading blanks. The second head's 11
    // blanks therefore stay within the limit, and its result, 11 + 19 = 30, starts at the front of
    // the buffer.
    in.clear();
    sendAll(link.clientFd(), std::string(11, ' ') + "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ask(in, &buffer), 30) << "leading blanks are counted afresh";
    EXPECT_EQ(std::string(buffer, 30), std::string(11, ' ') + "GET /b HTTP/1.1\r\n\r\n");
}

TEST(InputStream, HasRequestLooksAtCarriedBytesFirst) {
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n"; // 27 bytes
    struct Case {
        const char *label;
        std::string carried, sent;
        bool peerGone;
        int result;
    } cases[] = {
        {"a whole head, nothing more comes", get + "GET /next", "", false, 27},
        {"a whole head, the peer gone", get + "GET /next", "", true, 27},
        {"part of a head, the rest comes", "GET / HTTP/1.1\r\nHo", "st: a\r\n\r\n", false, 27},
        {"part of a head, the peer gone", "GET / HTTP/1.1\r\nHo", "", true, -1},
        {"blanks before the head", "\r\n\r\n" + get, "", false, 31},
        {"blanks carried and sent count together", std::string(6, '\n'), std::string(6, '\n') + get, false, -1},
        {"a full buffer without a head", std::string(InputStream::BufferSize, 'a'), "more", false, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Loopback link;
        link.server->setNonBlocking();
        InputStream &in = link.server->getInputStream();
        // Places the bytes in the buffer as if they had already been read, which is why buffered
        // reports their count at once.
        in.carry(c.carried);
        EXPECT_EQ(in.buffered(), (int)c.carried.size());
        if (!c.sent.empty()) {
            ASSERT_TRUE(sendAll(link.clientFd(), c.sent));
        }
        if (c.peerGone)
            link.client->shutdownWrite();
        // The test waits only when something should arrive; otherwise hasRequest must decide from
        // the carried bytes alone.
        if (!c.sent.empty() || c.peerGone)
            Descriptor::canRead(in.getDescriptor(), 3000);
        char *buffer = nullptr;
        EXPECT_EQ(in.hasRequest(&buffer), c.result);
        if (c.result > 0) {
            // The head is located from the result's end, because leading blanks come before it:
            // for 31, buffer + 4 is where GET starts.
            EXPECT_EQ(std::string(buffer + c.result - (int)get.size(), get.size()), get);
        }
    }
}

TEST(InputStream, CarryOnlyStartsAStream) {
    Loopback link;
    InputStream &in = link.server->getInputStream();
    // carry refuses more than BufferSize bytes, and accepts bytes only while the stream holds
    // none, so a second carry after "GET" fails.
    EXPECT_TRUE(raises<AssertException>([&] { in.carry(std::string(InputStream::BufferSize + 1, 'a')); },
                                         "bytes.size() <= BufferSize"));
    in.carry("GET");
    EXPECT_TRUE(raises<AssertException>([&] { in.carry(" /"); }, "length_ == 0"));
}

TEST(InputStream, ReadsLinesTextAndBytes) {
    Loopback link;
    InputStream &in = link.server->getInputStream();
    sendAll(link.clientFd(), std::string("first line\nsecond\nthird") + '\0' + "after the NUL\n");
    char line[64];
    // readLine keeps the LF in the line it returns.
    EXPECT_STREQ(in.readLine(line, sizeof line), "first line\n");
    // A size of 4 stores 3 bytes and a NUL, and the rest of the line, "ond\n", waits for the next
    // call.
    EXPECT_STREQ(in.readLine(line, 4), "sec") << "size - 1 bytes";
    EXPECT_STREQ(in.readLine(line, sizeof line), "ond\n");
    EXPECT_STREQ(in.readLine(line, sizeof line), "third") << "a NUL ends the line and is not stored";
    EXPECT_GT(in.buffered(), 0);
    char text[64];
    // 14 is the length of "after the NUL\n"; the NUL before it was used up by the previous
    // readLine.
    EXPECT_EQ(in.readText(text, sizeof text), 14);
    EXPECT_STREQ(text, "after the NUL\n");
    EXPECT_EQ(in.getTimeout(), InputStream::DefaultTimeout) << "restored after the short waits";

    std::string big = vrel::test::sampleText(100000);
    // 100000 bytes may not fit the socket buffers, so the sender runs on its own thread while this
    // one reads. readBytes can return less than asked, so the loop moves on by each count.
    std::thread writer([&] { sendAll(link.clientFd(), big); });
    std::string got(big.size(), '\0');
    size_t at = 0;
    while (at < big.size()) {
        int n = in.readBytes(got.data() + at, (int)(big.size() - at));
        ASSERT_GT(n, 0);
        at += (size_t)n;
    }
    writer.join();
    EXPECT_EQ(got, big);
}

TEST(InputStream, NoDataWithinTheTimeOutIsNotTheEnd) {
    Loopback link;
    InputStream &in = link.server->getInputStream();
    // A time-out of 0 means no waiting. Each read then reports "nothing" (-1, 0 or nullptr) while
    // neither isClosed nor peerClosed is true, so only peerClosed separates a time-out from the
    // real end further down.
    in.setTimeout(0);
    EXPECT_EQ(in.read(), -1);
    char buffer[16];
    EXPECT_EQ(in.readBytes(buffer, sizeof buffer), 0);
    EXPECT_EQ(in.readLine(buffer, sizeof buffer), nullptr);
    EXPECT_FALSE(in.isClosed());
    EXPECT_FALSE(in.peerClosed());
    sendAll(link.clientFd(), "late");
    Descriptor::canRead(in.getDescriptor(), 3000);
    EXPECT_EQ(in.readBytes(buffer, sizeof buffer), 4);
    link.client->shutdownWrite();
    Descriptor::canRead(in.getDescriptor(), 3000);
    EXPECT_EQ(in.read(), -1);
    EXPECT_TRUE(in.peerClosed());
    EXPECT_TRUE(raises<AssertException>([&] { in.setTimeout(-1); }, "timeout >= 0"));
}

namespace {

// Reads a chunked body to its end: the decoded bytes and what read gave at the end.
std::string readChunked(InputStream &in) {
    // read returns a negative value both at the end of a body and when decoding fails; isClosed
    // then tells the two apart.
    std::string body;
    int c;
    while ((c = in.read()) >= 0)
        body += (char)c;
    return body;
}

} // namespace

TEST(InputStream, ChunkedBodies) {
    struct Case {
        const char *label, *wire, *body;
        bool closed;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", false},
        {"several chunks, upper-case hex", "3\r\nabc\r\nA\r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n", "abc0123456789!", false},
        {"extensions are ignored", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello", false},
        {"seven digits", "0000005\r\nhello\r\n0\r\n\r\n", "hello", false},
        {"eight digits", "00000005\r\nhello\r\n0\r\n\r\n", "", true},
        {"trailer fields", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "hello", false},
        {"bare LF", "5\nhello\n0\n\n", "hello", false},
        {"blanks before an extension", "5 \t;x=\"a b\"\r\nhello\r\n0\r\n\r\n", "hello", false},
        // Framing that another reader could take for a different body ends it as broken.
        {"text after the size", "5 junk\r\nhello\r\n0\r\n\r\n", "", true},
        {"blanks after the size, no extension", "5 \r\nhello\r\n0\r\n\r\n", "", true},
        {"signed size", "+5\r\nhello\r\n0\r\n\r\n", "", true},
        {"0x before the size", "0x5\r\nhello\r\n0\r\n\r\n", "", true},
        {"empty size line", "\r\n5\r\nhello\r\n0\r\n\r\n", "", true},
        {"bare CR ending the size line", "5\rhello\r\n0\r\n\r\n", "", true},
        {"control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", "", true},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", true},
        {"no line end after the data", "5\r\nhelloXY\r\n0\r\n\r\n", "hello", true},
        {"text between chunks", "5\r\nhello\r\nzz3\r\nabc\r\n0\r\n\r\n", "hello", true},
        {"bare CR in the trailer", "5\r\nhello\r\n0\r\nX: 1\rY\r\n\r\n", "hello", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Loopback link;
        InputStream &in = link.server->getInputStream();
        in.setChunked(true);
        // A request follows every body, so a body that decodes well must leave the stream exactly
        // at the start of the next request line, including the trailer's last CR LF.
        sendAll(link.clientFd(), std::string(c.wire) + "GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(readChunked(in), c.body);
        EXPECT_EQ(in.isClosed(), c.closed);
        if (!c.closed) {
            EXPECT_FALSE(in.isChunked()) << "decoding ends with the body";
            char rest[64];
            EXPECT_STREQ(in.readLine(rest, sizeof rest), "GET /next HTTP/1.1\r\n") << "the trailer is read to its end";
        }
    }
}

TEST(InputStream, ChunkedBodyArrivingInPieces) {
    // The reactor reads without waiting: a size line or trailer split over reads resumes where it stopped.
    const std::vector<std::string> pieces = {"1", "0\r", "\n0123456789", "ABCDEF\r\n", "3;x", "\r\nxyz\r\n0", "\r\nX-T",
                                             ": 1\r", "\n", "\r\n"};
    Loopback link;
    InputStream &in = link.server->getInputStream();
    link.server->setNonBlocking();
    in.setChunked(true);
    std::string body;
    for (const auto &piece : pieces) {
        sendAll(link.clientFd(), piece);
        Descriptor::canRead(link.serverFd(), 3000);
        // Gives the rest of a piece time to arrive after canRead reports its first bytes, so each
        // drain loop sees the whole piece.
        usleep(2000);
        int c;
        // On the non-blocking socket, read returns negative once the buffered bytes run out. The
        // isClosed check after the loop shows that such a pause is not treated as a broken body.
        while ((c = in.read()) >= 0)
            body += (char)c;
        EXPECT_FALSE(in.isClosed()) << piece;
    }
    EXPECT_EQ(body, "0123456789ABCDEFxyz");
    EXPECT_FALSE(in.isChunked());
    EXPECT_EQ(in.buffered(), 0) << "nothing of the body is left over";
}

TEST(InputStream, ChunkedBodyCutShort) {
    // With Debug set, the failure messages checked below are expected on the captured stdout.
    Container::Debug = 1;
    for (const char *wire : {"5", "5;ext"}) {
        Loopback link;
        InputStream &in = link.server->getInputStream();
        in.setChunked(true);
        sendAll(link.clientFd(), wire);
        link.client->shutdownWrite();
        testing::internal::CaptureStdout();
        EXPECT_EQ(in.read(), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(in.isClosed()) << wire;
        EXPECT_NE(log.find("InputStream: Invalid chunk token\n"), std::string::npos) << log;
    }
    Loopback link;
    InputStream &in = link.server->getInputStream();
    in.setChunked(true);
    // The zero chunk is followed by MaxTrailer + 10 bytes with no line end, so "a" is decoded and
    // then the trailer's size ends the stream.
    sendAll(link.clientFd(), "1\r\na\r\n0\r\n" + std::string(InputStream::MaxTrailer + 10, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(readChunked(in), "a");
    std::string log = testing::internal::GetCapturedStdout();
    Container::Debug = 0;
    EXPECT_TRUE(in.isClosed()) << "an endless trailer";
    EXPECT_NE(log.find("InputStream: chunk trailer too large\n"), std::string::npos) << log;
}

TEST(InputStream, ChunkedReadBytes) {
    Loopback link;
    InputStream &in = link.server->getInputStream();
    in.setChunked(true);
    std::string body = vrel::test::sampleText(50000), wire;
    // 50000 bytes in 4000-byte pieces give 12 full chunks and one of 2000. %zx writes sizes in
    // lower-case hex: 4000 becomes "fa0" and 2000 becomes "7d0".
    for (size_t at = 0; at < body.size(); at += 4000) {
        std::string piece = body.substr(at, 4000);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        wire += size + piece + "\r\n";
    }
    wire += "0\r\n\r\n";
    std::thread writer([&] { sendAll(link.clientFd(), wire); });
    std::string got;
    char buffer[3000];
    // isChunked turns false once the zero chunk and trailer are consumed, which ends the loop. The
    // 3000-byte buffer is smaller than a chunk, so reads end in the middle of chunks.
    while (in.isChunked()) {
        int n = in.readBytes(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, (size_t)n);
    }
    writer.join();
    EXPECT_EQ(got, body);
    EXPECT_FALSE(in.isChunked());
}

TEST(InputStream, StreamInAnArena) {
    Arena arena;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe stands in for a socket. Closing the write end gives end of file, so after the line a
    // read returns -1 and peerClosed is true.
    InputStream *in = InputStream::alloc(&arena, fds[0]);
    EXPECT_EQ(write(fds[1], "pipe\n", 5), 5);
    close(fds[1]);
    char line[16];
    EXPECT_STREQ(in->readLine(line, sizeof line), "pipe\n");
    EXPECT_EQ(in->read(), -1);
    EXPECT_TRUE(in->peerClosed());
    close(fds[0]);
}
