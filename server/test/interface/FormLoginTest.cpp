// The interface's login form as a browser meets it, with the shipped web.xml and pages: a wrong
// password shows the login error page with the form again (never a CSRF refusal), the right one then
// goes on; a page answered to someone not logged in offers no menu and no account; and a login form
// that a page of another origin posted is refused.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class FormLogin : public InterfaceServer {
protected:
    /** What only a logged-in user's page shows: the menu, the account and the logout form. */
    static bool showsMenu(const Reply &r) { return r.has("id=\"nav\"") || r.has("My account") || r.has("id=\"logout\""); }
};

TEST_P(FormLogin, WrongPasswordShowsTheLoginErrorPageThenTheRightOneLogsIn) {
    home->start();
    WebClient browser(*home, "browser");
    Reply page = browser.get("/status/hosts/");
    ASSERT_TRUE(page.has("action=\"/v_security_check\"")) << page.body;

    Reply wrong = browser.post("/v_security_check", {"v_username=admin", "v_password=not-the-password"}, false);
    EXPECT_EQ(wrong.status, 200) << wrong.head << wrong.body;
    EXPECT_TRUE(wrong.has("Login failed")) << wrong.body;
    EXPECT_TRUE(wrong.has("action=\"/v_security_check\"")) << "the form to try again\n" << wrong.body;
    EXPECT_FALSE(wrong.has("CSRF")) << wrong.body;
    EXPECT_FALSE(showsMenu(wrong)) << wrong.body;

    Reply right = browser.post("/v_security_check", {"v_username=admin", std::string("v_password=") + Password}, false);
    EXPECT_EQ(right.status, 302) << right.head << right.body;
    EXPECT_NE(right.head.find("/status/hosts/\r\n"), std::string::npos) << "back to the page asked for\n" << right.head;
    EXPECT_TRUE(browser.get("/status/hosts/").has("hosts index user=")) << "logged in";
}

// The error page over the shared layout: the refusal of a form without its token, to someone not
// logged in and to the administrator. Only the administrator's shows the menu and the account.
TEST_P(FormLogin, ErrorPageShowsTheMenuOnlyToALoggedInUser) {
    home->start();
    WebClient anonymous(*home, "anonymous");
    WebClient admin = client();
    for (const auto &[who, c, menu] : {std::tuple{"not logged in", &anonymous, false}, std::tuple{"admin", &admin, true}}) {
        Reply r = c->post("/admin/hosts/delete", {"id=1"}, false);
        EXPECT_EQ(r.status, 403) << who;
        EXPECT_TRUE(r.has("Access denied")) << who << "\n" << r.body;
        EXPECT_EQ(showsMenu(r), menu) << who << "\n" << r.body;
    }
    EXPECT_TRUE(admin.post("/admin/hosts/delete", {"id=1"}, false).has("My account (admin)"));
}

// A page on another port of the same host posts the attacker's credentials into the victim's login
// session: refused, and the session stays without a login. The server's own page logs in.
TEST_P(FormLogin, LoginPostedFromAnotherOriginIsRefused) {
    home->start();
    const std::string own = home->url(""), other = "http://127.0.0.1:" + std::to_string(home->port + 1);
    const std::vector<std::string> credentials = {"v_username=admin", std::string("v_password=") + Password};
    WebClient victim(*home, "victim");
    ASSERT_TRUE(victim.get("/index.csp").has("v_security_check"));
    Reply forged = victim.post("/v_security_check", credentials, false, {"-H", "Origin: " + other});
    EXPECT_EQ(forged.status, 403) << forged.head << forged.body;
    EXPECT_TRUE(forged.has("Login refused: the form was sent from a page of another server")) << forged.body;
    EXPECT_FALSE(showsMenu(forged)) << forged.body;
    EXPECT_TRUE(victim.get("/index.csp").has("v_security_check")) << "still not logged in";

    Reply mine = victim.post("/v_security_check", credentials, false, {"-H", "Origin: " + own});
    EXPECT_EQ(mine.status, 302) << mine.head << mine.body;
    EXPECT_TRUE(victim.get("/index.csp").has("dashboard user=")) << "logged in";
}

// What a client without a login sends to the shipped interface costs the server little: a URL under the
// security constraint is answered on its head, while most of the body is still unsent (the CSRF check
// refuses a POST without a session, the login page answers the rest), and the login form's body is a
// form, bounded as sent and once inflated (a few KB that inflate to 2 MB: 413).
TEST_P(FormLogin, BodiesWithoutALoginCostLittle) {
    home->start();
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string large = "Content-Length: 1048576\r\n\r\n" + std::string(300 * 1024, 'x');
    const std::string login = "v_username=admin&v_password=not-it&x=";
    const std::string within = vrel::test::gzip(login + std::string(500000, 'a'));
    const std::string past = vrel::test::gzip(login + std::string(2 << 20, 'a'));
    auto gzipped = [&](const std::string &body) {
        return "POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form +
               "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *answer;
    } cases[] = {
        {"POST /admin/users/", "POST /admin/users/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + large, 403,
         "Missing required CSRF Token"},
        {"POST /api/2/status/hosts/list", "POST /api/2/status/hosts/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + large, 403,
         "Missing required CSRF Token"},
        {"GET /index.csp", "GET /index.csp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + large, 200, "v_security_check"},
        // No session came with it: the login form's own answer.
        {"a compressed login form within the bound", gzipped(within), 401, "the login session cookie was not accepted"},
        {"a compressed login form past the bound", gzipped(past), 413, "Request entity too large"},
    };
    for (const Case &c : cases) {
        int s = vrel::test::connectTo(home->port);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(vrel::test::sendBytes(s, c.request)) << c.what;
        bool closed = false;
        std::string answer = vrel::test::readToEnd(s, &closed, 20000);
        close(s);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << c.what << "\n" << answer.substr(0, 400);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << "\n" << answer.substr(0, 400);
        EXPECT_TRUE(closed) << c.what;
    }
    EXPECT_EQ(home->errorLog().find("could not read request body"), std::string::npos) << home->errorLog();
}

INSTANTIATE_TEST_SUITE_P(Dialects, FormLogin, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
