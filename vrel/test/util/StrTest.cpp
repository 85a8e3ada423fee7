/*
 * Tests the Str string helpers. The in-place edits run on writable copies, and the checks cover
 * trimming, case, truncation, comparisons and searches, character classes, regular expressions,
 * number and boolean parsing, bounded copies and formatting, heap and arena copies, replacement,
 * escaping, entities and hashing. Many tests are tables of cases run in one loop, with the input
 * added to each failure message. One test checks the number parsers against strtod, strtof and
 * strtoll on fixed and random inputs, bit for bit.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace {

using Edit = char *(*)(char *);

/** Runs an in-place edit on a writable copy and checks that it returns its argument. */
std::string edited(Edit edit, const char *input) {
    // The copy includes the terminating NUL, so the edit can write into it; string literals are
    // read-only.
    std::vector<char> buffer(input, input + strlen(input) + 1);
    // Each edit must return the same pointer it was given.
    EXPECT_EQ(edit(buffer.data()), buffer.data());
    return buffer.data();
}

/** A heap string as FREE expects it, released by the caller's scope. */
struct HeapString {
    // The string is duplicated on the heap by Str::dup and released with FREE when the object goes
    // out of scope.
    char *s;
    explicit HeapString(const char *text) : s(Str::dup(text)) {}
    ~HeapString() { FREE(s); }
};

} // namespace

TEST(Str, InPlaceEdits) {
    struct Case {
        Edit edit;
        const char *name, *input, *expected;
    } cases[] = {
        {Str::chomp, "chomp", "line\r\nmore", "line"},
        {Str::chomp, "chomp", "line\nmore\r", "line"},
        {Str::chomp, "chomp", "no end", "no end"},
        {Str::trim, "trim", " \t\v\f\r\n x y \n", "x y"},
        {Str::trim, "trim", "   ", ""},
        {Str::trim, "trim", "\xa0x\xa0", "\xa0x\xa0"}, // byte 160 is not whitespace in C
        {Str::ltrim, "ltrim", "  x  ", "x  "},
        {Str::rtrim, "rtrim", "  x  ", "  x"},
        {Str::wstrim, "wstrim", " a b\tc\nd ", "abcd"},
        {Str::unquote, "unquote", " 'x' ", "x"},
        {Str::unquote, "unquote", "\"\"", ""},
        {Str::unquote, "unquote", "\" a 'b' c \"", "a 'b' c"},
        {Str::unquote, "unquote", "x", "x"},
        {Str::toLower, "toLower", "MiXeD [Z] \xc9", "mixed [z] \xc9"},
        {Str::toUpper, "toUpper", "mixed {a} \xe9", "MIXED {A} \xe9"},
        {Str::toalnum, "toalnum", "a-b_c 1.2\xe9Z", "abc12Z"},
    };
    // Each edit runs on its own copy. chomp cuts at the first CR or LF anywhere, so "line\nmore\r"
    // keeps only "line".
    for (const Case &c : cases)
        EXPECT_EQ(edited(c.edit, c.input), c.expected) << c.name << "(\"" << c.input << "\")";
    // Every edit returns null when given null.
    for (const Case &c : cases)
        EXPECT_EQ(c.edit(nullptr), nullptr) << c.name;
}

TEST(Str, TruncateAndCurtail) {
    struct Case {
        const char *input;
        int n;
        const char *expected;
    } cases[] = {
        {"abcdefgh", 5, "ab..."}, {"abcdefgh", 3, "..."}, {"abcdefgh", 2, "ab"},
        {"abcdefgh", 0, ""},      {"abcde", 5, "abcde"},  {"abc", 5, "abc"},
    };
    // With 8 characters and n=5, the result is n-3=2 characters plus "...", giving "ab...". With
    // n=3 only the dots are left. n=2 is too short for dots and gives a plain cut, and text no
    // longer than n is left as it is.
    for (const Case &c : cases) {
        std::vector<char> buffer(c.input, c.input + strlen(c.input) + 1);
        EXPECT_STREQ(Str::trunc(buffer.data(), c.n), c.expected) << c.input << " to " << c.n;
    }
    EXPECT_EQ(Str::trunc(nullptr, 3), nullptr);
    char s[] = "abc";
    // A negative length is rejected with the message "n >= 0".
    EXPECT_EQ(raised<AssertException>([&] { Str::trunc(s, -1); }), "n >= 0");

    char text[] = "Content-Type: text/html; CHARSET=utf-8";
    // curtail ends the text at the first match of "; charset", found without case in "; CHARSET".
    EXPECT_STREQ(Str::curtail(text, "; charset"), "Content-Type: text/html");
    char other[] = "abc";
    // When the text is absent, curtail leaves the string unchanged.
    EXPECT_STREQ(Str::curtail(other, "x"), "abc");
    // replaceChar works in the same buffer and replaces each 'b' with '_'.
    EXPECT_STREQ(Str::replaceChar(other, 'b', '_'), "a_c");
}

