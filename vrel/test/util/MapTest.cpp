/*
 * Tests Map, which stores pointer values under string keys, through its public calls. Keys match
 * without regard to case, and each key keeps the spelling it was first put with. Keys come back
 * newest first, and so do each key's values. The helpers turn results into std::string vectors,
 * flatten a walk into key=value entries, and wrap the va_list lookups vget and vgets in
 * printf-style variadic functions. The tests cover null keys and values, removal, formatted
 * lookups, the change check during map, other value types, maps backed by a memory resource, the
 * printed listing and a large key count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Map.hpp"

using namespace vrel;

namespace {

using Strings = std::vector<const char *>;

// Copies the C strings into std::string so that gtest compares text and not pointers.
std::vector<std::string> texts(const Strings &all) { return {all.begin(), all.end()}; }
/** The values of a key that must be there. */
std::vector<std::string> texts(const std::optional<Strings> &all) {
    // A missing array is a test failure here, not a crash: the expectation records it and an empty
    // vector is returned, so the calling comparison fails too.
    EXPECT_TRUE(all.has_value());
    return all ? texts(*all) : std::vector<std::string>{};
}

/** The walk as "key=value" entries, "key=null" for a key without values. */
std::vector<std::string> walk(Map<const char> &m) {
    std::vector<std::string> seen;
    // A key that has no values still gets one callback, with a null value, which is printed as
    // "null".
    m.map([&](const char *key, const char *value) { seen.push_back(std::string(key) + "=" + (value ? value : "null")); });
    return seen;
}

// The format attribute lets the compiler check the variadic arguments against the format; argument
// 2 is the format and checking starts at argument 3.
const char *vget(const Map<const char> &m, const char *format, ...) __attribute__((format(printf, 2, 3)));
const char *vget(const Map<const char> &m, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The va_list is handed on to the Map, and it has to be closed with va_end after that call
    // returns.
    const char *value = m.vget(format, ap);
    va_end(ap);
    return value;
}

std::optional<Strings> vgets(const Map<const char> &m, const char *format, ...) __attribute__((format(printf, 2, 3)));
std::optional<Strings> vgets(const Map<const char> &m, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::optional<Strings> values = m.vgets(format, ap);
    va_end(ap);
    return values;
}

} // namespace

// Lookups ignore case, so "accept" joins the "Accept" key and does not add a second key.
TEST(Map, KeysIgnoreCaseAndValuesAreNewestFirst) {
    Map<const char> m;
    m.put("Accept", "x");
    m.put("accept", "y");
    m.put("Host", "h");
    // Two keys remain, because "Accept" and "accept" count as the same key.
    EXPECT_EQ(m.length(), 2u);
    EXPECT_STREQ(m.get("ACCEPT"), "y");
    EXPECT_EQ(texts(m.gets("accept")), (std::vector<std::string>{"y", "x"}));
    // The key keeps the spelling it was first put with.
    EXPECT_EQ(texts(m.keys()), (std::vector<std::string>{"Host", "Accept"}));
    // values() goes through the keys newest first and gives each key's values newest first, so the
    // result is h, then y, then x.
    EXPECT_EQ(texts(m.values()), (std::vector<std::string>{"h", "y", "x"}));
    EXPECT_EQ(walk(m), (std::vector<std::string>{"Host=h", "Accept=y", "Accept=x"}));
    EXPECT_EQ(m.get("Accept-Language"), nullptr);
    EXPECT_FALSE(m.gets("Accept-Language").has_value()) << "an absent key has no array at all";
}

