// The throttle of failed logins by address, without a server: what a check takes before its hash runs,
// whose failures a success clears, that places are given back by checks that were not made, how many
// logins may wait for the checks under way, that logins answered busy count only against addresses
// that used their free checks, in which line of the password checks each login waits, who holds the
// places in front and who gives way, where a login verified lately is taken without a check, and that
// what it keeps is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../support/Wait.hpp"
#include "authenticate/LoginThrottle.hpp"
#include "store/Principal.hpp"
#include "thread/Gate.hpp"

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
        LoginThrottle::Attempt attempt(address, user);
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
            Attempt a("10.0.0.3");
            if (!a.wait() && !a.full())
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
// succeed, those that waited go on to their own checks. Addresses without failures refused because their
// own share or the server's room is full are told so (busy), which is no fault of theirs and costs them
// nothing; addresses with failures wait for those (429). Waiting logins of addresses with
// failures never take the room of those without.
TEST_F(LoginThrottleTest, FewLoginsWaitTheRestAreRefusedAtOnce) {
    using LoginThrottle::Attempt;
    const struct {
        const char *what;
        int addresses, each, waiting;
        bool failing, full;
    } cases[] = {
        {"one address", 1, 30, LoginThrottle::WaitingPerAddress, false, true},
        {"several addresses", 4, LoginThrottle::WaitingPerAddress, LoginThrottle::WaitingInAll, false, true},
        {"several failing addresses", 4, LoginThrottle::WaitingPerAddress, LoginThrottle::WaitingInAll, true, false},
    };
    static_assert(4 * LoginThrottle::WaitingPerAddress > LoginThrottle::WaitingInAll);
    for (const auto &c : cases) {
        LoginThrottle::reset();
        auto address = [](int a) { return "10.0.2." + std::to_string(a + 1); };
        std::vector<std::unique_ptr<Attempt>> underWay;
        for (int a = 0; a < c.addresses; a++) {
            if (c.failing) {
                EXPECT_TRUE(fail(address(a).c_str(), "admin"));
            }
            for (int i = c.failing; i < LoginThrottle::FreeFailures; i++)
                underWay.push_back(std::make_unique<Attempt>(address(a).c_str()));
        }
        std::atomic<int> waited{0}, full{0}, admitted{0};
        std::vector<std::thread> flood;
        for (int a = 0; a < c.addresses; a++)
            for (int i = 0; i < c.each; i++)
                flood.emplace_back([&, a] {
                    Attempt late(address(a).c_str());
                    (late.wait() ? waited : late.full() ? full : admitted)++;
                });
        const int count = c.addresses * c.each;
        int most = 0; // waiting at once, as often as it is looked at
        EXPECT_TRUE(waitUntil(
            [&] {
                most = std::max(most, LoginThrottle::waiting());
                return waited + full + admitted >= count - c.waiting;
            },
            60))
            << c.what;
        EXPECT_LE(most, c.waiting) << c.what;
        EXPECT_EQ(LoginThrottle::waiting(), c.waiting) << c.what;
        EXPECT_EQ(waited + full, count - c.waiting) << c.what;
        EXPECT_EQ(full, c.full ? count - c.waiting : 0) << c.what;
        EXPECT_TRUE(mayTry("10.0.2.200")) << c.what << ": an address with nothing under way";
        if (c.failing) {
            // The room of addresses without failures is still there: one of them past its checks waits.
            std::vector<std::unique_ptr<Attempt>> clean;
            for (int i = 0; i < LoginThrottle::FreeFailures; i++)
                clean.push_back(std::make_unique<Attempt>("10.0.2.201"));
            std::atomic<int> sixth{-1};
            std::thread late([&] {
                Attempt a("10.0.2.201");
                sixth = a.wait() ? 429 : a.full() ? 503 : 0;
            });
            EXPECT_TRUE(waitUntil([&] { return LoginThrottle::waiting() == c.waiting + 1; })) << c.what;
            clean.back()->succeeded("vigil");
            late.join();
            EXPECT_EQ(sixth, 0) << c.what << ": it waited, and its turn came";
        }
        for (auto &a : underWay)
            a->succeeded("vigil");
        for (auto &t : flood)
            t.join();
        EXPECT_EQ(admitted, c.waiting) << c.what;
        EXPECT_EQ(LoginThrottle::waiting(), 0) << c.what;
    }
}

