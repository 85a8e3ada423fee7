// The access manager on each dialect, over one set of roles stored in the real tables: the host and
// host-group checks (admins, an inactive admin role, rows over hosts, host groups and every host, a user
// without roles), the allowed hosts and their SQL condition run inside real SELECTs, the role
// questions, the reload on each change topic, what deleting a host group or a user leaves of the roles,
// the request's user id and the JSON of the roles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/HttpExchange.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/user/UserObject.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "roles/AccessManager.hpp"
#include "services/Services.hpp"
#include "store/Principal.hpp"
#include "thread/Observable.hpp"
#include "util/StringBuffer.hpp"

using namespace corvan;

namespace {

// The World stores permissions 1, 2 and 4 in rolerowpermission, and the cases read them as
// Collector access, View and Service Actions. For example, user 9's row holds 1 and grants Collect
// on host 7.
constexpr int Collect = AccessManager::CollectorAccess;
constexpr int View = AccessManager::View;
constexpr int Actions = AccessManager::ServiceActions;
// Passed as the host id to ask about every host at once. Only an admin or a row with no hosts and
// no groups answers true: user 5 yes, user 3 no.
constexpr long long AnyHost = AccessManager::AnyHost;

// Made in SetUp after the host tables and dropped in TearDown before them, so each test starts
// from the same empty tables plus the World.
const std::vector<const char *> UserTables = {"actionrowtarget", "actionrowoption", "actionqueue"};

// Hosts 7 to 11 (one event row each); group 3 holds hosts 8 and 9, group 4 host 10.
// Users (the role they hold):
//   1 admin, 2 inactive admin and inactive builtin "collector", 3 row {host 7, group 3: View},
//   4 row {group 4: View, Service Actions}, 5 rows {every host: View} and {host 9: Service Actions},
//   6 builtin "Collector" {every host: Collector access}, 7 no role, 9 row {host 7: Collector access},
//   10 row {groups 3 and 4: View}.
const char *const World[] = {
    "INSERT INTO name (id, name) VALUES (31, 'Production');",
    "INSERT INTO name (id, name) VALUES (32, 'Staging');",
    "INSERT INTO hostgroup (id, nameid) VALUES (3, 31);",
    "INSERT INTO hostgroup (id, nameid) VALUES (4, 32);",
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (3, 8, 0);",
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (3, 9, 0);",
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (4, 10, 0);",
    "INSERT INTO users (id, uname) VALUES (1, 'root');",
    "INSERT INTO users (id, uname) VALUES (3, 'alice');",
    "INSERT INTO users (id, uname) VALUES (4, 'bob');",
    "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (20, 'admins', 'All \"rights\"', 1, 1, 1);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (21, 'retired admins', 1, 0, 0);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (22, 'web', 0, 1, 0);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (23, 'staging', 0, 1, 0);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (24, 'watchers', 0, 1, 0);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (25, 'Collector', 0, 1, 1);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (26, 'collector', 0, 0, 1);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (27, 'agent of 7', 0, 1, 0);",
    "INSERT INTO roles (id, role, admin, active, builtin) VALUES (28, 'both groups', 0, 1, 0);",
    "INSERT INTO rolerow (id, roleid) VALUES (100, 22);",
    "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (100, 7);",
    "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (100, 3);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (100, 2);",
    "INSERT INTO rolerow (id, roleid) VALUES (101, 23);",
    "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (101, 4);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (101, 2);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (101, 4);",
    "INSERT INTO rolerow (id, roleid) VALUES (102, 24);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (102, 2);",
    "INSERT INTO rolerow (id, roleid) VALUES (103, 24);",
    "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (103, 9);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (103, 4);",
    "INSERT INTO rolerow (id, roleid) VALUES (104, 25);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (104, 1);",
    "INSERT INTO rolerow (id, roleid) VALUES (105, 27);",
    "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (105, 7);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (105, 1);",
    "INSERT INTO rolerow (id, roleid) VALUES (106, 28);",
    "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (106, 3);",
    "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (106, 4);",
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (106, 2);",
    "INSERT INTO userroles (userid, roleid) VALUES (1, 20);",
    "INSERT INTO userroles (userid, roleid) VALUES (2, 21);",
    "INSERT INTO userroles (userid, roleid) VALUES (2, 26);",
    "INSERT INTO userroles (userid, roleid) VALUES (3, 22);",
    "INSERT INTO userroles (userid, roleid) VALUES (4, 23);",
    "INSERT INTO userroles (userid, roleid) VALUES (5, 24);",
    "INSERT INTO userroles (userid, roleid) VALUES (6, 25);",
    "INSERT INTO userroles (userid, roleid) VALUES (9, 27);",
    "INSERT INTO userroles (userid, roleid) VALUES (10, 28);",
};

// Each TEST_P runs on a fresh database of one dialect. SetUp loads the World, and the access
// manager is built last, so its first load of the roles sees every row.
class AccessManagerTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        // A skipped dialect stops here, before any table or object exists. TearDown guards cache_
        // and db_ for that case.
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, test::HostTables);
        vrel::test::makeTables(db_, dialect_, UserTables);
        for (const char *sql : World)
            db_.execute("%s", sql);
        // Event ids 1007 to 1011 each carry their own host. With active=0 on every row, the
        // "e.active=0" predicate in the filter test keeps all five, so only the host filter
        // decides what returns.
        for (long long host = 7; host <= 11; host++)
            db_.execute("INSERT INTO event (id, hostid, active) VALUES (%lld, %lld, 0);", 1000 + host, host);
        Sequence::init(*pool_);
        observable_ = std::make_unique<vrel::Observable>();
        // The global points at the fixture's observable for the whole test. TearDown clears it
        // before the observable is destroyed, so the global never dangles.
        corvan::Observable = observable_.get();
        cache_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
        // Built after the rows and the cache exist. The constructor takes a connection from the
        // pool to load the roles, as the no-connection test shows.
        access_ = std::make_unique<AccessManager>(*pool_, observable_.get());
    }

    void TearDown() override {
        // Teardown runs in the reverse order of SetUp. The access manager goes first, then the
        // cache, then the global and the observable, and the tables only while a connection is
        // still held.
        access_.reset();
        if (cache_)
            CacheManager::free(cache_);
        corvan::Observable = nullptr;
        observable_.reset();
        if (db_) {
            vrel::test::dropTables(db_, UserTables);
            vrel::test::dropTables(db_, test::HostTables);
        }
        EngineDatabaseTest::TearDown();
    }

    // Returns the SQL fragment the manager writes for the user on the given column. Per the cases,
    // it is empty when every host is allowed, " FALSE " when none is, and " hostid IN (...)"
    // otherwise.
    std::string filter(long long user, int permission, const char *column = "hostid") {
        vrel::StringBuffer sb;
        access_->getHostFilterForSql(user, permission, column, sb);
        return sb.toString();
    }

    /** The host ids of the event rows that a report query keeps with the user's filter, as "7,8". */
    std::string selected(const std::string &query, const std::string &condition, const char *joiner) {
        // An empty condition adds no joiner, so the query runs unfiltered. For example, " WHERE"
        // plus " hostid IN (7)" gives "SELECT event.hostid FROM event WHERE hostid IN (7) ORDER BY
        // 1;". ORDER BY 1 fixes the order on every dialect.
        std::string sql = query + (condition.empty() ? "" : joiner + condition) + " ORDER BY 1;";
        marlo::ResultSet &r = db_.executeQuery("%s", sql.c_str());
        std::string ids;
        // Each host id of the result is appended in order, with a comma before all but the first.
        while (r.next())
            ids += (ids.empty() ? "" : ",") + std::to_string(r.getLLong(1));
        return ids;
    }

    static std::string listed(const vrel::Bit &set) {
        std::string ids;
        // Joins the set's members in the order map visits them. The expected strings such as
        // "8,9,10" rely on that order being ascending.
        set.map([&](int64_t n) { ids += (ids.empty() ? "" : ",") + std::to_string(n); });
        return ids;
    }

    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<AccessManager> access_;
};