TEST(Str, ComparisonsAreCaseInsensitiveForAsciiOnly) {
    EXPECT_TRUE(Str::isEqual("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(Str::isEqual("abc", "abcd"));
    EXPECT_FALSE(Str::isEqual("[", "{")); // only letters change case
    // Only ASCII letters are folded, so the bytes 0xE9 and 0xC9 stay different.
    EXPECT_FALSE(Str::isEqual("\xe9", "\xc9"));
    // Two null pointers are not equal, while two empty strings are.
    EXPECT_FALSE(Str::isEqual(nullptr, nullptr));
    EXPECT_TRUE(Str::isEqual("", ""));
    EXPECT_TRUE(Str::isByteEqual("abc", "abc"));
    EXPECT_FALSE(Str::isByteEqual("abc", "ABC"));
    EXPECT_FALSE(Str::isByteEqual("abc", nullptr));

    struct Case {
        const char *s, *affix;
        bool starts, ends;
    } cases[] = {
        {"HTTP/1.1", "http/", true, false}, {"index.CSP", ".csp", false, true}, {"abc", "", false, true},
        {"", "", false, true},              {"ab", "abc", false, false},        {nullptr, "a", false, false},
        {"a", nullptr, false, false},       {"abc", "abc", true, true},
    };
    // Both tests ignore case. An empty affix never starts a string but always ends one, and a null
    // on either side gives false.
    for (const Case &c : cases) {
        EXPECT_EQ(Str::startsWith(c.s, c.affix), c.starts) << (c.s ? c.s : "null") << " / " << (c.affix ? c.affix : "null");
        EXPECT_EQ(Str::endsWith(c.s, c.affix), c.ends) << (c.s ? c.s : "null") << " / " << (c.affix ? c.affix : "null");
    }
}

TEST(Str, SearchesAndMembership) {
    const char *s = "multipart/form-data; Boundary=xyz";
    // "multipart/form-data; " is 21 bytes long, so the case-insensitive match starts at s + 21.
    EXPECT_EQ(Str::sub(s, "BOUNDARY="), s + 21);
    EXPECT_EQ(Str::sub(s, "boundary=xyzz"), nullptr); // match running past the end
    // An empty search text finds nothing.
    EXPECT_EQ(Str::sub(s, ""), nullptr);
    EXPECT_EQ(Str::sub("", "a"), nullptr);
    EXPECT_EQ(Str::sub(nullptr, "a"), nullptr);

    // has is true when any character of the set appears in the string. An empty set never matches.
    EXPECT_TRUE(Str::has("a;b", ";,"));
    EXPECT_FALSE(Str::has("ab", ";,"));
    EXPECT_FALSE(Str::has("ab", ""));
    EXPECT_FALSE(Str::has(nullptr, "a"));

    const char *methods[] = {"GET", "POST", "HEAD", nullptr};
    // member looks up the null-terminated array without case, so "post" matches "POST".
    EXPECT_TRUE(Str::member("post", methods));
    EXPECT_FALSE(Str::member("PUT", methods));
    EXPECT_FALSE(Str::member("", methods));
    EXPECT_TRUE(Str::vmember("Head", "GET", "HEAD"));
    EXPECT_FALSE(Str::vmember("PUT", "GET", "HEAD"));
    EXPECT_FALSE(Str::vmember(nullptr, "GET"));

    // Counts every occurrence, including the one at the end. A null string counts zero.
    EXPECT_EQ(Str::countChar("a.b.c.", '.'), 3);
    EXPECT_EQ(Str::countChar(nullptr, '.'), 0);
}

TEST(Str, CharacterClassesAndLimits) {
    struct Case {
        const char *s;
        bool alnum, isInt;
    } cases[] = {
        {"abc123", true, false}, {"42", true, true},    {" 42abc", false, true}, {"-7", false, true},
        {"", false, false},      {nullptr, false, false}, {"a b", false, false}, {"\xe9", false, false},
        {"-", false, false},     {"99999999999999999999", true, false},
    };
    // isInt allows leading blanks, a sign and trailing text, but not an overflowing value. isalnum
    // takes only ASCII letters and digits, so the 20-digit string is alphanumeric but not an int.
    for (const Case &c : cases) {
        EXPECT_EQ(Str::isalnum(c.s), c.alnum) << (c.s ? c.s : "null");
        EXPECT_EQ(Str::isInt(c.s), c.isInt) << (c.s ? c.s : "null");
    }
    // lim is true only when the length is greater than the limit: "abcd" has 4 characters, more
    // than 3.
    EXPECT_TRUE(Str::lim("abcd", 3));
    EXPECT_FALSE(Str::lim("abc", 3));
    EXPECT_FALSE(Str::lim("", 0));
    EXPECT_FALSE(Str::lim(nullptr, 0));
    // A negative limit is rejected with the message "limit >= 0".
    EXPECT_EQ(raised<AssertException>([] { Str::lim("abc", -1); }), "limit >= 0");
}

TEST(Str, MatchUsesExtendedExpressionsAnywhereInTheText) {
    // Extended syntax is shown by the alternation and the braces. The match is not anchored unless
    // the pattern uses ^ and $.
    EXPECT_TRUE(Str::match("^[a-z]+@[a-z]+\\.(com|org)$", "ops@example.org"));
    EXPECT_FALSE(Str::match("^[a-z]+@[a-z]+\\.(com|org)$", "ops@example.net"));
    EXPECT_TRUE(Str::match("b+", "abbbc")); // unanchored
    EXPECT_TRUE(Str::match("a{2,3}", "caaat"));
    // Empty or null text never matches, not even ".*". A null pattern raises instead.
    EXPECT_FALSE(Str::match(".*", ""));
    EXPECT_FALSE(Str::match(".*", nullptr));
    EXPECT_EQ(raised<AssertException>([] { Str::match(nullptr, "x"); }), "pattern");
    // A pattern that does not compile raises a fixed prefix followed by some detail, so the test
    // checks only the prefix and that more text follows it.
    std::string error = raised<AssertException>([] { Str::match("a(b", "ab"); });
    EXPECT_EQ(error.rfind("regular expression error -- ", 0), 0u) << error;
    EXPECT_GT(error.size(), strlen("regular expression error -- "));
}

TEST(Str, AuthCompare) {
    struct Case {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"secret", "secret", 0}, {"secret", "Secret", -1}, {"secret", "secre", -1}, {"", "", -1},
        {nullptr, "x", -1},      {"x", nullptr, -1},
    };
    // Only identical, non-empty strings give 0. Case differences, different lengths, two empty
    // strings and nulls all give -1.
    for (const Case &c : cases)
        EXPECT_EQ(Str::authcompare(c.a, c.b), c.expected) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
}

TEST(Str, ParseIntegers) {
    struct Good {
        const char *s;
        long long value;
    } good[] = {
        {"42", 42}, {" 42x", 42},  {"12abc", 12}, {"-17", -17}, {"+8", 8},
        {"0x1F", 0}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"\t007", 7},
    };
    // Leading whitespace is skipped and trailing text is ignored. Parsing is decimal, so "0x1F"
    // stops after the 0.
    for (const Good &g : good) {
        EXPECT_EQ(Str::parseInt(g.s), g.value) << g.s;
        EXPECT_EQ(Str::parseLLong(g.s), g.value) << g.s;
    }
    EXPECT_EQ(Str::parseLLong("9223372036854775807"), LLONG_MAX);
    EXPECT_EQ(Str::parseLLong("-9223372036854775808"), LLONG_MIN);

    // Null and empty input share the message "For input string null". Other messages repeat the
    // input.
    struct Bad {
        const char *s, *message;
        bool badForLLong;
    } bad[] = {
        {nullptr, "For input string null", true},
        {"", "For input string null", true},
        {"abc", "For input string abc", true},
        {"   ", "For input string    ", true},
        {"-", "For input string -", true},
        {"2147483648", "For input string 2147483648", false},   // beyond 32 bits
        {"-2147483649", "For input string -2147483649", false},
        {"9223372036854775808", "For input string 9223372036854775808", true},
        {"-99999999999999999999", "For input string -99999999999999999999", true},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(raised<NumberFormatException>([&] { Str::parseInt(b.s); }), b.message) << (b.s ? b.s : "null");
        // Values beyond 32 bits are bad only for parseInt, since they still fit a long long.
        if (b.badForLLong) {
            EXPECT_EQ(raised<NumberFormatException>([&] { Str::parseLLong(b.s); }), b.message) << (b.s ? b.s : "null");
        }
    }
    EXPECT_EQ(Str::parseLLong("2147483648"), 2147483648LL);
}