// A login that waited the whole time for its address's checks under way (which wait for the password
// checks themselves) is not checked: an address without failures is told the server is busy, which
// costs it nothing; one with failures must wait.
TEST_F(LoginThrottleTest, ALoginThatWaitedTooLongIsBusyUnlessItsAddressFails) {
    using LoginThrottle::Attempt;
    const struct {
        const char *address;
        bool failing;
    } cases[] = {{"10.0.7.1", false}, {"10.0.7.2", true}};
    std::vector<std::unique_ptr<Attempt>> underWay;
    for (const auto &c : cases) {
        if (c.failing) {
            EXPECT_TRUE(fail(c.address, "admin"));
        }
        for (int i = c.failing; i < LoginThrottle::FreeFailures; i++)
            underWay.push_back(std::make_unique<Attempt>(c.address));
    }
    std::vector<int> answers(2, -1);
    std::vector<std::thread> late;
    for (int i = 0; i < 2; i++)
        late.emplace_back([&, i] {
            Attempt a(cases[i].address);
            answers[i] = a.wait() ? 429 : a.full() ? 503 : 0;
        });
    for (auto &t : late)
        t.join();
    EXPECT_EQ(answers, (std::vector<int>{503, 429}));
    underWay.clear();
    EXPECT_TRUE(mayTry("10.0.7.1"));
}

// A login the realm had no room to check counts as a failure only where the address has used its free
// checks: a flood whose addresses wait after their failures pays for its refusals as for its checks,
// while the server's lack of room is never charged to an address below them, so one typo, then a flood,
// does not turn an honest address's refusals into a wait that doubles. Each row: the address's failures
// before the login answered busy, whether it counted, and the wait after it. Below the free checks the
// row shows it by the failures the address may still have before its wait; past them, by the wait, which
// doubled (counted) rather than ended.
TEST_F(LoginThrottleTest, LoginsAnsweredBusyCountOnlyPastTheFreeChecks) {
    using LoginThrottle::Attempt;
    const struct {
        int before;
        bool counts;
        int waitAfter; // more than this many seconds; 0: none at all
    } cases[] = {
        {0, false, 0},
        {1, false, 0},
        {LoginThrottle::FreeFailures - 1, false, 0},
        {LoginThrottle::FreeFailures, true, LoginThrottle::FirstWait},
        {LoginThrottle::FreeFailures + 1, true, 2 * LoginThrottle::FirstWait},
    };
    auto address = [](int row) { return "10.0.5." + std::to_string(row + 1); };
    // The login answered busy, once the address's wait after its failures (if any) is over.
    auto answeredBusy = [&](int row) {
        const std::string from = address(row);
        int wait = Attempt(from.c_str()).wait();
        if (wait)
            std::this_thread::sleep_for(std::chrono::seconds(wait - 1));
        EXPECT_TRUE(waitUntil([&] { return mayTry(from.c_str()); }, 2 * LoginThrottle::MostWait)) << cases[row].before;
        Attempt attempt(from.c_str(), "admin");
        ASSERT_EQ(attempt.wait(), 0) << cases[row].before;
        attempt.busy("admin");
    };
    const int rows = (int)std::size(cases);
    for (int row = 0; row < rows; row++)
        for (int i = 0; i < std::min(cases[row].before, LoginThrottle::FreeFailures); i++)
            EXPECT_TRUE(fail(address(row).c_str(), "admin")) << cases[row].before;
    // Past the free checks each failure comes after the wait that the last one set.
    for (int row = 0; row < rows; row++)
        for (int i = LoginThrottle::FreeFailures; i < cases[row].before; i++) {
            int wait = Attempt(address(row).c_str()).wait();
            std::this_thread::sleep_for(std::chrono::seconds(std::max(0, wait - 1)));
            EXPECT_TRUE(waitUntil([&] { return fail(address(row).c_str(), "admin"); }, 2 * LoginThrottle::MostWait));
        }
    for (int row = 0; row < rows; row++) {
        const auto &c = cases[row];
        const std::string from = address(row);
        answeredBusy(row);
        int wait = Attempt(from.c_str()).wait();
        if (!c.counts) {
            EXPECT_EQ(wait, 0) << c.before << " failures before: its refusal cost it nothing";
            // All of its free checks are still there: the refusal took none of them.
            int checked = 0;
            while (checked < 2 * LoginThrottle::FreeFailures && fail(from.c_str(), "admin"))
                checked++;
            EXPECT_EQ(checked, LoginThrottle::FreeFailures - c.before) << c.before << " failures before";
        } else {
            EXPECT_GT(wait, c.waitAfter) << c.before << " failures before: counted, the wait doubled";
        }
    }
    EXPECT_TRUE(mayTry("10.0.5.99")) << "other addresses are never slowed";
}

