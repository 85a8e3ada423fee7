/*
 * Tests the generic Table hash map: how the bucket count follows the size hint, put/get/remove,
 * the iteration order shared by keys, map, toArray and the next cursor, cursor behaviour under
 * removal, map's change detection, argument checks, binding reuse and arena placement. IdTable
 * hashes each key to itself, so a key lands in bucket key mod buckets, which lets tests predict
 * the walk order. StrTable uses StringKey, so keys compare by text, not by pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/StringKey.hpp"
#include "util/Table.hpp"

using namespace vrel;

namespace {

using StrTable = Table<const char *, const char *>;

// Keys that are their own hash make bucket placement predictable.
int idCmp(uint64_t a, uint64_t b) { return a == b ? 0 : 1; }
// With 19 buckets, 20 and 39 both land in bucket 1 alongside 1, while 0 and 2 each have a bucket
// of their own.
uint64_t idHash(uint64_t id) { return id; }
using IdTable = Table<uint64_t, int *>;

} // namespace

TEST(Table, BucketCountFollowsTheHint) {
    struct {
        int hint, buckets;
    } cases[] = {{0, 19},       {37, 19},       {38, 37},       {67, 37},       {68, 67},     {128, 127},
                 {509, 127},    {510, 509},     {1022, 1021},   {2054, 2053},   {4094, 4093}, {8192, 8191},
                 {16382, 16381}, {32772, 32771}, {65521, 32771}, {65522, 65521}, {1 << 30, 65521}};
    // The count is the largest tabled prime strictly below the hint, with a floor of 19 and a
    // ceiling of 65521. For example, 37 gives 19 but 38 gives 37, and 65521 gives 32771.
    for (auto c : cases)
        EXPECT_EQ(StrTable(c.hint, &StringKey::cmp, &StringKey::hash).buckets(), c.buckets) << c.hint;
}

TEST(Table, PutGetRemove) {
    StrTable table(0, &StringKey::cmp, &StringKey::hash);
    // Keys compare by text, so the second put replaces the value, returns the old one and leaves
    // the length at 1.
    std::string key1 = "host", key2 = "host"; // equal text, different pointers
    EXPECT_EQ(table.put(key1.c_str(), "first"), nullptr);
    EXPECT_STREQ(table.put(key2.c_str(), "second"), "first");
    EXPECT_EQ(table.length(), 1);
    EXPECT_STREQ(table.get("host"), "second");
    EXPECT_TRUE(table.has("host"));
    // has accepts a null key and answers false, whereas put, get and remove assert on one.
    EXPECT_FALSE(table.has(nullptr));
    EXPECT_FALSE(table.has("other"));
    EXPECT_EQ(table.get("other"), nullptr);
    EXPECT_STREQ(table.remove("host"), "second");
    EXPECT_EQ(table.remove("host"), nullptr);
    EXPECT_EQ(table.length(), 0);
    EXPECT_FALSE(table.has("host"));
    // A removed binding is reused for the next key without leaking the old one's value.
    table.put("service", "s");
    EXPECT_STREQ(table.get("service"), "s");
    EXPECT_EQ(table.get("host"), nullptr);
}

TEST(Table, IterationRunsBucketByBucketNewestFirst) {
    int v[40];
    IdTable table(0, &idCmp, &idHash); // 19 buckets
    for (uint64_t id : {20, 1, 39, 2, 0})
        table.put(id, &v[id]);
    // Bucket 0: 0; bucket 1: 39, 1, 20 (newest first); bucket 2: 2.
    std::vector<uint64_t> expected{0, 39, 1, 20, 2};
    // keys, map, toArray and the next cursor all visit the bindings in this same
    // bucket-then-newest order.
    auto keys = table.keys();
    EXPECT_EQ(std::vector<uint64_t>(keys.begin(), keys.end()), expected);

    std::vector<uint64_t> mapped;
    table.map([&](uint64_t key, int *&) { mapped.push_back(key); });
    EXPECT_EQ(mapped, expected);

    auto pairs = table.toArray();
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[1].first, 39u);
    EXPECT_EQ(pairs[1].second, &v[39]);

    std::vector<int *> values;
    table.rewind();
    // next signals the end with nullptr, so this walk assumes no stored value is null.
    for (int *p; (p = table.next());)
        values.push_back(p);
    std::vector<int *> expectedValues;
    for (uint64_t id : expected)
        expectedValues.push_back(&v[id]);
    EXPECT_EQ(values, expectedValues);
    // Once the cursor is exhausted, next keeps returning nullptr.
    EXPECT_EQ(table.next(), nullptr);
}

TEST(Table, StringKeysFollowTheirHash) {
    // "a".."e" hash to 97..101: buckets 2..6 of 19, so the walk is alphabetical.
    StrTable table(0, &StringKey::cmp, &StringKey::hash);
    for (const char *k : {"d", "b", "e", "a", "c"})
        table.put(k, k);
    std::string walked;
    for (const char *k : table.keys())
        walked += k;
    EXPECT_EQ(walked, "abcde");
    EXPECT_EQ(StringKey::hash(""), 0u);
    EXPECT_EQ(StringKey::hash("a"), 97u);
    // Bytes count as signed and the high bits fold back in.
    EXPECT_EQ(StringKey::hash("\xff"), 0xFFFFFFFF0FFFFF0Fu);
    EXPECT_EQ(StringKey::hash("abcdefgh"), 0x89ABAA8u);
}

TEST(Table, RemovingUnderTheCursorContinuesWithTheSuccessor) {
    int v[40];
    IdTable table(0, &idCmp, &idHash);
    for (uint64_t id : {1, 20, 39, 3})
        table.put(id, &v[id]);
    // Order: 39, 20, 1 (bucket 1), 3 (bucket 3).
    table.rewind();
    EXPECT_EQ(table.next(), &v[39]);
    // Removing the binding the cursor would visit next moves the cursor on to that binding's
    // successor.
    EXPECT_EQ(table.remove(20), &v[20]); // the cursor's next binding
    EXPECT_EQ(table.next(), &v[1]);
    EXPECT_EQ(table.remove(1), &v[1]); // already returned: no effect on the cursor
    EXPECT_EQ(table.next(), &v[3]);
    EXPECT_EQ(table.next(), nullptr);
}

TEST(Table, NextOnAnEmptyTableKeepsTheCursor) {
    int v[2];
    IdTable table(0, &idCmp, &idHash);
    table.rewind();
    // nullptr on an empty table does not leave the cursor spent: a binding added afterwards is
    // still returned.
    EXPECT_EQ(table.next(), nullptr);
    table.put(5, &v[0]);
    EXPECT_EQ(table.next(), &v[0]);
    EXPECT_EQ(table.next(), nullptr);
}

TEST(Table, MapDetectsChanges) {
    int v[3];
    IdTable table(0, &idCmp, &idHash);
    table.put(1, &v[0]);
    table.put(2, &v[1]);

    // Replacing values through the reference is allowed.
    table.map([&](uint64_t, int *&value) { value = &v[2]; });
    EXPECT_EQ(table.get(1), &v[2]);

    struct {
        const char *name;
        std::function<void()> change;
    } changes[] = {
        {"put of a new key", [&] { table.put(99, &v[0]); }},
        {"put of a bound key", [&] { table.put(1, &v[0]); }},
        {"remove of an absent key", [&] { table.remove(1000); }},
    };
    for (auto &c : changes) {
        int calls = 0;
        EXPECT_EQ(raised<AssertException>([&] {
                      table.map([&](uint64_t, int *&) {
                          calls++;
                          c.change();
                      });
                  }),
                  "H->timestamp == stamp")
            << c.name;
        // A put of a new key, a put that rebinds an existing key, and even the removal of an
        // absent key all trip the stamp check; the callback runs once before the assertion.
        EXPECT_EQ(calls, 1) << c.name;
    }
}

TEST(Table, ArgumentsAreChecked) {
    StrTable table(0, &StringKey::cmp, &StringKey::hash);
    void (*none)(const char *, const char *&) = nullptr;
    EXPECT_EQ(raised<AssertException>([] { StrTable(-1, &StringKey::cmp, &StringKey::hash); }), "hint >= 0");
    EXPECT_EQ(raised<AssertException>([] { StrTable(0, nullptr, &StringKey::hash); }), "cmp");
    EXPECT_EQ(raised<AssertException>([] { StrTable(0, &StringKey::cmp, nullptr); }), "hash");
    EXPECT_EQ(raised<AssertException>([&] { table.put(nullptr, "v"); }), "key");
    EXPECT_EQ(raised<AssertException>([&] { table.get(nullptr); }), "key");
    EXPECT_EQ(raised<AssertException>([&] { table.remove(nullptr); }), "key");
    EXPECT_EQ(raised<AssertException>([&] { table.map(none); }), "apply");
}

TEST(Table, ChurnReusesBindings) {
    // Many removals then puts: the bounded free list and the heap must agree (the leak checker
    // catches a binding dropped by either).
    std::vector<int> values(1000);
    // A hint of 1000 gives 509 buckets. Three full fill-and-empty rounds make removed bindings be
    // reused by later puts.
    IdTable table(1000, &idCmp, &idHash);
    for (int round = 0; round < 3; round++) {
        for (uint64_t i = 0; i < values.size(); i++)
            table.put(i, &values[i]);
        EXPECT_EQ(table.length(), 1000);
        for (uint64_t i = 0; i < values.size(); i++)
            ASSERT_EQ(table.remove(i), &values[i]);
        EXPECT_EQ(table.length(), 0);
    }
}

TEST(Table, LivesInAnArena) {
    Arena arena;
    int v[300];
    IdTable *table = IdTable::alloc(&arena, 600, &idCmp, &idHash);
    EXPECT_EQ(table->arena(), &arena);
    EXPECT_EQ(table->buckets(), 509);
    for (uint64_t i = 0; i < 300; i++)
        table->put(i, &v[i]);
    for (uint64_t i = 0; i < 300; i += 2)
        table->remove(i);
    EXPECT_EQ(table->length(), 150);
    EXPECT_EQ(table->get(7), &v[7]);
    // keys() builds its vector with the arena as its memory resource.
    EXPECT_EQ(table->keys().get_allocator().resource(), &arena);

    // Without an arena, alloc gives a heap table.
    IdTable *heap = IdTable::alloc(nullptr, 0, &idCmp, &idHash);
    EXPECT_EQ(heap->arena(), nullptr);
    delete heap;
}
