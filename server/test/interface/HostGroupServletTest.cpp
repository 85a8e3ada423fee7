// The host groups administration through a running corvan on each database: form login, the session's
// CSRF token on every POST, curl as the client, hosts made by posted agent reports, and the group tables
// read after the write-behind (and after a kill).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

// Drives the host groups administration of a running server over HTTP as the administrator, and
// checks each answer against both the list route and the database tables. SetUp starts the server
// and makes two hosts, alpha and bravo, by posting agent reports, then waits until each has an id.
// The tests create, fill, rename and delete groups, reading membership back through members (the
// list) and stored (the groupedhost table). A change shows in the list at once but reaches the
// tables only later, so every table check polls with waitUntil. Each test runs once per database
// dialect.
class HostGroupAdministration : public InterfaceServer {
protected:
    // When the base SetUp leaves no home, nothing is started and the fields stay 0. Otherwise the
    // server is started here, so every test begins with it running and both hosts known.
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        home->start();
        // Each tuple holds the agent's vigilid, its host name and the field that receives the host
        // id.
        for (auto [vigilid, name, id] : {std::tuple{"agent-a", "alpha.example.org", &alpha},
                                         std::tuple{"agent-b", "bravo.example.org", &bravo}}) {
            AgentReportOptions o;
            o.vigilid = vigilid;
            o.localhostname = name;
            o.poll = 3600;
            ASSERT_EQ(post(agentReport(o)), 200);
            // The report's 200 comes before the host id can be read, so hostId is polled until it
            // is positive and stored through the pointer into alpha or bravo.
            ASSERT_TRUE(waitUntil([&] { return (*id = hostId(vigilid)) > 0; }, 30));
        }
    }

    // The reply body is inflated before it is parsed. Failures are recorded as non-fatal
    // expectations, and the parsed value is returned either way.
    JsonText list(WebClient &c) {
        Reply r = c.get("/admin/groups/list");
        EXPECT_EQ(r.status, 200) << r.body;
        JsonText v = json(WebClient::inflated(r));
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << r.body;
        return v;
    }
    /** The group's members in the list as "id:origin", joined by ","; "<none>" when the group is not listed. */
    std::string members(WebClient &c, long long group) {
        JsonText v = list(c);
        for (int g = 0; g < v.size("/groups"); g++) {
            std::string at = "/groups/" + std::to_string(g);
            if ((long long)v.num(at + "/id") != group)
                continue;
            std::vector<std::string> found;
            for (int m = 0; m < v.size(at + "/hosts"); m++)
                found.push_back(std::to_string((long long)v.num(at + "/hosts/" + std::to_string(m) + "/id")) + ":" +
                                std::to_string((int)v.num(at + "/hosts/" + std::to_string(m) + "/origin")));
            // The strings are sorted as text, not as numbers, so the result does not depend on
            // list order: hosts 12 and 7 give "12:0,7:0".
            std::sort(found.begin(), found.end());
            std::string text;
            for (const std::string &f : found)
                text += (text.empty() ? "" : ",") + f;
            return text;
        }
        return "<none>";
    }
    long long create(WebClient &c, const std::string &name) {
        Reply r = c.post("/admin/groups/create", {"name=" + name});
        EXPECT_EQ(r.status, 200) << r.body;
        // The new id is the whole body. atoll gives 0 for a body that is not a number, which is
        // why callers check the id with ASSERT_GT or EXPECT_GT.
        return atoll(r.body.c_str());
    }
    std::string stored(long long group) {
        // This reads the table, not the list, so it shows only what the write-behind has stored.
        // Ids come back in ascending order.
        return column("SELECT hostid FROM groupedhost WHERE groupid=" + std::to_string(group) + " ORDER BY hostid");
    }

    // Host ids found in SetUp; they stay 0 until hostId finds them.
    long long alpha = 0, bravo = 0;
};

