// What an operator does on the pages, in a real browser (operator.mjs over browser.mjs): a plain user and
// the administrator change their own password on "My account"; service actions that stop a service or
// its watching are asked first and reach the agent only when accepted (the agent is a StubAgent, as no
// real agent runs here); a user whose role holds one host is refused the others' pages with a plain page;
// table words stay whole where they fit and the phone's column names keep to their rows; host groups and
// their members are listed by name; and an installation without a host says so on its dashboard. Users
// without administration rights send service actions as their role allows, are refused plainly, and
// the docs' example host, whose agent reported no address, is edited and says where that is set.
// Screenshots at both widths are kept under browser-artefacts/operator, /permissions and /no-host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShippedPages.hpp"
#include "support/DocsExample.hpp"
#include "marlo/PreparedStatement.hpp"
#include "support/StubAgent.hpp"

namespace corvan::test {
namespace {

// The seeded events: from this id, the host of each in turn hosts[2], hosts[1], hosts[0].
constexpr long long FirstEvent = 800000;
// One of hosts[2], which the permissions walk finds removed.
constexpr long long GoneEvent = FirstEvent;

// Hosts in an order that is not their names' order, and groups named out of the order they are made in.
const std::vector<std::string> HostNames = {"web-01.example.net", "db-01.example.net", "backup-01.example.net"};
const std::vector<std::vector<std::string>> HostGroups = {{"zulu", "alpha"}, {"mike"}, {"alpha"}};

// A new installation: no agent has reported yet.
class OperatorNoHost : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        home->start();
    }
};

// Three hosts in groups, one of whose agents is a stub, a plain user, a user whose role holds one host.
class Operator : public OperatorNoHost {
protected:
    void SetUp() override {
        OperatorNoHost::SetUp();
        if (!home || HasFatalFailure())
            return;
        hosts = reportHosts(static_cast<int>(HostNames.size()), "", [](int i, AgentReportOptions &o) {
            o.localhostname = HostNames[i];
            o.hostgroups = HostGroups[i];
            // An hour a cycle: no host falls silent while the browser walks.
            o.poll = 3600;
        });
        ASSERT_EQ(home->stop(), 0);
        agent = std::make_unique<StubAgent>(false);
        execute("UPDATE host SET ipaddrout='127.0.0.1', portout=" + std::to_string(agent->port()) +
                ", sslout=0 WHERE id=" + std::to_string(hosts[1]));
        addUser(1000, "olive", {2});
        addUser(1001, "scoped", {2}, {hosts[0]});
        addUser(1002, "actor", {2, 4}, {hosts[1]});
        // Events with messages long enough (a program's output) that the table must share its width out among
        // the columns.
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        long long now = time(nullptr);
        for (int i = 0; i < 12; i++) {
            long long host = hosts[2 - i % 3];
            marlo::PreparedStatement &p = con.prepareStatement(
                "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, event, state, action, "
                "message, active) VALUES (?, ?, ?, 0, (SELECT nameid FROM service WHERE hostid=? ORDER BY id LIMIT 1), 3, 1, ?, 1, ?, 1);");
            p.setLLong(1, FirstEvent + i);
            p.setLLong(2, host);
            p.setLLong(3, now - 600 - i * 1800);
            p.setLLong(4, host);
            p.setInt(5, i % 2);
            std::string message = "process is not running:";
            while (message.size() < 600)
                message += " the pid file names a process that has gone and the agent started it again with the start program";
            p.setString(6, message.c_str());
            p.execute();
        }
        home->start();
    }
    std::vector<long long> hosts;
    std::unique_ptr<StubAgent> agent;
};

