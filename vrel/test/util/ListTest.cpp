#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"

using namespace vrel;

namespace {

std::string order(const List<const char> &list) {
    std::string out;
    for (const char *e : list)
        out += e;
    return out;
}

} // namespace

TEST(List, PushAppendPopKeepOrder) {
    const char *a = "a", *b = "b", *c = "c";
    List<const char> list;
    list.push(a);
    list.push(b);
    list.append(c);
    EXPECT_EQ(order(list), "bac");
    auto array = list.toArray();
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0], b);
    EXPECT_EQ(array[2], c);

    EXPECT_EQ(list.pop(), b);
    EXPECT_EQ(list.pop(), a);
    EXPECT_EQ(list.pop(), c);
    EXPECT_EQ(list.pop(), nullptr);
    EXPECT_EQ(list.length(), 0);
    // Emptied by pops, the tail is gone too: an append is the only element.
    list.append(a);
    list.push(b);
    EXPECT_EQ(order(list), "ba");
}

TEST(List, RemoveTakesTheFirstNodeOfThatPointer) {
    char x1[] = "x", x2[] = "x";
    const char *y = "y";
    List<const char> list;
    for (const char *e : {(const char *)x1, y, (const char *)x1, (const char *)x2})
        list.append(e);
    EXPECT_EQ(list.remove(x1), x1);
    auto array = list.toArray();
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0], y);
    EXPECT_EQ(array[1], x1);
    EXPECT_EQ(array[2], x2); // equal content, other pointer: untouched
    EXPECT_EQ(list.remove(nullptr), nullptr);
    EXPECT_EQ(list.remove("absent"), nullptr);
    EXPECT_EQ(list.length(), 3);

    // Removing the tail moves the tail back: the next append follows the new last element.
    EXPECT_EQ(list.remove(x2), x2);
    list.append(x2);
    EXPECT_EQ(list.toArray().back(), x2);
    EXPECT_EQ(list.length(), 3);
}

TEST(List, CatReverseFindAndClear) {
    const char *a = "a", *b = "b", *c = "c";
    List<const char> list, other;
    list.append(a);
    other.append(b);
    other.append(c);
    list.cat(&other);
    list.cat(&list);
    EXPECT_EQ(order(list), "abc");
    EXPECT_EQ(order(other), "bc");
    list.reverse();
    EXPECT_EQ(order(list), "cba");
    list.append(a);
    EXPECT_EQ(order(list), "cbaa");
    EXPECT_EQ(list.find([](const char *e) { return *e == 'b'; }), b);
    EXPECT_EQ(list.find([](const char *e) { return *e == 'z'; }), nullptr);
    list.clear();
    EXPECT_EQ(list.length(), 0);
    EXPECT_EQ(list.pop(), nullptr);
    // Nodes kept by clear are reused without mixing up the new elements.
    list.append(c);
    list.push(b);
    list.append(a);
    EXPECT_EQ(order(list), "bca");
}

TEST(List, CursorWalksHeadToTail) {
    int v[3] = {1, 2, 3};
    List<int> list;
    auto empty = list.iterator();
    EXPECT_FALSE(List<int>::hasNext(empty));
    EXPECT_EQ(List<int>::next(empty), nullptr);
    for (int &i : v)
        list.append(&i);
    List<int>::Cursor cursor;
    list.rewind(cursor);
    int sum = 0;
    while (List<int>::hasNext(cursor))
        sum = sum * 10 + *List<int>::next(cursor);
    EXPECT_EQ(sum, 123);
    EXPECT_EQ(List<int>::next(cursor), nullptr);

    // Removing each element as it is returned walks the whole list.
    auto c = list.iterator();
    int removed = 0;
    while (List<int>::hasNext(c))
        removed += list.remove(List<int>::next(c)) != nullptr;
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(list.length(), 0);

    // Removing or clearing ahead of the cursor is misuse, but the walk still ends.
    for (int &i : v)
        list.append(&i);
    c = list.iterator();
    List<int>::next(c);
    list.remove(&v[1]);
    list.clear();
    int steps = 0;
    while (List<int>::hasNext(c) && steps < 100) {
        List<int>::next(c);
        steps++;
    }
    EXPECT_LT(steps, 100);
}

TEST(List, MapRejectsChangesDuringTheWalk) {
    int v[2] = {1, 2};
    List<int> list;
    list.append(&v[0]);
    list.append(&v[1]);
    int calls = 0;
    EXPECT_EQ(raised<AssertException>([&] {
                  list.map([&](int *e) {
                      calls++;
                      list.append(e);
                  });
              }),
              "L->timestamp == stamp");
    EXPECT_EQ(calls, 1);

    // Clearing is no change the walk objects to; it ends the walk, as nothing is left.
    List<int> quiet;
    quiet.append(&v[0]);
    quiet.append(&v[1]);
    calls = 0;
    EXPECT_NO_THROW(quiet.map([&](int *) {
        calls++;
        quiet.clear();
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(quiet.length(), 0);
    // Popping an empty list is no change either.
    List<int> empty;
    empty.pop();
    EXPECT_NO_THROW(empty.map([](int *) {}));

}

TEST(List, ArgumentsAreChecked) {
    List<int> list;
    void (*none)(int *) = nullptr;
    bool (*nopredicate)(int *) = nullptr;
    EXPECT_EQ(raised<AssertException>([&] { list.map(none); }), "apply");
    EXPECT_EQ(raised<AssertException>([&] { list.find(nopredicate); }), "predicate");
    EXPECT_EQ(raised<AssertException>([&] { list.cat(nullptr); }), "list");
    EXPECT_EQ(raised<AssertException>([] { List<int>::alloc(nullptr); }), "arena");
}

TEST(List, LivesInAnArena) {
    Arena arena;
    List<int> *list = List<int>::alloc(&arena);
    EXPECT_EQ(list->arena(), &arena);
    std::vector<int> values(5000);
    for (int &v : values)
        list->append(&v);
    for (int i = 0; i < 100; i++)
        list->pop();
    auto array = list->toArray();
    EXPECT_EQ(array.size(), 4900u);
    EXPECT_EQ(array.get_allocator().resource(), &arena);
    EXPECT_EQ(array[0], &values[100]);
    // No delete: the arena takes the list and its nodes.
}
