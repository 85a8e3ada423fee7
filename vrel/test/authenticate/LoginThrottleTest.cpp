// The throttle of failed logins by address, without a server: what a check takes before its hash runs,
// whose failures a success clears, and that places are given back by checks that were not made.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// Checks under way hold their places: however many come at once, no more are let through than the
// failures the address may have; once they end without a failure the places are free again.
TEST_F(LoginThrottleTest, ChecksUnderWayCountBeforeTheirOutcome) {
    std::vector<std::unique_ptr<LoginThrottle::Attempt>> atOnce;
    int admitted = 0;
    for (int i = 0; i < 30; i++) {
        atOnce.push_back(std::make_unique<LoginThrottle::Attempt>("10.0.0.1"));
        if (!atOnce.back()->wait())
            admitted++;
        else
            EXPECT_GE(atOnce.back()->wait(), 1);
    }
    EXPECT_EQ(admitted, LoginThrottle::FreeFailures);
    EXPECT_TRUE(mayTry("10.0.0.2")) << "other addresses are never slowed";
    atOnce.clear(); // none was checked after all (the realm was busy)
    EXPECT_TRUE(mayTry("10.0.0.1"));

    // All fail: the address waits, and one check comes after each wait.
    for (int i = 0; i < 30; i++)
        atOnce.push_back(std::make_unique<LoginThrottle::Attempt>("10.0.0.3"));
    for (auto &a : atOnce)
        a->failed("admin");
    EXPECT_GE(LoginThrottle::Attempt("10.0.0.3").wait(), LoginThrottle::FirstWait - 1);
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

} // namespace
