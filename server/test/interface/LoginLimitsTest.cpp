// What a login may cost the server, from outside. A flood of logins from one address while its checks
// are under way: a user whose stored hash is dear (its checks take seconds) is guessed many times at
// once. No more wait than a few, each on a processor thread; the rest are answered at once with
// Retry-After (503 while the address has no failure yet, 429 once it has), so the checks' failures are not in the log yet when they have all been answered, and another
// address is served meanwhile. A request without credentials has nothing to check: it is answered 401
// while the address waits. A login name longer than a user name may be fails without a check. A flood
// from many addresses that fills the password checks leaves honest logins of other addresses in, whether
// the flood's addresses fail again and again or each sends one login and is never seen again, and an
// address with one typo is never made to wait for the flood's sake. An account
// whose successes earned it addresses buys its guesses of another user no place in front of the
// administrators, and a login verified lately never waits for its address's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "authenticate/LoginThrottle.hpp"
#include "store/Realm.hpp"
#include "support/LoginServer.hpp"

namespace corvan::test {
namespace {

constexpr const char *Flooder = "127.0.0.2";
constexpr const char *FailedLine = "Login failed for user 'dear' from [127.0.0.2]";

class LoginLimits : public LoginServer {
protected:
    std::string collect(const std::string &credentials, const char *from = Flooder, const std::string &report = "") {
        return LoginServer::collect(credentials, from, report);
    }
};

TEST_P(LoginLimits, FloodIsRefusedAtOnceAndOthersServed) {
    home->start();
    WebClient admin = client();
    // 32 passes over 64 MiB: a check takes seconds, far longer than answering the flood.
    addDear(900070, {32, 64ull << 20});

    // More than the connector's 128 processors, so that logins that all waited would hold every one.
    constexpr int Flood = 160;
    std::vector<std::string> answers(Flood);
    std::atomic<int> answered{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < Flood; i++)
        flood.emplace_back([&, i] {
            answers[i] = collect("dear:guess-" + std::to_string(i));
            answered++;
        });
    // Five checks under way and a few logins waiting for them: every other login is answered at once.
    const int held = vrel::LoginThrottle::FreeFailures + vrel::LoginThrottle::WaitingPerAddress;
    EXPECT_TRUE(waitUntil([&] { return answered >= Flood - held; }, 120)) << answered;
    EXPECT_EQ(home->errorLog().find(FailedLine), std::string::npos) << "the checks are still under way";
    Reply session = admin.get("/session/get");
    EXPECT_EQ(session.status, 200) << "another address is served";
    EXPECT_NE(session.body.find("\"CSRFToken\""), std::string::npos) << session.body;
    std::string bare = collect("");
    EXPECT_EQ(status(bare), 401) << "nothing to check, so no wait:\n" << bare;
    EXPECT_NE(bare.find("WWW-Authenticate: Basic realm="), std::string::npos) << bare;
    EXPECT_EQ(home->errorLog().find(FailedLine), std::string::npos) << "answered while the checks were under way";

    for (auto &t : flood)
        t.join();
    int refused = 0, failed = 0;
    for (const std::string &a : answers) {
        refused += status(a) == 429 || status(a) == 503;
        failed += status(a) == 401;
        if (status(a) == 429 || status(a) == 503) {
            EXPECT_TRUE(retryAfter(a)) << a;
        }
        // A check whose turn at the password hashes did not come in time is answered busy.
        EXPECT_TRUE(status(a) == 429 || status(a) == 401 || status(a) == 503) << a;
    }
    EXPECT_LE(failed, vrel::LoginThrottle::FreeFailures);
    EXPECT_GE(refused, Flood - held);

    // Once the address waits for its failures, a request without credentials is still answered 401.
    int wrong = 0;
    for (int i = 0; i < 20 && status(collect("vigil:wrong-" + std::to_string(i))) != 429; i++)
        wrong++;
    ASSERT_LE(wrong, vrel::LoginThrottle::FreeFailures) << "the address waits";
    std::string none = collect("");
    EXPECT_EQ(status(none), 401) << none;
    std::string fresh = collect("vigil:vigil");
    EXPECT_EQ(status(fresh), 429) << "fresh credentials are checked, so they wait\n" << fresh;
}

// A flood of wrong logins from many addresses, more at once than the password checks and their line
// hold, goes on while administrators log in through the form from 127.0.0.1 and a new agent sends
// its first report from an address of its own. Once the flood's addresses have used their free checks,
// they wait, and their logins answered busy count against them as failures would; the honest ones, of
// addresses without failures, go before the flood's and wait for the next free check rather than being
// answered busy.
TEST_P(LoginLimits, FloodFromManyAddressesLetsHonestLoginsIn) {
    // Checks that take a while, so that the flood holds every check and its line.
    addDear(900071, {8, 32ull << 20});
    // Administrators of their own, each logging in once: a login verified lately is not checked again.
    const int honest = 3;
    for (int i = 0; i < honest; i++)
        addUser(1000 + i, "honest-" + std::to_string(i), {2});
    home->start();

    // Addresses enough that the flood's first logins alone fill the checks, but not their line.
    const int addresses = 4 * std::min(vrel::Realm::hashesAtOnce(), 16), each = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> busy{0}, waited{0}, other{0};
    std::vector<std::thread> flood;
    for (int a = 0; a < addresses; a++)
        for (int i = 0; i < each; i++)
            flood.emplace_back([&, a, i] {
                std::string from = "127.0.1." + std::to_string(a + 1);
                for (int n = 0; !stop; n++) {
                    std::string answer = collect("dear:guess-" + std::to_string(i) + "-" + std::to_string(n), from.c_str());
                    int code = status(answer);
                    (code == 503 ? busy : code == 429 ? waited : other)++;
                    if (code == 429 || code == 503) {
                        EXPECT_TRUE(retryAfter(answer)) << answer;
                    }
                }
            });
    EXPECT_TRUE(waitUntil([&] { return busy > 0; }, 120)) << "the checks and their line are full";
    for (int i = 0; i < honest; i++) {
        std::string name = "honest-" + std::to_string(i);
        WebClient admin(*home, name);
        EXPECT_TRUE(admin.login(name, Password)) << name;
    }
    AgentReportOptions report;
    report.services = 2;
    std::string agent = collect("vigil:vigil", "127.0.3.1", agentReport(report));
    EXPECT_EQ(status(agent), 200) << agent;
    EXPECT_TRUE(waitUntil([&] { return waited > 0; }, 120)) << "the flood's addresses wait";
    stop = true;
    for (auto &t : flood)
        t.join();
}

// One typo, then a flood: an agent's address has one failed login when a flood of wrong logins from many
// fresh addresses fills the password checks. Its logins, which wait behind the flood's, are answered busy
// again and again; that costs it nothing while it has not used its free checks, so it is never told to
// wait after its failures (429), and once the flood ends its next report goes through.
TEST_P(LoginLimits, OneTypoThenAFloodLocksNoAddressOut) {
    addDear(900075, {8, 32ull << 20});
    home->start();
    const char *agent = "127.0.200.1";
    const std::string report = agentReport(AgentReportOptions{});
    ASSERT_EQ(status(collect("vigil:typo", agent, report)), 401) << "the typo";
    // Each of the flood's logins from an address never seen before: they go before the logins of an
    // address with a failure, and more are in flight than the checks and their line hold.
    const int inFlight = 2 * (vrel::Realm::hashesAtOnce() + vrel::Realm::hashQueue());
    std::atomic<bool> stop{false};
    std::atomic<int> next{0}, busy{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < inFlight; t++)
        flood.emplace_back([&] {
            for (int n; !stop && (n = next++) < 40000;) {
                std::string from = "127.0." + std::to_string(4 + n / 250) + "." + std::to_string(1 + n % 250);
                busy += status(collect("dear:guess-" + std::to_string(n), from.c_str())) == 503;
            }
        });
    ASSERT_TRUE(waitUntil([&] { return busy > 0; }, 120)) << "the checks and their line are full";

    std::vector<std::string> answers;
    int refused = 0, got = 0;
    for (int i = 0; i < 100 && refused <= vrel::LoginThrottle::FreeFailures && got != 200 && got != 429; i++) {
        std::string answer = collect("vigil:vigil", agent, report);
        got = status(answer);
        refused += got == 503;
        std::smatch retry;
        std::regex_search(answer, retry, std::regex("\r\nRetry-After: ([0-9]+)\r\n"));
        answers.push_back(std::to_string(got) + (retry.empty() ? "" : " Retry-After: " + retry[1].str()));
    }
    stop = true;
    for (auto &t : flood)
        t.join();
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const std::string &a) { return a.compare(0, 3, "429") == 0; }), 0)
        << "answered while the flood ran:" << listed(answers);
    EXPECT_EQ(status(collect("vigil:vigil", agent, report)), 200) << "after the flood; answered while it ran:" << listed(answers);
}

