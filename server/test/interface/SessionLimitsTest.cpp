// The sessions of the interface's context against accounts that log in again and again through the
// form (as a script or a red team does, keeping no cookie between logins): one account's own oldest
// sessions give way, so it never fills the table; when a few accounts fill it together, the account
// holding the most gives up its least recently used, so everyone else still logs in; a table where
// no account holds more than one session answers a login with 503 and says why. Anonymous requests of
// one address push out only that address's sessions, never a visitor's on its way to the login form.
// The many logins go over plain sockets, a connection a request (curl would cost two processes a login);
// the form, the session cookie and the redirect are the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

constexpr long long Flood = 1001;

class SessionLimits : public InterfaceServer {
protected:
    /** One login through the form, with "remember me": a page that needs a login makes the session and
     *  shows the form, whose POST comes back with the session's cookie. The status of the POST, or of
     *  the page when it did not show the form. */
    int formLogin(const std::string &user) {
        std::string page = request("GET /test/token.csp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        std::smatch m;
        if (status(page) != 200 || page.find("v_security_check") == std::string::npos ||
            !std::regex_search(page, m, std::regex("Set-Cookie: vsessionid=([0-9a-f]+)")))
            return status(page);
        std::string body = "v_username=" + user + "&v_password=" + std::string(Password) + "&v_remember_me=on";
        return status(request("POST /v_security_check HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nCookie: vsessionid=" +
                              m[1].str() + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
    }

    /** The sum of the counts that the error log gives for the user's sessions that gave way; why they
     *  did is the text after the user's name. */
    long long gaveWay(const std::string &user, const std::string &why = "") {
        return sumOf("(\\d+) of the oldest sessions of user '" + user + "' gave way" + why);
    }

    /** The sum of the counts the error log gives in the lines that line (a pattern whose first group is
     *  the count) finds; lines, when given, gets how many it found. */
    long long sumOf(const std::string &pattern, int *lines = nullptr) {
        std::string log = home->errorLog();
        std::regex line(pattern);
        long long sum = 0;
        int found = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it, ++found)
            sum += std::stoll((*it)[1]);
        if (lines)
            *lines = found;
        return sum;
    }

    /** The session id a GET of path from the address gave in its cookie ("" for none); with cookie, that
     *  session's id is sent back. */
    std::string anonymousGet(const std::string &from, const std::string &cookie = "") {
        std::string answer = request("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                                         (cookie.empty() ? "" : "Cookie: vsessionid=" + cookie + "\r\n") + "\r\n",
                                     from);
        std::smatch m;
        return std::regex_search(answer, m, std::regex("Set-Cookie: vsessionid=([0-9a-f]+)")) ? m[1].str() : "";
    }

private:
    /** The whole answer to a request on a connection of its own (from the address, when given), "" when
     *  none came. */
    std::string request(const std::string &bytes, const std::string &from = "") {
        int c = vrel::test::connectTo(home->port, 0, from.empty() ? nullptr : from.c_str());
        if (c < 0)
            return "";
        std::string answer = vrel::test::sendBytes(c, bytes) ? vrel::test::readToEnd(c) : "";
        close(c);
        return answer;
    }
    static int status(const std::string &answer) { return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0; }
};

// 2,000 logins of one account with no roles: each succeeds, its oldest sessions give way, and an
// administrator still logs in; the log tells how many of the account's sessions gave way.
TEST_P(SessionLimits, OneAccountCannotFillTheTable) {
    addUser(Flood, "flood", {});
    home->start();
    const int Logins = 2000;
    int succeeded = 0, first = 0;
    for (int i = 0; i < Logins; i++) {
        int status = formLogin("flood");
        if (status == 302)
            succeeded++;
        else if (!first)
            first = status;
    }
    EXPECT_EQ(succeeded, Logins) << "the first refused login: " << first;
    WebClient admin(*home, "admin");
    EXPECT_TRUE(admin.login(Admin, Password));
    EXPECT_EQ(admin.get("/test/token.csp").body, admin.token) << "the administrator's session works";
    ASSERT_EQ(home->stop(), 0);
    EXPECT_EQ(gaveWay("flood"), Logins - 50) << home->errorLog();
}

// With room for twenty sessions (ten a user), four accounts log in ten times each with "remember me",
// after five others logged in once: the table fills, the four accounts' least recently used sessions
// give way to each new login, and the log names them. Every login succeeds, the five keep their
// sessions, and the administrator logs in.
TEST_P(SessionLimits, FewAccountsCannotLockOthersOut) {
    const std::vector<std::string> fillers = {"fill0", "fill1", "fill2", "fill3"};
    const std::vector<std::string> others = {"other0", "other1", "other2", "other3", "other4"};
    long long id = 1100;
    for (const std::vector<std::string> *names : {&fillers, &others})
        for (const std::string &name : *names)
            addUser(id++, name, {2});
    std::string xml = home->serverXml();
    home->setServerXml(replaced(xml, "maxActiveSessions=\"1000\"", "maxActiveSessions=\"20\""));
    ASSERT_NE(home->serverXml(), xml);
    home->start();
    std::vector<WebClient> kept;
    for (const std::string &name : others) {
        kept.emplace_back(*home, name);
        ASSERT_TRUE(kept.back().login(name, Password)) << name;
    }
    int refused = 0, first = 0;
    for (int i = 0; i < 10; i++)
        for (const std::string &name : fillers)
            if (int status = formLogin(name); status != 302 && !refused++)
                first = status;
    EXPECT_EQ(refused, 0) << "the first refused login: " << first;
    WebClient admin(*home, "admin");
    ASSERT_TRUE(admin.login(Admin, Password));
    EXPECT_EQ(admin.get("/test/token.csp").body, admin.token) << "the administrator's session works";
    for (WebClient &k : kept)
        EXPECT_EQ(k.get("/test/token.csp").body, k.token) << "a user holding one session keeps it";
    ASSERT_EQ(home->stop(), 0);
    long long ended = 0;
    for (const std::string &name : fillers)
        ended += gaveWay(name, " \\(the table of 20 sessions was full\\)");
    EXPECT_GT(ended, 0) << home->errorLog();
    for (const std::string &name : others)
        EXPECT_EQ(gaveWay(name), 0) << name;
    EXPECT_EQ(gaveWay("admin"), 0);
}

// With room for four sessions, four users hold one each, logged in and come back: nobody holds more
// than one, so the next login has no session to take and is told so with 503.
TEST_P(SessionLimits, TrulyFullTableAnswers503) {
    long long id = 1002;
    std::vector<WebClient> kept;
    for (const char *user : {"first", "second", "third", "fourth"})
        addUser(id++, user, {2});
    std::string xml = home->serverXml();
    home->setServerXml(replaced(xml, "maxActiveSessions=\"1000\"", "maxActiveSessions=\"4\""));
    ASSERT_NE(home->serverXml(), xml);
    home->start();
    for (const char *user : {"first", "second", "third", "fourth"}) {
        kept.emplace_back(*home, user);
        ASSERT_TRUE(kept.back().login(user, Password)) << user;
    }
    WebClient admin(*home, "admin");
    Reply page = admin.get("/test/token.csp");
    ASSERT_EQ(page.status, 200);
    Reply login = admin.post("/v_security_check", {"v_username=admin", "v_password=marigolds"}, false);
    EXPECT_EQ(login.status, 503) << login.body;
    EXPECT_TRUE(login.has("Cannot create a new session")) << login.body;
    for (WebClient &k : kept)
        EXPECT_EQ(k.get("/test/token.csp").body, k.token) << "the sessions in use stay";
}

// The administrator loads the login page; then one address makes 1,010 sessions, each sent back once,
// and 100 more it never sends back: more than the context's 1,000. The administrator's form, posted as
// a script posts it (its cookie, no Origin), still logs in. The address holds at most 50 sessions
// without a login: the log says how many of its sessions gave way, at most a line a minute.
TEST_P(SessionLimits, AnonymousFloodOfOneAddressKeepsTheLoginSession) {
    home->start();
    WebClient admin(*home, "admin");
    ASSERT_TRUE(admin.get("/test/token.csp").has("v_security_check"));
    auto started = std::chrono::steady_clock::now();
    const std::string flood = "127.0.0.2";
    int made = 0;
    for (int i = 0; i < 1010; i++) {
        std::string id = anonymousGet(flood);
        ASSERT_FALSE(id.empty()) << i;
        EXPECT_TRUE(anonymousGet(flood, id).empty()) << "the session was found again";
        made++;
    }
    for (int i = 0; i < 100; i++, made++)
        ASSERT_FALSE(anonymousGet(flood).empty()) << i;
    Reply login = admin.post("/v_security_check", {"v_username=admin", std::string("v_password=") + Password}, false);
    EXPECT_EQ(login.status, 302) << login.head << login.body;
    Reply page = admin.get("/test/token.csp");
    EXPECT_FALSE(page.has("v_security_check")) << "logged in\n" << page.body;
    ASSERT_EQ(home->stop(), 0);
    long long minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count();
    int lines = 0;
    EXPECT_EQ(sumOf("(\\d+) of the oldest sessions without a login gave way to newer ones of their client address "
                    "\\(at most 50 an address; the last at \\[127\\.0\\.0\\.2\\]\\)\n",
                    &lines),
              made - 50)
        << home->errorLog();
    EXPECT_GE(lines, 1);
    // A line at first, one a minute (of the clock's seconds), the rest at stop.
    EXPECT_LE(lines, 3 + minutes) << home->errorLog();
}

INSTANTIATE_TEST_SUITE_P(Dialects, SessionLimits, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
