// The value utilities: the four escapes (tables of cases, each result a text of its own that outlives
// its input, and every JSON-escaped byte read back by the JSON parser), the paging and sorting parameters with their
// errors, the JSON helpers and the integer keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "../../../vrel/test/support/Raises.hpp"
#include "../support/Printed.hpp"
#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "json/JSON.hpp"
#include "util/Bit.hpp"
#include "values/Int.hpp"
#include "values/JSON.hpp"
#include "values/Pagination.hpp"
#include "values/Sort.hpp"
#include "values/String.hpp"

using namespace corvan;
using corvan::test::printed;

namespace {

using Escape = std::string (*)(const char *);

// One row of the Escapes table: the escape under test, a name that labels failures, the input, and
// the exact expected output.
struct EscapeCase {
    Escape escape;
    const char *name;
    const char *in;
    const char *out;
};

// Turns a name-to-text map into the lookup Pagination and Sort read from. A name that is missing,
// or mapped to nullptr, yields nullptr, which the tests use as an absent parameter. The map is
// captured by value, so the returned callable stays valid after the argument is gone.
Pagination::Parameters parameters(std::map<std::string, const char *> values) {
    return [values](const char *name) {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second;
    };
}

/** Decodes the escapes of a JSON string as the parser hands it over (between the quotes, as written). */
std::string decodeJSON(const char *s) {
    std::string out;
    for (; *s; s++) {
        if (*s != '\\') {
            out += *s;
            continue;
        }
        switch (*++s) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'u': out += static_cast<char>(std::stoi(std::string(s + 1, 4), nullptr, 16)); s += 4; break;
        default: out += *s; break;
        }
    }
    return out;
}

/** The value of the one string in {"k":"..."} as the framework's JSON parser reads it. */
std::string parsedBack(const char *escaped) {
    // The value starts as "(no string)", so a parse that reports no string element shows up as
    // that text rather than as an empty match. The handler copies each String element's text into
    // the std::string reached through context.
    std::string document = std::string("{\"k\":\"") + escaped + "\"}", value = "(no string)";
    vrel::JSONElement element{};
    element.context = &value;
    element.handler = [](vrel::JSONElement *el) {
        if (el->type == vrel::JSON::String)
            *static_cast<std::string *>(el->context) = el->value.string;
    };
    vrel::JSON::parse(document.c_str(), &element);
    return value;
}

} // namespace