TEST_P(HostGroupAdministration, EveryRoute) {
    WebClient admin = client();
    long long web = create(admin, "web");
    ASSERT_GT(web, 0);
    JsonText v = list(admin);
    // The list carries every known host, whether or not it is in a group; SetUp made two.
    EXPECT_EQ(v.size("/hosts"), 2);
    EXPECT_EQ(members(admin, web), "");
    // The /api/2 prefix serves the same list as the plain route.
    EXPECT_EQ(WebClient::inflated(admin.get("/api/2/admin/groups/list")), WebClient::inflated(admin.get("/admin/groups/list")));
    std::string id = "id=" + std::to_string(web), a = std::to_string(alpha), b = std::to_string(bravo);

    // Members: in the list at once, in the table after the write-behind.
    Reply added = admin.post("/admin/groups/add", {id, "hostid=" + a, "hostid=" + b});
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.body, "");
    // Hosts added through this route are listed with origin 0.
    EXPECT_EQ(members(admin, web), a + ":0," + b + ":0");
    // The table lags the list, so it is polled rather than read once.
    EXPECT_TRUE(waitUntil([&] { return stored(web) == a + "," + b; }, 30)) << stored(web);
    EXPECT_EQ(admin.post("/api/2/admin/groups/remove", {id, "hostid=" + b}).status, 200);
    EXPECT_EQ(members(admin, web), a + ":0");
    EXPECT_TRUE(waitUntil([&] { return stored(web) == a; }, 30)) << stored(web);

    // Renames: its own name in other letters; not another group's, in any letters.
    long long db = create(admin, "db");
    // A rename to the group's own name in other letters is accepted, while "DB" below clashes with
    // "db".
    EXPECT_EQ(admin.post("/admin/groups/update", {id, "name=WEB"}).status, 200);
    const struct {
        std::string path;
        std::vector<std::string> fields;
        int status;
        std::string error;
    } refused[] = {
        {"create", {"name=Db"}, 500, "ServletException: Host group exists already. Please choose another name"},
        {"update", {id, "name=DB"}, 500, "ServletException: Host group exists already. Please choose another name"},
        {"update", {"id=987654", "name=x"}, 500, "ServletException: Host Group id 987654 not found"},
        {"create", {"name=" + std::string(257, 'n')}, 400, "Invalid Host Group name"},
        {"create", {"name="}, 400, "Invalid Host Group name"},
        {"update", {id, "name=" + std::string(257, 'n')}, 400, "Invalid Host Group name"},
        {"add", {id}, 400, "missing required parameters"},
        {"add", {"hostid=" + a}, 400, "missing required parameters"},
        {"add", {id, "hostid=" + b, "hostid=987654"}, 400, "Unknown host id 987654"},
        {"add", {"id=987654", "hostid=" + a}, 400, "Cannot add hosts to hostgroup (id=987654) -- group not found"},
        {"remove", {"id=987654", "hostid=" + a}, 500,
         "Failed to modify hostgroup id [987654] -- ServletException: Cannot remove hosts from hostgroup (id=987654) -- group not found"},
        {"add", {id, "hostid=alpha"}, 500, "Failed to modify hostgroup id [" + std::to_string(web) + "] -- NumberFormatException: For input string alpha"},
        {"rename", {id}, 404, "No such service"},
    };
    // Each refused request is checked for its status and its exact error text. The check after the
    // loop shows that none of them changed the membership.
    for (const auto &r : refused) {
        Reply reply = admin.post("/admin/groups/" + r.path, r.fields);
        EXPECT_EQ(reply.status, r.status) << r.path << " " << reply.body;
        EXPECT_EQ(errorOf(reply), r.error) << r.path;
    }
    EXPECT_EQ(members(admin, web), a + ":0") << "a refused add changes nothing";
    v = list(admin);
    std::vector<std::string> names;
    for (int g = 0; g < v.size("/groups"); g++)
        names.push_back(v.str("/groups/" + std::to_string(g) + "/name"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"WEB", "db"}));

    // 256 characters are a name; after a rename the old name is free, the new one taken.
    long long longest = create(admin, std::string(256, 'n'));
    // 256 characters are accepted; 257 were refused above.
    EXPECT_GT(longest, 0);
    EXPECT_EQ(admin.post("/admin/groups/update", {"id=" + std::to_string(db), "name=databases"}).status, 200);
    // After db became databases, "DB" is free again, and "Databases" clashes with the new name in
    // other letters.
    EXPECT_GT(create(admin, "DB"), 0);
    EXPECT_EQ(admin.post("/admin/groups/create", {"name=Databases"}).status, 500);
    EXPECT_TRUE(waitUntil([&] {
        return column("SELECT name.name FROM hostgroup, name WHERE hostgroup.nameid=name.id AND hostgroup.id=" +
                      std::to_string(db)) == "databases";
    }, 30));

    // Delete: gone from the list and the table; a second delete fails with the servlet's text.
    EXPECT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM hostgroup WHERE id=" + std::to_string(longest)) == 1; }, 30));
    // The delete is sent only once the row is in the table. Its effect is then checked in the
    // table at once, without polling.
    Reply deleted = admin.post("/admin/groups/delete", {"id=" + std::to_string(longest)});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(value("SELECT COUNT(*) FROM hostgroup WHERE id=" + std::to_string(longest)), 0);
    EXPECT_EQ(members(admin, longest), "<none>");
    Reply again = admin.post("/admin/groups/delete", {"id=" + std::to_string(longest)});
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(errorOf(again), "Failed to delete hostgroup id [" + std::to_string(longest) +
                                  "]-- ServletException: Hostgroup not found (id=" + std::to_string(longest) + ")");

    // Only administrators.
    WebClient agent = client("vigil", "vigil");
    // Both prefixes must refuse a non-administrator, with the same fixed JSON body on every route.
    for (std::string prefix : {"/admin/groups", "/api/2/admin/groups"}) {
        EXPECT_EQ(agent.get(prefix + "/list").status, 403);
        for (std::string path : {"/create", "/update", "/delete", "/add", "/remove"}) {
            Reply r = agent.post(prefix + path, {id, "name=mine", "hostid=" + b});
            EXPECT_EQ(r.status, 403) << prefix + path;
            EXPECT_EQ(r.body, "{\"error\":\"Permission denied\"}");
        }
    }
    // The refused posts carried bravo's id and a new name, yet web keeps only alpha.
    EXPECT_EQ(members(admin, web), a + ":0");
}

