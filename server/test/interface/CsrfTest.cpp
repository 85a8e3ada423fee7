// The CSRF protection of the default context over every pattern that start-up registers there (the
// table comes from start-up itself, so a servlet added later joins it): a POST without the session's
// token is refused before any servlet runs, with a login or without, however the login asked to be
// exempt; with the token it passes the check. The login form alone takes no token.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "corvan/Corvan.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class Csrf : public InterfaceServer {};

/** A request path that the pattern maps: a prefix pattern gets a last segment. */
std::string pathOf(const std::string &pattern) { return replaced(pattern, "*", "list"); }

TEST_P(Csrf, EveryRegisteredPostPatternNeedsTheToken) {
    // A host whose deletion or change would show if a refused request ran anyway.
    home->start();
    ASSERT_EQ(post(agentReport(AgentReportOptions{})), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", 1));
    const std::string hostRow = "SELECT COUNT(*) FROM host WHERE status=0 AND vigilid='agent-1'";
    std::string host = std::to_string(hostId("agent-1"));

    WebClient admin = client();
    // A login that asks for its session to be exempt gets no exemption here.
    WebClient exempt(*home, "exempt");
    ASSERT_EQ(exempt.get("/test/token.csp").status, 200);
    Reply login = exempt.post("/v_security_check", {"v_username=admin", "v_password=marigolds", "v_csrf_protection=off"}, false);
    ASSERT_EQ(login.status, 302);
    WebClient anonymous(*home, "anonymous");

    std::vector<std::string> patterns = Corvan::interfacePatterns();
    ASSERT_GE(patterns.size(), 30u);
    int plain = 0, api = 0;
    for (const std::string &pattern : patterns) {
        std::string path = pathOf(pattern);
        (path.rfind("/api/2/", 0) == 0 ? api : plain)++;
        // What a refused request could have done: delete the host, change it, or anything else.
        std::vector<std::string> fields = {"id=" + host, "hostid=" + host, "status=1"};
        for (WebClient *c : {&admin, &exempt, &anonymous}) {
            Reply r = c->post(path, fields, false);
            EXPECT_EQ(r.status, 403) << path;
            EXPECT_NE(r.body.find("Missing required CSRF Token"), std::string::npos) << path << "\n" << r.body;
        }
        Reply wrong = admin.post(path, fields, false, {"-H", "CSRFToken: 0123456789abcdef"});
        EXPECT_EQ(wrong.status, 403) << path;
        EXPECT_NE(wrong.body.find("Invalid CSRF Token"), std::string::npos) << path << "\n" << wrong.body;
        // The token passes the check: what answers then is the servlet, whatever it says.
        Reply passed = admin.post(path + "?probe=1", {}, true);
        EXPECT_NE(passed.status, 403) << path << "\n" << passed.body;
    }
    EXPECT_GT(plain, 0);
    EXPECT_GT(api, 0);
    // The refused requests ran nothing: the host is still there, active, in the server and its database.
    JsonText hosts = json(admin.get("/api/2/status/hosts/list").body);
    EXPECT_EQ(hosts.num("/totalRecords"), 1);
    EXPECT_EQ(hosts.num("/records/0/statusid"), 0);
    EXPECT_EQ(value(hostRow), 1);
    // The login form is the one POST without a token; the plain login page never offers an exemption.
    Reply page = anonymous.get("/index.csp");
    EXPECT_NE(page.body.find("action=\"/v_security_check\""), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("v_csrf_protection"), std::string::npos) << page.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, Csrf, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

class CsrfToken : public InterfaceServer {};

TEST_P(CsrfToken, IsARandomValueOfTheSessionNotItsId) {
    home->start();
    ASSERT_EQ(post(agentReport(AgentReportOptions{})), 200);
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", 1));
    std::string host = std::to_string(hostId("agent-1"));

    WebClient admin = client();
    std::string session = admin.cookie("vsessionid");
    ASSERT_FALSE(session.empty());
    EXPECT_TRUE(std::regex_match(admin.token, std::regex("[0-9a-f]{32}"))) << admin.token;
    EXPECT_NE(admin.token, session);
    // The token stays for the session's life, and another session has its own.
    EXPECT_EQ(admin.get("/test/token.csp").body, admin.token);
    WebClient other(*home, "other");
    ASSERT_TRUE(other.login(Admin, Password));
    EXPECT_NE(other.token, admin.token);

    // The session id is no token, in the header or as a parameter: nothing changes.
    const std::string delete_ = "/admin/hosts/delete";
    for (const std::vector<std::string> &more :
         {std::vector<std::string>{"-H", "CSRFToken: " + session}, std::vector<std::string>{"--data-urlencode", "CSRFToken=" + session}}) {
        Reply r = admin.post(delete_, {"id=" + host}, false, more);
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_TRUE(r.has("Invalid CSRF Token")) << r.body;
    }
    // Another session's token is not this one's.
    Reply stolen = admin.post(delete_, {"id=" + host}, false, {"-H", "CSRFToken: " + other.token});
    EXPECT_EQ(stolen.status, 403) << stolen.body;
    EXPECT_EQ(value("SELECT COUNT(*) FROM host"), 1);
    // The token passes, as a parameter too.
    Reply deleted = admin.post(delete_, {"id=" + host, "CSRFToken=" + admin.token}, false);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host", 0));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CsrfToken, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
