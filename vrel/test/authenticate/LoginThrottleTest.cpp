// The throttle of failed logins by address, without a server: what a check takes before its hash runs,
// whose failures a success clears, that places are given back by checks that were not made, how many
// logins may wait for the checks under way, that logins answered busy count, which logins go ahead of
// others' at the password checks, and that what it keeps is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../support/Wait.hpp"
#include "authenticate/LoginThrottle.hpp"

using namespace vrel;

namespace {

class LoginThrottleTest : public ::testing::Test {
protected:
    void SetUp() override { LoginThrottle::reset(); }
    void TearDown() override { LoginThrottle::reset(); }
    /** Whether a login of the address may be checked now (nothing is checked: the place goes back). */
    static bool mayTry(const char *address) { return LoginThrottle::Attempt(address).wait() == 0; }
    /** A checked login of user from the address that failed, or succeeded; false when it had to wait
     *  instead. */
    static bool check(const char *address, const char *user, bool verifies) {
        LoginThrottle::Attempt attempt(address);
        if (attempt.wait())
            return false;
        if (verifies)
            attempt.succeeded(user);
        else
            attempt.failed(user);
        return true;
    }
    static bool fail(const char *address, const char *user) { return check(address, user, false); }
    static bool succeed(const char *address, const char *user) { return check(address, user, true); }
};

// Checks under way hold their places: no more are let through at once than the failures the address may
// have. A login past them waits for one to end: it goes through when that one succeeded, and is refused
// when they failed.
TEST_F(LoginThrottleTest, ChecksUnderWayCountBeforeTheirOutcome) {
    using LoginThrottle::Attempt;
    std::vector<std::unique_ptr<Attempt>> atOnce;
    for (int i = 0; i < LoginThrottle::FreeFailures; i++) {
        atOnce.push_back(std::make_unique<Attempt>("10.0.0.1"));
        EXPECT_EQ(atOnce.back()->wait(), 0) << i;
    }
    EXPECT_TRUE(mayTry("10.0.0.2")) << "other addresses are never slowed";
    std::atomic<int> sixth{-1};
    std::thread late([&] { sixth = Attempt("10.0.0.1").wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sixth, -1) << "a sixth login is not checked while five are under way";
    atOnce.back()->succeeded("vigil");
    late.join();
    EXPECT_EQ(sixth, 0) << "a check that succeeded frees its place for the login that waited";
    atOnce.clear(); // none of the others was checked after all (the realm was busy)
    EXPECT_TRUE(mayTry("10.0.0.1"));

    // Guesses sent at once: five are checked and fail; none of those that waited meanwhile is checked.
    for (int i = 0; i < LoginThrottle::FreeFailures; i++)
        atOnce.push_back(std::make_unique<Attempt>("10.0.0.3"));
    std::atomic<int> admitted{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 25; i++)
        waiting.emplace_back([&] {
            if (!Attempt("10.0.0.3").wait())
                admitted++;
        });
    for (auto &a : atOnce)
        a->failed("admin");
    for (auto &t : waiting)
        t.join();
    EXPECT_EQ(admitted, 0);
    EXPECT_GE(Attempt("10.0.0.3").wait(), LoginThrottle::FirstWait - 1);
}

// A success clears the failures of its own name only: the guesser's own good logins, between guesses
// of another account, never buy more guesses.
TEST_F(LoginThrottleTest, SuccessClearsOnlyItsOwnNamesFailures) {
    for (int round = 0; round < LoginThrottle::FreeFailures; round++) {
        EXPECT_TRUE(fail("10.0.1.1", "admin")) << round;
        if (round < LoginThrottle::FreeFailures - 1) {
            EXPECT_TRUE(succeed("10.0.1.1", "vigil")) << round;
        }
    }
    EXPECT_FALSE(mayTry("10.0.1.1")) << "five guesses of admin, then a wait";
    EXPECT_FALSE(succeed("10.0.1.1", "vigil")) << "its own good login waits too";

    // One's own typos are one's own to clear, and the address's other failures stay.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(fail("10.0.1.2", "ops"));
    EXPECT_TRUE(fail("10.0.1.2", "admin"));
    EXPECT_TRUE(succeed("10.0.1.2", "ops"));
    for (int i = 0; i < LoginThrottle::FreeFailures - 1; i++)
        EXPECT_TRUE(fail("10.0.1.2", "admin")) << i;
    EXPECT_FALSE(mayTry("10.0.1.2")) << "the failure of admin before ops's success still counts";

    // The right password of the account whose failures they were clears them.
    for (int i = 0; i < LoginThrottle::FreeFailures - 1; i++)
        EXPECT_TRUE(fail("10.0.1.3", "ops"));
    EXPECT_TRUE(succeed("10.0.1.3", "ops"));
    for (int i = 0; i < LoginThrottle::FreeFailures; i++)
        EXPECT_TRUE(fail("10.0.1.3", "ops")) << i;
    EXPECT_FALSE(mayTry("10.0.1.3"));
}

// A flood of logins from addresses whose checks are all under way: a few wait for one of them to end,
// of each address and in the whole server (each holds a processor thread while it waits), and the rest
// are refused at once. An address with nothing under way is never refused. Once the checks under way
// succeed, those that waited go on to their own checks.
TEST_F(LoginThrottleTest, FewLoginsWaitTheRestAreRefusedAtOnce) {
    using LoginThrottle::Attempt;
    const struct {
        const char *what;
        int addresses, each, waiting;
    } cases[] = {
        {"one address", 1, 30, LoginThrottle::WaitingPerAddress},
        {"several addresses", 4, LoginThrottle::WaitingPerAddress, LoginThrottle::WaitingInAll},
    };
    static_assert(4 * LoginThrottle::WaitingPerAddress > LoginThrottle::WaitingInAll);
    for (const auto &c : cases) {
        LoginThrottle::reset();
        auto address = [](int a) { return "10.0.2." + std::to_string(a + 1); };
        std::vector<std::unique_ptr<Attempt>> underWay;
        for (int a = 0; a < c.addresses; a++)
            for (int i = 0; i < LoginThrottle::FreeFailures; i++)
                underWay.push_back(std::make_unique<Attempt>(address(a).c_str()));
        std::atomic<int> refused{0}, admitted{0};
        std::vector<std::thread> flood;
        for (int a = 0; a < c.addresses; a++)
            for (int i = 0; i < c.each; i++)
                flood.emplace_back([&, a] {
                    Attempt late(address(a).c_str());
                    (late.wait() ? refused : admitted)++;
                });
        const int count = c.addresses * c.each;
        int most = 0; // waiting at once, as often as it is looked at
        EXPECT_TRUE(waitUntil(
            [&] {
                most = std::max(most, LoginThrottle::waiting());
                return refused + admitted >= count - c.waiting;
            },
            60))
            << c.what;
        EXPECT_LE(most, c.waiting) << c.what;
        EXPECT_EQ(LoginThrottle::waiting(), c.waiting) << c.what;
        EXPECT_EQ(refused, count - c.waiting) << c.what;
        EXPECT_TRUE(mayTry("10.0.2.200")) << c.what << ": an address with nothing under way";
        for (auto &a : underWay)
            a->succeeded("vigil");
        for (auto &t : flood)
            t.join();
        EXPECT_EQ(admitted, c.waiting) << c.what;
        EXPECT_EQ(LoginThrottle::waiting(), 0) << c.what;
    }
}

// A login the realm was too busy to check counts as a failure: a flood whose logins are all answered
// busy waits as one whose checks failed does.
TEST_F(LoginThrottleTest, LoginsAnsweredBusyCountAsFailures) {
    for (int i = 0; i < LoginThrottle::FreeFailures; i++) {
        LoginThrottle::Attempt attempt("10.0.5.1");
        ASSERT_EQ(attempt.wait(), 0) << i;
        attempt.busy("admin");
    }
    EXPECT_GE(LoginThrottle::Attempt("10.0.5.1").wait(), LoginThrottle::FirstWait - 1);
    EXPECT_TRUE(mayTry("10.0.5.2")) << "other addresses are never slowed";
}

// Which logins go ahead of others' when the password checks are full: an address's only check under way,
// while it has failed no login lately; a success since then does not bring it back, so a guesser with an
// account of its own cannot buy its guesses a place ahead.
TEST_F(LoginThrottleTest, LoginsOfAddressesWithoutFailuresGoAhead) {
    using LoginThrottle::Attempt;
    {
        Attempt first("10.0.6.1");
        EXPECT_TRUE(first.ahead());
        Attempt second("10.0.6.1");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_FALSE(second.ahead()) << "one at a time of an address";
        first.succeeded("ops");
        second.succeeded("ops");
    }
    EXPECT_TRUE(Attempt("10.0.6.1").ahead()) << "successes do not count";
    for (const char *how : {"failed", "busy"}) {
        std::string address = std::string("10.0.6.") + (how[0] == 'f' ? "2" : "3");
        {
            Attempt attempt(address.c_str());
            EXPECT_TRUE(attempt.ahead()) << how;
            if (how[0] == 'f')
                attempt.failed("vigil");
            else
                attempt.busy("vigil");
        }
        EXPECT_TRUE(succeed(address.c_str(), "vigil")) << how;
        Attempt after(address.c_str());
        EXPECT_EQ(after.wait(), 0) << how << ": its own success cleared the failure";
        EXPECT_FALSE(after.ahead()) << how << ": but not that it failed lately";
    }
    EXPECT_TRUE(Attempt("10.0.6.4").ahead());
}

// A name longer than a user name may be is not kept: its failures count against the address, and its
// success (were there one) clears none of them; a name as long as a user name may be is kept. Whatever
// names are sent, what the throttle keeps stays small.
TEST_F(LoginThrottleTest, LongNamesCountButAreNotKept) {
    const struct {
        size_t length;
        bool kept;
    } cases[] = {{LoginThrottle::NameBytes, true}, {LoginThrottle::NameBytes + 1, false}};
    for (const auto &c : cases) {
        std::string address = "10.0.3." + std::to_string(c.length), name(c.length, 'n');
        for (int i = 0; i < LoginThrottle::FreeFailures - 1; i++)
            EXPECT_TRUE(fail(address.c_str(), name.c_str()));
        EXPECT_TRUE(succeed(address.c_str(), name.c_str()));
        EXPECT_TRUE(fail(address.c_str(), "other"));
        EXPECT_EQ(mayTry(address.c_str()), c.kept) << c.length << " bytes: its success cleared its own failures";
    }

    // Five long names from each of five addresses.
    LoginThrottle::reset();
    for (int a = 0; a < 5; a++)
        for (int i = 0; i < LoginThrottle::FreeFailures; i++)
            EXPECT_TRUE(fail(("10.0.4." + std::to_string(a)).c_str(), std::string(1 << 20, (char)('a' + i)).c_str()));
    EXPECT_LT(LoginThrottle::stored(), 16u * 1024);
}

} // namespace
