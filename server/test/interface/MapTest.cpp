// The lookup maps through the running server on each dialect, over hosts made by posted agent reports
// whose host, service and user names were then made hostile (quotes, backslashes, markup, a control character): the
// description tables both ways, the viewable hosts and groups, platform names by position, events by
// service type, services with all their types, users and alert services for administrators only and
// without any alert service's endpoint or key, and the request's own user name. Every answer is read
// by python3's JSON parser.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "marlo/PreparedStatement.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

const std::string HostName = "h\"o\\st <b>&amp;'\x01 1";
const std::string ServiceName = "s\"v\\c <i>'2";
const std::string UserName = "u\"se\\r <x>'";
constexpr long long UserId = 1200;
const char *const Endpoint = "https://hooks.example.org/secret-endpoint";
const char *const ApiKey = "KEY-7f1c-very-secret";

class Map : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        home->start();
        std::vector<long long> made = reportHosts(2, "map-", [](int i, AgentReportOptions &o) {
            if (i == 0)
                o.hostgroups = {"group zero"};
        });
        ASSERT_EQ(made.size(), 2u);
        ids[0] = made[0];
        ids[1] = made[1];
        ASSERT_EQ(home->stop(), 0);
        seed();
        home->start();
    }

    void seed() {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        auto rename = [&](const std::string &to, const std::string &where) {
            marlo::PreparedStatement &p = con.prepareStatement(("UPDATE name SET name=? WHERE " + where).c_str());
            p.setString(1, to.c_str());
            p.execute();
        };
        rename(HostName, "id=(SELECT nameid FROM host WHERE id=" + std::to_string(ids[0]) + ")");
        rename(ServiceName, "name='file-3'");
        // Platform names whose order differs from the hosts' ids.
        con.execute("UPDATE host SET platformname='Zeta', platformmachine='amd64' WHERE id=%lld", ids[0]);
        con.execute("UPDATE host SET platformname='Alpha', platformmachine='amd64' WHERE id=%lld", ids[1]);
        // The same service name with another type on the second host.
        con.execute("UPDATE service SET type=7 WHERE hostid=%lld AND nameid=(SELECT id FROM name WHERE name='process-1')", ids[1]);
        marlo::PreparedStatement &a = con.prepareStatement(
            "INSERT INTO alertservice (id, name, description, endpoint, apikey, script, expanded, created_at) VALUES (900, ?, '', ?, ?, '', '', 0)");
        a.setString(1, "pager \"duty\"");
        a.setString(2, Endpoint);
        a.setString(3, ApiKey);
        a.execute();
        addUser(1000, "viewer", {2}, {ids[0]});
        marlo::PreparedStatement &u = con.prepareStatement(
            "INSERT INTO users (id, uname, password, fullname, refresh, email) SELECT ?, ?, password, 'x', 0, 'u@example.org' FROM users WHERE uname='admin'");
        u.setLLong(1, UserId);
        u.setString(2, UserName.c_str());
        u.execute();
        con.execute("INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (%lld, 'odd', '', 0, 1, 0)", UserId);
        con.execute("INSERT INTO rolerow (id, roleid) VALUES (%lld, %lld)", UserId, UserId);
        con.execute("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (%lld, 2)", UserId);
        con.execute("INSERT INTO userroles (userid, roleid) VALUES (%lld, %lld)", UserId, UserId);
    }

    JsonText call(WebClient &c, const std::string &path) {
        Reply r = c.get(path);
        EXPECT_EQ(r.status, 200) << path << "\n" << r.body;
        JsonText j = json(r.body);
        EXPECT_TRUE(j.ok()) << j.error() << "\n" << r.body;
        last = r.body;
        return j;
    }
    /** Member count of the object at path. */
    static int members(const JsonText &j, const std::string &path) {
        std::string raw = j.raw(path + "/{}");
        return raw == "<missing>" ? -1 : std::stoi(raw);
    }

    long long ids[2] = {};
    std::string last;
};

