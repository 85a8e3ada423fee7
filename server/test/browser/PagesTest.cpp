// The interface's pages in a real browser: corvan on SQLite with the shipped docroot, three hosts made by
// posted agent reports (one of which stopped reporting) and a fourth with a 255-character name and group,
// events and a second, non-administrator user; Debian's Chromium driven headless by
// pages.mjs (playwright-core and axe-core, installed by scripts/install-deps.sh). Names of a host, a
// service, a group, a user and events carry markup and "</script>": no page may run it. Screenshots at
// a desktop and a phone width are kept under browser-artefacts/pages in the test's build folder. A second
// home starts in first-run mode, and its wizard is walked (screenshots under browser-artefacts/first-run),
// in one session and over two (wizard.mjs, browser-artefacts/wizard-sessions).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ShippedPages.hpp"
#include "marlo/PreparedStatement.hpp"

namespace corvan::test {
namespace {

/** What a page would run if it took server text as markup: each sets window.__xss. */
const char *const Hostile = "<img src=x onerror=\"window.__xss=1\"></script><script>window.__xss=2</script>";
constexpr int Hosts = 3;
constexpr int Events = 24;

/** A legal host name of the greatest length, 255 characters in four labels with no blank to break at. */
std::string longestHostName() {
    std::string name;
    for (int label = 0; label < 4; label++) {
        std::string part = "label" + std::to_string(label) + "-of-a-very-long-but-legal-host-name-";
        while (part.size() < 63)
            part += static_cast<char>('a' + part.size() % 26);
        name += (label ? "." : "") + part;
    }
    return name;
}

class Pages : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        addUser(1000, "olive", {2});
        home->start();
        for (int i = 0; i < Hosts; i++) {
            AgentReportOptions o;
            o.vigilid = "agent-" + std::to_string(i);
            o.localhostname = "host-" + std::to_string(i);
            o.services = 6 + i;
            o.seed = 3 + i;
            o.hostgroups = {"group-" + std::to_string(i)};
            // An hour a cycle: no host stops reporting while the browser walks the pages, but host-2 below.
            o.poll = 3600;
            std::string answer;
            ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << i << " " << answer;
        }
        AgentReportOptions longest;
        longest.vigilid = "agent-long";
        longest.localhostname = longestHostName();
        longest.services = 3;
        longest.hostgroups = {longest.localhostname};
        longest.poll = 3600;
        ASSERT_EQ(longest.localhostname.size(), 255u);
        ASSERT_EQ(post(agentReport(longest)), 200);
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", Hosts + 1));
        ASSERT_EQ(home->stop(), 0);
        // Names and events the reports cannot carry go into the database while the server is stopped.
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        auto set = [&](const char *sql, const std::string &value, const std::string &where) {
            marlo::PreparedStatement &p = con.prepareStatement(sql);
            p.setString(1, value.c_str());
            p.setString(2, where.c_str());
            p.execute();
        };
        set("UPDATE name SET name=? WHERE name=?;", std::string("host ") + Hostile, "host-0");
        set("UPDATE name SET name=? WHERE name=?;", std::string("service ") + Hostile, "process-1");
        set("UPDATE name SET name=? WHERE name=?;", std::string("group ") + Hostile, "group-1");
        set("UPDATE users SET fullname=? WHERE uname=?;", std::string("Olive ") + Hostile, "olive");
        set("UPDATE users SET email=? WHERE uname=?;", "olive@example.org", "olive");
        // host-2 stopped reporting a day ago: the worst host, which the dashboard must show first.
        con.execute("UPDATE host SET statusheartbeat=0, servicemodified=%lld WHERE vigilid='agent-2';", (long long)time(nullptr) - 86400);
        long long host = hostId("agent-0");
        long long now = time(nullptr);
        for (int i = 0; i < Events; i++) {
            marlo::PreparedStatement &p = con.prepareStatement(
                "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, event, state, action, "
                "message, active) VALUES (?, ?, ?, 0, (SELECT nameid FROM service WHERE hostid=? ORDER BY id LIMIT 1), 3, 1, ?, 1, ?, 1);");
            p.setLLong(1, 900000 + i);
            p.setLLong(2, i % 2 ? hostId("agent-1") : host);
            p.setLLong(3, now - 600 - i * 1800);
            p.setLLong(4, i % 2 ? hostId("agent-1") : host);
            p.setInt(5, i % 3 == 0 ? 0 : 1);
            p.setString(6, (std::string("event ") + std::to_string(i) + " " + (i == 0 ? Hostile : "process is not running")).c_str());
            p.execute();
            con.execute("INSERT INTO statistics_events (timeframe, hostid, state, count) VALUES (%lld, %lld, %d, 1);",
                        now - 600 - i * 1800, host, i % 3 == 0 ? 0 : 1);
        }
        home->start();
    }
};

