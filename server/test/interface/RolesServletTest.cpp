// The roles administration through a running corvan on each database: form login, the session's CSRF
// token on every POST, curl as the client, and the role tables read after each change.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

// The built-in roles and users of the shipped schema.
constexpr long long AdminRole = 4, AdminUser = 7;
// A user of the interface with its own role (View on every host), made before the start.
constexpr long long Ops = 1001;

// Fixture for the roles tests, run once per database dialect. SetUp adds the ops user before the
// server starts. Each test adds the hosts and host groups its grants name, then calls
// home->start() itself. The helpers read the role list as JSON, create a role and return its id,
// and turn a counted query into text for comparison.
class RolesAdministration : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        // When the base SetUp leaves home empty, nothing more is prepared and the test body gets
        // no server.
        if (!home)
            return;
        // The tests below reach ops's own role by the same id 1001 and expect it to be named "role
        // ops", with password "marigolds" for logging in.
        addUser(Ops, "ops", {2});
        // Each test adds what its grants name, then starts the server.
    }

    /** The roles of the list, as the access manager prints them. */
    JsonText roles(WebClient &c, const std::string &query = "") {
        // The list answers a JSON array of roles, so size("") is the number of roles matched. An
        // empty query lists them all.
        Reply r = c.get("/admin/roles/list" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        // The list is served as text/plain, and its body is inflated before it is parsed.
        EXPECT_NE(r.head.find("Content-Type: text/plain"), std::string::npos) << r.head;
        JsonText v = json(WebClient::inflated(r));
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << r.body;
        // The value is returned even when a check above failed, so the caller's reads show the
        // failure again.
        return v;
    }
    long long create(WebClient &c, const std::vector<std::string> &fields) {
        Reply r = c.post("/admin/roles/create", fields);
        EXPECT_EQ(r.status, 200) << r.body;
        // The new role's id is read from the reply's "/id".
        return (long long)json(r.body).num("/id");
    }
    // Row counts come back as text so they compare directly with literals such as "0".
    std::string count(const std::string &sql) { return std::to_string(value(sql)); }
};

