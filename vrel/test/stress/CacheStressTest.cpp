#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "../support/Watchdog.hpp"
#include "thread/Cache.hpp"

using namespace vrel;

namespace {

// Writers keep left == right; readers and walks check it. A torn object means a borrow let a writer in.
struct Object {
    int64_t id;
    int64_t left = 0;
    int64_t right = 0;
};

constexpr int Keys = 64;
constexpr int Borrowers = 8;
constexpr int Rounds = 20000;

} // namespace

TEST(CacheStress, BorrowersPutsRemovesAndWalks) {
    Watchdog watchdog("the cache stress run", std::chrono::seconds(240));
    std::vector<Object> objects(Keys);
    Cache<int64_t, Object> cache(Keys);
    for (int64_t i = 0; i < Keys; i++) {
        objects[(size_t)i].id = i;
        cache.put(i, &objects[(size_t)i]);
    }
    std::atomic<int64_t> torn{0}, borrowed{0}, writes{0};
    std::atomic<bool> running{true};

    std::vector<std::thread> threads;
    for (int b = 0; b < Borrowers; b++) {
        threads.emplace_back([&, b] {
            std::mt19937 random((unsigned)b);
            for (int i = 0; i < Rounds; i++) {
                int64_t key = random() % Keys;
                bool write = random() % 10 == 0;
                Object *o = write ? cache.getForWrite(key) : cache.getForRead(key);
                if (!o)
                    continue; // removed just now
                borrowed++;
                if (o->id != key || o->left != o->right)
                    torn++;
                if (write) {
                    o->left++;
                    o->right++;
                    writes++;
                }
                cache.returnBorrowed(key);
            }
        });
    }
    // Takes objects out and puts them back; removal waits for every borrow to end.
    threads.emplace_back([&] {
        std::mt19937 random(99);
        while (running) {
            int64_t key = random() % Keys;
            if (Object *o = cache.remove(key)) {
                if (o->id != key)
                    torn++;
                std::this_thread::yield();
                cache.put(key, o);
            }
        }
    });
    // Walks every object, borrowing another one for reading in the middle of each visit (always one with
    // a greater key: a thread that holds two objects at once takes them in one order).
    threads.emplace_back([&] {
        while (running) {
            cache.mapRead([&](int64_t key, Object *o) {
                if (o->id != key || o->left != o->right)
                    torn++;
                int64_t other = key + 1;
                if (Object *n = other < Keys ? cache.getForRead(other) : nullptr) {
                    if (n->left != n->right)
                        torn++;
                    cache.returnBorrowed(other);
                }
            });
        }
    });
    for (int b = 0; b < Borrowers; b++)
        threads[(size_t)b].join();
    running = false;
    for (size_t t = Borrowers; t < threads.size(); t++)
        threads[t].join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(borrowed.load(), 0);
    int64_t total = 0;
    for (auto &o : objects)
        total += o.left;
    EXPECT_EQ(total, writes.load()); // no write lost
    EXPECT_EQ(cache.size(), (size_t)Keys);
}
