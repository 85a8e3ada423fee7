// The first-run wizard through the running server on each dialect: while the settings row says it is
// pending, administrators are sent to it and nobody else is held up; it replaces the passwords of both
// built-in users with libsodium hashes, only with the session's token, and ends first-run mode for good
// once both were changed. Small templates print the wizard page's values.
#include <gtest/gtest.h>

#include <string>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class Welcome : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        execute("UPDATE corvan SET welcome=1");
        mkdir(home->home.file("docroot/welcome").c_str(), 0755);
        writeFile(home->home.file("docroot/welcome/2.html"),
                  "isadmin=<?cs var:isadmin ?> skip=<?cs var:skip_audit ?> admin=<?cs var:admin ?> "
                  "vigil=<?cs var:vigil ?> done=<?cs var:done ?>\n");
        writeFile(home->home.file("docroot/welcome/3.html"), "page 3\n");
        addUser(1001, "viewer", {2});
    }
    std::string hash(const std::string &user) { return text("SELECT password FROM users WHERE uname='" + user + "'"); }
    std::string text(const std::string &sql) {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        return r.next() ? r.getString(1) : "";
    }
    Reply change(const WebClient &c, const std::string &user, const std::string &password, const std::string &csrf) {
        return c.post("/welcome/2.html", {"uname=" + user, "password=" + password, "csrf=" + csrf});
    }
    static constexpr const char *Progress0 = "isadmin=1 skip= admin= vigil= done=\n";
    static constexpr const char *NewAdmin = "new admin secret";
    static constexpr const char *NewAgent = "new agent secret";
};

TEST_P(Welcome, LeadsTheAdministratorThroughBothPasswords) {
    home->start();
    const std::string servlet = "/api/2/status/hosts/list";

    // Another user passes and leaves first-run mode as it is; the wizard has nothing for them.
    WebClient viewer = client("viewer");
    EXPECT_EQ(viewer.get(servlet).status, 200);
    EXPECT_EQ(viewer.get("/welcome/2.html").body, "isadmin= skip= admin= vigil= done=\n");
    Reply refused = change(viewer, "admin", "x", viewer.token);
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(refused.has("Permission denied")) << refused.body;
    // So do agents.
    ASSERT_EQ(post(agentReport(AgentReportOptions{})), 200);
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 1);

    // The administrator is sent to the wizard from every servlet, pages and static files aside.
    WebClient admin = client();
    for (const std::string &path : {servlet, std::string("/admin/hosts/list"), std::string("/index.csp")}) {
        Reply r = admin.get(path);
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_NE(r.head.find("/welcome/\r\n"), std::string::npos) << path << r.head;
    }
    EXPECT_EQ(admin.get("/test/token.csp").status, 200);
    EXPECT_EQ(admin.get("/session/get").status, 200);
    EXPECT_EQ(admin.get("/welcome/2.html").body, Progress0);
    EXPECT_EQ(admin.get("/welcome/3.html").body, "page 3\n");
    EXPECT_EQ(admin.get("/welcome/4.html").status, 404);
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 1);

    // Refusals change no password.
    const std::string adminHash = hash("admin"), agentHash = hash("vigil");
    struct Refusal {
        const char *what;
        std::string user, password, csrf, message;
    } refusals[] = {
        {"a wrong csrf", "admin", NewAdmin, "0123456789abcdef0123456789abcdef", "Invalid or missing CSRF token"},
        {"the session id as csrf", "admin", NewAdmin, admin.cookie("vsessionid"), "Invalid or missing CSRF token"},
        {"no csrf", "admin", NewAdmin, "", "Invalid or missing CSRF token"},
        {"another user", "viewer", NewAdmin, admin.token, "User not found"},
        {"a made-up session mark", "show_audit", NewAdmin, admin.token, "User not found"},
        {"no password", "vigil", "", admin.token, "Missing required parameters"},
        {"a password too long", "vigil", std::string(129, 'p'), admin.token, "Input too long"},
    };
    for (const Refusal &r : refusals) {
        Reply reply = change(admin, r.user, r.password, r.csrf);
        EXPECT_EQ(reply.status, 500) << r.what;
        EXPECT_TRUE(reply.has(r.message)) << r.what << "\n" << reply.body;
    }
    EXPECT_EQ(hash("admin"), adminHash);
    EXPECT_EQ(hash("vigil"), agentHash);
    EXPECT_EQ(hash("viewer"), adminHash);
    EXPECT_EQ(admin.get("/welcome/2.html").body, Progress0);

    // The administrator's own password: the session goes on, the wizard is not over.
    Reply first = change(admin, "admin", NewAdmin, admin.token);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, "isadmin=1 skip= admin=1 vigil= done=\n");
    EXPECT_EQ(hash("admin").rfind("$", 0), 0u) << hash("admin");
    EXPECT_EQ(admin.get(servlet).status, 302);
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 1);

    Reply second = change(admin, "vigil", NewAgent, admin.token);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.body, "isadmin=1 skip= admin=1 vigil=1 done=1\n");
    EXPECT_EQ(hash("vigil").rfind("$", 0), 0u) << hash("vigil");
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 0);
    EXPECT_EQ(admin.get(servlet).status, 200);
    // Once done, a further change does nothing.
    const std::string doneHash = hash("vigil");
    EXPECT_EQ(change(admin, "vigil", "third", admin.token).body, "isadmin=1 skip= admin=1 vigil=1 done=1\n");
    EXPECT_EQ(hash("vigil"), doneHash);

    // The new passwords log in, the old ones no longer.
    WebClient fresh(*home, "fresh"), stale(*home, "stale");
    EXPECT_TRUE(fresh.login(Admin, NewAdmin));
    EXPECT_EQ(fresh.get(servlet).status, 200);
    EXPECT_FALSE(stale.login(Admin, Password));
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, std::string("vigil:") + NewAgent), 200);
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, "vigil:vigil"), 401);

    // First-run mode stays over after a restart.
    ASSERT_EQ(home->stop(), 0);
    home->start({"-d"});
    WebClient later(*home, "later");
    ASSERT_TRUE(later.login(Admin, NewAdmin));
    EXPECT_EQ(later.get(servlet).status, 200);
    ASSERT_EQ(home->stop(), 0);
    EXPECT_NE(home->output().find("started"), std::string::npos) << home->output();
    EXPECT_EQ(home->output().find("adding the onboarding filter"), std::string::npos) << home->output();
}

INSTANTIATE_TEST_SUITE_P(Dialects, Welcome, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
