// The sessions of the interface's context against one account that logs in again and again through the
// form (as a script or a red team does, keeping no cookie between logins): its own oldest sessions give
// way, so the table never fills and everyone else still logs in; a table that is truly full answers a
// login with 503 and says why. The many logins go over plain sockets, a connection a request (curl
// would cost two processes a login); the form, the session cookie and the redirect are the real ones.
#include <gtest/gtest.h>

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

    /** The sum of the counts that the error log gives for the user's sessions that gave way. */
    long long gaveWay(const std::string &user) {
        std::string log = home->errorLog();
        std::regex line("(\\d+) of the oldest sessions of user '" + user + "' gave way");
        long long sum = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            sum += std::stoll((*it)[1]);
        return sum;
    }

private:
    /** The whole answer to a request on a connection of its own, "" when none came. */
    std::string request(const std::string &bytes) {
        int c = vrel::test::connectTo(home->port);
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

// With room for four sessions (two a user), two users fill the table with logins that came back: the
// next login has no session to take and is told so with 503.
TEST_P(SessionLimits, TrulyFullTableAnswers503) {
    addUser(1002, "first", {2});
    addUser(1003, "second", {2});
    std::string xml = home->serverXml();
    home->setServerXml(replaced(xml, "maxActiveSessions=\"1000\"", "maxActiveSessions=\"4\""));
    ASSERT_NE(home->serverXml(), xml);
    home->start();
    std::vector<WebClient> kept;
    for (const char *user : {"first", "first", "second", "second"}) {
        kept.emplace_back(*home, std::string(user) + std::to_string(kept.size()));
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

INSTANTIATE_TEST_SUITE_P(Dialects, SessionLimits, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