TEST(Str, ParseFloatingPoint) {
    struct Good {
        const char *s;
        double value;
    } good[] = {{"1.5e3", 1500}, {"  -0.25abc", -0.25}, {"0x1p4", 16}, {"inf", INFINITY}, {"-INF", -INFINITY}, {"7", 7}};
    for (const Good &g : good) {
        // Hex floats and infinities are accepted, and trailing text after the number is ignored.
        EXPECT_EQ(Str::parseDouble(g.s), g.value) << g.s;
        EXPECT_EQ(Str::parseFloat(g.s), (float)g.value) << g.s;
    }
    EXPECT_TRUE(std::isnan(Str::parseDouble("nan")));
    EXPECT_FLOAT_EQ(Str::parseFloat("3.25"), 3.25f);

    // 1e400 overflows a double. 1e39 overflows only a float, so parseDouble still returns it.
    EXPECT_EQ(raised<NumberFormatException>([] { Str::parseDouble("1e400"); }), "For input string 1e400");
    EXPECT_EQ(raised<NumberFormatException>([] { Str::parseFloat("1e39"); }), "For input string 1e39");
    EXPECT_EQ(Str::parseDouble("1e39"), 1e39); // fine as a double
    // ".e1" has no digits, so nothing is read and it is rejected.
    EXPECT_EQ(raised<NumberFormatException>([] { Str::parseDouble(".e1"); }), "For input string .e1");
    EXPECT_EQ(raised<NumberFormatException>([] { Str::parseFloat(""); }), "For input string null");
    EXPECT_EQ(raised<NumberFormatException>([] { Str::parseDouble(nullptr); }), "For input string null");
}

