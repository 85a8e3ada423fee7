/*
 * Tests the Base64 codec in two ways: in-memory encode, decode and decode_len against known
 * vectors and generated byte runs, and the file-descriptor stream copies checked against the
 * openssl command-line tool. Other checks cover the decoder's rule of stopping at the first
 * character outside the alphabet, and the assertions raised for null arguments. The Base64Files
 * fixture owns a TempDir. Its run helper opens the source read-only and the target truncated,
 * calls one stream function and returns that function's count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/TempDir.hpp"
#include "exceptions/Exception.hpp"
#include "util/Base64.hpp"

using namespace vrel;

namespace {

// Pairs raw bytes with their Base64 text, so one table checks both directions.
struct Vector {
    std::string bytes;
    std::string text;
};

// RFC 4648, section 10.
const Vector rfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Byte i is i*7+3 cut to a char, so n=3 gives 3, 10, 17. Because 7 and 256 share no factor, the
// first 256 bytes take every byte value once.
std::string allBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + 3);
    return s;
}

// A scratch directory with files, removed at the end of the test.
class Base64Files : public ::testing::Test {
protected:
    std::string path(const char *name) const { return dir.file(name); }
    void put(const char *name, const std::string &content) const { dir.write(name, content); }
    std::string get(const char *name) const { return test::readFile(path(name)); }
    // Both descriptors are closed whatever copy returned, and the result is passed back for the
    // caller to compare with a file length.
    int64_t run(int64_t (*copy)(int, int), const char *from, const char *to) const {
        int in = open(path(from).c_str(), O_RDONLY);
        int out = open(path(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int64_t n = copy(in, out);
        close(in);
        close(out);
        return n;
    }
    test::TempDir dir;
};

} // namespace

TEST(Base64, Rfc4648Vectors) {
    for (const auto &v : rfc4648) {
        SCOPED_TRACE(v.bytes);
        EXPECT_EQ(Base64::encode(v.bytes.data(), v.bytes.size()), v.text);
        EXPECT_EQ(Base64::decode(v.text.c_str()), v.bytes);
        EXPECT_EQ(Base64::decode_len(v.text.c_str()), v.bytes.size());
    }
    // A null source with length zero is accepted and gives empty text, unlike null with length 1
    // below.
    EXPECT_EQ(Base64::encode(nullptr, 0), "");
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    // The lengths cover every remainder mod 3, and sizes around 256, so output with no padding,
    // one '=' and two '=' all occur.
    for (size_t n : {1, 2, 3, 4, 5, 255, 256, 257, 1000}) {
        std::string bytes = allBytes(n);
        std::string text = Base64::encode(bytes.data(), n);
        // Each started 3-byte group becomes 4 characters: n=4 gives (4+2)/3*4 = 8.
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(Base64::decode(text.c_str()), bytes) << n;
        EXPECT_EQ(Base64::decode_len(text.c_str()), n);
    }
    // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60 (padded), which must map to '+', '/'
    // and '8'. This pins the top of the alphabet.
    EXPECT_EQ(Base64::encode("\xfb\xff", 2), "+/8=");
}

// Decoding stops at the first character outside the alphabet; what came before is kept.
TEST(Base64, DecodingStopsAtJunk) {
    // Each case pairs the bytes that are kept with the input text. decode_len must agree with
    // decode's length in every case, including the empty results.
    const Vector cases[] = {
        {"fo", "Zm8=Zm9v"},            // padding ends the input
        {"foo", "Zm9v YmFy"},          // so does white space
        {"foo", "Zm9v\r\nYmFy"},       // and a line break
        {"foobar", "Zm9vYmFy\n"},
        {"f", "Zg"},                   // missing padding is fine
        {"", "Z"},                     // six bits make no byte
        {"", "!!!!"},
        {"", "-_-_"},                  // the URL alphabet is not this one
        {"", "=Zm9v"},
        {"fo", "Zm8"},
        {"\xff", "/w\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64::decode(c.text.c_str()), c.bytes);
        EXPECT_EQ(Base64::decode_len(c.text.c_str()), c.bytes.size());
    }
    // Null text asserts rather than decoding to empty.
    EXPECT_THROW(Base64::decode(nullptr), AssertException);
    EXPECT_THROW(Base64::decode_len(nullptr), AssertException);
    EXPECT_THROW(Base64::encode(nullptr, 1), AssertException);
}

// The stream copies go through the same filter as the openssl tool, so its output is the reference.
TEST_F(Base64Files, StreamsMatchTheOpensslTool) {
    // 48 bytes fill exactly one 64-character line of the tool's output, so 47, 48 and 49 put the
    // final line break before, at and after a full line.
    for (size_t n : {0, 1, 47, 48, 49, 5000}) {
        SCOPED_TRACE(n);
        std::string bytes = allBytes(n);
        put("plain", bytes);
        std::string command = "openssl base64 -in " + path("plain") + " -out " + path("reference");
        // ASSERT ends the test if the tool is missing or fails, rather than comparing against a
        // stale reference.
        ASSERT_EQ(system(command.c_str()), 0);
        std::string reference = get("reference");

        // encodeStream's count must equal the reference file's size, so it counts output bytes,
        // line breaks included.
        EXPECT_EQ(run(&Base64::encodeStream, "plain", "encoded"), (int64_t)reference.size());
        EXPECT_EQ(get("encoded"), reference);

        // decodeStream must accept the tool's line-wrapped text and return the decoded length n.
        EXPECT_EQ(run(&Base64::decodeStream, "reference", "decoded"), (int64_t)n);
        EXPECT_EQ(get("decoded"), bytes);
    }
}

TEST_F(Base64Files, StreamOfAnOpenPipeTakesWhatIsThere) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "foobar", 6), 6);
    int out = open(path("encoded").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Only six bytes sit in the pipe and the write end stays open, so the copy must finish on what
    // it read; waiting for end of file would hang. "foobar" gives 8 characters plus a newline: 9.
    EXPECT_EQ(Base64::encodeStream(p[0], out), 9); // returns instead of waiting for more
    close(out);
    EXPECT_EQ(get("encoded"), "Zm9vYmFy\n");
    close(p[0]);
    close(p[1]);

    // Every write to /dev/full fails, so encodeStream must return -1. The check is skipped where
    // the device cannot be opened.
    int full = open("/dev/full", O_WRONLY);
    if (full >= 0) {
        put("plain", "foobar");
        int in = open(path("plain").c_str(), O_RDONLY);
        EXPECT_EQ(Base64::encodeStream(in, full), -1);
        close(in);
        close(full);
    }
}