// Each of the four escapes is checked on its own table. The html rows show that & followed by a
// run of letters, digits or # up to ; is kept as an entity. A space, <, a byte of 0x80 or above,
// or the end of the text instead turns the & into &amp;.
TEST(ValuesTest, Escapes) {
    const EscapeCase cases[] = {
        {String::escapeSQL, "sql quote", "it's", "it''s"},
        {String::escapeSQL, "sql percent", "100%", "100%%"},
        {String::escapeSQL, "sql double quote", "say \"hi\"", "say \\\"hi\\\""},
        {String::escapeSQL, "sql all three", "'%\"", "''%%\\\""},
        {String::escapeSQL, "sql plain", "plain text", "plain text"},
        {String::escapeSQL, "sql empty", "", ""},
        {String::escapeJSON, "json tab", "a\tb", "a\\tb"},
        {String::escapeJSON, "json quote", "\"", "\\\""},
        {String::escapeJSON, "json slash", "a/b", "a\\/b"},
        {String::escapeJSON, "json backslash", "a\\b", "a\\\\b"},
        {String::escapeJSON, "json control", "\x01", "\\u0001"},
        {String::escapeJSON, "json unit separator", "\x1f", "\\u001F"},
        {String::escapeJSON, "json named controls", "\b\f\n\r", "\\b\\f\\n\\r"},
        {String::escapeJSON, "json high bytes kept", "\xc3\xa9", "\xc3\xa9"},
        {String::escapeJSON, "json DEL", "\x7f", "\\u007F"},
        {String::escapeJSON, "json plain", "plain", "plain"},
        {String::escapeURL, "url space", "a b", "a%20b"},
        {String::escapeURL, "url slash", "a/b", "a%2Fb"},
        {String::escapeURL, "url kept punctuation", "!$'()*+,-.;_~", "!$'()*+,-.;_~"},
        {String::escapeURL, "url other punctuation", "\"#%&:<=>?@[\\]^`{|}", "%22%23%25%26%3A%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
        {String::escapeURL, "url high and control bytes", "\x7f\xff\n", "%7F%FF%0A"},
        {String::escapeURL, "url empty", "", ""},
        {String::escapeURL, "url plain", "Az09", "Az09"},
        {String::entityify, "html entity kept", "a &amp; b", "a &amp; b"},
        {String::entityify, "html numeric entity kept", "&#39;", "&#39;"},
        {String::entityify, "html bare pair kept", "&;", "&;"},
        {String::entityify, "html ampersand and space", "& x", "&amp; x"},
        {String::entityify, "html ampersand x less-than", "&x<", "&amp;x&lt;"},
        {String::entityify, "html high byte ends the run", "&\xc3\xa9;", "&amp;\xc3\xa9;"},
        {String::entityify, "html high byte inside the run", "&a\xc3;", "&amp;a\xc3;"},
        {String::entityify, "html trailing ampersand", "a&", "a&amp;"},
        {String::entityify, "html quotes and brackets", "<\"'>", "&lt;&#34;&#39;&gt;"},
        {String::entityify, "html plain", "plain; text", "plain; text"},
    };
    for (const EscapeCase &c : cases) {
        // The input is gone before the result is read: a result that pointed into it would read freed memory.
        auto in = std::make_unique<std::string>(c.in);
        std::string out = c.escape(in->c_str());
        in.reset();
        EXPECT_EQ(out, c.out) << c.name;
        // Every escape maps a null input to an empty result instead of failing.
        EXPECT_EQ(c.escape(nullptr), "") << c.name;
    }
}

// Each byte from 1 to 127 is wrapped in < and > and escaped. It is then read by the framework's
// parser, and its escapes are resolved by decodeJSON. The result must equal the wrapped text
// exactly.
TEST(ValuesTest, EveryJSONEscapedByteParsesBackToItself) {
    std::string all;
    for (int b = 1; b < 128; b++) { // 0 ends the text and cannot be in it
        all += static_cast<char>(b);
        std::string text = std::string("<") + static_cast<char>(b) + ">";
        std::string escaped = String::escapeJSON(text.c_str());
        std::string back;
        // ASSERT stops the test at the first byte whose escaped form makes the parser throw, and
        // prints that escaped form.
        ASSERT_NO_THROW(back = parsedBack(escaped.c_str())) << "byte " << b << " escaped as " << escaped;
        EXPECT_EQ(decodeJSON(back.c_str()), text) << "byte " << b;
    }
    // The same round trip is run on all 127 bytes joined in one string.
    EXPECT_EQ(decodeJSON(parsedBack(String::escapeJSON(all.c_str()).c_str()).c_str()), all);
}

// With defaults of 25 and 0, a missing or empty parameter keeps the default. "10x" reads as 10
// from its leading digits. endIndex is startIndex + pageSize, so "10" and "20" give 10, 20, 30.
// With 2147483647 and 10, that sum would pass the int range, and the case expects 2147483647.
TEST(ValuesTest, PaginationFromParameters) {
    struct Case {
        const char *results, *startindex;
        int pageSize, startIndex, endIndex;
    } cases[] = {
        {nullptr, nullptr, 25, 0, 25}, {"", "", 25, 0, 25},   {"10x", nullptr, 10, 0, 10},
        {"10", "20", 10, 20, 30},      {"1", "0", 1, 0, 1},   {nullptr, "5", 25, 5, 30},
        {"2147483647", "10", 2147483647, 10, 2147483647}, // the end index stops at the largest int
    };
    for (const Case &c : cases) {
        Pagination P;
        // Nonzero before get, so the zero checks below show that get resets these counters rather
        // than finding them already zero.
        P.totalRecords = P.recordsReturned = 7;
        P.get(parameters({{"results", c.results}, {"startindex", c.startindex}}), 25, 0); // null: absent
        EXPECT_EQ(P.pageSize, c.pageSize);
        EXPECT_EQ(P.startIndex, c.startIndex);
        EXPECT_EQ(P.endIndex, c.endIndex);
        EXPECT_EQ(P.totalRecords, 0);
        EXPECT_EQ(P.recordsReturned, 0);
    }
}

// Zero or negative results, and a negative startindex, raise ServletException naming the parameter
// and its value. Text with no leading digit raises NumberFormatException.
TEST(ValuesTest, PaginationErrors) {
    struct Case {
        std::map<std::string, const char *> values;
        bool servlet; // else NumberFormatException
        const char *message;
    } cases[] = {
        {{{"results", "0"}}, true, "Invalid 'results' parameter: 0"},
        {{{"results", "-3"}}, true, "Invalid 'results' parameter: -3"},
        {{{"startindex", "-1"}}, true, "Invalid 'startindex' parameter: -1"},
        {{{"results", "x"}}, false, "For input string x"},
        {{{"startindex", "abc"}}, false, "For input string abc"},
    };
    for (const Case &c : cases) {
        Pagination P;
        auto call = [&] { P.get(parameters(c.values), 25, 0); };
        if (c.servlet)
            EXPECT_TRUE(raises<vrel::ServletException>(call, c.message));
        else
            EXPECT_TRUE(raises<vrel::NumberFormatException>(call, c.message));
    }
}

// Pagination prints its four fields as a bare comma-joined fragment without braces. Sort names the
// field through describe and writes direction 1 as "desc".
TEST(ValuesTest, PaginationAndSortPrint) {
    Pagination P;
    P.get(parameters({{"results", "10"}, {"startindex", "20"}}), 25, 0);
    P.totalRecords = 42;
    P.recordsReturned = 10;
    EXPECT_EQ(printed([&](vrel::OutputStream &out) { P.print(out); }),
              "\"pageSize\":10,\"recordsReturned\":10,\"totalRecords\":42,\"startIndex\":20");
    Sort S;
    S.field = 1;
    S.direction = SortDirection_Descending;
    auto describe = [](int field) -> const char * { return field == 1 ? "name" : "id"; };
    EXPECT_EQ(printed([&](vrel::OutputStream &out) { S.print(out, describe); }), "\"sort\":\"name\",\"dir\":\"desc\"");
    // Directions are only 0 and 1, so 2 trips the range assertion when printed.
    S.direction = 2;
    EXPECT_TRUE(raises<vrel::AssertException>([&] { printed([&](vrel::OutputStream &out) { S.print(out, describe); }); },
                                              "id >= 0 && id <= 1"));
    // A null describe callback trips an assertion that names it.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { printed([&](vrel::OutputStream &out) { S.print(out, nullptr); }); },
                                              "describeSortField"));
}

