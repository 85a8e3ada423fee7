// The first-run wizard through the running server on each dialect: while the settings row says it is
// pending, administrators are sent to it and nobody else is held up; it replaces the passwords of both
// built-in users with libsodium hashes, only with the session's token, keeps which were replaced in the
// settings row for the next session, and ends first-run mode for good once both were changed. Small
// templates print the wizard page's values.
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
        writeFile(home->home.file("docroot/welcome/index.html"),
                  "first isadmin=<?cs var:isadmin ?> admin=<?cs var:admin ?> vigil=<?cs var:vigil ?> done=<?cs var:done ?>\n");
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
    /** The wizard's form for the user, the password typed twice unless confirm says otherwise. */
    Reply change(const WebClient &c, const std::string &user, const std::string &password, const std::string &csrf,
                 const std::string *confirm = nullptr) {
        return c.post("/welcome/2.html", {"uname=" + user, "password=" + password, "confirm=" + (confirm ? *confirm : password),
                                          "csrf=" + csrf});
    }
    /** The path a redirect leads to, "" for another answer. */
    static std::string location(const Reply &r) {
        size_t at = r.head.find("\r\nLocation: ");
        if (r.status != 302 || at == std::string::npos)
            return "";
        at += 12;
        std::string url = r.head.substr(at, r.head.find("\r\n", at) - at);
        size_t scheme = url.find("://");
        return scheme == std::string::npos ? url : url.substr(url.find('/', scheme + 3));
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
    EXPECT_EQ(viewer.get("/welcome/").body, "first isadmin= admin= vigil= done=\n");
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
    // The first page is the wizard's, on both of its paths: the template is never sent as it is.
    for (const char *first : {"/welcome/", "/welcome/index.html"})
        EXPECT_EQ(admin.get(first).body, "first isadmin=1 admin= vigil= done=\n") << first;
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
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 3);

    Reply second = change(admin, "vigil", NewAgent, admin.token);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.body, "isadmin=1 skip= admin=1 vigil=1 done=1\n");
    EXPECT_EQ(admin.get("/welcome/").body, "first isadmin=1 admin=1 vigil=1 done=1\n");
    EXPECT_EQ(hash("vigil").rfind("$", 0), 0u) << hash("vigil");
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 0);
    EXPECT_EQ(admin.get(servlet).status, 200);
    // Once done, a further change does nothing.
    const std::string doneHash = hash("vigil");
    EXPECT_EQ(change(admin, "vigil", "third", admin.token).body, "isadmin=1 skip= admin=1 vigil=1 done=1\n");
    EXPECT_EQ(hash("vigil"), doneHash);
    // Another session finds the wizard finished: it leads to the dashboard.
    WebClient other(*home, "other");
    ASSERT_TRUE(other.login(Admin, NewAdmin));
    EXPECT_EQ(location(other.get("/welcome/2.html")), "/index.csp");
    EXPECT_EQ(location(other.get("/welcome/")), "/index.csp");
    EXPECT_EQ(location(change(other, "vigil", "fourth", other.token)), "/index.csp");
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

// Which passwords were set outlives the session that set them, and a restart: a new session goes on at
// the step not done yet, and the wizard ends with the second password whichever session sets it.
TEST_P(Welcome, ProgressOutlivesTheSession) {
    const std::string welcome = "SELECT welcome FROM corvan";
    const struct {
        const char *first, *second;
        bool restart;
        long long stored;
    } orders[] = {{"admin", "vigil", false, 3}, {"vigil", "admin", true, 5}};
    for (const auto &o : orders) {
        SCOPED_TRACE(std::string(o.first) + " first" + (o.restart ? ", restart" : ""));
        execute("UPDATE corvan SET welcome=1");
        home->start();
        const std::string admins[] = {Password, NewAdmin};
        const std::string firstPassword = std::string(o.first) == "admin" ? NewAdmin : NewAgent;
        const std::string secondPassword = std::string(o.second) == "admin" ? NewAdmin : NewAgent;
        WebClient one(*home, std::string("one-") + o.first);
        ASSERT_TRUE(one.login(Admin, Password));
        ASSERT_EQ(change(one, o.first, firstPassword, one.token).status, 200);
        EXPECT_EQ(value(welcome), o.stored);
        if (o.restart) {
            ASSERT_EQ(home->stop(), 0);
            home->start();
        }
        // Another session of the administrator (with the password it has now) is still in first-run mode,
        // at the other user's step.
        const std::string adminNow = admins[std::string(o.first) == "admin"];
        WebClient two(*home, std::string("two-") + o.first);
        ASSERT_TRUE(two.login(Admin, adminNow));
        EXPECT_EQ(location(two.get("/index.csp")), "/welcome/");
        const std::string set = std::string(" admin=") + (std::string(o.first) == "admin" ? "1" : "") + " vigil=" +
                                (std::string(o.first) == "vigil" ? "1" : "") + " done=\n";
        // Where it was sent, the first page says already which password is set.
        EXPECT_EQ(two.get("/welcome/").body, "first isadmin=1" + set);
        const std::string progress = "isadmin=1 skip=" + set;
        EXPECT_EQ(two.get("/welcome/2.html").body, progress);
        // The first user's password is not asked for again: the one set is kept.
        const std::string firstHash = hash(o.first);
        Reply done = change(two, o.second, secondPassword, two.token);
        EXPECT_EQ(done.status, 200) << done.body;
        EXPECT_EQ(done.body, "isadmin=1 skip= admin=1 vigil=1 done=1\n");
        EXPECT_EQ(hash(o.first), firstHash);
        EXPECT_EQ(value(welcome), 0);
        EXPECT_EQ(two.get("/index.csp").status, 200);
        // A third session goes straight to the dashboard; the wizard leads there too.
        WebClient three(*home, std::string("three-") + o.first);
        ASSERT_TRUE(three.login(Admin, NewAdmin));
        EXPECT_EQ(three.get("/index.csp").status, 200);
        EXPECT_EQ(location(three.get("/welcome/2.html")), "/index.csp");
        EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, std::string("vigil:") + NewAgent), 200);
        ASSERT_EQ(home->stop(), 0);
        // Back to the shipped passwords for the next order.
        execute("UPDATE users SET password='" + hash("viewer") + "' WHERE uname='admin'");
        execute("UPDATE users SET password='" + hash("viewer") + "' WHERE uname='vigil'");
    }
}

