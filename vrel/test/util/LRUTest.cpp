/*
 * Tests LRU, a map from C-string keys to values kept in recency order. get moves an entry to the
 * newest end, and put of a present key replaces its value without moving it. removeEldest pops
 * from the eldest end, and rewind/next walk from eldest to newest. Keys compare by content rather
 * than pointer, and a walk continues past a removal with the removed entry's follower.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "util/LRU.hpp"

using namespace vrel;

namespace {

// Each key maps to itself, so a walk reads as a string.
class LRUTest : public ::testing::Test {
protected:
    // Each letter key is stored as its own value, taken from key's static table, so the pointers
    // outlive the call.
    void fill(const char *keys) {
        for (const char *k = keys; *k; k++)
            lru.put(key(*k), key(*k));
    }
    // Only the letters 'a' to 'f' index the table.
    const char *key(char c) {
        static const char *names[] = {"a", "b", "c", "d", "e", "f"};
        return names[c - 'a'];
    }
    // rest continues from the current cursor until next returns null. walk rewinds first.
    std::string rest() {
        std::string out;
        for (const char *v; (v = lru.next());)
            out += v;
        return out;
    }
    std::string walk() {
        lru.rewind();
        return rest();
    }

    LRU<const char *> lru{16};
};

} // namespace

TEST_F(LRUTest, GetMakesAnEntryTheMostRecent) {
    fill("abc");
    EXPECT_STREQ(lru.get("a"), "a");
    // After get("a"), the order from eldest is b, c, a.
    EXPECT_EQ(walk(), "bca");
    EXPECT_STREQ(lru.removeEldest(), "b");
    EXPECT_STREQ(lru.removeEldest(), "c");
    EXPECT_STREQ(lru.removeEldest(), "a");
    EXPECT_EQ(lru.removeEldest(), nullptr);
    EXPECT_EQ(lru.length(), 0);
    EXPECT_EQ(lru.get("a"), nullptr);
}

TEST_F(LRUTest, PutOfAPresentKeyKeepsItsRecency) {
    fill("ab");
    std::string key = "a"; // an equal key in other memory
    // put returns the value it replaced, and "a" stays eldest, so removeEldest returns the new
    // value "A".
    EXPECT_STREQ(lru.put(key.c_str(), "A"), "a");
    EXPECT_EQ(lru.length(), 2);
    EXPECT_STREQ(lru.removeEldest(), "A");
    EXPECT_STREQ(lru.remove("b"), "b");
    EXPECT_EQ(lru.remove("b"), nullptr);
    EXPECT_EQ(lru.length(), 0);
}

TEST_F(LRUTest, IterationRunsFromTheEldest) {
    EXPECT_EQ(walk(), "");
    fill("a");
    EXPECT_EQ(walk(), "a");
    // Once a walk has returned everything, next keeps returning null.
    EXPECT_EQ(lru.next(), nullptr);
    fill("bcd");
    EXPECT_EQ(walk(), "abcd");
    lru.get("b");
    // get("b") moves b after d.
    EXPECT_EQ(walk(), "acdb");
}

TEST_F(LRUTest, RemovalDuringIterationContinuesWithTheFollower) {
    // before lists what next must return ahead of the removal. after is what rest must produce
    // once the entry is gone.
    struct {
        const char *name;
        const char *before; // returned before the removal
        std::function<void(LRU<const char *> &)> remove;
        const char *after;
    } cases[] = {
        {"the returned entry", "a", [](auto &l) { l.remove("a"); }, "bcd"},
        {"a returned middle entry", "ab", [](auto &l) { l.remove("b"); }, "cd"},
        {"the eldest, returned", "a", [](auto &l) { l.removeEldest(); }, "bcd"},
        {"an entry not yet returned", "ab", [](auto &l) { l.remove("d"); }, "c"},
        {"the head before any entry", "", [](auto &l) { l.remove("d"); }, "abc"},
        {"the eldest before any entry", "", [](auto &l) { l.removeEldest(); }, "bcd"},
        {"the last returned entry", "abcd", [](auto &l) { l.remove("d"); }, ""},
    };
    for (auto &c : cases) {
        // Empties the map through removeEldest, so each case starts from abcd.
        while (lru.removeEldest()) {
        }
        fill("abcd");
        lru.rewind();
        for (const char *b = c.before; *b; b++)
            ASSERT_STREQ(lru.next(), key(*b)) << c.name;
        c.remove(lru);
        EXPECT_EQ(rest(), c.after) << c.name;
    }
}

TEST_F(LRUTest, RemovedNodesAreReused) {
    // More removals than spare nodes, then new entries: every entry must still be found.
    std::vector<std::string> keys;
    // The strings are built before any c_str is taken, so the key pointers stay valid for all
    // rounds.
    for (int i = 0; i < 40; i++)
        keys.push_back("k" + std::to_string(i));
    for (int round = 0; round < 3; round++) {
        for (auto &k : keys)
            lru.put(k.c_str(), k.c_str());
        for (int i = 0; i < 40; i += 2)
            EXPECT_EQ(lru.remove(keys[i].c_str()), keys[i].c_str());
        EXPECT_EQ(lru.length(), 20);
        for (int i = 1; i < 40; i += 2)
            EXPECT_EQ(lru.get(keys[i].c_str()), keys[i].c_str());
        while (lru.removeEldest()) {
        }
    }
}

TEST_F(LRUTest, NullKeysAreRejected) {
    // raised returns the assertion's message, and all three calls must fail on the key check.
    EXPECT_EQ(raised<AssertException>([&] { lru.put(nullptr, "v"); }), "key");
    EXPECT_EQ(raised<AssertException>([&] { lru.get(nullptr); }), "key");
    EXPECT_EQ(raised<AssertException>([&] { lru.remove(nullptr); }), "key");
}