TEST(ValuesTest, SortFromParameters) {
    // Every word other than "name" maps to 9, so the "other" row shows get stores whatever the
    // parser returns.
    auto parse = [](const char *word) { return std::string(word) == "name" ? 1 : 9; };
    struct Case {
        const char *sort, *dir;
        int field, direction;
    } cases[] = {
        {nullptr, nullptr, 0, SortDirection_Ascending},  {"", "", 0, SortDirection_Ascending},
        {"name", "Descending", 1, SortDirection_Descending}, {"other", "asc", 9, SortDirection_Ascending},
        {nullptr, "down", 0, SortDirection_Descending},  {nullptr, "Asc", 0, SortDirection_Ascending},
        {nullptr, "D", 0, SortDirection_Descending},
    };
    // The rows accept "asc", "Asc", "Descending", "down" and "D". A missing or empty dir keeps the
    // default direction, and a missing or empty sort keeps field 0.
    for (const Case &c : cases) {
        Sort S;
        S.get(parameters({{"sort", c.sort}, {"dir", c.dir}}), parse, 0, SortDirection_Ascending);
        EXPECT_EQ(S.field, c.field) << (c.sort ? c.sort : "(none)");
        EXPECT_EQ(S.direction, c.direction) << (c.dir ? c.dir : "(none)");
    }
    Sort S;
    EXPECT_TRUE(raises<vrel::ServletException>([&] { S.get(parameters({{"dir", "x"}}), parse, 0, 0); },
                                               "Invalid 'dir' parameter value: x"));
    // Leading space is not trimmed: " asc" is rejected, with the space kept in the message.
    EXPECT_TRUE(raises<vrel::ServletException>([&] { S.get(parameters({{"dir", " asc"}}), parse, 0, 0); },
                                               "Invalid 'dir' parameter value:  asc"));
    // A null parser trips its assertion even when no sort parameter is given.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { S.get(parameters({}), nullptr, 0, 0); }, "parseSortField"));
    EXPECT_STREQ(Sort::directionDescription(0), "asc");
    EXPECT_STREQ(Sort::directionDescription(1), "desc");
    // directionDescription only accepts 0 and 1, as Sort::print does.
    EXPECT_TRUE(raises<vrel::AssertException>([] { Sort::directionDescription(-1); }, "id >= 0 && id <= 1"));
}