TEST_P(Map, AdministratorsGetEveryTableBothWays) {
    WebClient admin = client();
    const std::string h0 = std::to_string(ids[0]), h1 = std::to_string(ids[1]);
    for (const char *path : {"/map", "/api/2/map"}) {
        JsonText m = call(admin, path);
        EXPECT_EQ(last.find(Endpoint), std::string::npos) << path;
        EXPECT_EQ(last.find(ApiKey), std::string::npos) << path;
        // Static tables: codes with a description only.
        EXPECT_EQ(members(m, "/map/id/permission"), 3);
        EXPECT_EQ(m.str("/map/id/permission/1"), "Collector access");
        EXPECT_EQ(m.str("/map/id/permission/2"), "View");
        EXPECT_EQ(m.str("/map/id/permission/4"), "Service Actions");
        EXPECT_EQ(m.str("/map/name/permission/View"), "2");
        EXPECT_EQ(m.str("/map/id/servicetype/3"), Config::getDescriptionService(3));
        // Every event state of the table: a rule may hold any of them.
        EXPECT_EQ(members(m, "/map/id/statetype"), EventState_Last + 1);
        EXPECT_EQ(m.str("/map/id/statetype/4"), "Initializing");
        // Hosts with their hostile name, both ways; groups; platforms by position in name order.
        EXPECT_EQ(members(m, "/map/id/host"), 2);
        EXPECT_EQ(m.str("/map/id/host/" + h0), HostName);
        EXPECT_EQ(m.str("/map/name/host/" + HostName), h0);
        EXPECT_EQ(m.str("/map/id/host/" + h1), "map-host-1");
        EXPECT_EQ(members(m, "/map/id/hostgroup"), 1);
        EXPECT_EQ(m.str("/map/id/hostplatform/0"), "Alpha");
        EXPECT_EQ(m.str("/map/id/hostplatform/1"), "Zeta");
        EXPECT_EQ(m.str("/map/name/hostplatform/Zeta"), "1");
        EXPECT_EQ(members(m, "/map/id/hostmachine"), 1);
        // Users and alert services: the administrator sees them, the service with id and name only.
        bool sawUser = false;
        for (int i = 0; i < m.size("/map/user"); i++)
            sawUser |= m.str("/map/user/" + std::to_string(i) + "/name") == UserName;
        EXPECT_TRUE(sawUser);
        ASSERT_EQ(m.size("/map/alertservice"), 1);
        EXPECT_EQ(members(m, "/map/alertservice/0"), 2);
        EXPECT_EQ(m.num("/map/alertservice/0/id"), 900);
        EXPECT_EQ(m.str("/map/alertservice/0/name"), "pager \"duty\"");
        // A service on two hosts with different types is one element with both types.
        std::map<std::string, std::set<std::string>> services;
        for (int i = 0; i < m.size("/map/service"); i++) {
            std::string at = "/map/service/" + std::to_string(i);
            EXPECT_FALSE(services.count(m.str(at + "/name"))) << m.str(at + "/name") << " twice";
            for (int k = 0; k < m.size(at + "/typeid"); k++)
                services[m.str(at + "/name")].insert(m.str(at + "/typeid/" + std::to_string(k)));
        }
        EXPECT_EQ(services["process-1"], (std::set<std::string>{"3", "7"}));
        EXPECT_EQ(services.count(ServiceName), 1u);
        EXPECT_EQ(m.size("/map/servicegroup"), 2);
    }
    // One table at a time, under "id" or "name".
    const struct {
        std::string path, probe, value;
        int count;
    } Tables[] = {
        {"/api/2/map/id/permission", "/map/id/permission/4", "Service Actions", 3},
        {"/map/name/permission", "/map/name/permission/Collector access", "1", 3},
        {"/api/2/map/id/host", "/map/id/host/" + h0, HostName, 2},
        {"/map/name/hostplatform", "/map/name/hostplatform/Alpha", "0", 2},
        {"/map/id/hostmachine", "/map/id/hostmachine/0", "amd64", 1},
        {"/map/id/range", "/map/id/range/0", Config::getDescriptionRange(0), -1},
        {"/map/id/statetype", "/map/id/statetype/1", Config::getDescriptionEventState(1), EventState_Last + 1},
    };
    for (const auto &t : Tables) {
        JsonText m = call(admin, t.path);
        EXPECT_EQ(m.str(t.probe), t.value) << t.path;
        std::string table = t.probe.substr(0, t.probe.rfind('/'));
        if (t.count >= 0) {
            EXPECT_EQ(members(m, table), t.count) << t.path;
        }
        EXPECT_EQ(members(m, table.substr(0, table.rfind('/'))), 1) << t.path << ": that table alone";
    }
    // The services and groups of one host or one group.
    const int services1 = static_cast<int>(value("SELECT COUNT(*) FROM service WHERE hostid=" + h1));
    ASSERT_GE(services1, 6);
    JsonText one = call(admin, "/map/service?hostid=" + h1);
    EXPECT_EQ(one.size("/map/service"), services1);
    JsonText group = call(admin, "/map/servicegroup?hostgroupid=" + std::to_string(value("SELECT id FROM hostgroup")));
    EXPECT_EQ(group.size("/map/servicegroup"), 2);
    JsonText injected = call(admin, "/map/service?hostid=" + h1 + "%20OR%201=1");
    EXPECT_EQ(injected.size("/map/service"), services1);
    // A URI of no known form: the map object with nothing inside.
    JsonText nothing = call(admin, "/api/2/map/elsewhere");
    EXPECT_EQ(members(nothing, "/map"), 0);
}