// set drops every value the key already has and leaves only the new one, so "1" and "2" are gone.
TEST(Map, SetPutNullAndRemove) {
    Map<const char> m;
    m.put("a", "1");
    m.put("A", "2");
    m.set("a", "3");
    EXPECT_EQ(texts(m.gets("a")), (std::vector<std::string>{"3"}));

    m.set("a", nullptr); // the key stays, without values
    EXPECT_TRUE(m.has("a"));
    EXPECT_EQ(m.get("a"), nullptr);
    EXPECT_EQ(texts(m.gets("a")), std::vector<std::string>{}) << "a key without values has an empty array";

    m.put("flag", nullptr);
    EXPECT_TRUE(m.has("FLAG"));
    EXPECT_EQ(m.get("flag"), nullptr);
    // flag was added after a, so it is walked first. Neither key has a value, so each appears
    // once, as null.
    EXPECT_EQ(walk(m), (std::vector<std::string>{"flag=null", "a=null"}));
    m.put("flag", "on");
    // Putting a real value on a key that had none leaves one entry, "flag=on", with no null entry
    // beside it.
    EXPECT_EQ(walk(m), (std::vector<std::string>{"flag=on", "a=null"}));

    // put and set both ignore a null key, so the length stays at 2.
    m.put(nullptr, "x");
    m.set(nullptr, "x");
    EXPECT_EQ(m.length(), 2u);
    EXPECT_FALSE(m.has(nullptr));
    EXPECT_EQ(m.get(nullptr), nullptr);

    m.put("b", "1");
    // Removal also ignores case. Removing an absent key or a null key changes nothing.
    m.remove("FLAG");
    m.remove("absent");
    m.remove(nullptr);
    EXPECT_EQ(texts(m.keys()), (std::vector<std::string>{"b", "a"}));
    m.remove("b"); // the newest key
    m.remove("a"); // the last one
    EXPECT_EQ(m.length(), 0u);
    EXPECT_TRUE(m.keys().empty());

    m.put("x", "1");
    m.put("y", "2");
    // clear drops all keys; the has check below confirms that "x" no longer matches.
    m.clear();
    EXPECT_EQ(m.length(), 0u);
    EXPECT_FALSE(m.has("x"));
}

// hasValue is true when any value of the key contains the given text, compared without case.
// "ALIVE" matches inside "keep-alive".
TEST(Map, HasValueMatchesSubstringsWithoutCase) {
    Map<const char> m;
    m.put("Connection", "keep-alive");
    m.put("Connection", "Upgrade");
    EXPECT_TRUE(m.hasValue("connection", "upgrade"));
    EXPECT_TRUE(m.hasValue("connection", "ALIVE"));
    EXPECT_FALSE(m.hasValue("connection", "close"));
    // A null key or a null text never matches, and neither does a key that has no entry.
    EXPECT_FALSE(m.hasValue("connection", nullptr));
    EXPECT_FALSE(m.hasValue(nullptr, "upgrade"));
    EXPECT_FALSE(m.hasValue("Accept", "upgrade"));
}

TEST(Map, FormattedKeys) {
    Map<const char> m;
    m.put("param.7", "seven");
    m.put("param.7", "sept");
    // "PARAM.%d" with 7 formats to "PARAM.7", which finds "param.7" without regard to case. The
    // newest value, "sept", is returned.
    EXPECT_STREQ(vget(m, "PARAM.%d", 7), "sept");
    EXPECT_EQ(texts(vgets(m, "param.%s", "7")), (std::vector<std::string>{"sept", "seven"}));
    EXPECT_EQ(vget(m, "param.%d", 8), nullptr);
    // Keys are cut to 255 bytes, so a longer formatted key cannot match a longer stored one.
    std::string longKey(300, 'k');
    m.put(longKey.c_str(), "long");
    // The 300-byte formatted key is cut to its first 255 bytes, which do not match the stored key.
    EXPECT_EQ(vget(m, "%s", longKey.c_str()), nullptr);
    longKey.resize(255);
    m.put(longKey.c_str(), "fits");
    // When both sides are exactly 255 bytes, the formatted lookup finds the key.
    EXPECT_STREQ(vget(m, "%s", longKey.c_str()), "fits");
}

// Each change runs on a fresh map holding a={1} and b={3,2}, inside the first callback of a walk.
TEST(Map, ChangingTheMapDuringAWalkIsAnError) {
    struct Change {
        const char *what;
        void (*change)(Map<const char> &);
    } changes[] = {
        {"put", [](Map<const char> &m) { m.put("new", "v"); }},
        {"put of an existing key", [](Map<const char> &m) { m.put("a", "v"); }},
        {"set", [](Map<const char> &m) { m.set("a", "v"); }},
        {"remove of the key being walked", [](Map<const char> &m) { m.remove("b"); }},
        {"remove of an absent key", [](Map<const char> &m) { m.remove("zz"); }},
        {"clear", [](Map<const char> &m) { m.clear(); }},
    };
    // The no-op cases are checked too: a remove of an absent key and a put of an existing key must
    // raise, just like a real change.
    for (const Change &c : changes) {
        Map<const char> m;
        m.put("a", "1");
        m.put("b", "2");
        m.put("b", "3");
        int calls = 0;
        std::string error = raised<AssertException>([&] {
            m.map([&](const char *, const char *) {
                calls++;
                c.change(m);
            });
        });
        // The expected message is the text of the failed check, which compares the map's timestamp
        // with the stamp taken when the walk began.
        EXPECT_EQ(error, "M->timestamp == stamp") << c.what;
        EXPECT_EQ(calls, 1) << c.what; // raised at once, before the walk goes on
    }
    // Reading during a walk is fine.
    Map<const char> m;
    m.put("a", "1");
    int calls = 0;
    // has and get only read, so they do not trip the change check. The map has one key with one
    // value, so calls ends at 1.
    m.map([&](const char *key, const char *) { calls += m.has(key) && m.get(key); });
    EXPECT_EQ(calls, 1);
}