// Once first-run mode is over the wizard's pages lead to the dashboard and change nothing, for an
// administrator with a valid token too: the passwords are changed where the current one is asked for.
TEST_P(Welcome, FinishedWizardChangesNothing) {
    execute("UPDATE corvan SET welcome=0");
    home->start();
    WebClient admin = client(), viewer = client("viewer");
    const std::string adminHash = hash("admin"), agentHash = hash("vigil");
    for (const WebClient *c : {&admin, &viewer}) {
        for (const char *page : {"/welcome/", "/welcome/index.html", "/welcome/2.html", "/welcome/3.html"})
            EXPECT_EQ(location(c->get(page)), "/index.csp") << page;
        for (const char *user : {"admin", "vigil"}) {
            Reply r = change(*c, user, "taken over 1", c->token);
            EXPECT_EQ(location(r), "/index.csp") << user << " " << r.status << "\n" << r.body;
        }
    }
    EXPECT_EQ(hash("admin"), adminHash);
    EXPECT_EQ(hash("vigil"), agentHash);
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 0);
    // The administrator's password is the one it was.
    WebClient again(*home, "again");
    EXPECT_TRUE(again.login(Admin, Password));
    EXPECT_FALSE(WebClient(*home, "taker").login(Admin, "taken over 1"));
}

// A new password must be typed twice, be one that the users administration takes (8 to 128 characters),
// and be neither a shipped default nor what a built-in user holds now; a refusal is answered 400 beside
// its field and changes nothing.
TEST_P(Welcome, RefusesDefaultWeakAndUnconfirmedPasswords) {
    writeFile(home->home.file("docroot/welcome/2.html"),
              "admin=<?cs var:admin ?> vigil=<?cs var:vigil ?> refused=<?cs var:refused ?> field=<?cs var:refused_field ?> "
              "refusal=<?cs var:html_escape(refusal) ?>\n");
    home->start();
    WebClient admin = client();
    const std::string adminHash = hash("admin"), agentHash = hash("vigil");
    const std::string Default = "This is a shipped default password; choose another one";
    const std::string Differ = "The two passwords differ";
    const std::string Short = "Input too short (min 8 characters)";
    const std::string secret = "exactly8", typo = "exactlY8", none = "";
    const struct {
        const char *what;
        std::string user, password;
        const std::string *confirm;
        std::string field, refusal;
    } refusals[] = {
        {"admin's default", "admin", "marigolds", nullptr, "password", Default},
        {"vigil's default for admin", "admin", "vigil", nullptr, "password", Default},
        {"vigil's default", "vigil", "vigil", nullptr, "password", Default},
        {"admin's default for vigil", "vigil", "marigolds", nullptr, "password", Default},
        {"too long for the users administration", "admin", std::string(129, 'p'), nullptr, "password",
         "Input too long (max 128 characters)"},
        {"one character", "admin", "a", nullptr, "password", Short},
        {"seven characters", "vigil", "seven77", nullptr, "password", Short},
        // Characters count, not bytes: 14 bytes.
        {"seven characters of two bytes", "admin", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", nullptr,
         "password", Short},
        {"a typo in the confirmation", "admin", secret, &typo, "confirm", Differ},
        {"no confirmation", "vigil", secret, &none, "confirm", Differ},
    };
    for (const auto &r : refusals) {
        Reply reply = change(admin, r.user, r.password, admin.token, r.confirm);
        EXPECT_EQ(reply.status, 400) << r.what << "\n" << reply.body;
        EXPECT_EQ(reply.body, "admin= vigil= refused=" + r.user + " field=" + r.field + " refusal=" + r.refusal + "\n") << r.what;
    }
    EXPECT_EQ(hash("admin"), adminHash);
    EXPECT_EQ(hash("vigil"), agentHash);

    // 128 characters of two bytes each are within what the users administration takes.
    std::string wide;
    for (int i = 0; i < 128; i++)
        wide += "\xc3\xa9";
    Reply first = change(admin, "admin", wide, admin.token);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, "admin=1 vigil= refused= field= refusal=\n");
    // The agents' password, which every monitored host holds, may not be the administrator's.
    Reply same = change(admin, "vigil", wide, admin.token);
    EXPECT_EQ(same.status, 400) << same.body;
    EXPECT_EQ(same.body, "admin=1 vigil= refused=vigil field=password refusal=This is the current password of &quot;admin&quot;; "
                         "choose another one\n");
    EXPECT_EQ(hash("vigil"), agentHash);
    EXPECT_EQ(change(admin, "vigil", secret, admin.token).status, 200);
    EXPECT_NE(hash("vigil"), agentHash);
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, "vigil:" + secret), 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Welcome, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