// User 3 gets View on host 7 and on group 3's hosts 8 and 9, but not on AnyHost, because that row
// is restricted to them. User 6's every-host row grants Collect only, so View fails. Host 12
// exists in no table, and 3 is a group id, not a host, so both are refused.
TEST_P(AccessManagerTest, HostPermissionOfEachKindOfRole) {
    struct Case {
        long long host, user;
        int permission;
        bool granted;
    } cases[] = {
        {7, 1, View, true},        {AnyHost, 1, Collect, true}, {11, 1, Actions, true}, // admin: everything
        {7, 2, View, false},       {AnyHost, 2, Collect, false},                        // inactive admin role
        {7, 3, View, true},        {8, 3, View, true},          {9, 3, View, true},     // host 7 and group 3
        {10, 3, View, false},      {11, 3, View, false},        {7, 3, Actions, false},
        {AnyHost, 3, View, false},                                                      // restricted row
        {10, 4, View, true},       {10, 4, Actions, true},      {8, 4, View, false},
        {11, 5, View, true},       {AnyHost, 5, View, true},    {9, 5, Actions, true},  // every host; host 9
        {8, 5, Actions, false},    {AnyHost, 5, Actions, false},
        {AnyHost, 6, Collect, true}, {7, 6, Collect, true},     {7, 6, View, false},
        {7, 7, View, false},       {AnyHost, 7, Collect, false},                        // no role at all
        {7, 9, Collect, true},     {8, 9, Collect, false},      {AnyHost, 9, Collect, false},
        {9, 10, View, true},       {10, 10, View, true},        {7, 10, View, false},
        {12, 3, View, false},      {3, 3, View, false}, // a host id unknown, a group id is not a host id
    };
    // EXPECT rather than ASSERT, so every case is checked. The message names the failing host,
    // user and permission.
    for (const Case &c : cases)
        EXPECT_EQ(access_->checkHostPermission(c.host, c.user, c.permission), c.granted)
            << "host " << c.host << " user " << c.user << " permission " << c.permission;
}

