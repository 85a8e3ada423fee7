/*
 * Tests Set, a hash set of pointers that uses caller-supplied compare and hash functions and,
 * optionally, an arena. The helpers build string sets and list a set's members in sorted order,
 * since walk order follows the buckets. The tests cover the bucket count chosen from a hint, how
 * put replaces a member, cursor iteration with removal, the change check during map, the four set
 * operations, null or mismatched operands, argument checks and results that stay in an arena.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/Set.hpp"
#include "util/StringKey.hpp"

using namespace vrel;

namespace {

using StrSet = Set<const char *>;

// Every set made here uses hint 0, so it has 127 buckets and compares members by text through
// StringKey.
StrSet strings(std::initializer_list<const char *> members, Arena *arena = nullptr) {
    StrSet set(0, &StringKey::cmp, &StringKey::hash, arena);
    for (const char *m : members)
        set.put(m);
    return set;
}

// map visits members in bucket order, so they are sorted before joining to give a result that does
// not depend on that order.
std::string sorted(StrSet &set) {
    std::vector<std::string> members;
    set.map([&](const char *m) { members.push_back(m); });
    std::sort(members.begin(), members.end());
    std::string out;
    for (auto &m : members)
        out += m;
    return out;
}

// Compares without case; here it only serves as a compare function that differs from
// StringKey::cmp.
int caseless(const char *a, const char *b) { return strcasecmp(a, b); }

} // namespace

TEST(Set, BucketCountStartsAt127) {
    struct {
        int hint, buckets;
    } cases[] = {{0, 127}, {128, 127}, {509, 127}, {510, 509}, {1022, 1021}, {65521, 32771}, {65522, 65521}};
    for (auto c : cases)
        EXPECT_EQ(StrSet(c.hint, &StringKey::cmp, &StringKey::hash).buckets(), c.buckets) << c.hint;
}

TEST(Set, PutReplacesTheStoredMember) {
    std::string first = "admin", second = "admin";
    StrSet set(0, &StringKey::cmp, &StringKey::hash);
    set.put(first.c_str());
    set.put(second.c_str());
    // The two strings are equal, so the second put replaces the first member and the length stays
    // 1.
    EXPECT_EQ(set.length(), 1);
    EXPECT_TRUE(set.member("admin"));
    EXPECT_FALSE(set.member("user"));
    set.rewind();
    // The stored pointer is the second string's, not the first's.
    EXPECT_EQ(set.next(), second.c_str());
    EXPECT_EQ(set.next(), nullptr);
    // After the replaced member's text is gone, lookups use the new one.
    first.assign("xxxxx");
    EXPECT_TRUE(set.member("admin"));
    // remove returns the stored pointer. A second remove finds nothing and returns null.
    EXPECT_EQ(set.remove("admin"), second.c_str());
    EXPECT_EQ(set.remove("admin"), nullptr);
    EXPECT_EQ(set.length(), 0);
}

TEST(Set, IterationAndRemovalUnderTheCursor) {
    // "a".."c" land in buckets 97..99 of 127: iteration is alphabetical.
    StrSet set = strings({"c", "a", "b"});
    set.rewind();
    EXPECT_STREQ(set.next(), "a");
    EXPECT_STREQ(set.remove("b"), "b"); // next in line: the cursor moves past it
    EXPECT_STREQ(set.next(), "c");
    EXPECT_EQ(set.next(), nullptr);

    StrSet empty = strings({});
    empty.rewind();
    EXPECT_EQ(empty.next(), nullptr);
}

TEST(Set, MapDetectsChanges) {
    // Each change must raise inside the walk. This includes a put of a member that is already
    // there and a remove of an absent member.
    StrSet set = strings({"a", "b"});
    for (auto change : std::vector<std::function<void()>>{[&] { set.put("a"); }, [&] { set.put("z"); },
                                                          [&] { set.remove("absent"); }})
        EXPECT_EQ(raised<AssertException>([&] { set.map([&](const char *) { change(); }); }), "S->timestamp == stamp");
}

TEST(Set, Operations) {
    std::string sharedInT = "b";
    StrSet s = strings({"a", "b", "c"});
    StrSet t = strings({sharedInT.c_str(), "c", "d"});
    // union_ has everything in either set, inter the shared members, minus those in s but not in
    // t, and diff those in exactly one of the two.
    StrSet u = StrSet::union_(&s, &t);
    StrSet i = StrSet::inter(&s, &t);
    StrSet m = StrSet::minus(&s, &t);
    StrSet d = StrSet::diff(&s, &t);
    EXPECT_EQ(sorted(u), "abcd");
    EXPECT_EQ(sorted(i), "bc");
    EXPECT_EQ(sorted(m), "a");
    EXPECT_EQ(sorted(d), "ad");
    // Members are shared, not copied; union keeps t's of equal members, inter the smaller set's.
    u.rewind();
    bool fromT = false;
    // Walks the union to see whether "b" is the pointer from t.
    for (const char *p; (p = u.next());)
        fromT |= p == sharedInT.c_str();
    EXPECT_TRUE(fromT);
    StrSet big = strings({"a", "b", "c", "e", "f"});
    // big has five members and t has three, so the intersection keeps t's pointer. The remove
    // below returns that pointer.
    StrSet inter = StrSet::inter(&big, &t);
    EXPECT_EQ(sorted(inter), "bc");
    EXPECT_EQ(inter.remove("b"), sharedInT.c_str());

    // The operands are unchanged.
    EXPECT_EQ(sorted(s), "abc");
    EXPECT_EQ(sorted(t), "bcd");
}

TEST(Set, OperationsWithANullOperand) {
    // A null operand acts as an empty set, while the other operand decides the result.
    StrSet s = strings({"a", "b"});
    struct {
        const char *name;
        std::function<StrSet()> op;
        const char *expected;
    } cases[] = {
        {"union s null", [&] { return StrSet::union_(nullptr, &s); }, "ab"},
        {"union t null", [&] { return StrSet::union_(&s, nullptr); }, "ab"},
        {"inter s null", [&] { return StrSet::inter(nullptr, &s); }, ""},
        {"inter t null", [&] { return StrSet::inter(&s, nullptr); }, ""},
        {"minus s null", [&] { return StrSet::minus(nullptr, &s); }, ""},
        {"minus t null", [&] { return StrSet::minus(&s, nullptr); }, "ab"},
        {"diff s null", [&] { return StrSet::diff(nullptr, &s); }, "ab"},
        {"diff t null", [&] { return StrSet::diff(&s, nullptr); }, "ab"},
    };
    for (auto &c : cases) {
        StrSet r = c.op();
        EXPECT_EQ(sorted(r), c.expected) << c.name;
        // The result stands on its own.
        r.put("z");
        EXPECT_FALSE(s.member("z")) << c.name;
    }
    // With both operands null, minus names s as the missing argument, and the other three
    // operations name t.
    EXPECT_EQ(raised<AssertException>([] { StrSet::union_(nullptr, nullptr); }), "t");
    EXPECT_EQ(raised<AssertException>([] { StrSet::inter(nullptr, nullptr); }), "t");
    EXPECT_EQ(raised<AssertException>([] { StrSet::diff(nullptr, nullptr); }), "t");
    EXPECT_EQ(raised<AssertException>([] { StrSet::minus(nullptr, nullptr); }), "s");
}

TEST(Set, OperandsMustBeOfOneKind) {
    // The message lists all three fields that must agree between the operands.
    const char *expected = "s->cmp == t->cmp && s->hash == t->hash && s->arena == t->arena";
    Arena arena;
    StrSet s = strings({"a"});
    StrSet otherCmp(0, &caseless, &StringKey::hash);
    StrSet inArena = strings({"a"}, &arena);
    // otherCmp differs only in its compare function, and inArena differs only in its arena. Either
    // difference makes every operation raise.
    for (StrSet *t : {&otherCmp, &inArena}) {
        EXPECT_EQ(raised<AssertException>([&] { StrSet::union_(&s, t); }), expected);
        EXPECT_EQ(raised<AssertException>([&] { StrSet::inter(&s, t); }), expected);
        EXPECT_EQ(raised<AssertException>([&] { StrSet::minus(&s, t); }), expected);
        EXPECT_EQ(raised<AssertException>([&] { StrSet::diff(&s, t); }), expected);
    }
}

TEST(Set, ArgumentsAreChecked) {
    StrSet set(0, &StringKey::cmp, &StringKey::hash);
    void (*none)(const char *) = nullptr;
    // A negative hint, a null compare, a null hash and a null member are each rejected with the
    // matching message.
    EXPECT_EQ(raised<AssertException>([] { StrSet(-1, &StringKey::cmp, &StringKey::hash); }), "hint >= 0");
    EXPECT_EQ(raised<AssertException>([] { StrSet(0, nullptr, &StringKey::hash); }), "cmp");
    EXPECT_EQ(raised<AssertException>([] { StrSet(0, &StringKey::cmp, nullptr); }), "hash");
    EXPECT_EQ(raised<AssertException>([&] { set.put(nullptr); }), "member");
    EXPECT_EQ(raised<AssertException>([&] { set.member(nullptr); }), "member");
    EXPECT_EQ(raised<AssertException>([&] { set.remove(nullptr); }), "member");
    EXPECT_EQ(raised<AssertException>([&] { set.map(none); }), "apply");
}

TEST(Set, OperationResultsStayInTheArena) {
    Arena arena;
    // A hint of 600 lies between 510 and 1021, so s gets 509 buckets, as the next line expects.
    StrSet *s = StrSet::alloc(&arena, 600, &StringKey::cmp, &StringKey::hash);
    StrSet *t = StrSet::alloc(&arena, 0, &StringKey::cmp, &StringKey::hash);
    EXPECT_EQ(s->buckets(), 509);
    s->put("a");
    s->put("b");
    t->put("b");
    // s has 509 buckets and t has 127. 509 taken as a hint gives 127 by the table above, so the
    // union does not keep s's size.
    StrSet u = StrSet::union_(s, t);
    EXPECT_EQ(u.arena(), &arena);
    EXPECT_EQ(u.buckets(), 127); // the larger bucket count, taken as a hint
    EXPECT_EQ(sorted(u), "ab");
    StrSet i = StrSet::inter(s, t);
    EXPECT_EQ(i.arena(), &arena);
    EXPECT_EQ(sorted(i), "b");
}