// In which line of the password checks a login waits: first a user whose login succeeded at that
// address while the address failed none since, all of its checks at once; then a login from an address
// without failures, whatever its name where that name earned no place there, one check at a time (its
// others last); last a login from an address that failed lately. A failure ends the place in front, and
// a success while the failure is recent does not bring it back: a guesser with an account of its own
// cannot buy its guesses a place in front. A login verified lately (no hash made) keeps a user in front
// but never puts one there: the password of the account that every monitored host holds must not put
// addresses first for nothing.
TEST_F(LoginThrottleTest, LinesOfThePasswordChecks) {
    using LoginThrottle::Attempt;
    using Line = Gate::Line;
    auto line = [](const char *address, const char *user) { return Attempt(address, user).line(); };
    EXPECT_EQ(line("10.0.6.1", "ops"), Line::Second) << "no record";
    {
        Attempt first("10.0.6.1", "ops"), second("10.0.6.1", "ops");
        EXPECT_EQ(first.line(), Line::Second);
        EXPECT_EQ(second.line(), Line::Third) << "a new address has one check at a time in the middle line";
        first.succeeded("ops");
        second.busy("ops");
    }
    EXPECT_EQ(line("10.0.6.1", "ops"), Line::First) << "a success, and no refusal for lack of room counted";
    {
        std::vector<std::unique_ptr<Attempt>> atOnce;
        for (int i = 0; i < LoginThrottle::FreeFailures; i++) {
            atOnce.push_back(std::make_unique<Attempt>("10.0.6.1", "ops"));
            EXPECT_EQ(atOnce.back()->line(), Line::First) << "honest logins behind one address, " << i;
        }
        atOnce.front()->failed("admin");
        atOnce.pop_back(); // not checked after all: its place goes back
        EXPECT_EQ(line("10.0.6.1", "ops"), Line::Third) << "its first failure ends the place in front";
        for (auto &a : atOnce)
            a->succeeded("ops");
    }
    EXPECT_EQ(line("10.0.6.1", "ops"), Line::Third) << "successes after a recent failure do not bring it back";

    LoginThrottle::verified("10.0.6.2", "vigil");
    EXPECT_EQ(line("10.0.6.2", "vigil"), Line::Second) << "a login verified lately puts no address in front";
    Attempt("10.0.6.2", "vigil").succeeded("vigil", false);
    EXPECT_EQ(line("10.0.6.2", "vigil"), Line::Second) << "nor does one the realm remembered verifying";
    EXPECT_TRUE(succeed("10.0.6.2", "vigil"));
    LoginThrottle::verified("10.0.6.2", "vigil");
    EXPECT_EQ(line("10.0.6.2", "vigil"), Line::First) << "nor takes one out";
    EXPECT_TRUE(fail("10.0.6.2", "vigil"));
    LoginThrottle::verified("10.0.6.2", "vigil");
    EXPECT_EQ(line("10.0.6.2", "vigil"), Line::Third);
}