// Plain decimals are read without the C library's conversions; every value must still be the one they give,
// bit for bit, on both sides of the digit counts where the shortcut ends.
TEST(Str, ParseAgreesWithTheCLibrary) {
    // The fixed seed makes every run try the same inputs.
    std::mt19937 random(35);
    const char *signs[] = {"", "-", "+"};
    const char *tails[] = {"", "x", "e5", "E-2", " 1", "abc", ".5", "e", "0"};
    auto digits = [&](int n) {
        std::string d;
        for (int i = 0; i < n; i++)
            d += static_cast<char>('0' + random() % 10);
        return d;
    };
    // The fixed inputs include 2^53+1 and 2^24+1, one above the largest integers that double and
    // float hold exactly, and a long fraction of zeros.
    std::vector<std::string> inputs = {"0", "-0", "0.0", "-0.0", "5.", "0.1", "0.67", "1.005", "9007199254740993",
                                       "999999999999999", "0.000000000000001", "16777217", "3.4028235", "1.17549435"};
    for (int i = 0; i < 20000; i++) {
        // Each input is a sign, 1 to 20 digits, an optional fraction of 0 to 19 digits, and one
        // tail that may add an exponent, a second number or junk.
        std::string s = signs[random() % 3] + digits(1 + random() % 20);
        if (random() % 2)
            s += "." + digits(random() % 20);
        inputs.push_back(s + tails[random() % 9]);
    }
    for (const std::string &s : inputs) {
        const char *t = s.c_str();
        errno = 0;
        // The comparison is made only where strtod reports no range error.
        double d = strtod(t, nullptr);
        if (errno == 0) {
            double parsedD = Str::parseDouble(t);
            // memcmp compares the bits, so -0.0 and 0.0 count as different, as does any last-digit
            // rounding.
            EXPECT_EQ(memcmp(&d, &parsedD, sizeof d), 0) << t << ": " << parsedD << " for " << d;
        }
        errno = 0;
        float f = strtof(t, nullptr);
        if (errno == 0) {
            float parsedF = Str::parseFloat(t);
            EXPECT_EQ(memcmp(&f, &parsedF, sizeof f), 0) << t << ": " << parsedF << " for " << f;
        }
        errno = 0;
        // Base 10 matches the parsers' decimal reading, so "0x" tails are not taken as hex.
        long long ll = strtoll(t, nullptr, 10);
        if (errno == 0)
            EXPECT_EQ(Str::parseLLong(t), ll) << t;
        else
            EXPECT_THROW(Str::parseLLong(t), NumberFormatException) << t;
        // parseInt must throw whenever strtoll overflowed or the value lies outside the int range,
        // and must agree otherwise.
        if (errno == 0 && ll >= INT_MIN && ll <= INT_MAX)
            EXPECT_EQ(Str::parseInt(t), ll) << t;
        else
            EXPECT_THROW(Str::parseInt(t), NumberFormatException) << t;
    }
}

