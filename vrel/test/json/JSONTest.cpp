#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/MemoryLimit.hpp"
#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"

using namespace vrel;

namespace {

/** Collects the events as "type" or "type:value", separated by blanks. */
struct Events {
    std::string text;
    JSONElement element{};

    Events() {
        element.context = this;
        element.handler = [](JSONElement *el) {
            std::string &t = static_cast<Events *>(el->context)->text;
            if (!t.empty())
                t += ' ';
            t += std::to_string(el->type);
            switch (el->type) {
            case JSON::Key:
            case JSON::String:
                t += std::string(":") + el->value.string;
                break;
            case JSON::Integer:
                t += ":" + std::to_string(el->value.integer);
                break;
            case JSON::Real: {
                char s[64];
                snprintf(s, sizeof s, ":%g", el->value.real);
                t += s;
                break;
            }
            case JSON::Boolean:
                t += el->value.boolean ? ":true" : ":false";
                break;
            }
        };
    }
};

std::string events(const char *json) {
    Events e;
    JSON::parse(json, &e.element);
    return e.text;
}

} // namespace

TEST(JSON, EventSequences) {
    struct Case {
        const char *json;
        const char *events;
    } cases[] = {
        {"", ""},
        {" \r\n\t\n ", ""},
        {"{\"a\":[1,2.5,\"x\",true,null]}", "6 0:a 8 1:1 2:2.5 3:x 4:true 5 9 7"},
        {"{}", "6 7"},
        {"[]", "8 9"},
        {"[{}, [], {\"k\": {}}]", "8 6 7 8 9 6 0:k 6 7 7 9"},
        {"\"bare\"", "3:bare"},
        {"-12", "1:-12"},
        {"01", "1:1"},
        {"false", "4:false"},
        {"null", "5"},
        {"[-0.5, 1e3, 2E-2, 3.25e+1]", "8 2:-0.5 2:1000 2:0.02 2:32.5 9"},
        {"[9223372036854775807, -9223372036854775808]", "8 1:9223372036854775807 1:-9223372036854775808 9"},
        // Strings arrive as written: escapes are not decoded.
        {"[\"\\u00e9\\n\\\"\\/\"]", "8 3:\\u00e9\\n\\\"\\/ 9"},
        {"{\"name\":\"café ☕\"}", "6 0:name 3:café ☕ 7"},
        {"{\"version\":\"5.34\",\"url\":\"https://example.net/release\",\"notes\":[]}",
         "6 0:version 3:5.34 0:url 3:https://example.net/release 0:notes 8 9 7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(events(c.json), c.events);
    }
}

TEST(JSON, ErrorsWithLineAndColumn) {
    struct Case {
        const char *json;
        const char *message;
        const char *before; // events delivered before the error
    } cases[] = {
        {"1 2", "JSON error at line 1, column 3 -- syntax error, unexpected integer, expecting end of file", "1:1"},
        {"{\"a\" 1}", "JSON error at line 1, column 6 -- syntax error, unexpected integer, expecting ':'", "6 0:a"},
        {"{\"a\":1,}", "JSON error at line 1, column 8 -- syntax error, unexpected '}', expecting string", "6 0:a 1:1"},
        {"{", "JSON error at line 1, column 2 -- syntax error, unexpected end of file, expecting string", "6"},
        {"[1", "JSON error at line 1, column 3 -- syntax error, unexpected end of file, expecting ',' or ']'", "8 1:1"},
        {"[1,]", "JSON error at line 1, column 4 -- syntax error, unexpected ']'", "8 1:1"},
        {"}", "JSON error at line 1, column 1 -- syntax error, unexpected '}', expecting end of file", ""},
        {"[\n  1,\n  @]", "JSON error at line 3, column 3 -- invalid token '@'", "8 1:1"},
        {"\n\n  tru", "JSON error at line 3, column 3 -- invalid token 't'", ""},
        {"[\"a\tb\"]", "JSON error at line 1, column 2 -- invalid token '\"'", ""},
        {"[1, \"a\x7f\"]", "JSON error at line 1, column 5 -- invalid token '\"'", "8 1:1"},
        {"[\"\\x\"]", "JSON error at line 1, column 2 -- invalid token '\"'", ""},
        {"\"open", "JSON error at line 1, column 1 -- invalid token '\"'", ""},
        {"-", "JSON error at line 1, column 1 -- invalid token '-'", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Events e;
        try {
            JSON::parse(c.json, &e.element);
            FAIL() << "accepted";
        } catch (const AssertException &x) {
            EXPECT_STREQ(x.message(), c.message);
        }
        EXPECT_EQ(e.text, c.before);
    }
}

TEST(JSON, NumbersOutOfRange) {
    struct Case {
        const char *json;
        const char *message;
    } cases[] = {
        {"[1, 99999999999999999999]", "For input string 99999999999999999999"},
        {"-9223372036854775809", "For input string -9223372036854775809"},
        {"{\"r\": 1e999}", "For input string 1e999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            events(c.json);
            FAIL();
        } catch (const NumberFormatException &x) {
            EXPECT_STREQ(x.message(), c.message);
        }
    }
}

TEST(JSON, NestingDepthIsBounded) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string deep = nested(2000);
    EXPECT_EQ(events(deep.c_str()).size(), 4000u * 2 - 1);
    std::string tooDeep = nested(20000);
    try {
        events(tooDeep.c_str());
        FAIL();
    } catch (const AssertException &x) {
        EXPECT_NE(strstr(x.message(), " -- memory exhausted"), nullptr) << x.message();
    }
}

TEST(JSON, HandlerFailureEndsTheParse) {
    Events e;
    e.element.handler = [](JSONElement *el) {
        std::string &t = static_cast<Events *>(el->context)->text;
        t += std::to_string(el->type) + " ";
        if (el->type == JSON::Integer && el->value.integer == 2)
            THROW(IOException, "stop at %lld", (long long)el->value.integer);
    };
    try {
        JSON::parse("[1, 2, 3]", &e.element);
        FAIL();
    } catch (const IOException &x) {
        EXPECT_STREQ(x.message(), "stop at 2");
    }
    EXPECT_EQ(e.text, "8 1 1 ");
}

TEST(JSON, ArgumentsAreChecked) {
    Events e;
    struct Case {
        const char *json;
        JSONElement *el;
        const char *message;
    } cases[] = {
        {"[]", nullptr, "el"},
        {nullptr, &e.element, "json"},
    };
    for (const auto &c : cases) {
        try {
            JSON::parse(c.json, c.el);
            FAIL();
        } catch (const AssertException &x) {
            EXPECT_STREQ(x.message(), c.message);
        }
    }
    JSONElement noHandler{};
    try {
        JSON::parse("[]", &noHandler);
        FAIL();
    } catch (const AssertException &x) {
        EXPECT_STREQ(x.message(), "el->handler");
    }
}

TEST(JSON, ParsesShareNothingAcrossThreads) {
    std::string feed = "[";
    for (int i = 0; i < 500; i++)
        feed += std::string(i ? "," : "") + "{\"version\":\"5." + std::to_string(i) + "\",\"size\":" + std::to_string(i) + "}";
    feed += "]";
    const std::string expected = events(feed.c_str());
    std::vector<int> same(6);
    std::vector<std::thread> threads;
    for (auto &s : same)
        threads.emplace_back([&feed, &expected, &s] {
            for (int i = 0; i < 20; i++)
                s += events(feed.c_str()) == expected;
        });
    for (auto &t : threads)
        t.join();
    for (int s : same)
        EXPECT_EQ(s, 20);
}

// Under the memory limit the scanner cannot copy a 2 MB text (the text itself lives in a mapping of its own):
// the parse raises MemoryException instead of ending the process.
TEST(JSON, ScannerFailureRaises) {
    if (test::underMemoryLimit()) {
        size_t size = (size_t)2 << 20;
        char *text = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(text, MAP_FAILED);
        memset(text, ' ', size - 1);
        text[0] = '1';
        text[size - 1] = 0;
        Events e;
        try {
            JSON::parse(text, &e.element);
            FAIL() << "parsed";
        } catch (const MemoryException &x) {
            EXPECT_STREQ(x.message(), "out of dynamic memory in yy_scan_bytes()");
        }
        munmap(text, size);
        return;
    }
    test::runUnderMemoryLimit();
}