// The place in front is the address's and the user's together: an account's success at an address
// puts its own logins there first, and a login of any other name from that address waits where one from
// an address without a record waits. Users behind one address each keep their own; a name its account
// gave up (renamed, deleted) keeps none; a failure of the address ends every place there.
TEST_F(LoginThrottleTest, PlacesInFrontByAddressAndUser) {
    using LoginThrottle::Attempt;
    using Line = Gate::Line;
    enum Step { Succeed, Fail, Forget, Expect };
    const struct {
        Step step;
        const char *address, *user;
        Line line; // Expect
        const char *why;
    } steps[] = {
        {Succeed, "10.0.8.1", "ops", {}, ""},
        {Expect, "10.0.8.1", "ops", Line::First, "the user that earned it"},
        {Expect, "10.0.8.1", "admin", Line::Second, "another name from that address"},
        {Expect, "10.0.8.1", "", Line::Second, "an empty name"},
        {Expect, "10.0.8.1", "ops-2", Line::Second, "a name that begins like it"},
        {Expect, "10.0.8.2", "ops", Line::Second, "the user from another address"},
        {Succeed, "10.0.8.1", "vigil", {}, ""},
        {Expect, "10.0.8.1", "vigil", Line::First, "a second user behind the address"},
        {Expect, "10.0.8.1", "ops", Line::First, "the first keeps its own"},
        {Forget, nullptr, "ops", {}, ""},
        {Expect, "10.0.8.1", "ops", Line::Second, "a name given up keeps none"},
        {Expect, "10.0.8.1", "vigil", Line::First, "the other user's stays"},
        {Fail, "10.0.8.1", "admin", {}, ""},
        {Expect, "10.0.8.1", "vigil", Line::Third, "a failure of the address ends every place there"},
        {Expect, "10.0.8.1", "admin", Line::Third, "and every other name waits last"},
    };
    for (const auto &s : steps) {
        switch (s.step) {
        case Succeed: EXPECT_TRUE(succeed(s.address, s.user)) << s.user; break;
        case Fail: EXPECT_TRUE(fail(s.address, s.user)) << s.user; break;
        case Forget: LoginThrottle::forget(s.user); break;
        case Expect: EXPECT_EQ(Attempt(s.address, s.user).line(), s.line) << s.address << " " << s.user << ": " << s.why; break;
        }
    }

    // A login of another name from an address where a user holds the first line: one check at a time
    // in the middle line, the next behind it, while the user's own go first all along.
    EXPECT_TRUE(succeed("10.0.8.3", "ops"));
    Attempt guess("10.0.8.3", "admin"), again("10.0.8.3", "admin"), own("10.0.8.3", "ops");
    EXPECT_EQ(guess.line(), Line::Second);
    EXPECT_EQ(again.line(), Line::Third);
    EXPECT_EQ(own.line(), Line::First);
}