TEST(Str, ParseBool) {
    struct Case {
        const char *s;
        bool expected;
    } cases[] = {
        {"  Yes", true},   {"yesno", false},  {"1 ", true},      {"10", false},   {"enabled", true},
        {"enables", false}, {"enable", true},  {"ENABLE\tx", true}, {"on", true},   {"onward", false},
        {"TRUE", true},    {"false", false},  {"0", false},      {"", false},     {nullptr, false},
        {"no", false},     {"\xe9", false},
    };
    // Leading whitespace is skipped. A true word such as yes, 1, on, true, enable or enabled
    // counts only when whitespace or the end follows it, so "yesno", "10" and "onward" are false.
    for (const Case &c : cases)
        EXPECT_EQ(Str::parseBool(c.s), c.expected) << (c.s ? c.s : "null");
}

TEST(Str, CopyJoinAndFixedBufferFormatting) {
    char dest[8];
    // copy writes at most n characters and a NUL. A null source, or an n of zero or less, gives
    // "".
    EXPECT_STREQ(Str::copy(dest, "abcdef", 3), "abc");
    EXPECT_STREQ(Str::copy(dest, "ab", 7), "ab");
    EXPECT_STREQ(Str::copy(dest, nullptr, 7), "");
    EXPECT_STREQ(Str::copy(dest, "abc", 0), "");
    EXPECT_STREQ(Str::copy(dest, "abc", -2), "");

    // A size of 7 allows 7 characters, so "abcdefghi" is cut to "abcdefg". The NUL goes in
    // dest[7].
    EXPECT_STREQ(Str::join(dest, 7, "abc", "def", "ghi"), "abcdefg");
    // A null piece is skipped and the pieces around it are joined.
    EXPECT_STREQ(Str::join(dest, 7, "a", nullptr, "b"), "ab");
    EXPECT_STREQ(Str::join(dest, 0, "a"), "");
    EXPECT_EQ(raised<AssertException>([] { Str::join(nullptr, 3, "a"); }), "dest");

    char small[6] = "xxxxx";
    // Size 6 leaves room for 5 characters and a NUL, so "12:abcdef" is cut to "12:ab".
    EXPECT_STREQ(Str::cats(small, sizeof small, "%d:%s", 12, "abcdef"), "12:ab");
    EXPECT_STREQ(Str::cats(small, 0, "%s", "zz"), "12:ab"); // size 0 formats nothing
    EXPECT_EQ(raised<AssertException>([] { Str::cats(nullptr, 4, "x"); }), "s");
    const char *none = nullptr;
    // A null buffer and a null format are rejected, with the messages "s" and "format".
    EXPECT_EQ(raised<AssertException>([&] { Str::cats(small, 4, none); }), "format");
}

