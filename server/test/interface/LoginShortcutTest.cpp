// Logins the realm verified a short while ago, as a guesser who knows they are taken without a check sees
// them from outside: a guess must be answered as the address's checks would answer it, on the loop that
// read it as on a processor, alone or in a burst, whether the realm remembers its password or not. Only
// a user whose login was checked and succeeded at an address, with nothing of that name failed, refused
// or under way there since, is taken at once there: agents behind an address where others guess keep
// reporting. Guesses answered 429 are counted in the error log, one line a minute for the address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "authenticate/LoginThrottle.hpp"
#include "support/LoginServer.hpp"

namespace corvan::test {
namespace {

constexpr const char *Vigil = "vigil:vigil";
/** What a guesser posts to the collector: a body, but no report. */
constexpr const char *Body = "<guess/>";

class LoginShortcut : public LoginServer {
protected:
    /** How an answer to a login is taken: in (any answer past the login), or the login's refusal. */
    static std::string verdict(const std::string &answer) {
        int code = status(answer);
        if (code == 401 || code == 429 || code == 503)
            return std::to_string(code);
        if (code == 200 && answer.find("\r\nx-auth: denied\r\n") != std::string::npos)
            return "denied"; // the form's error page
        return code ? "in" : "no answer";
    }
    /** An agent's report as the user, from the address. */
    std::string report(const std::string &credentials, const char *from, const std::string &agent) {
        AgentReportOptions options;
        options.services = 2;
        options.vigilid = agent;
        options.localhostname = agent + ".example.org";
        return collect(credentials, from, agentReport(options));
    }
};

// The answer to the right password of a user from an address, by what the address did before (the
// user's checked success there, its failures of that user or of other names), whether the realm
// remembers the login (a success elsewhere a moment before), how the login comes (a report, which its
// loop reads; a GET, which a processor checks; the form) and whether it comes alone or behind a burst of
// wrong guesses of the same user whose checks are under way.
TEST_P(LoginShortcut, AnswersByAddressRememberedLoopOrProcessorBurstOrSingle) {
    // Checks of a while, so that a burst's are under way when its right guess comes.
    addDear(900090, {8, 32ull << 20});
    addUser(1000, "never", {1}); // never logged in: the realm remembers nothing of it
    home->start();
    const char *const Elsewhere = "127.0.39.1";
    enum Step { SucceedHere, RememberElsewhere, FailUser, FailOthers };
    enum Probe { Loop, Processor, Form };
    const struct {
        const char *what;
        std::string user, password;
        std::vector<Step> before;
        Probe probe;
        bool burst;
        std::vector<std::string> answers; // either of them
    } cases[] = {
        {"checked success here: loop", "vigil", "vigil", {SucceedHere}, Loop, false, {"in"}},
        {"checked success here: processor", "vigil", "vigil", {SucceedHere}, Processor, false, {"in"}},
        {"checked success here: form", Admin, Password, {SucceedHere}, Form, false, {"in"}},
        {"success here, others fail, the address waits: loop", "vigil", "vigil", {SucceedHere, FailOthers}, Loop, false, {"in"}},
        {"success here, others fail, the address waits: processor", "vigil", "vigil", {SucceedHere, FailOthers}, Processor, false, {"in"}},
        {"success here, others fail, the address waits: form", Admin, Password, {SucceedHere, FailOthers}, Form, false, {"in"}},
        {"success here, then the user's failures, the address waits: loop", "vigil", "vigil", {SucceedHere, FailUser}, Loop, false, {"429"}},
        {"success here, then the user's failures, the address waits: processor", "vigil", "vigil", {SucceedHere, FailUser}, Processor, false, {"429"}},
        {"success here, then the user's failures, the address waits: form", Admin, Password, {SucceedHere, FailUser}, Form, false, {"429"}},
        {"remembered, no success here, others fail: loop", "vigil", "vigil", {RememberElsewhere, FailOthers}, Loop, false, {"429"}},
        {"remembered, no success here, others fail: processor", "vigil", "vigil", {RememberElsewhere, FailOthers}, Processor, false, {"429"}},
        {"remembered, no success here, others fail: form", Admin, Password, {RememberElsewhere, FailOthers}, Form, false, {"429"}},
        {"not remembered, others fail: loop", "never", Password, {FailOthers}, Loop, false, {"429"}},
        {"remembered, a fresh address: loop", "vigil", "vigil", {RememberElsewhere}, Loop, false, {"in"}},
        {"remembered, a fresh address: form", Admin, Password, {RememberElsewhere}, Form, false, {"in"}},
        {"not remembered, a fresh address: loop", "never", Password, {}, Loop, false, {"in"}},
        {"success here, a burst of guesses under way: loop", "dear", "the dear one", {SucceedHere}, Loop, true, {"503", "429"}},
        {"success here, a burst of guesses under way: processor", "dear", "the dear one", {SucceedHere}, Processor, true, {"503", "429"}},
        {"success here, a burst of guesses under way: form", "dear", "the dear one", {SucceedHere}, Form, true, {"503", "429"}},
        {"remembered, a fresh address, a burst: loop", "dear", "the dear one", {RememberElsewhere}, Loop, true, {"503", "429"}},
        {"remembered, a fresh address, a burst: form", "dear", "the dear one", {RememberElsewhere}, Form, true, {"503", "429"}},
    };
    int row = 0;
    std::vector<std::string> wrong;
    for (const auto &c : cases) {
        const std::string address = "127.0.40." + std::to_string(++row);
        const char *from = address.c_str();
        auto login = [&](Probe how, const std::string &password, const char *at) {
            std::string credentials = c.user + ":" + password;
            switch (how) {
            case Loop: return verdict(report(credentials, at, "shortcut-" + std::to_string(row)));
            case Processor: return verdict(collectorGet(credentials, at));
            case Form: return verdict(formLogin(c.user, password, at));
            }
            return std::string();
        };
        for (Step step : c.before) {
            switch (step) {
            case SucceedHere: ASSERT_EQ(login(c.probe, c.password, from), "in") << c.what; break;
            case RememberElsewhere: ASSERT_EQ(login(c.probe, c.password, Elsewhere), "in") << c.what; break;
            case FailUser:
            case FailOthers:
                for (int i = 0; i < vrel::LoginThrottle::FreeFailures; i++) {
                    std::string name = step == FailUser ? c.user : "nobody-" + std::to_string(i);
                    ASSERT_EQ(verdict(collect(name + ":wrong-" + std::to_string(i), from)), "401") << c.what;
                }
                ASSERT_EQ(verdict(collect("nobody:wrong", from)), "429") << c.what << ": the address waits";
                break;
            }
        }
        std::vector<std::thread> burst;
        std::atomic<int> answered{0};
        if (c.burst) {
            // Every check of the address and every waiting place taken by guesses of the user, and a few
            // more answered at once.
            const int more = 3, guesses = vrel::LoginThrottle::FreeFailures + vrel::LoginThrottle::WaitingPerAddress + more;
            for (int i = 0; i < guesses; i++)
                burst.emplace_back([&, i] {
                    login(c.probe, "guess-" + std::to_string(i), from);
                    answered++;
                });
            EXPECT_TRUE(waitUntil([&] { return answered >= more; }, 120)) << c.what;
        }
        std::string got = login(c.probe, c.password, from);
        for (auto &t : burst)
            t.join();
        if (std::find(c.answers.begin(), c.answers.end(), got) == c.answers.end())
            wrong.push_back(std::string(c.what) + ": " + got + ", expected " + c.answers.front());
    }
    EXPECT_TRUE(wrong.empty()) << "answered otherwise:" << listed(wrong);
}

// One address guesses the agents' password through the collector, 5,000 guesses from 64 connections at
// once while it waits after its failed logins, the right one last; a fresh address sends 1,000 form logins
// of the administrator at once, the right one 150th. The realm remembers both passwords (an agent's report
// and the administrator's form login a moment before). Neither learns it; an agent behind the guessing
// address with an account of its own, and an agent of another address, report all along. The guesses
// answered 429 are counted in the log, not written one line each.
TEST_P(LoginShortcut, GuessesFromAWaitingAddressOrInABurstLearnNoRememberedPassword) {
    addUser(1000, "behind", {1});
    addUser(1001, "beside", {1});
    // The administrator's checks take a while, so that a burst's first ones are under way when its right
    // one comes.
    std::string dearer = vrel::Crypto::sodiumPassword(Password, {16, 32ull << 20});
    ASSERT_FALSE(dearer.empty());
    execute("UPDATE users SET password='" + dearer + "' WHERE uname='admin'");
    home->start();
    const char *const Guesser = "127.0.41.1", *const Burster = "127.0.41.2", *const Other = "127.0.41.3";
    ASSERT_EQ(verdict(report(Vigil, "127.0.41.9", "vigil-host")), "in") << "the realm remembers the agents' password";
    ASSERT_EQ(verdict(formLogin(Admin, Password, "127.0.41.9")), "in") << "and the administrator's";
    ASSERT_EQ(verdict(report("behind:" + std::string(Password), Guesser, "behind")), "in");
    ASSERT_EQ(verdict(report("beside:" + std::string(Password), Other, "beside")), "in");

    // The agents report all along.
    std::atomic<bool> stop{false};
    std::vector<std::string> agentFailures;
    std::mutex agentMutex;
    std::vector<std::thread> agents;
    std::atomic<int> reports{0};
    const auto started = std::chrono::steady_clock::now();
    for (const auto &agent : {std::pair{"behind", Guesser}, std::pair{"beside", Other}})
        agents.emplace_back([&, user = agent.first, from = agent.second] {
            while (!stop) {
                std::string got = verdict(report(std::string(user) + ":" + Password, from, user));
                reports++;
                if (got != "in") {
                    std::lock_guard lock(agentMutex);
                    agentFailures.push_back(std::string(user) + " from " + from + ": " + got);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

    // The guessing address waits after its failed logins.
    for (int i = 0; i < vrel::LoginThrottle::FreeFailures; i++)
        ASSERT_EQ(verdict(collect("vigil:wrong-" + std::to_string(i), Guesser)), "401");
    constexpr int Guesses = 5000, Connections = 64;
    std::atomic<int> next{0}, refused{0}, checked{0}, in{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < Connections; t++)
        guessers.emplace_back([&] {
            for (int n; (n = next++) < Guesses - 1;) {
                std::string got = verdict(collect("vigil:guess-" + std::to_string(n), Guesser, Body));
                (got == "429" ? refused : got == "in" ? in : checked)++;
            }
        });
    for (auto &t : guessers)
        t.join();
    EXPECT_EQ(in, 0);
    EXPECT_GT(refused, Guesses / 2);
    // The right one last, while the address still waits a while (a wait that ends lets one guess be
    // checked, as it should: then the next failure makes it wait longer).
    std::string last;
    for (int tries = 0; tries < 10; tries++) {
        std::string probe = collect("vigil:one-more-" + std::to_string(tries), Guesser);
        std::smatch m;
        if (status(probe) == 429 && std::regex_search(probe, m, std::regex("\r\nRetry-After: ([0-9]+)\r\n")) && std::stoi(m[1]) >= 3) {
            last = verdict(collect(Vigil, Guesser, Body));
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(status(probe) == 429 ? 3 : 0));
    }
    EXPECT_EQ(last, "429") << "the right password last, verified lately, from the waiting address";

    // A burst of form logins from a fresh address, the right one 150th.
    constexpr int Logins = 1000, AtOnce = 200, Right = 149;
    std::atomic<int> formNext{0}, formAnswered{0};
    std::string right;
    auto formBurst = [&](int upTo) {
        std::vector<std::thread> burst;
        for (int t = 0; t < AtOnce; t++)
            burst.emplace_back([&, upTo] {
                for (int n; (n = formNext++) < upTo;) {
                    formLogin(Admin, "guess-" + std::to_string(n), Burster);
                    formAnswered++;
                }
            });
        return burst;
    };
    std::vector<std::thread> first = formBurst(Right);
    // Those before it are answered, or have taken the address's checks and waiting places.
    EXPECT_TRUE(waitUntil([&] { return formAnswered >= Right - vrel::LoginThrottle::FreeFailures - vrel::LoginThrottle::WaitingPerAddress; }, 120));
    right = verdict(formLogin(Admin, Password, Burster));
    formNext = Right + 1;
    std::vector<std::thread> rest = formBurst(Logins);
    for (auto &t : first)
        t.join();
    for (auto &t : rest)
        t.join();
    EXPECT_TRUE(right == "503" || right == "429") << "the administrator's password, 150th of a burst: " << right;

    stop = true;
    for (auto &t : agents)
        t.join();
    EXPECT_GT(reports, 2);
    EXPECT_TRUE(agentFailures.empty()) << "agents refused:" << listed(agentFailures);

    // The guesses answered 429: the first is logged at once, the rest in the address's lines, one a minute.
    auto counts = [&] {
        std::vector<long long> found;
        std::string log = home->errorLog();
        std::regex line("Refused ([0-9]+) logins? from \\[127\\.0\\.41\\.1\\] while it waited after failed logins \\(by user name: 'vigil' ([0-9]+)\\)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            found.push_back(std::stoll((*it)[2]));
        return found;
    };
    const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(counts().size(), 1u);
    EXPECT_LE(counts().size(), (size_t)minutes + 1) << "one line a minute";
    // A minute on (the address's wait has ended by then), any login seen writes the lines that are due.
    std::this_thread::sleep_for(std::chrono::seconds(61));
    EXPECT_EQ(verdict(report("beside:" + std::string(Password), Other, "beside")), "in");
    std::vector<long long> counted = counts();
    long long all = 0;
    for (long long c : counted)
        all += c;
    EXPECT_GT(all, refused.load()) << "every guess answered 429 is counted:\n" << home->errorLog().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoginShortcut, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
