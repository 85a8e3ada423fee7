/*
 * Exercises StringBuffer through gtest: how capacity is chosen and grown, printf-style appends
 * (including a va_list path through appendList), index bounds, search, replace, trim and gzip
 * output. Each expected failure runs inside raised<AssertException>, and its result is compared
 * against the assertion's message text, so these tests also pin down those messages. Most cases
 * start from a deliberately small capacity so that growth happens during the call being tested.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../support/Gzip.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/StringBuffer.hpp"

using namespace vrel;
using vrel::test::gunzip;

namespace {

// The format attribute has the compiler check the variadic arguments against the printf-style
// format, with the format as argument 2 and the values starting at argument 3.
StringBuffer &appendList(StringBuffer &sb, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Routes the arguments through a real va_list so that vappend is tested on its own; va_end must
// run before returning.
StringBuffer &appendList(StringBuffer &sb, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    sb.vappend(format, ap);
    va_end(ap);
    return sb;
}

} // namespace

TEST(StringBuffer, CreateAndGrowth) {
    // A capacity hint must be positive: both zero and a negative hint are rejected.
    EXPECT_EQ(raised<AssertException>([] { StringBuffer sb(0); }), "Illegal hint value");
    EXPECT_EQ(raised<AssertException>([] { StringBuffer sb(-5); }), "Illegal hint value");

    // With text, the constructor copies it literally instead of formatting it, and the capacity is
    // 256 even for this four-byte content.
    StringBuffer held("a%sb"); // taken as text, not as a format
    EXPECT_STREQ(held.toString(), "a%sb");
    EXPECT_EQ(held.capacity(), 256u);
    EXPECT_STREQ(StringBuffer(nullptr).toString(), "");

    StringBuffer sb(8);
    std::string thousand(1000, 'x');
    sb.append("%s", thousand.c_str());
    // Growth adds the formatted size plus 256 to the old capacity: 8 + 1000 + 256 = 1264.
    EXPECT_EQ(sb.capacity(), 8u + 1000u + 256u); // one growth, by the formatted size plus 256
    EXPECT_EQ(sb.length(), 1000u);
    EXPECT_EQ(sb.toString(), thousand);

    // A text that fills the free space exactly leaves no room for the terminator: it grows.
    StringBuffer exact(4);
    // "abc" takes 3 of the 4 bytes and leaves one for the terminator, so no growth; "d" would use
    // the last byte, so capacity becomes 4 + 1 + 256 = 261.
    exact.append("abc");
    EXPECT_EQ(exact.capacity(), 4u);
    exact.append("d");
    EXPECT_EQ(exact.capacity(), 4u + 1u + 256u);
    EXPECT_STREQ(exact.toString(), "abcd");
}

TEST(StringBuffer, FormattedAppends) {
    // Each fill runs on a fresh buffer, and both its text and its length are checked.
    struct Case {
        void (*fill)(StringBuffer &);
        const char *expected;
    } cases[] = {
        {[](StringBuffer &sb) { sb.append("%d-%s", 42, "x").append("|%lld", -9000000000LL); }, "42-x|-9000000000"},
        {[](StringBuffer &sb) { sb.append("%.2f %5s|%-3d|%%", 3.14159, "ab", 7); }, "3.14    ab|7  |%"},
        {[](StringBuffer &sb) { appendList(sb, "%s=%u", "n", 5u); }, "n=5"},
        {[](StringBuffer &sb) { sb.append("keep").append("%s", ""); }, "keep"},
        {[](StringBuffer &sb) {
             // A null format with a null va_list leaves the content unchanged and does not fail.
             const char *none = nullptr;
             sb.append("keep").vappend(none, nullptr);
         },
         "keep"},
        {[](StringBuffer &sb) { sb.append("old text").set("new %d", 1); }, "new 1"},
        {[](StringBuffer &sb) { sb.append("old").clear().append("x"); }, "x"},
    };
    for (const Case &c : cases) {
        StringBuffer sb(2); // small, so that most cases grow
        c.fill(sb);
        EXPECT_STREQ(sb.toString(), c.expected);
        EXPECT_EQ(sb.length(), strlen(c.expected));
    }
    // Many small appends keep every byte.
    StringBuffer sb(1);
    std::string expected;
    // Starting from capacity 1, the 2000 appends force many successive growths; comparing the
    // whole string shows no bytes are lost across them.
    for (int i = 0; i < 2000; i++) {
        sb.append("%d,", i);
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(sb.toString(), expected);
}

TEST(StringBuffer, IndexBounds) {
    StringBuffer sb("abc");
    EXPECT_EQ(sb.charAt(0), 'a');
    // Reading at index length is allowed and yields the terminator, but writing there is not
    // (setCharAt(3) below fails), so the read bound includes length and the write bound does not.
    EXPECT_EQ(sb.charAt(3), 0); // the terminator
    EXPECT_STREQ(sb.substring(1), "bc");
    EXPECT_STREQ(sb.substring(3), "");
    sb.setCharAt(2, 'Z');
    EXPECT_STREQ(sb.toString(), "abZ");

    struct Bad {
        const char *what;
        void (*call)(StringBuffer &);
    } bad[] = {
        {"charAt(4)", [](StringBuffer &s) { s.charAt(4); }},
        {"charAt(-1)", [](StringBuffer &s) { s.charAt(-1); }},
        {"setCharAt(3)", [](StringBuffer &s) { s.setCharAt(3, 'x'); }},
        {"setCharAt(-1)", [](StringBuffer &s) { s.setCharAt(-1, 'x'); }},
        {"deleteFrom(4)", [](StringBuffer &s) { s.deleteFrom(4); }},
        {"substring(4)", [](StringBuffer &s) { s.substring(4); }},
        {"substring(-1)", [](StringBuffer &s) { s.substring(-1); }},
    };
    // Each out-of-range call raises the same message, whatever the method.
    for (const Bad &b : bad)
        EXPECT_EQ(raised<AssertException>([&] { b.call(sb); }), "Index out of bounds") << b.what;
    StringBuffer empty;
    // An empty buffer has no character at 0, so even index 0 is out of bounds for writing.
    EXPECT_EQ(raised<AssertException>([&] { empty.setCharAt(0, 'x'); }), "Index out of bounds");

    // deleteFrom at the length is a no-op; at 1 it truncates to "a" and updates the length.
    sb.deleteFrom(3);
    EXPECT_STREQ(sb.toString(), "abZ");
    sb.deleteFrom(1);
    EXPECT_STREQ(sb.toString(), "a");
    EXPECT_EQ(sb.length(), 1u);
    // After truncation, appends write at the new end.
    sb.append("fter");
    EXPECT_STREQ(sb.toString(), "after");
}

TEST(StringBuffer, IndexOf) {
    struct Case {
        const char *content, *s;
        int64_t first, last;
    } cases[] = {
        {"abcabc", "bc", 1, 4}, {"abcabc", "abcabc", 0, 0}, {"aaa", "aa", 0, 1}, {"abc", "x", -1, -1},
        {"abc", "abcd", -1, -1}, {"abc", "", -1, -1},       {"abc", nullptr, -1, -1}, {"", "a", -1, -1},
        {"abc", "ABC", -1, -1},
    };
    // "aaa"/"aa" shows overlapping matches are found: the first is at 0 and the last at 1. Empty
    // and null needles give -1.
    for (const Case &c : cases) {
        StringBuffer sb(c.content);
        EXPECT_EQ(sb.indexOf(c.s), c.first) << c.content << " / " << (c.s ? c.s : "null");
        EXPECT_EQ(sb.lastIndexOf(c.s), c.last) << c.content << " / " << (c.s ? c.s : "null");
    }
}

TEST(StringBuffer, Replace) {
    struct Case {
        const char *content, *old, *new_, *expected;
        size_t count;
    } cases[] = {
        {"aaa", "aa", "b", "ba", 1},
        {"a,b,c", ",", ", ", "a, b, c", 2},
        {"x--y--", "--", "", "xy", 2},
        {"same", "m", "M", "saMe", 1},
        {"Case", "case", "x", "Case", 0},
        {"abc", "", "x", "abc", 0},
        {"abc", nullptr, "x", "abc", 0},
        {"abc", "b", nullptr, "abc", 0},
        {"", "a", "b", "", 0},
    };
    // Matches are replaced left to right without overlap: in "aaa", "aa" matches at 0, which
    // leaves "a", giving "ba" and a count of 1. Null or empty arguments change nothing and count
    // 0.
    for (const Case &c : cases) {
        StringBuffer sb(c.content);
        EXPECT_EQ(sb.replace(c.old, c.new_), c.count) << c.content;
        EXPECT_STREQ(sb.toString(), c.expected) << c.content;
        EXPECT_EQ(sb.length(), strlen(c.expected)) << c.content;
    }

    // Growth is to the exact size needed, and only when the room is short.
    StringBuffer tight(8);
    tight.append("abcb");
    // Two replacements each add 2 bytes, so 4 becomes 8 characters plus the terminator, which is 9
    // bytes; that exceeds 8, so capacity grows to exactly 9 with no 256 slack.
    EXPECT_EQ(tight.replace("b", "XYZ"), 2u);
    EXPECT_STREQ(tight.toString(), "aXYZcXYZ");
    EXPECT_EQ(tight.capacity(), 9u);
    StringBuffer roomy(64);
    roomy.append("abcb");
    roomy.replace("b", "XYZ");
    // The result fits in 64 bytes, so replace leaves the capacity as it was.
    EXPECT_EQ(roomy.capacity(), 64u);

    // A long text with many growing replacements stays whole.
    StringBuffer big(16);
    std::string expected;
    for (int i = 0; i < 1000; i++) {
        big.append("<%d>", i);
        expected += "&lt;" + std::to_string(i) + "&gt;";
    }
    // Each "<" becomes four bytes, so the buffer grows repeatedly within one call; the inserted
    // "&lt;" contains no ">", so the second pass still counts exactly 1000.
    EXPECT_EQ(big.replace("<", "&lt;"), 1000u);
    EXPECT_EQ(big.replace(">", "&gt;"), 1000u);
    EXPECT_EQ(big.toString(), expected);
}

TEST(StringBuffer, Trim) {
    struct Case {
        const char *content, *expected;
    } cases[] = {
        {"  a b \r\n", "a b"}, {"\t\v\f", ""}, {"x", "x"}, {"", ""}, {"\xa0x ", "\xa0x"},
    };
    // Trim strips ASCII whitespace at both ends, including \r, \n, \t, \v and \f, but leaves the
    // non-ASCII byte 0xA0 in place.
    for (const Case &c : cases) {
        StringBuffer sb(c.content);
        EXPECT_STREQ(sb.trim().toString(), c.expected);
        EXPECT_EQ(sb.length(), strlen(c.expected));
    }
}

TEST(StringBuffer, CompressedCopyRoundTripsThroughZlib) {
    StringBuffer sb;
    // The 99 shows that an empty buffer resets the length to 0 as well as returning nullptr.
    size_t length = 99;
    EXPECT_EQ(sb.toCompressed(6, length), nullptr);
    EXPECT_EQ(length, 0u);

    std::string text;
    for (int i = 0; i < 5000; i++)
        text += "{\"host\":" + std::to_string(i) + ",\"status\":\"ok\"},";
    sb.append("%s", text.c_str());
    // Level 0 still yields a gzip stream, but only levels above 0 are expected to shrink this
    // repetitive text below a quarter of its size.
    for (int level : {0, 1, 6, 9}) {
        const unsigned char *gz = sb.toCompressed(level, length);
        ASSERT_NE(gz, nullptr);
        ASSERT_GT(length, 10u);
        EXPECT_EQ(gz[0], 0x1f); // gzip wrapper, not zlib's
        EXPECT_EQ(gz[1], 0x8b);
        if (level > 0) {
            EXPECT_LT(length, text.size() / 4) << level;
        }
        EXPECT_EQ(gunzip(gz, length), text) << level;
    }
    // Incompressible content still fits the bound.
    StringBuffer noise(16);
    unsigned x = 12345;
    for (int i = 0; i < 10000; i++) {
        // A linear congruential step picks characters '!' plus 0..89, so the text is printable but
        // hard to compress; the round trip shows the output buffer is large enough even then.
        x = x * 1103515245u + 12345u;
        noise.append("%c", (char)('!' + (x >> 16) % 90));
    }
    const unsigned char *gz = noise.toCompressed(9, length);
    EXPECT_EQ(gunzip(gz, length), noise.toString());

    sb.clear();
    // After clear, the buffer is empty and again yields nullptr; levels outside 0..9 assert with
    // the condition's text.
    EXPECT_EQ(sb.toCompressed(6, length), nullptr);
    EXPECT_EQ(raised<AssertException>([&] { sb.toCompressed(10, length); }), "level >= 0 && level <= 9");
    EXPECT_EQ(raised<AssertException>([&] { sb.toCompressed(-1, length); }), "level >= 0 && level <= 9");
}