TEST_P(Operator, InABrowser) {
    if (!home)
        return;
    vrel::test::TempDir profile;
    const std::string olive = "olive's new secret", admin = "admin's new secret";
    std::string out;
    int rc = walk("operator.mjs", {"--base=" + home->url(""), "--artefacts=" + artefacts("operator"), "--profile=" + profile.path(),
                                   "--password=" + std::string(Password), "--olive=" + olive, "--admin=" + admin,
                                   "--seen=" + std::to_string(hosts[0]), "--hidden=" + std::to_string(hosts[2]),
                                   "--acted=" + std::to_string(hosts[1]), "--service=process-1"},
                  &out);
    EXPECT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
    // Only the accepted question reached the agent.
    std::vector<StubAgent::Request> sent = agent->requests();
    ASSERT_EQ(sent.size(), 1u) << out;
    // The URL client sends a POST's query as the form body.
    std::string arrived = sent[0].target + "?" + sent[0].body;
    EXPECT_EQ(arrived.rfind("/_doaction?action=stop&service=process-1&securitytoken=", 0), 0u) << arrived;
    // The new passwords are the ones that work.
    WebClient oldOlive(*home, "old-olive"), newOlive(*home, "new-olive"), oldAdmin(*home, "old-admin"), newAdmin(*home, "new-admin");
    EXPECT_FALSE(oldOlive.login("olive", Password));
    EXPECT_TRUE(newOlive.login("olive", olive));
    EXPECT_FALSE(oldAdmin.login(Admin, Password));
    EXPECT_TRUE(newAdmin.login(Admin, admin));
    // The JSON API answers the scoped user as it did: the pages alone say it in plain words.
    WebClient scoped = client("scoped", Password);
    Reply r = scoped.get("/api/2/status/hosts/get?id=" + std::to_string(hosts[2]));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error(r), "ServletException: Permission denied to host " + std::to_string(hosts[2]));
}

// What users without administration rights meet, and an agent that reported no address: a user whose
// role grants Service Actions on a host stops a service from its page (the agent gets that one request);
// olive, with View alone, sees no action and the API refuses it; olive is refused the users' list with
// the plain refusal page, and a deleted host's page is the 404 page; the docs' example host is saved
// without credentials, and its test and action say where to set the agent's address.
TEST_P(Operator, ByPermissionAndWithoutAnAgentAddress) {
    if (!home)
        return;
    ASSERT_EQ(post(docsExampleReport()), 200);
    long long example = -1;
    ASSERT_TRUE(waitUntil([&] { return (example = hostId(DocsExampleAgent)) > 0; }, 30));
    {
        WebClient admin = client();
        ASSERT_EQ(admin.post("/admin/hosts/delete", {"id=" + std::to_string(hosts[2])}).status, 200);
    }
    vrel::test::TempDir profile;
    std::string out;
    int rc = walk("operator.mjs", {"--permissions", "--base=" + home->url(""), "--artefacts=" + artefacts("permissions"),
                                   "--profile=" + profile.path(), "--password=" + std::string(Password),
                                   "--acted=" + std::to_string(hosts[1]), "--service=process-1",
                                   "--gone=" + std::to_string(hosts[2]), "--remove=" + std::to_string(hosts[0]),
                                   "--gone-event=" + std::to_string(GoneEvent), "--example=" + std::to_string(example),
                                   "--no-address=No agent address: the agent of this host reported no address and port for its web "
                                   "interface, and none is set. Set them as Agent address and Agent port on the page of this "
                                   "host under Admin, Hosts"},
                  &out);
    EXPECT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
    std::vector<StubAgent::Request> sent = agent->requests();
    ASSERT_EQ(sent.size(), 1u) << out;
    std::string arrived = sent[0].target + "?" + sent[0].body;
    EXPECT_EQ(arrived.rfind("/_doaction?action=stop&service=process-1&securitytoken=", 0), 0u) << arrived;
    std::string stored = "SELECT description, status, COALESCE(uname, ''), COALESCE(password, '') FROM host WHERE id=" +
                         std::to_string(example);
    EXPECT_TRUE(waitUntil([&] { return row(stored) == "the example of the docs|2||"; }, 30)) << row(stored);
    // The host removed through its page has gone; its events stay.
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(hosts[0]), 0));
    EXPECT_EQ(value("SELECT COUNT(*) FROM event WHERE hostid IN (" + std::to_string(hosts[0]) + ", " + std::to_string(hosts[2]) + ")"), 8);
    // As its question said: the role whose one grant named that host alone went with it, and its user
    // holds no role.
    EXPECT_EQ(value("SELECT COUNT(*) FROM roles WHERE id=1001"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM userroles, roles WHERE userroles.roleid=roles.id AND userroles.userid=1001"), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Operator, ::testing::Values("sqlite"));

TEST_P(OperatorNoHost, DashboardSaysWhereToBegin) {
    if (!home)
        return;
    vrel::test::TempDir profile;
    std::string out;
    int rc = walk("operator.mjs", {"--no-host", "--base=" + home->url(""), "--artefacts=" + artefacts("no-host"),
                                   "--profile=" + profile.path(), "--password=" + std::string(Password)},
                  &out);
    EXPECT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, OperatorNoHost, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
