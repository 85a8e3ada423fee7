// The bound on the reverse lookups of new hosts' addresses running at once. The resolver is a stand-in
// (a mock): no resolver on this machine can be made to hang, and a flood of new agents is only costly
// while lookups hang.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/NameLookup.hpp"
#include "support/Wait.hpp"

namespace corvan::test {
namespace {

/** Resolvers that hang until released, counting the lookups that reached them. */
struct Hanging {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int entered = 0;
    static inline bool released = false;

    static std::string resolve(const std::string &address) {
        std::unique_lock<std::mutex> lock(mutex);
        entered++;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
        return "name-of-" + address;
    }
};

std::string known(const std::string &address) { return address == "192.0.2.7" ? "seven.example.org" : ""; }

struct Restore {
    ~Restore() { NameLookup::resolver = NameLookup::systemResolver; }
};

TEST(NameLookup, PastTheBoundANewHostKeepsItsAddress) {
    Restore restore;
    NameLookup::resolver = Hanging::resolve;
    std::vector<std::string> names(NameLookup::AtOnce);
    std::vector<std::thread> lookups;
    for (int i = 0; i < NameLookup::AtOnce; i++)
        lookups.emplace_back([&names, i] { names[i] = NameLookup::hostName(("192.0.2." + std::to_string(i + 1)).c_str(), 600000); });
    {
        std::unique_lock<std::mutex> lock(Hanging::mutex);
        Hanging::changed.wait(lock, [] { return Hanging::entered == NameLookup::AtOnce; });
    }
    EXPECT_EQ(NameLookup::running(), NameLookup::AtOnce);
    // The bound is full: no lookup starts, the host is named by its address.
    EXPECT_EQ(NameLookup::hostName("192.0.2.200", 1000), "192.0.2.200");
    {
        std::lock_guard<std::mutex> lock(Hanging::mutex);
        EXPECT_EQ(Hanging::entered, NameLookup::AtOnce) << "a lookup past the bound reached the resolver";
        Hanging::released = true;
    }
    Hanging::changed.notify_all();
    for (std::thread &t : lookups)
        t.join();
    for (int i = 0; i < NameLookup::AtOnce; i++)
        EXPECT_EQ(names[i], "name-of-192.0.2." + std::to_string(i + 1));
    // Places come free as the lookups' threads end, and lookups run again.
    ASSERT_TRUE(waitUntil([] { return NameLookup::running() == 0; }));
    NameLookup::resolver = known;
    struct Case {
        const char *address, *name;
    } cases[] = {
        {"192.0.2.7", "seven.example.org"},
        {"192.0.2.8", "192.0.2.8"}, // no name: the address
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NameLookup::hostName(c.address, 600000), c.name) << c.address;
}

} // namespace
} // namespace corvan::test