TEST_P(RolesAdministration, CreateUpdateDelete) {
    // Hosts 11 and 12 and groups 21 and 22 must exist before the start, because the grants below
    // name them.
    addHosts({11, 12});
    addHostGroups({21, 22});
    home->start();
    WebClient admin = client();
    // Neither grants nor members: the role and its id.
    long long bare = create(admin, {"name=operators", "admin=false", "active=true"});
    ASSERT_GT(bare, 0);
    JsonText one = roles(admin, "?id=" + std::to_string(bare));
    ASSERT_EQ(one.size(""), 1);
    EXPECT_EQ(one.str("/0/name"), "operators");
    // raw() keeps the JSON type as a prefix, so the boolean true reads "btrue".
    EXPECT_EQ(one.raw("/0/active"), "btrue");
    EXPECT_EQ(one.raw("/0/builtin"), "bfalse");
    EXPECT_EQ(one.size("/0/rolerows"), 0);
    EXPECT_EQ(one.size("/0/members/users"), 0);
    // The /api/2 route must answer the same bytes as the plain one.
    EXPECT_EQ(WebClient::inflated(admin.get("/api/2/admin/roles/list?id=" + std::to_string(bare))),
              WebClient::inflated(admin.get("/admin/roles/list?id=" + std::to_string(bare))));
    EXPECT_EQ(roles(admin, "?id=987654").size(""), 0) << "an unknown id is an empty array";
    // OnlyAdministrators counts three roles at the start, so this is those three plus "operators".
    EXPECT_EQ(roles(admin).size(""), 4);

    // A name that exists, in other letters, is refused and still uses up its id.
    Reply twin = admin.post("/admin/roles/create", {"name=OPERATORS", "admin=0", "active=1"});
    // The name differs from "operators" only in case and is still refused. The id it took is why
    // full is expected to be at least bare + 2.
    EXPECT_EQ(twin.status, 500);
    EXPECT_EQ(errorOf(twin), "ServletException: Role already exist. Please choose another name");
    // Grant rows are indexed by the field suffix: rolerowscount=2 means rows 0 and 1. A repeated
    // field makes a list. Here row 0 holds hosts 11 and 12 with permissions 2 and 4, row 1 holds
    // group 21 with permission 1, and userid makes ops a member.
    long long full = create(admin, {"name=web", "description=the <web> team", "admin=0", "active=on", "rolerowscount=2",
                                    "hosts0=11", "hosts0=12", "permission0=2", "permission0=4", "hostgroups1=21",
                                    "permission1=1", "userid=" + std::to_string(Ops)});
    EXPECT_GE(full, bare + 2);
    JsonText web = roles(admin, "?id=" + std::to_string(full));
    EXPECT_EQ(web.str("/0/description"), "the <web> team");
    ASSERT_EQ(web.size("/0/rolerows"), 2);
    // Concatenation checks the order as well as the values: "11" then "12" gives "1112".
    EXPECT_EQ(web.str("/0/rolerows/0/hosts/0") + web.str("/0/rolerows/0/hosts/1"), "1112");
    EXPECT_EQ(web.str("/0/rolerows/0/permission/0") + web.str("/0/rolerows/0/permission/1"), "24");
    EXPECT_EQ(web.str("/0/rolerows/1/hostgroups/0"), "21");
    EXPECT_EQ(web.str("/0/members/users/0"), std::to_string(Ops));

    // Update: the grants anew, the old ones gone from every table; another role's name is refused.
    std::string id = "id=" + std::to_string(full);
    // "Operators" clashes with the existing "operators" by case alone.
    Reply taken = admin.post("/admin/roles/update", {id, "name=Operators", "description=", "admin=0", "active=1"});
    EXPECT_EQ(errorOf(taken), "ServletException: Role already exist. Please choose another name");
    Reply updated = admin.post("/api/2/admin/roles/update", {id, "name=Web", "description=d", "admin=0", "active=0",
                                                             "rolerowscount=1", "hostgroups0=22", "permission0=2"});
    EXPECT_EQ(updated.status, 200) << updated.body;
    // The /api/2 update answers 200 with an empty body.
    EXPECT_EQ(updated.body, "");
    web = roles(admin, "?id=" + std::to_string(full));
    EXPECT_EQ(web.str("/0/name"), "Web");
    EXPECT_EQ(web.raw("/0/active"), "bfalse");
    ASSERT_EQ(web.size("/0/rolerows"), 1);
    EXPECT_EQ(web.str("/0/rolerows/0/hostgroups/0"), "22");
    std::string rows = "(SELECT id FROM rolerow WHERE roleid=" + std::to_string(full) + ")";
    EXPECT_EQ(count("SELECT COUNT(*) FROM rolerowhost WHERE rolerowid IN " + rows), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM rolerowpermission WHERE rolerowid IN " + rows), "1");
    // No other role grants hosts, so a zero here means the replaced row's host entries were
    // deleted rather than left behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rolerowhost"), "0") << "the first grants went with their rows";

    // The built-in administrators' role keeps its name, admin flag and active state, and stays.
    const struct {
        std::vector<std::string> fields;
        const char *error;
    } builtin[] = {
        {{"name=root", "admin=1", "active=1"}, "ServletException: Built-in role cannot be renamed"},
        {{"name=admin", "admin=1", "active=0"}, "ServletException: Built-in role cannot be disabled"},
        {{"name=admin", "admin=0", "active=1"}, "ServletException: Built-in role cannot change its admin flag"},
        {{"name=admin", "admin=1", "active=1"}, "<no error>"},
    };
    // Each case adds id=4 and a description. Only the last case changes nothing guarded, and
    // errorOf reports "<no error>" for it.
    for (const auto &b : builtin) {
        std::vector<std::string> fields = b.fields;
        fields.insert(fields.end(), {"id=" + std::to_string(AdminRole), "description=All of it"});
        // The log names fields[0] and fields[2], the name and the active flag.
        EXPECT_EQ(errorOf(admin.post("/admin/roles/update", fields)), b.error) << fields[0] << " " << fields[2];
    }
    EXPECT_EQ(column("SELECT role FROM roles WHERE id=4 AND admin=1 AND active=1"), "admin");
    // The accepted last case shows that a built-in role's description can still change.
    EXPECT_EQ(column("SELECT description FROM roles WHERE id=4"), "All of it");
    // Role 5 is also built in: updateactive is refused for it even with active=1, and delete is
    // refused too.
    EXPECT_EQ(errorOf(admin.post("/admin/roles/updateactive", {"id=5", "active=1"})),
              "ServletException: Built-in role cannot be disabled");
    EXPECT_EQ(errorOf(admin.post("/admin/roles/delete", {"id=5"})), "ServletException: Built-in role cannot be deleted");
    // "active=true" turns the role back on after the update above set it inactive.
    EXPECT_EQ(admin.post("/admin/roles/updateactive", {id, "active=true"}).status, 200);
    EXPECT_EQ(roles(admin, "?id=" + std::to_string(full)).raw("/0/active"), "btrue");

    // Deleting takes the role's grants and memberships with it.
    EXPECT_EQ(admin.post("/admin/roles/delete", {id}).status, 200);
    EXPECT_EQ(roles(admin, "?id=" + std::to_string(full)).size(""), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rolerow WHERE roleid=" + std::to_string(full)), "0");
    // Only this role granted group 22, so a zero count means its grant rows went with the role.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rolerowhostgroup WHERE hostgroupid=22"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM userroles WHERE roleid=" + std::to_string(full)), "0");

    // What a request lacks, and what it may not carry.
    const struct {
        const char *path;
        std::vector<std::string> fields;
        const char *error;
    } refused[] = {
        {"create", {"admin=0", "active=0"}, "ServletException: Missing required name parameter"},
        {"create", {"name=x", "active=0"}, "ServletException: Missing required admin parameter"},
        {"create", {"name=x", "admin=0"}, "ServletException: Missing required active parameter"},
        {"create", {"name=x", "admin=0", "active=0", "rolerowscount=1", "permission0=3"}, "ServletException: Invalid permission 3"},
        {"create", {"name=x", "admin=0", "active=0", "userid=987654"}, "ServletException: User id 987654 not found"},
        {"create", {"name=x", "admin=0", "active=0", "userid=seven"}, "NumberFormatException: For input string seven"},
        {"update", {"name=x", "description=", "admin=0", "active=0"}, "ServletException: Missing required role id parameter"},
        {"update", {"id=987654", "name=x", "description=", "admin=0", "active=0"}, "ServletException: Role id 987654 not found"},
        {"update", {"id=5", "name=collector", "admin=0", "active=1"}, "ServletException: Missing required description parameter"},
        {"delete", {}, "ServletException: Missing required role id parameter"},
        {"updateactive", {"active=1"}, "ServletException: Missing required id parameter"},
        {"updateactive", {"id=" + std::to_string(bare)}, "ServletException: Missing required active parameter"},
        {"adduser", {"userid=7"}, "ServletException: missing required role id parameter"},
        {"adduser", {"id=" + std::to_string(bare)}, "ServletException: missing required userid parameters"},
        {"removeuser", {"id=" + std::to_string(bare)}, "ServletException: missing required parameters"},
        {"rename", {"id=" + std::to_string(bare)}, "No such service"},
    };
    for (const auto &r : refused) {
        Reply a = admin.post(std::string("/admin/roles/") + r.path, r.fields);
        // Every refusal here is 500 except the unknown "rename" service, which is 404.
        EXPECT_EQ(a.status, std::string(r.path) == "rename" ? 404 : 500) << r.path << " " << a.body;
        EXPECT_EQ(errorOf(a), r.error) << r.path;
    }
    // No refused create may leave a role named x behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE role='x'"), "0");
}

TEST_P(RolesAdministration, MembersAndTheLastAdministrator) {
    home->start();
    WebClient admin = client();
    long long team = create(admin, {"name=team", "admin=0", "active=1"});
    std::string teamId = "id=" + std::to_string(team), adminId = "id=" + std::to_string(AdminRole);
    std::string me = "userid=" + std::to_string(AdminUser), ops = "userid=" + std::to_string(Ops);
    // One request may carry several userid fields.
    EXPECT_EQ(admin.post("/admin/roles/adduser", {teamId, me, ops}).status, 200);
    // Adding an existing member again succeeds and leaves a single row.
    EXPECT_EQ(admin.post("/admin/roles/adduser", {teamId, ops}).status, 200) << "a member twice is one row";
    // column() joins the result rows with commas, giving "7,1001" in userid order.
    EXPECT_EQ(column("SELECT userid FROM userroles WHERE roleid=" + std::to_string(team) + " ORDER BY userid"),
              std::to_string(AdminUser) + "," + std::to_string(Ops));
    // Yourself from a role that is not the built-in administrators' is allowed.
    EXPECT_EQ(admin.post("/admin/roles/removeuser", {teamId, me}).status, 200);
    EXPECT_EQ(column("SELECT userid FROM userroles WHERE roleid=" + std::to_string(team)), std::to_string(Ops));

    // Yourself from the built-in administrators' role: refused, and nobody named before is removed.
    EXPECT_EQ(admin.post("/admin/roles/adduser", {adminId, ops}).status, 200);
    // ops comes before me in the request, yet the refusal keeps ops in the role as well: nothing
    // of the request is applied.
    Reply self = admin.post("/admin/roles/removeuser", {adminId, ops, me});
    EXPECT_EQ(self.status, 500);
    EXPECT_EQ(errorOf(self), "ServletException: You cannot remove yourself from the admin role");
    EXPECT_EQ(column("SELECT userid FROM userroles WHERE roleid=4 ORDER BY userid"),
              std::to_string(AdminUser) + "," + std::to_string(Ops));

    // ops, an administrator through a role of its own, takes admin out of the built-in role; then no
    // change may leave the system without an active administrator.
    long long chiefs = create(admin, {"name=chiefs", "admin=1", "active=1", ops});
    EXPECT_EQ(admin.post("/admin/roles/removeuser", {adminId, ops}).status, 200);
    WebClient o = client("ops", "marigolds");
    EXPECT_EQ(o.post("/admin/roles/removeuser", {adminId, me}).status, 200);
    // Role 4 now has no members, and column() answers an empty string for no rows.
    EXPECT_EQ(column("SELECT userid FROM userroles WHERE roleid=4"), "");
    std::string chiefsId = "id=" + std::to_string(chiefs);
    // Each of the four changes would leave no active administrator: disabling chiefs, clearing its
    // admin flag, deleting it, or removing ops from it. Each must be refused with the same
    // message.
    const struct {
        const char *path;
        std::vector<std::string> fields;
    } lastAdministrator[] = {
        {"updateactive", {chiefsId, "active=0"}},
        {"update", {chiefsId, "name=chiefs", "description=", "admin=0", "active=1"}},
        {"delete", {chiefsId}},
        {"removeuser", {chiefsId, ops}},
    };
    for (const auto &l : lastAdministrator) {
        Reply a = o.post(std::string("/admin/roles/") + l.path, l.fields);
        EXPECT_EQ(a.status, 500) << l.path;
        EXPECT_EQ(errorOf(a), "ServletException: No active administrator would be left") << l.path;
    }
    EXPECT_EQ(column("SELECT userid FROM userroles WHERE roleid=" + std::to_string(chiefs)), std::to_string(Ops));
    EXPECT_EQ(roles(o, "?id=" + std::to_string(chiefs)).raw("/0/active"), "btrue");
    // With admin back in the built-in role, the other role may go.
    EXPECT_EQ(o.post("/admin/roles/adduser", {adminId, me}).status, 200);
    EXPECT_EQ(admin.post("/admin/roles/delete", {chiefsId}).status, 200);
    EXPECT_EQ(admin.get("/admin/roles/list").status, 200);
    // Without chiefs, ops keeps only its own non-admin role.
    EXPECT_EQ(o.get("/admin/roles/list").status, 403) << "ops is no administrator any more";
}

// A grant's hosts and host groups must exist: an id that nothing has (a negative one once made the
// grant cover every host) is refused with 400 by create and update alike; a list holds at most 100
// values. A refused update changes nothing of the role, whichever field it fails on.
TEST_P(RolesAdministration, GrantsNamingNothingAreRefusedAndARefusedUpdateChangesNothing) {
    std::vector<long long> hosts, groups;
    // Hosts 1 to 100 and groups 1001 to 1100 exist, so the 100-value lists below name only real
    // ids.
    for (long long id = 1; id <= 100; id++) {
        hosts.push_back(id);
        groups.push_back(1000 + id);
    }
    addHosts(hosts);
    addHostGroups(groups);
    home->start();
    WebClient admin = client();
    // Row 1 holds only permission 4, so the refused fields below are all added to row 1.
    std::vector<std::string> form = {"name=web", "description=d", "admin=0", "active=1", "rolerowscount=2",
                                     "hosts0=1",  "hostgroups0=1001", "permission0=2", "permission1=4"};
    long long web = create(admin, form);
    std::string id = "id=" + std::to_string(web);
    // The snapshot joins the full list body with the counts of the five role tables, so any write
    // by a refused request changes it.
    auto stored = [&] {
        return WebClient::inflated(admin.get("/admin/roles/list")) + "|" + count("SELECT COUNT(*) FROM rolerow") + "|" +
               count("SELECT COUNT(*) FROM rolerowhost") + "|" + count("SELECT COUNT(*) FROM rolerowhostgroup") + "|" +
               count("SELECT COUNT(*) FROM rolerowpermission") + "|" + count("SELECT COUNT(*) FROM roles");
    };
    std::string before = stored();
    // The helper repeats a field n times with consecutive values, e.g. ("hosts1", 1, 3) gives
    // hosts1=1, hosts1=2, hosts1=3.
    auto many = [](const std::string &name, long long from, int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++)
            v.push_back(name + "=" + std::to_string(from + i));
        return v;
    };
    // Unknown ids are refused with 400 and a bare message. The other checks give 500 with a
    // ServletException.
    const struct {
        std::vector<std::string> fields;
        int status;
        std::string error;
    } refused[] = {
        {{"hosts1=-1"}, 400, "Unknown host id -1 in hosts1"},
        {{"hosts1=0"}, 400, "Unknown host id 0 in hosts1"},
        {{"hosts1=987654"}, 400, "Unknown host id 987654 in hosts1"},
        {{"hostgroups1=-1"}, 400, "Unknown host group id -1 in hostgroups1"},
        {{"hostgroups1=5"}, 400, "Unknown host group id 5 in hostgroups1"},
        {many("hosts1", 1, 101), 500, "ServletException: Too many values in hosts1 (max 100)"},
        {many("hostgroups1", 1001, 101), 500, "ServletException: Too many values in hostgroups1 (max 100)"},
        {{"permission1=3"}, 500, "ServletException: Invalid permission 3"},
        {{"hosts1=two"}, 500, "NumberFormatException: For input string two"},
        {{"rolerowscount=1001"}, 500, "ServletException: Invalid rolerowscount parameter (0 to 1000)"},
    };
    for (const auto &r : refused)
        for (const char *path : {"/admin/roles/create", "/admin/roles/update"}) {
            SCOPED_TRACE(std::string(path) + " " + r.fields[0]);
            // Everything else of the update would change the role: its name, flags and grants.
            std::vector<std::string> fields = with(with(with(form, "name=renamed"), "description=other"), "active=0");
            for (const std::string &f : r.fields)
                fields.push_back(f);
            // Only update takes the role id. A refused create is covered by the roles count in the
            // snapshot.
            if (std::string(path) == "/admin/roles/update")
                fields.push_back(id);
            Reply a = admin.post(path, fields);
            EXPECT_EQ(a.status, r.status) << a.body;
            EXPECT_EQ(errorOf(a), r.error);
            EXPECT_EQ(stored(), before);
        }
    // Exactly the bound passes.
    std::vector<std::string> full = with(form, "name=full");
    for (const std::vector<std::string> &list : {many("hosts1", 1, 100), many("hostgroups1", 1001, 100)})
        full.insert(full.end(), list.begin(), list.end());
    long long big = create(admin, full);
    JsonText v = roles(admin, "?id=" + std::to_string(big));
    EXPECT_EQ(v.size("/0/rolerows/1/hosts"), 100);
    EXPECT_EQ(v.size("/0/rolerows/1/hostgroups"), 100);
}

// A changed grant holds from the very next request of a logged-in user.
TEST_P(RolesAdministration, GrantChangeTakesEffectOnTheNextRequest) {
    home->start();
    long long alpha = 0, bravo = 0;
    // Each tuple carries a pointer to the id variable that the wait below fills.
    for (auto [vigilid, name, id] : {std::tuple{"agent-a", "alpha.example.org", &alpha}, {"agent-b", "bravo.example.org", &bravo}}) {
        AgentReportOptions o;
        o.vigilid = vigilid;
        o.localhostname = name;
        o.poll = 3600;
        ASSERT_EQ(post(agentReport(o)), 200);
        // The predicate stores the host id as it polls, so alpha and bravo hold the ids once it
        // succeeds.
        ASSERT_TRUE(waitUntil([&] { return (*id = hostId(vigilid)) > 0; }, 30));
    }
    WebClient admin = client();
    WebClient ops = client("ops", "marigolds");
    // The count is read from ops's own session, which stays logged in across the grant changes
    // below.
    auto visible = [&] {
        Reply r = ops.get("/status/hosts/list");
        EXPECT_EQ(r.status, 200) << r.body;
        return (int)json(WebClient::inflated(r)).num("/totalRecords");
    };
    EXPECT_EQ(visible(), 2) << "ops's own role sees every host";
    // ops's role has the same id as the user, 1001.
    std::string opsRole = "id=" + std::to_string(Ops);
    // The role is narrowed to bravo alone with permission 2. Its name is sent unchanged so that
    // only the grants differ.
    EXPECT_EQ(admin.post("/admin/roles/update", {opsRole, "name=role ops", "description=", "admin=0", "active=1",
                                                 "rolerowscount=1", "hosts0=" + std::to_string(bravo), "permission0=2"})
                  .status,
              200);
    // The same session now sees one host, with no new login.
    EXPECT_EQ(visible(), 1);
    Reply only = ops.get("/status/hosts/list");
    EXPECT_EQ(json(WebClient::inflated(only)).str("/records/0/hostname"), "bravo.example.org");
    EXPECT_EQ(admin.post("/admin/roles/updateactive", {opsRole, "active=0"}).status, 200);
    // An inactive role grants nothing, so ops sees no host.
    EXPECT_EQ(visible(), 0);
}

// Every route is the administrators': another user is refused and nothing changes.
TEST_P(RolesAdministration, OnlyAdministrators) {
    home->start();
    WebClient ops = client("ops", "marigolds");
    // Both the plain and the /api/2 prefixes are checked.
    for (std::string prefix : {"/admin/roles", "/api/2/admin/roles"}) {
        Reply list = ops.get(prefix + "/list");
        EXPECT_EQ(list.status, 403) << prefix;
        EXPECT_EQ(list.body, "{\"error\":\"Permission denied\"}");
        EXPECT_EQ(ops.get(prefix + "/").status, 403);
        for (std::string path : {"/create", "/update", "/delete", "/adduser", "/removeuser", "/updateactive"}) {
            // Each request carries fields that would, if accepted, make ops an administrator or a
            // member, or rename its role to "mine".
            Reply a = ops.post(prefix + path, {"id=" + std::to_string(Ops), "name=mine", "description=", "admin=1",
                                               "active=1", "userid=" + std::to_string(Ops)});
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
    }
    // ops's role keeps its name and its admin flag of 0.
    EXPECT_EQ(column("SELECT role FROM roles WHERE id=" + std::to_string(Ops) + " AND admin=0"), "role ops");
    // Still the three roles of the start: no create went through.
    EXPECT_EQ(column("SELECT COUNT(*) FROM roles"), "3");
}

// Each instance is named after its dialect string.
INSTANTIATE_TEST_SUITE_P(Dialects, RolesAdministration, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