TEST(Str, HeapCopiesAreExactAndFreeable) {
    HeapString a("hello");
    EXPECT_STREQ(a.s, "hello");
    EXPECT_EQ(Str::dup(nullptr), nullptr);

    // ndup copies at most n characters, or the whole source when it is shorter, and the result
    // must be released with FREE.
    char *n = Str::ndup("abcdef", 3);
    EXPECT_STREQ(n, "abc");
    FREE(n);
    n = Str::ndup("ab", 10);
    EXPECT_STREQ(n, "ab");
    FREE(n);
    EXPECT_EQ(Str::ndup(nullptr, 1), nullptr);
    EXPECT_EQ(raised<AssertException>([] { Str::ndup("a", -1); }), "n >= 0");

    std::string longText(1000, 'x');
    // The formatted text is over 1000 bytes and must arrive whole.
    char *c = Str::cat("%s-%d-%s", "id", 42, longText.c_str());
    EXPECT_EQ(std::string(c), "id-42-" + longText);
    FREE(c);
    EXPECT_EQ(Str::cat(nullptr), nullptr);
}

TEST(Str, ReplaceOnTheHeap) {
    struct Case {
        const char *s, *old, *new_, *expected;
    } cases[] = {
        {"aaa", "aa", "b", "ba"},           // left to right, not overlapping
        {"a.b.c", ".", "--", "a--b--c"},    // grows
        {"..", ".", "<long>", "<long><long>"},
        {"ABab", "ab", "x", "ABx"},         // case-sensitive
        {"abab", "ab", "", ""},
        {"xyz", "q", "www", "xyz"},
        {"xyz", "", "w", "xyz"},
        {"xyz", nullptr, "w", "xyz"},
        {"xyz", "y", nullptr, "xyz"},
    };
    // Matches are found left to right without overlap, so "aaa" with "aa" gives "ba". An empty or
    // null old text, or a null new text, leaves the string as it was.
    for (const Case &c : cases) {
        HeapString h(c.s);
        // Str::replace takes the address of the heap pointer because the string may be
        // reallocated.
        EXPECT_STREQ(Str::replace(&h.s, c.old, c.new_), c.expected) << c.s << " " << (c.old ? c.old : "null");
        EXPECT_STREQ(h.s, c.expected); // the caller's pointer follows a resize
    }
    // Many replacements in a long text: the result must not be cut or shifted.
    std::string big, expected;
    // Each "k=v;" grows from 4 to 10 bytes, so 500 of them take the text from 2000 to 5000 bytes.
    for (int i = 0; i < 500; i++) {
        big += "k=v;";
        expected += "key=value;";
    }
    HeapString h(big.c_str());
    Str::replace(&h.s, "k=v", "key=value");
    EXPECT_EQ(std::string(h.s), expected);

    char *none = nullptr;
    // A null string gives null, while a null pointer-to-pointer is rejected with the message "s".
    EXPECT_EQ(Str::replace(&none, "a", "b"), nullptr);
    EXPECT_EQ(raised<AssertException>([] { Str::replace(nullptr, "a", "b"); }), "s");
}