// A flood from fresh addresses, each sending one wrong login and never seen again, keeps more logins in
// flight than the password checks hold. Meanwhile, from 127.0.0.1, whose administrator logged in before,
// administrators log in through the form and agents whose logins were not verified yet report; new
// agents send their first reports from addresses of their own. Each gets through at its first try: the
// server's lack of room is never charged to an address without failures (no 429 follows a 503), and a
// login that earned no place in front (another user than the one whose success the address had, or a new
// address) waits beside the flood's for a free check within the bound rather than being answered busy.
TEST_P(LoginLimits, FloodFromFreshAddressesLetsHonestLoginsIn) {
    // Checks of a while, so that the flood's logins wait for them, as those of a real one do.
    addDear(900072, {4, 16ull << 20});
    const int admins = 3, agents = 3, newAgents = 2;
    for (int i = 0; i <= admins; i++)
        addUser(1000 + i, "honest-" + std::to_string(i), {2});
    for (int i = 0; i < agents; i++)
        addUser(1100 + i, "agent-" + std::to_string(i), {1});
    for (int i = 0; i < newAgents; i++)
        addUser(1200 + i, "new-" + std::to_string(i), {1});
    home->start();
    WebClient before(*home, "before");
    ASSERT_TRUE(before.login("honest-0", Password)) << "127.0.0.1's earlier success";

    // As many in flight as the flood: more than the checks and the line of old held on up to 8
    // cores, fewer than the processors.
    constexpr int InFlight = 44;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0}, answered{0}, busy{0}, waited{0}, checked{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < InFlight; t++)
        flood.emplace_back([&] {
            for (int n; !stop && (n = next++) < 40000;) {
                std::string from = "127.0." + std::to_string(4 + n / 250) + "." + std::to_string(1 + n % 250);
                int code = status(collect("dear:guess-" + std::to_string(n), from.c_str()));
                (code == 503 ? busy : code == 429 ? waited : checked)++;
                answered++;
            }
        });
    ASSERT_TRUE(waitUntil([&] { return answered >= 2 * InFlight; }, 120)) << "the flood is under way";

    std::vector<std::string> failures;
    auto expect = [&](const std::string &who, int got, int want) {
        if (got != want)
            failures.push_back(who + ": " + std::to_string(got));
    };
    for (int i = 0; i < std::max({admins, agents, newAgents}); i++) {
        if (i < admins) {
            std::string name = "honest-" + std::to_string(i + 1);
            WebClient admin(*home, name);
            Reply page = admin.get("/test/token.csp");
            expect(name + "'s login page", page.status, 200);
            expect(name + "'s login", admin.post("/v_security_check", {"v_username=" + name, "v_password=" + std::string(Password)}, false).status, 302);
        }
        if (i < agents) {
            std::string name = "agent-" + std::to_string(i);
            AgentReportOptions report;
            report.services = 2;
            report.vigilid = "known-" + std::to_string(i);
            report.localhostname = "known-" + std::to_string(i) + ".example.org";
            expect(name, status(collect(name + ":" + Password, "127.0.0.1", agentReport(report))), 200);
        }
        if (i < newAgents) {
            std::string name = "new-" + std::to_string(i);
            AgentReportOptions report;
            report.services = 2;
            report.vigilid = name;
            report.localhostname = name + ".example.org";
            std::string from = "127.0.3." + std::to_string(i + 1);
            expect(name, status(collect(name + ":" + Password, from.c_str(), agentReport(report))), 200);
        }
    }
    end(stop, flood);
    EXPECT_TRUE(failures.empty()) << "answered otherwise at the first try:" << listed(failures) << "\nthe flood: " << answered << " answered, "
                                  << busy << " busy, " << waited << " waited, " << checked << " checked";
    EXPECT_EQ(waited, 0) << "one login from each address: none has failures enough to wait";
}