// A membership answered 200 is on its way to the database at once: killed 4 s later, the server still
// has it after a restart.
TEST_P(HostGroupAdministration, MembershipSurvivesAKill) {
    long long group;
    {
        WebClient admin = client();
        group = create(admin, "kept");
        ASSERT_EQ(admin.post("/admin/groups/add", {"id=" + std::to_string(group), "hostid=" + std::to_string(alpha)}).status, 200);
    }
    // The 4 s pause lets the membership reach the database before SIGKILL gives the server no
    // chance to write anything more.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_EQ(kill(home->pid, SIGKILL), 0);
    home->server->wait();
    // A server killed this way cannot remove its own pid file, so the test does before restarting
    // it.
    unlink(home->pidFile().c_str());
    // The table is read while the server is down, so the row can only have been written before the
    // kill.
    EXPECT_EQ(stored(group), std::to_string(alpha));
    home->start();
    WebClient admin = client();
    EXPECT_EQ(members(admin, group), std::to_string(alpha) + ":0");
}

// A delete that the database refuses answers 500 and keeps the group, which a later delete removes.
TEST_P(HostGroupAdministration, DeleteRefusedByTheDatabase) {
    WebClient admin = client();
    long long group = create(admin, "doomed");
    std::string id = "id=" + std::to_string(group);
    ASSERT_EQ(admin.post("/admin/groups/add", {id, "hostid=" + std::to_string(alpha)}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return value("SELECT COUNT(*) FROM hostgroup WHERE id=" + std::to_string(group)) == 1; }, 30));
    // With the table renamed, the delete's SQL fails, and the group must survive in both the list
    // and the table.
    execute("ALTER TABLE hostgroup RENAME TO hostgroup_away");
    Reply refused = admin.post("/admin/groups/delete", {id});
    EXPECT_EQ(refused.status, 500);
    std::string error = errorOf(refused);
    // Only the prefix is compared, because the SQLException text depends on the database.
    EXPECT_EQ(error.rfind("Failed to delete hostgroup id [" + std::to_string(group) + "]-- SQLException: ", 0), 0) << error;
    execute("ALTER TABLE hostgroup_away RENAME TO hostgroup");
    EXPECT_EQ(members(admin, group), std::to_string(alpha) + ":0");
    EXPECT_EQ(value("SELECT COUNT(*) FROM hostgroup WHERE id=" + std::to_string(group)), 1);
    // Creating "DOOMED" is refused because the refused delete left the name with the group.
    EXPECT_EQ(admin.post("/admin/groups/create", {"name=DOOMED"}).status, 500) << "the name is still the group's";
    EXPECT_EQ(admin.post("/admin/groups/delete", {id}).status, 200);
    EXPECT_EQ(members(admin, group), "<none>");
    EXPECT_EQ(value("SELECT COUNT(*) FROM hostgroup WHERE id=" + std::to_string(group)), 0);
}

// Each test runs against sqlite, postgresql and mysql, and is named by its dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, HostGroupAdministration, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