// printArray writes an empty set as []. Members come out quoted and ascending whatever the
// insertion order, so 42, 7, 1000000000000 print as 7, 42, 1000000000000, with the 64-bit value
// intact.
TEST(ValuesTest, JSONHelpers) {
    vrel::Bit set;
    EXPECT_EQ(printed([&](vrel::OutputStream &out) { JSON::printArray(out, "hosts", set); }), "\"hosts\":[]");
    for (int64_t n : {int64_t(42), int64_t(7), int64_t(1000000000000)})
        set.put(n);
    EXPECT_EQ(printed([&](vrel::OutputStream &out) { JSON::printArray(out, "hosts", set); }),
              "\"hosts\":[\"7\",\"42\",\"1000000000000\"]");
    struct Case {
        const char *value;
        bool expected;
    } cases[] = {{"true", true}, {"TRUE", true}, {"on", true}, {"ON", true}, {"1", true}, {"yes", false},
                 {"0", false},   {"", false},    {nullptr, false}, {"true ", false}, {"10", false}};
    // Only "true", "on" and "1" count as true, in either case, as a whole text. Trailing space,
    // "10", "yes", the empty text and null are all false.
    for (const Case &c : cases)
        EXPECT_EQ(JSON::parseBoolParameterValue(c.value), c.expected) << (c.value ? c.value : "(none)");
}

// The list writer stands in for printf and escapeJSON, and its answers must not change by a byte: every
// case is checked against the function it replaces, rounding ties and extremes included.
TEST(ValuesTest, JSONTextPrintsAsPrintfAndEscapeJSON) {
    // fixed1 must match snprintf "%.1f" byte for byte. That covers negative zero, values near
    // rounding ties, infinities, NaN and the smallest denormal.
    for (double d : {0.0, -0.0, -1.0, 0.05, 0.15, 0.25, 0.35, 2.675, 99.95, 99.96, 1e-300, 123456789.05, 1e300,
                     -1e308, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()}) {
        // 400 bytes hold the longest case: -1e308 prints as a sign, 309 digits and ".0", 312
        // characters.
        char expected[400];
        snprintf(expected, sizeof expected, "%.1f", d);
        EXPECT_EQ(JSON::Text().fixed1(d).string(), expected) << "%.1f of " << d;
    }
    // number must match std::to_string, including both ends of the long long range.
    for (long long n : {0LL, -1LL, 42LL, 1000000000000LL, std::numeric_limits<long long>::max(),
                        std::numeric_limits<long long>::min()})
        EXPECT_EQ(JSON::Text().number(n).string(), std::to_string(n));
    // Every byte from 1 to 255 in one text. escaped(s) placed between raw pieces must equal
    // escapeJSON(s) in the same place.
    std::string every;
    for (int b = 1; b < 256; b++)
        every += static_cast<char>(b);
    for (const char *s : {"", "plain", "a\"b\\c/d</script>", "\x01\x1f\x7f\b\f\n\r\t", "\xc3\xa9", every.c_str()})
        EXPECT_EQ(JSON::Text().raw("<").escaped(s).raw(">").string(), std::string("<") + String::escapeJSON(s) + ">")
            << s;
    // A null text appends nothing.
    EXPECT_EQ(JSON::Text().escaped(nullptr).string(), "");
    std::string longer(1000, 'x');
    // A 1000-character argument checks that print formats like printf at any length, and a
    // trailing empty print adds nothing.
    EXPECT_EQ(JSON::Text().print("%s|%d|%s", "a", 7, longer.c_str()).print("%s", "").string(), "a|7|" + longer);
    // writeTo sends the built text to the stream unchanged.
    EXPECT_EQ(printed([&](vrel::OutputStream &out) { JSON::Text().raw("{}").writeTo(out); }), "{}");
}

// Int hashes to the value itself, so 7 hashes to 7.
TEST(ValuesTest, IntegerKeys) {
    int a = 7, b = 7, c = -7;
    EXPECT_EQ(Int::cmp(&a, &b), 0);
    EXPECT_NE(Int::cmp(&a, &c), 0);
    EXPECT_EQ(Int::hash(&a), 7u);
    long long x = 0x123456789LL, y = 0x123456789LL, z = 0x23456789LL;
    EXPECT_EQ(LLong::cmp(&x, &y), 0);
    EXPECT_NE(LLong::cmp(&x, &z), 0); // equal low halves are still different keys
    // LLong's hash is the low 32 bits, so 0x123456789 and 0x23456789 collide even though cmp tells
    // them apart.
    EXPECT_EQ(LLong::hash(&x), 0x23456789u);
    EXPECT_EQ(LLong::hash(&x), LLong::hash(&z));
}