// How many places in front are kept, and who gives way. One account holds at most its share, whatever
// names it logs in with (a rename makes a login the realm does not remember, so each is hashed): past
// it, its own oldest give way, and nobody else's. An address keeps a few users. A full table makes room
// from the account that holds the most, so a newcomer is always taken and an honest one keeps its place.
TEST_F(LoginThrottleTest, PlacesInFrontAreSharedOut) {
    using LoginThrottle::Attempt;
    using Line = Gate::Line;
    auto address = [](int net, int i) { return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
    auto earn = [](const std::string &at, const std::string &user, long long account) {
        Attempt a(at.c_str(), user.c_str());
        ASSERT_EQ(a.wait(), 0);
        Principal principal(user.c_str(), "x", account);
        a.succeeded(user.c_str(), true, &principal);
    };
    auto line = [](const std::string &at, const std::string &user) { return Attempt(at.c_str(), user.c_str()).line(); };

    earn("10.9.0.1", "ops", 1);
    // One account renaming itself before each login, from address after address.
    const int over = 10;
    for (int i = 0; i < LoginThrottle::TrustedPerAccount + over; i++)
        earn(address(10, i), "mole-" + std::to_string(i), 2);
    for (int i : {0, over - 1})
        EXPECT_EQ(line(address(10, i), "mole-" + std::to_string(i)), Line::Second) << i << ": the account's oldest gave way";
    for (int i : {over, LoginThrottle::TrustedPerAccount + over - 1})
        EXPECT_EQ(line(address(10, i), "mole-" + std::to_string(i)), Line::First) << i;
    EXPECT_EQ(line("10.9.0.1", "ops"), Line::First) << "another account's place stays";

    // Users at one address: past a few, the address's oldest gives way.
    for (int u = 0; u <= LoginThrottle::TrustedPerAddress; u++)
        earn("10.9.0.2", "user-" + std::to_string(u), 100 + u);
    EXPECT_EQ(line("10.9.0.2", "user-0"), Line::Second);
    EXPECT_EQ(line("10.9.0.2", "user-1"), Line::First);
    EXPECT_EQ(line("10.9.0.2", "user-" + std::to_string(LoginThrottle::TrustedPerAddress)), Line::First);

    // A full table: accounts that each hold their share, then a newcomer.
    LoginThrottle::reset();
    earn("10.9.0.1", "ops", 1);
    const int accounts = LoginThrottle::TrustedAddresses / LoginThrottle::TrustedPerAccount;
    for (int a = 0; a < accounts; a++)
        for (int i = 0; i < LoginThrottle::TrustedPerAccount; i++)
            earn(address(20 + a, i), "agent-" + std::to_string(a), 1000 + a);
    earn("10.9.0.3", "new", 3);
    EXPECT_EQ(line("10.9.0.3", "new"), Line::First) << "a newcomer is taken into a full table";
    EXPECT_EQ(line("10.9.0.1", "ops"), Line::First) << "the honest one keeps its place";
    // The last agent's last place and the newcomer's each took one from an account that held the most.
    int gaveWay = 0;
    for (int a = 0; a < accounts; a++) {
        gaveWay += line(address(20 + a, 0), "agent-" + std::to_string(a)) != Line::First;
        EXPECT_EQ(line(address(20 + a, 1), "agent-" + std::to_string(a)), Line::First) << a << ": only its oldest";
    }
    EXPECT_EQ(gaveWay, 2);
    EXPECT_LT(LoginThrottle::stored(), 4u * 1024 * 1024) << "what the table keeps stays bounded";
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

// Where a login the realm verified lately is taken without the address's wait and checks: only where its
// user's login was checked and succeeded at that address and nothing of that name failed there, was
// refused for the wait, or is under way since (checked, waiting, or handed from a loop and not taken up
// yet); a full or overflowing record of names counts as failing for every name. Failures of other
// names, and the address's wait, do not matter: agents behind an address where others guess go on.
TEST_F(LoginThrottleTest, LoginsVerifiedLatelyAreTakenOnlyWhereTheyCannotBeGuesses) {
    using LoginThrottle::Attempt;
    using LoginThrottle::takesVerified;
    enum Step { Succeed, Fail, Refused, Handed, Arrived, Under, Waiting, Forget };
    const struct {
        const char *what;
        std::vector<std::pair<Step, const char *>> before; // steps at the address, each with its user
        bool takes;
    } cases[] = {
        {"nothing of the user here", {}, false},
        {"a success of another user here", {{Succeed, "ops"}}, false},
        {"the user's checked success here", {{Succeed, "vigil"}}, true},
        {"then a failure of the user", {{Succeed, "vigil"}, {Fail, "vigil"}}, false},
        {"a failure, then a success", {{Fail, "vigil"}, {Succeed, "vigil"}}, true},
        {"then failures of other names, the address waits",
         {{Succeed, "vigil"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "root"}, {Fail, "ops"}, {Fail, "ops"}}, true},
        {"a login of the user refused while the address waits",
         {{Succeed, "vigil"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "admin"}, {Refused, "vigil"}},
         false},
        {"a login of another name refused", {{Succeed, "vigil"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "admin"}, {Fail, "admin"}, {Refused, "root"}}, true},
        {"a check of the user under way", {{Succeed, "vigil"}, {Under, "vigil"}}, false},
        {"a check of another name under way", {{Succeed, "vigil"}, {Under, "admin"}}, true},
        {"a login of the user waiting for a check", {{Succeed, "vigil"}, {Waiting, "vigil"}}, false},
        {"a login of the user handed from a loop", {{Succeed, "vigil"}, {Handed, "vigil"}}, false},
        {"and taken up by its processor", {{Succeed, "vigil"}, {Handed, "vigil"}, {Arrived, "vigil"}}, true},
        {"two handed, one taken up", {{Succeed, "vigil"}, {Handed, "vigil"}, {Handed, "vigil"}, {Arrived, "vigil"}}, false},
        {"a failed name too long to keep", {{Succeed, "vigil"}, {Fail, "a-name-longer-than-a-user-may-have"}}, false},
        {"the name given up (renamed, deleted)", {{Succeed, "vigil"}, {Forget, "vigil"}}, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string address = "10.0.9." + std::to_string(++n);
        std::vector<std::unique_ptr<Attempt>> held;
        std::vector<std::thread> waiters;
        for (const auto &[step, user] : c.before) {
            switch (step) {
            case Succeed: ASSERT_TRUE(succeed(address.c_str(), user)) << c.what; break;
            case Fail: ASSERT_TRUE(fail(address.c_str(), user)) << c.what; break;
            case Refused: EXPECT_GT(Attempt(address.c_str(), user).wait(), 0) << c.what; break;
            case Handed: LoginThrottle::handedOff(address.c_str(), user); break;
            case Arrived: LoginThrottle::arrived(address.c_str(), user); break;
            case Under: held.push_back(std::make_unique<Attempt>(address.c_str(), user)); break;
            case Forget: LoginThrottle::forget(user); break;
            case Waiting:
                // Every check of the address under way (of other names), and the user's login waits.
                for (int i = 0; i < LoginThrottle::FreeFailures; i++)
                    held.push_back(std::make_unique<Attempt>(address.c_str(), "other"));
                waiters.emplace_back([address, user] { Attempt(address.c_str(), user); });
                ASSERT_TRUE(waitUntil([] { return LoginThrottle::waiting() == 1; })) << c.what;
                break;
            }
        }
        EXPECT_EQ(takesVerified(address.c_str(), "vigil"), c.takes) << c.what;
        EXPECT_FALSE(takesVerified("10.0.10.1", "vigil")) << c.what << ": another address";
        held.clear();
        for (auto &t : waiters)
            t.join();
    }

    // Other names failed or refused at one address until its record of names is full, or past it: then
    // a failure of the user could have been one it dropped, so none is taken.
    const struct {
        int others;
        bool takes;
    } full[] = {{LoginThrottle::NamesPerAddress - 1, true}, {LoginThrottle::NamesPerAddress, false}, {LoginThrottle::NamesPerAddress + 1, false}};
    for (const auto &f : full) {
        LoginThrottle::reset();
        ASSERT_TRUE(succeed("10.0.11.1", "vigil"));
        for (int i = 0; i < f.others; i++)
            LoginThrottle::Attempt("10.0.11.1", ("name-" + std::to_string(i)).c_str()).failed(("name-" + std::to_string(i)).c_str());
        EXPECT_EQ(takesVerified("10.0.11.1", "vigil"), f.takes) << f.others << " other names failed";
    }
}

// A rename or a deletion while a login of the old name is being checked: the check succeeds afterwards,
// with the principal the realm has dropped meanwhile; it earns the old name no place, which whoever
// takes that name next would inherit. A principal still the realm's earns its places as always.
TEST_F(LoginThrottleTest, ACheckThatEndsAfterARenameEarnsTheOldNameNoPlace) {
    using LoginThrottle::Attempt;
    const struct {
        const char *what, *address;
        bool renamed;
    } cases[] = {{"still the user's name", "10.0.12.1", false}, {"renamed during the check", "10.0.12.2", true}};
    for (const auto &c : cases) {
        Principal ops("ops", "x", 77);
        Attempt check(c.address, "ops");
        if (c.renamed) {
            ops.purge(); // the realm drops the user: its row no longer has this name
            LoginThrottle::forget("ops");
        }
        check.succeeded("ops", true, &ops);
        EXPECT_EQ(Attempt(c.address, "ops").line() == Gate::Line::First, !c.renamed) << c.what;
        EXPECT_EQ(LoginThrottle::takesVerified(c.address, "ops"), !c.renamed) << c.what;
    }
}

} // namespace