// The arena is a memory resource; a monotonic buffer resource stands in for it here, since like an
// arena it releases everything at once.
class StrArena : public ::testing::Test {
protected:
    // gtest makes a new fixture for each test, so each test gets an empty resource.
    std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(StrArena, CopiesAndFormats) {
    // The arena versions mirror the heap ones: null in gives null out, and a negative n is
    // rejected.
    EXPECT_STREQ(Str::dup(&arena_, "abc"), "abc");
    EXPECT_EQ(Str::dup(&arena_, nullptr), nullptr);
    EXPECT_STREQ(Str::ndup(&arena_, "abcdef", 2), "ab");
    EXPECT_EQ(raised<AssertException>([&] { Str::ndup(&arena_, "a", -1); }), "n >= 0");
    EXPECT_STREQ(Str::cat(&arena_, "%s=%d", "n", 5), "n=5");
    EXPECT_EQ(Str::cat(&arena_, nullptr), nullptr);
    // Around the 256-byte local buffer: 255 fits it, 256 and more are formatted again.
    for (size_t n : {255u, 256u, 1000u}) {
        std::string text(n, 'q');
        EXPECT_EQ(std::string(Str::cat(&arena_, "%s", text.c_str())), text) << n;
    }
    std::pmr::memory_resource *none = nullptr;
    // A null resource is rejected, with "A" as the message.
    EXPECT_EQ(raised<AssertException>([&] { Str::dup(none, "a"); }), "A");
    EXPECT_EQ(raised<AssertException>([&] { Str::cat(none, "%d", 1); }), "A");
}

// Each result is the arena's own text, also when nothing changed: it still reads the same once the
// source is overwritten, which a result handed back as the source itself would not.
TEST_F(StrArena, EscapeAndReplaceGiveTheArenasOwnText) {
    using Make = std::function<const char *(const char *)>;
    struct Case {
        const char *name, *source, *expected;
        Make make;
    } cases[] = {
        {"escape, something to escape", "it's a\\b", "it\\'s a\\\\b", [&](const char *s) { return Str::escape(&arena_, "'\\", s); }},
        {"escape, nothing to escape", "plain text", "plain text", [&](const char *s) { return Str::escape(&arena_, "'\"", s); }},
        {"escape, empty set", "it's", "it's", [&](const char *s) { return Str::escape(&arena_, "", s); }},
        {"escape, no set", "it's", "it's", [&](const char *s) { return Str::escape(&arena_, nullptr, s); }},
        {"replace, shorter", "a--b--c", "a+b+c", [&](const char *s) { return Str::replace(&arena_, s, "--", "+"); }},
        {"replace, longer", "a+b", "a<plus>b", [&](const char *s) { return Str::replace(&arena_, s, "+", "<plus>"); }},
        {"replace, no occurrence", "a+b", "a+b", [&](const char *s) { return Str::replace(&arena_, s, "x", "<x>"); }},
        {"replace, no old text", "a+b", "a+b", [&](const char *s) { return Str::replace(&arena_, s, "", "y"); }},
        {"entityify, markup", "<b>", "&lt;b&gt;", [&](const char *s) { return Str::entityify(&arena_, s); }},
        {"entityify, nothing to do", "nothing to do", "nothing to do", [&](const char *s) { return Str::entityify(&arena_, s); }},
    };
    for (const Case &c : cases) {
        std::string source = c.source;
        // The result is made from the std::string's buffer. That buffer is overwritten with '#'
        // before the result is checked.
        const char *made = c.make(source.c_str());
        EXPECT_STREQ(source.c_str(), c.source) << c.name; // the source is left as it was
        source.assign(source.size(), '#');
        EXPECT_STREQ(made, c.expected) << c.name;
        // Every maker returns null for a null source.
        EXPECT_EQ(c.make(nullptr), nullptr) << c.name;
    }
}

TEST_F(StrArena, Entityify) {
    struct Case {
        const char *s, *expected;
    } cases[] = {
        {"a & b", "a &amp; b"},
        {"&amp; &#169; &nbsp;", "&amp; &#169; &nbsp;"},
        {"<a href=\"x\">it's</a>", "&lt;a href=&#34;x&#34;&gt;it&#39;s&lt;/a&gt;"},
        {"&abc", "&amp;abc"},   // no semicolon: not an entity
        {"&;", "&amp;;"},       // nothing between: not an entity
        {"&a b;", "&amp;a b;"}, // a blank ends the name
        {"tail &", "tail &amp;"},
    };
    // The characters &, <, >, " and ' become entities. An & already followed by name characters
    // and a ';' is kept as an entity.
    for (const Case &c : cases)
        EXPECT_STREQ(Str::entityify(&arena_, c.s), c.expected) << c.s;
}

TEST(Str, HashValues) {
    struct Case {
        const char *s;
        uint64_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 1650},
        {"Host", 325284},
        {"content-type", 64158373},
        {"Content-Length", 141725560},
        {"abcdefghijklmnop", 196715280},
        // Bytes from 128 count as negative, and the high bits they leave survive the folding.
        {"\xff", 0xffffffff0fffff0fULL},
        {"\xc3\xa9t\xc3\xa9", 0xffff00000f23fe29ULL},
    };
    // The expected hashes are fixed values. An empty string hashes to 0.
    for (const Case &c : cases)
        EXPECT_EQ(Str::hash(c.s), c.hash) << c.s;
    // A null string is rejected, with "x" as the message.
    EXPECT_EQ(raised<AssertException>([] { Str::hash(nullptr); }), "x");
    EXPECT_EQ(Str::cmp("abc", "abc"), 0);
    EXPECT_LT(Str::cmp("abc", "abd"), 0);
    // cmp is case-sensitive, unlike isEqual, and its sign orders the strings.
    EXPECT_NE(Str::cmp("abc", "ABC"), 0);
}