// The template argument is the pointee type, so this map holds Cookie pointers.
TEST(Map, ValuesOfAnyPointerType) {
    struct Cookie {
        int id;
    } c1{1}, c2{2};
    Map<Cookie> cookies;
    cookies.put("session", &c1);
    cookies.put("Session", &c2);
    EXPECT_EQ(cookies.get("SESSION"), &c2);
    // Values come back newest first, and the pointers are the ones that were put.
    EXPECT_EQ(cookies.values(), (std::vector<Cookie *>{&c2, &c1}));
}

// A monotonic buffer resource stands in for the arena: both release everything at once and
// ignore single frees.
TEST(Map, ArenaMapLeavesItsNodesToTheArena) {
    std::pmr::monotonic_buffer_resource arena;
    {
        // The map is built on the resource and destroyed at the end of this block, while the
        // resource is still alive.
        Map<const char> m(&arena);
        m.put("a", "1");
        m.put("a", "2");
        m.set("a", "3");
        m.put("b", "4");
        m.remove("b");
        // The two puts were replaced by set, and b was removed, so only a=3 is left to walk.
        EXPECT_EQ(walk(m), (std::vector<std::string>{"a=3"}));
    }
    std::pmr::memory_resource *none = nullptr;
    // A null resource is rejected when the map is built, with the message "arena".
    EXPECT_EQ(raised<AssertException>([&] { Map<const char> m(none); }), "arena");
}

// list prints keys newest first. Each key shows its values as pointers, newest first, or {null}
// when it has none.
TEST(Map, ListPrintsKeysAndValuePointers) {
    char v1[] = "1", v2[] = "2";
    Map<char> m;
    m.put("a", v1);
    m.put("a", v2);
    m.put("b", nullptr);
    char expected[128];
    // The expected text is built with snprintf because %p output differs between platforms. 128
    // bytes is enough for two pointers.
    snprintf(expected, sizeof expected, "{b={null}, a={%p, %p}}\n", (void *)v2, (void *)v1);
    // CaptureStdout redirects stdout so that the printed listing can be read back as a string.
    testing::internal::CaptureStdout();
    m.list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    Map<char> empty;
    testing::internal::CaptureStdout();
    empty.list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{}\n");
}

// Past IndexFrom keys lookups go through a hash index; it must answer exactly as the list did, on the
// heap and in an arena, through removals, clears and keys that differ only in case.
TEST(Map, ManyKeysKeepTheirOrderAndIgnoreCase) {
    // The same steps run on a heap map and on a map in a monotonic resource.
    std::pmr::monotonic_buffer_resource arena;
    Map<const char> heap, inArena(&arena);
    for (Map<const char> *m : {&heap, &inArena}) {
        std::vector<std::string> names;
        // The 3000 keys are Name0 to Name2999.
        for (int i = 0; i < 3000; i++)
            names.push_back("Name" + std::to_string(i));
        for (const std::string &name : names)
            m->put(name.c_str(), "first");
        for (const std::string &name : names) // the same keys in upper case: no new key
            m->put(std::string("NAME" + name.substr(4)).c_str(), "second");
        EXPECT_EQ(m->length(), names.size());
        // name2999 holds both values, newest first: "second", then "first".
        EXPECT_EQ(texts(m->gets("name2999")), (std::vector<std::string>{"second", "first"}));
        EXPECT_STREQ(m->keys().front(), "Name2999") << "newest first, with the spelling first put";
        EXPECT_FALSE(m->has("name3000"));
        // Removing every even index leaves the 1500 odd-numbered keys.
        for (int i = 0; i < 3000; i += 2)
            m->remove(names[(size_t)i].c_str());
        EXPECT_EQ(m->length(), 1500u);
        EXPECT_FALSE(m->has("NAME0"));
        EXPECT_TRUE(m->has("name1"));
        // A key that was removed can be put again, and it is found under another case.
        m->put("name0", "again");
        EXPECT_STREQ(m->get("Name0"), "again");
        m->clear();
        EXPECT_FALSE(m->has("name1"));
        // After clear the map still works: a new key starts with only its own value.
        m->put("Name1", "after clear");
        EXPECT_EQ(texts(m->gets("NAME1")), (std::vector<std::string>{"after clear"}));
    }
}