TEST_P(Pages, InABrowser) {
    if (!home)
        return;
    vrel::test::TempDir profile;
    std::string marker = home->home.file("forged-program-ran");
    std::string out;
    int rc = walk("pages.mjs", {home->url(""), Admin, Password, "olive", Password, artefacts("pages"), profile.path(), marker,
                                longestHostName()},
                  &out);
    EXPECT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the forged request started a program";
    // The forgery came with the session and was turned away by the token check.
    std::string log = vrel::test::readFile(home->home.file("logs/localhost.log"));
    EXPECT_NE(log.find("CSRF Token does not match for [127.0.0.1]"), std::string::npos) << log;
}

// Every template renders: those whose servlets answer from other branches too, each copied where the
// server-page servlet renders it as it is (a ClearSilver fault shows as "ServerPage error").
TEST_P(Pages, EveryTemplateRenders) {
    if (!home)
        return;
    mkdir(home->home.file("docroot/render").c_str(), 0755);
    WebClient c = client();
    for (const char *path : {"index.csp", "status/hosts/index.csp", "status/hosts/detail.csp", "reports/events/index.csp",
                             "reports/events/details.csp", "reports/uptime/index.csp", "reports/uptime/host/index.csp",
                             "reports/analytics/index.csp", "admin/general/index.csp", "admin/hosts/index.csp",
                             "admin/hosts/crud.csp", "admin/users/index.csp", "admin/users/crud.csp", "admin/groups/index.csp",
                             "admin/roles/index.csp", "admin/settings/index.csp", "admin/alerts/index.csp", "welcome/2.html",
                             "welcome/3.html", "error/page.csp"}) {
        std::string copy = "render/" + replaced(replaced(path, "/", "-"), ".html", ".csp");
        writeFile(home->home.file("docroot/" + copy), vrel::test::readFile(source(std::string("home/docroot/") + path)));
        Reply r = c.get("/" + copy + "?IsAdmin=1&x=%3Cscript%3E");
        EXPECT_EQ(r.status, 200) << path << "\n" << r.body;
        EXPECT_FALSE(r.has("ServerPage error")) << path << "\n" << r.body;
        EXPECT_TRUE(r.has("</html>")) << path << "\n" << r.body;
        EXPECT_TRUE(r.has("<meta name=\"csrf-token\" content=\"" + c.token + "\">")) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Pages, ::testing::Values("sqlite"));

// A fresh installation in first-run mode: one agent has reported, nothing else is done. The browser walks
// the wizard as the administrator and replaces both built-in passwords; the new ones are the ones that work.
class FirstRun : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        execute("UPDATE corvan SET welcome=1");
        home->start();
        ASSERT_EQ(post(agentReport(AgentReportOptions{})), 200);
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", 1));
    }
};

TEST_P(FirstRun, WizardInABrowser) {
    if (!home)
        return;
    vrel::test::TempDir profile;
    const std::string admin = "admin secret 1", agent = "agent secret 2";
    std::string out;
    int rc = walk("pages.mjs", {"--first-run", Password, home->url(""), Admin, admin, "vigil", agent, artefacts("first-run"),
                                profile.path(), home->home.file("unused-marker")},
                  &out);
    ASSERT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 0);
    // The agents' user takes the new password only.
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, "vigil:" + agent), 200);
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, "vigil:vigil"), 401);
    WebClient before(*home, "client-old"), after(*home, "client-new");
    EXPECT_FALSE(before.login(Admin, Password)) << "the old password still logs in";
    EXPECT_TRUE(after.login(Admin, admin));
}

// The wizard over two sessions (wizard.mjs): admin's password set in one, vigil's in the next, which goes
// on where the first stopped; then first-run mode is over and both new passwords are the ones that work.
TEST_P(FirstRun, WizardAcrossSessions) {
    if (!home)
        return;
    vrel::test::TempDir profile;
    const std::string admin = "admin secret 3", agent = "agent secret 4";
    std::string out;
    int rc = walk("wizard.mjs", {home->url(""), Password, admin, agent, artefacts("wizard-sessions"), profile.path()}, &out);
    ASSERT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
    EXPECT_EQ(value("SELECT welcome FROM corvan"), 0);
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, "vigil:" + agent), 200);
    EXPECT_EQ(post(agentReport(AgentReportOptions{}), {}, nullptr, "vigil:vigil"), 401);
    WebClient before(*home, "client-old"), after(*home, "client-new");
    EXPECT_FALSE(before.login(Admin, Password)) << "the old password still logs in";
    EXPECT_TRUE(after.login(Admin, admin));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, FirstRun, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