TEST_P(Map, EventsFollowTheServiceTypes) {
    WebClient admin = client();
    auto listed = [&](const std::string &query) {
        JsonText m = call(admin, "/map/event" + query);
        std::set<int> ids;
        for (int i = 0; i < m.size("/map/event"); i++) {
            std::string at = "/map/event/" + std::to_string(i);
            ids.insert(std::stoi(m.str(at + "/id")));
            EXPECT_EQ(m.str(at + "/name"), Config::getDescriptionEvent(std::stoi(m.str(at + "/id")), -1));
        }
        return ids;
    };
    // Every kind of the event table (one bit each), but not the mask of them all: the kinds of the high
    // bits (link, speed, saturation, bytes and packets) too.
    std::set<int> table;
    for (const Config::EventRow &row : Config::events())
        if (row.id && (row.id & (row.id - 1)) == 0)
            table.insert(row.id);
    std::set<int> all = listed("");
    EXPECT_EQ(all, table);
    EXPECT_EQ(all.size(), 30u);
    EXPECT_EQ(all.count(EventKind_All), 0u);
    std::set<int> net = listed("?servicetypeid=8");
    for (int kind : {EventKind_Link, EventKind_Speed, EventKind_Saturation, EventKind_ByteIn, EventKind_ByteOut,
                     EventKind_PacketIn, EventKind_PacketOut})
        EXPECT_EQ(net.count(kind), 1u) << kind;
    // Types 9 and above are ignored: with only those, nothing is listed.
    EXPECT_TRUE(listed("?servicetypeid=9&servicetypeid=12").empty());
    std::set<int> process = listed("?servicetypeid=3&servicetypeid=99");
    EXPECT_FALSE(process.empty());
    for (int id : all)
        EXPECT_EQ(process.count(id) == 1, (Config::getEventServiceMap(id) & (1 << 3)) != 0) << id;
}