// A group is granted only by an active admin role or by a row that names it. User 5's row over
// every host covers every host but names no group, so it grants no group.
TEST_P(AccessManagerTest, HostgroupPermissionOnlyThroughAdminOrRowsNamingTheGroup) {
    struct Case {
        long long group, user;
        int permission;
        bool granted;
    } cases[] = {
        {3, 1, View, true},  {4, 1, Actions, true},                    // admin
        {3, 2, View, false},                                            // inactive admin role
        {3, 3, View, true},  {4, 3, View, false}, {3, 3, Actions, false}, // the row with host 7 and group 3
        {4, 4, Actions, true}, {3, 4, View, false},
        {3, 5, View, false}, {4, 5, View, false},                       // a row over every host does not count
        {3, 6, Collect, false},
        {3, 7, View, false},                                            // no role
        {3, 10, View, true}, {4, 10, View, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(access_->checkHostgroupPermission(c.group, c.user, c.permission), c.granted)
            << "group " << c.group << " user " << c.user << " permission " << c.permission;
}

// The filter is run after WHERE and after AND, on a bare and on a qualified column, on each dialect.
TEST_P(AccessManagerTest, AllowedHostsAndTheirFilterInsideRealSelects) {
    // Each case checks the same answer four ways: the all flag, the listed hosts, the SQL
    // fragment, and what that fragment keeps in two real SELECTs.
    struct Case {
        long long user;
        int permission;
        bool all;
        const char *hosts;  // listed when not all
        const char *filter; // on column hostid
        const char *rows;   // the event rows' hosts the filtered SELECT returns
    } cases[] = {
        {1, View, true, "", "", "7,8,9,10,11"},
        {2, View, false, "", " FALSE ", ""},
        {3, View, false, "7", " hostid IN (7)", "7"}, // a row with hosts: its groups are not listed
        {3, Actions, false, "", " FALSE ", ""},
        {4, View, false, "10", " hostid IN (10)", "10"},
        {4, Actions, false, "10", " hostid IN (10)", "10"},
        {5, View, true, "", "", "7,8,9,10,11"},
        {5, Actions, false, "9", " hostid IN (9)", "9"},
        {6, Collect, true, "", "", "7,8,9,10,11"},
        {6, View, false, "", " FALSE ", ""},
        {7, View, false, "", " FALSE ", ""},
        {9, Collect, false, "7", " hostid IN (7)", "7"},
        {10, View, false, "8,9,10", " hostid IN (8,9,10)", "8,9,10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("user " + std::to_string(c.user) + " permission " + std::to_string(c.permission));
        AccessManager::AllowedHosts allowed = access_->listAllowedHosts(c.user, c.permission);
        EXPECT_EQ(allowed.all, c.all);
        EXPECT_EQ(listed(allowed.hosts), c.hosts);
        // isEmpty must hold exactly when the set is not all and lists no host. *c.hosts is false
        // only for the empty expected string.
        EXPECT_EQ(allowed.isEmpty(), !c.all && !*c.hosts);
        EXPECT_EQ(filter(c.user, c.permission), c.filter);
        // The bare column after WHERE, as the first condition of the query.
        EXPECT_EQ(selected("SELECT event.hostid FROM event", filter(c.user, c.permission), " WHERE"), c.rows);
        // The qualified column "e.hostid" after AND, joined to an existing predicate. This shows
        // the fragment carries its own leading space and needs no parentheses to combine.
        EXPECT_EQ(selected("SELECT e.hostid FROM event e WHERE e.active=0", filter(c.user, c.permission, "e.hostid"),
                           " AND"),
                  c.rows);
    }
}

// Users 1 and 2 both hold an admin role, but only role 20 is active. Role questions by id answer
// false for an unknown id such as 99 rather than failing.
TEST_P(AccessManagerTest, RoleQuestions) {
    EXPECT_TRUE(access_->isAdminUser(1));
    EXPECT_FALSE(access_->isAdminUser(2)) << "an inactive admin role";
    EXPECT_FALSE(access_->isAdminUser(5)) << "View on every host is not admin";
    EXPECT_FALSE(access_->isAdminUser(7));

    // User 6's role is named "Collector" and is builtin and active. User 2's "collector" is
    // builtin but inactive, and user 9 has the access without the role, so only user 6 counts.
    EXPECT_TRUE(access_->isCollectorUser(6)) << "builtin, active, letter case aside";
    EXPECT_FALSE(access_->isCollectorUser(2)) << "the inactive builtin collector role";
    EXPECT_FALSE(access_->isCollectorUser(9)) << "collector access without the builtin role";

    EXPECT_TRUE(access_->isAdminRole(20));
    EXPECT_FALSE(access_->isAdminRole(21)) << "inactive";
    EXPECT_FALSE(access_->isAdminRole(24));
    EXPECT_FALSE(access_->isAdminRole(99));

    EXPECT_TRUE(access_->isBuiltinRole(25));
    EXPECT_TRUE(access_->isBuiltinRole(26)) << "builtin also when inactive";
    EXPECT_FALSE(access_->isBuiltinRole(22));
    EXPECT_FALSE(access_->isBuiltinRole(99));

    EXPECT_TRUE(access_->hasRole("Collector"));
    EXPECT_TRUE(access_->hasRole("collector"));
    EXPECT_FALSE(access_->hasRole("COLLECTOR")) << "the name's letter case counts";
    EXPECT_FALSE(access_->hasRole("web "));
    // A null name is rejected with an assertion rather than answered false.
    EXPECT_THROW(access_->hasRole(nullptr), vrel::AssertException);

    // Membership is listed from userroles whatever the role's active flag, so user 2 shows both
    // inactive roles.
    EXPECT_EQ(listed(access_->listAssignedRolesForUser(2)), "21,26") << "inactive roles count";
    EXPECT_EQ(listed(access_->listAssignedRolesForUser(3)), "22");
    EXPECT_EQ(listed(access_->listAssignedRolesForUser(7)), "");
}

// Each topic reloads on the publisher's connection: inside its transaction the change is seen at once.
TEST_P(AccessManagerTest, EveryChangeTopicReloadsOnThePublishersConnection) {
    // Each topic gets its own user, 40 to 43, so the first check is false before the grant. A
    // grant left by an earlier topic cannot make it pass.
    long long user = 40;
    for (const char *topic : {"host change", "hostgroup change", "user change", "role change"}) {
        SCOPED_TRACE(topic);
        EXPECT_FALSE(access_->checkHostPermission(7, user, View));
        db_.beginTransaction();
        db_.execute("INSERT INTO userroles (userid, roleid) VALUES (%lld, 22);", user);
        // The grant is still uncommitted. The reload only sees it if it reads through &db_, the
        // connection passed with the notification. notifyObservers is expected to report true for
        // each of the four topics.
        EXPECT_TRUE(observable_->notifyObservers(topic, &db_));
        db_.commit();
        EXPECT_TRUE(access_->checkHostPermission(7, user, View));
        EXPECT_EQ(listed(access_->listAssignedRolesForUser(user)), "22");
        user++;
    }
    // The change is written without publishing any topic, so the manager keeps its loaded state
    // until reload(db_) is called. After that, user 1's only role is inactive and the filter
    // becomes " FALSE ".
    db_.execute("UPDATE roles SET active=0 WHERE id=20;");
    EXPECT_TRUE(access_->isAdminUser(1)) << "no reload without a change published";
    access_->reload(db_);
    EXPECT_FALSE(access_->isAdminUser(1));
    EXPECT_EQ(filter(1, View), " FALSE ");
}

// A grant holding a negative id (written by hand or by an older release) cannot be read as written:
// without that id it would name no host and cover every one. It is left out, the role's other grants and
// every other role keep working, and the log names it once however often the roles reload.
TEST_P(AccessManagerTest, AGrantThatCannotBeReadIsLeftOutNotWidened) {
    // Grants 110 and 111 hold -1 as a host or a group, next to a valid View. Grant 112 holds -1 as
    // its permission and names no host or group.
    const struct {
        const char *table, *column;
    } lists[] = {{"rolerowhost", "hostid"}, {"rolerowhostgroup", "hostgroupid"}, {"rolerowpermission", "permission"}};
    ErrorCapture errors;
    db_.execute("INSERT INTO roles (id, role, admin, active, builtin) VALUES (29, 'unreadable', 0, 1, 0);");
    db_.execute("INSERT INTO userroles (userid, roleid) VALUES (11, 29);");
    long long row = 110;
    for (const auto &list : lists) {
        db_.execute("INSERT INTO rolerow (id, roleid) VALUES (%lld, 29);", row);
        db_.execute("INSERT INTO %s (rolerowid, %s) VALUES (%lld, -1);", list.table, list.column, row);
        // The permission list's -1 is itself the permission, so only the host and group grants get
        // a View beside their unreadable id.
        if (std::string(list.table) != "rolerowpermission")
            db_.execute("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (%lld, 2);", row);
        row++;
    }
    // The role's one readable grant: View on host 7.
    db_.execute("INSERT INTO rolerow (id, roleid) VALUES (120, 29);");
    db_.execute("INSERT INTO rolerowhost (rolerowid, hostid) VALUES (120, 7);");
    db_.execute("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (120, 2);");
    // Three reloads through the same topic. The answers must be the same after each one, and the
    // log check after the loop shows the messages are not repeated per reload.
    for (int reload = 0; reload < 3; reload++) {
        SCOPED_TRACE(reload);
        EXPECT_TRUE(observable_->notifyObservers("role change", &db_));
        EXPECT_TRUE(access_->checkHostPermission(7, 11, View));
        for (long long host : {8, 9, 10, 11})
            EXPECT_FALSE(access_->checkHostPermission(host, 11, View)) << host;
        EXPECT_FALSE(access_->checkHostPermission(AnyHost, 11, View));
        AccessManager::AllowedHosts allowed = access_->listAllowedHosts(11, View);
        EXPECT_FALSE(allowed.all);
        EXPECT_EQ(listed(allowed.hosts), "7");
        // Only grant 120 contributes, so the filter lists host 7 alone.
        EXPECT_EQ(filter(11, View), " hostid IN (7)");
        // Everyone else as before.
        EXPECT_TRUE(access_->checkHostPermission(9, 3, View));
        EXPECT_TRUE(access_->checkHostPermission(11, 5, View));
        EXPECT_TRUE(access_->isAdminUser(1));
    }
    // The captured log text from all three reloads is searched.
    std::string log = errors.text();
    for (long long grant : {110, 111, 112}) {
        std::string line = "Role 29: grant " + std::to_string(grant) + " is not used";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        // A second search starting just past the first match must find nothing, so each grant is
        // named exactly once.
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << line << "\n" << log;
    }
    // The readable grant 120 must not appear in the log at all.
    EXPECT_EQ(log.find("grant 120"), std::string::npos) << log;
}

TEST_P(AccessManagerTest, WithoutAConnectionTheManagerIsNotMade) {
    // A pool limited to one connection. That connection is taken and held in "taken" for the rest
    // of the test, so the constructor finds none to load the roles with.
    marlo::ConnectionPool full(marlo::test::urlOf(dialect_));
    full.setInitialConnections(1);
    full.setMaxConnections(1);
    full.start();
    marlo::Connection taken = full.getConnection();
    ASSERT_TRUE(taken);
    // Constructing the manager must raise an AssertException with exactly this message.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { AccessManager(full, nullptr); },
                                              "AccessManager: cannot initialize roles, aborting -- no db connection available"));
}

// Deleting a group removes only the role rows it emptied: a row emptied but kept would cover every host.
TEST_P(AccessManagerTest, DeletingAHostGroupLeavesNoRowOverEveryHost) {
    // The manager's answers change right after the removal, with no explicit reload in the test.
    // Role 23's only row named group 4, so that row and the role are gone.
    HostGroupObject::remove(4);
    // User 4's role named only group 4: the role is gone, and with it every right.
    EXPECT_FALSE(access_->hasRole("staging"));
    for (long long host : {7, 10, 11})
        EXPECT_FALSE(access_->checkHostPermission(host, 4, View)) << host;
    EXPECT_EQ(filter(4, View), " FALSE ");
    EXPECT_EQ(selected("SELECT event.hostid FROM event", filter(4, View), " WHERE"), "");
    // Groups 3 and 4: group 3 stays.
    EXPECT_EQ(filter(10, View), " hostid IN (8,9)");
    EXPECT_FALSE(access_->checkHostPermission(11, 10, View));
    EXPECT_FALSE(access_->checkHostgroupPermission(4, 10, View));
    // The row over every host and the others stay as they were.
    EXPECT_TRUE(access_->listAllowedHosts(5, View).all);
    EXPECT_TRUE(access_->checkHostPermission(7, 3, View));
    EXPECT_TRUE(access_->checkHostPermission(8, 3, View));

    // Role 22's row 100 still names host 7 after group 3 goes, so the row stays. Role 28's row has
    // no group left, and "both groups" is gone, so user 10 ends with " FALSE ".
    HostGroupObject::remove(3);
    // User 3's row keeps host 7.
    EXPECT_TRUE(access_->checkHostPermission(7, 3, View));
    EXPECT_FALSE(access_->checkHostPermission(8, 3, View));
    EXPECT_EQ(filter(3, View), " hostid IN (7)");
    EXPECT_FALSE(access_->hasRole("both groups"));
    EXPECT_EQ(filter(10, View), " FALSE ");
    // User 6's row never named a group, so it still covers every host.
    EXPECT_TRUE(access_->listAllowedHosts(6, Collect).all);
}

TEST_P(AccessManagerTest, DeletingAUserEndsItsMembershipsOnly) {
    // Only user 4's userroles row goes. Role 23 and its row 101 stay, as the count of 1 shows.
    UserObject::remove(4);
    EXPECT_EQ(listed(access_->listAssignedRolesForUser(4)), "");
    EXPECT_FALSE(access_->checkHostPermission(10, 4, View));
    EXPECT_TRUE(access_->hasRole("staging")) << "a role without members stays";
    EXPECT_EQ(number("SELECT COUNT(*) FROM rolerow WHERE roleid=23;"), 1);
    // Other users' grants over group 3 are untouched.
    EXPECT_TRUE(access_->checkHostPermission(8, 3, View));
}

TEST_P(AccessManagerTest, UserIdOfTheRequest) {
    // Per the cases, the id comes from the principal's name: "alice" is user 3 in users. A name
    // with no user row, or no principal at all, gives -1.
    vrel::Principal alice("alice", "x"), stranger("mallory", "x");
    struct Case {
        vrel::Principal *principal;
        long long id;
    } cases[] = {{&alice, 3}, {&stranger, -1}, {nullptr, -1}};
    for (const Case &c : cases) {
        auto X = vrel::test::exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        if (c.principal)
            X->request->setUserPrincipal(vrel::Ref<vrel::Principal>(c.principal));
        EXPECT_EQ(AccessManager::getUserid(X->request), c.id);
        // Each exchange is ended before the next one is made.
        X->request->end();
    }
    // A null request is rejected with an assertion, not mapped to -1.
    EXPECT_THROW(AccessManager::getUserid(nullptr), vrel::AssertException);
}

TEST_P(AccessManagerTest, RolesAsJson) {
    struct Case {
        const char *query;
        std::string json;
    } cases[] = {
        {"?id=20", "[{\"id\":20,\"name\":\"admins\",\"description\":\"All \\\"rights\\\"\",\"admin\":true,\"active\":true,"
                   "\"builtin\":true,\"rolerows\":[],\"members\":{\"users\":[\"1\"]}}]"},
        {"?id=22", "[{\"id\":22,\"name\":\"web\",\"description\":\"\",\"admin\":false,\"active\":true,\"builtin\":false,"
                   "\"rolerows\":[{\"hosts\":[\"7\"],\"hostgroups\":[\"3\"],\"permission\":[\"2\"]}],"
                   "\"members\":{\"users\":[\"3\"]}}]"},
        {"?id=24", "[{\"id\":24,\"name\":\"watchers\",\"description\":\"\",\"admin\":false,\"active\":true,"
                   "\"builtin\":false,\"rolerows\":[{\"hosts\":[],\"hostgroups\":[],\"permission\":[\"2\"]},"
                   "{\"hosts\":[\"9\"],\"hostgroups\":[],\"permission\":[\"4\"]}],\"members\":{\"users\":[\"5\"]}}]"},
        {"?id=99", "[]"},
        {"?id=20x", "[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        auto X = vrel::test::exchange(std::string("GET /roles") + c.query +
                                      " HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
        access_->json(X->request, X->response);
        X->finish();
        // The request accepts gzip and the response is gzip encoded, so the body is unzipped
        // before it is compared.
        EXPECT_NE(X->head.find("Content-Encoding: gzip"), std::string::npos) << X->head;
        EXPECT_EQ(vrel::test::gunzip(X->body), c.json);
    }
    auto X = vrel::test::exchange("GET /roles HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
    access_->json(X->request, X->response);
    X->finish();
    std::string all = vrel::test::gunzip(X->body);
    ASSERT_EQ(all.front(), '[');
    ASSERT_EQ(all.back(), ']');
    std::vector<long long> ids;
    // Each role object starts with {"id":, which is six characters, so the number begins at at +
    // 6. Role rows and members start with other keys and are not matched.
    for (size_t at = all.find("{\"id\":"); at != std::string::npos; at = all.find("{\"id\":", at + 1))
        ids.push_back(std::stoll(all.substr(at + 6)));
    // With no id in the query, all nine roles are returned in ascending id order, inactive ones
    // included.
    EXPECT_EQ(ids, (std::vector<long long>{20, 21, 22, 23, 24, 25, 26, 27, 28}));
}

CORVAN_DIALECTS(AccessManagerTest);

} // namespace