// An ordinary account renames itself before each login, from address after address: each new name is a
// login the realm does not remember, so each is hashed and succeeds. From those addresses it then guesses
// another user, five at a time each, with checks of seconds, more than the password checks and their
// line hold. Meanwhile administrators log in through the form from 127.0.0.1, where each of them logged
// in before (their logins since then are hashed again: an administrator set their passwords anew). The
// account's successes buy its guesses no place in front: each administrator's login is answered, at the
// first try, and none is told the server is busy.
TEST_P(LoginLimits, AnAccountThatRenamesItselfBuysItsGuessesNoPlaceInFront) {
    // Checks of a while, but short enough that one of them ends within the wait of a login in front.
    addDear(900073, {16, 32ull << 20});
    const int admins = 3;
    for (int i = 0; i < admins; i++)
        addUser(1000 + i, "admin-" + std::to_string(i), {2});
    const long long Mole = 1100;
    addUser(Mole, "mole-0", {2});
    home->start();

    // The administrators' earlier logins from 127.0.0.1, then new passwords, which drop what the realm
    // remembered of those logins.
    WebClient root = client();
    const std::string NewPassword = "another pw 1";
    for (int i = 0; i < admins; i++) {
        std::string name = "admin-" + std::to_string(i);
        WebClient before(*home, name + "-before");
        ASSERT_TRUE(before.login(name, Password)) << name;
        Reply set = root.post("/admin/users/update", {"id=" + std::to_string(1000 + i), "uname=" + name, "password=" + NewPassword,
                                                      "fullname=" + name});
        ASSERT_EQ(set.status, 200) << set.body;
    }

    // The account earns its addresses.
    const int addresses = 24;
    for (int a = 0; a < addresses; a++) {
        std::string name = "mole-" + std::to_string(a), next = "mole-" + std::to_string(a + 1);
        WebClient mole(*home, name);
        mole.from = "127.0.5." + std::to_string(a + 1);
        ASSERT_TRUE(mole.login(name, Password)) << name;
        Reply renamed = mole.post("/admin/users/update", {"id=" + std::to_string(Mole), "uname=" + next, "password=", "fullname=Mole"});
        ASSERT_LT(renamed.status, 400) << renamed.body;
    }
    ASSERT_EQ(column("SELECT uname FROM users WHERE id=" + std::to_string(Mole)), "mole-" + std::to_string(addresses));

    std::atomic<bool> stop{false};
    std::atomic<int> busy{0}, answered{0};
    std::vector<std::thread> flood;
    for (int a = 0; a < addresses; a++)
        for (int i = 0; i < vrel::LoginThrottle::FreeFailures; i++)
            flood.emplace_back([&, a, i] {
                std::string from = "127.0.5." + std::to_string(a + 1);
                for (int n = 0; !stop; n++) {
                    int code = status(collect("dear:guess-" + std::to_string(i) + "-" + std::to_string(n), from.c_str()));
                    busy += code == 503;
                    answered++;
                    // Refused at once: a short pause, so that the flood holds the checks without
                    // spinning the machine.
                    if (code == 503 || code == 429)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
    EXPECT_TRUE(waitUntil([&] { return busy > 0; }, 120)) << "the checks and their line are full";
    std::vector<std::string> refused;
    for (int i = 0; i < admins; i++) {
        std::string name = "admin-" + std::to_string(i);
        WebClient admin(*home, name);
        Reply page = admin.get("/test/token.csp");
        Reply login = admin.post("/v_security_check", {"v_username=" + name, "v_password=" + NewPassword}, false);
        if (page.status != 200 || login.status != 302)
            refused.push_back(name + ": " + std::to_string(page.status) + " " + std::to_string(login.status));
    }
    end(stop, flood);
    EXPECT_TRUE(refused.empty()) << "administrators' logins not answered at the first try:" << listed(refused) << "\nthe flood: " << answered
                                 << " answered, " << busy << " busy";
}

// A login verified lately (the administrator's own through the form, an agent's through Basic, each a
// moment before) while its address has every check under way, slow ones of another user, and as many
// logins waiting for them as may wait: it takes no place and waits for none, so it is answered while
// those checks are still under way, never told the server is busy.
TEST_P(LoginLimits, ALoginVerifiedLatelyIsAnsweredWhileItsAddressChecksAreTaken) {
    addDear(900074, {32, 64ull << 20});
    home->start();
    const struct {
        const char *how, *from;
    } cases[] = {{"form", "127.0.6.1"}, {"basic", "127.0.6.2"}};
    int browsers = 0;
    for (const auto &c : cases) {
        // A browser of its own each time: the login page, then the form.
        auto login = [&]() -> int {
            if (std::string(c.how) == "basic")
                return status(collect("vigil:vigil", c.from, agentReport(AgentReportOptions{})));
            WebClient admin(*home, "verified-" + std::to_string(browsers++));
            admin.from = c.from;
            Reply page = admin.get("/test/token.csp");
            if (page.status != 200)
                return page.status;
            return admin.post("/v_security_check", {"v_username=" + std::string(Admin), "v_password=" + std::string(Password)}, false).status;
        };
        const int answer = std::string(c.how) == "basic" ? 200 : 302;
        ASSERT_EQ(login(), answer) << c.how << ": the login the realm then remembers";

        // Checks under way and logins waiting for them, all the address may have, and a few more that
        // are answered busy at once.
        const int held = vrel::LoginThrottle::FreeFailures + vrel::LoginThrottle::WaitingPerAddress, more = 4;
        std::atomic<int> busy{0}, checked{0};
        std::vector<std::thread> guesses;
        for (int i = 0; i < held + more; i++)
            guesses.emplace_back([&, i] {
                int code = status(collect("dear:guess-" + std::to_string(i), c.from));
                (code == 503 ? busy : checked)++;
            });
        EXPECT_TRUE(waitUntil([&] { return busy >= more; }, 120)) << c.how << ": the address's checks and waiting room are full";
        EXPECT_EQ(login(), answer) << c.how;
        EXPECT_EQ(checked, 0) << c.how << ": answered while the address's checks were all under way";
        for (auto &t : guesses)
            t.join();
    }
}

// A stored user whose name is longer than the users administration makes one cannot log in, though
// its password is right; one of the longest name allowed can.
TEST_P(LoginLimits, NamesLongerThanAUserNameFail) {
    const std::string longest(vrel::Realm::NameMax, 'n'), over = longest + "o";
    for (const std::string &name : {longest, over})
        execute("INSERT INTO users (id, uname, password, fullname, refresh) SELECT " + std::to_string(900080 + name.size()) +
                ", '" + name + "', password, 'Long', 0 FROM users WHERE uname='admin'");
    home->start();
    WebClient in(*home, "longest");
    EXPECT_TRUE(in.login(longest, Password));
    WebClient out(*home, "over");
    EXPECT_FALSE(out.login(over, Password));
    std::string answer;
    EXPECT_EQ(post("<vigil/>", {}, &answer, over + ":" + Password), 401) << answer;
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoginLimits, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