TEST_P(Map, OthersGetTheirHostsAndNoUsersNorAlertServices) {
    WebClient viewer = client("viewer");
    JsonText m = call(viewer, "/api/2/map");
    EXPECT_EQ(m.size("/map/user"), 0);
    EXPECT_EQ(m.size("/map/alertservice"), 0);
    EXPECT_EQ(members(m, "/map/id/host"), 1);
    EXPECT_EQ(m.str("/map/id/host/" + std::to_string(ids[0])), HostName);
    EXPECT_EQ(members(m, "/map/id/hostplatform"), 1);
    EXPECT_EQ(m.str("/map/id/hostplatform/0"), "Zeta");
    EXPECT_EQ(call(viewer, "/map/user").size("/map/user"), 0);
    EXPECT_EQ(call(viewer, "/map/alertservice").size("/map/alertservice"), 0);
    // Another host's services: an empty list, not an error.
    EXPECT_EQ(call(viewer, "/map/service?hostid=" + std::to_string(ids[1])).size("/map/service"), 0);
    EXPECT_EQ(call(viewer, "/map/servicegroup?hostid=" + std::to_string(ids[1])).size("/map/servicegroup"), 0);
    EXPECT_EQ(call(viewer, "/map/service?hostid=" + std::to_string(ids[0])).size("/map/service"),
              value("SELECT COUNT(*) FROM service WHERE hostid=" + std::to_string(ids[0])));
    // Without a host: the services of the viewable host alone, so not the other host's type of process-1.
    JsonText all = call(viewer, "/map/service");
    int process = 0;
    for (int i = 0; i < all.size("/map/service"); i++)
        if (all.str("/map/service/" + std::to_string(i) + "/name") == "process-1") {
            process++;
            std::string at = "/map/service/" + std::to_string(i) + "/typeid";
            EXPECT_EQ(all.size(at), 1) << last;
            EXPECT_EQ(all.str(at + "/0"), "3") << last;
        }
    EXPECT_EQ(process, 1) << last;
    // The request's user name comes back exactly, however it is written.
    WebClient odd(*home, "odd");
    ASSERT_TRUE(odd.login(UserName, Password));
    JsonText remote = call(odd, "/api/2/map/user/remote");
    EXPECT_EQ(remote.str("/map/remote-user"), UserName);
    EXPECT_EQ(call(odd, "/map").size("/map/user"), 0);
    // The agents' own user, where it may log in at all, sees no users either.
    WebClient agent(*home, "agent");
    if (agent.login("vigil", "vigil")) {
        Reply r = agent.get("/api/2/map");
        JsonText a = json(r.body);
        if (r.status == 200) {
            EXPECT_EQ(a.size("/map/user"), 0) << r.body;
            EXPECT_EQ(a.size("/map/alertservice"), 0) << r.body;
        }
        EXPECT_EQ(r.body.find(ApiKey), std::string::npos);
    }
}

// Platform names of hosts the server has not loaded (rows of the table alone): each distinct text once,
// in the order of the database's collation, which on MySQL reads a text as if padded with spaces
// (a tab sorts before the end of a text) and keeps texts differing by trailing spaces apart.
TEST_P(Map, PlatformNamesAreDistinctInTheDatabasesOrder) {
    const char *platforms[] = {"Linux", "linux", "Linux ", "Linux\t", "Linux2", "\xc3\x84rger", "Linux", nullptr};
    {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        long long id = 7000;
        for (const char *platform : platforms) {
            marlo::PreparedStatement &p = con.prepareStatement(
                "INSERT INTO host (id, nameid, vigilid, status, platformname, platformmachine) VALUES (?, ?, ?, 0, ?, 'amd64')");
            p.setLLong(1, id);
            p.setLLong(2, id);
            p.setString(3, ("platform-" + std::to_string(id)).c_str());
            p.setString(4, platform);
            p.execute();
            id++;
        }
    }
    // With the two reported hosts' Zeta and Alpha.
    std::vector<std::string> expected = {"Alpha", "Linux", "Linux\t", "Linux ", "Linux2", "Zeta", "linux", "\xc3\x84rger"};
    if (std::string(GetParam()) == "mysql")
        expected = {"Alpha", "Linux\t", "Linux", "Linux ", "Linux2", "Zeta", "linux", "\xc3\x84rger"};
    WebClient admin = client();
    for (const char *path : {"/map", "/map/id/hostplatform"}) {
        JsonText m = call(admin, path);
        ASSERT_EQ(members(m, "/map/id/hostplatform"), (int)expected.size()) << path << "\n" << last;
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_EQ(m.str("/map/id/hostplatform/" + std::to_string(i)), expected[i]) << path << " " << i;
    }
    EXPECT_EQ(members(call(admin, "/map"), "/map/id/hostmachine"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Map, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
