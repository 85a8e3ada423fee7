// The roles administration on "/admin/roles/*" and "/api/2/admin/roles/*". Every change is one
// transaction on the request's connection (RoleChange): role names are unique without regard to letter
// case, a built-in role keeps its name, admin flag and active state and is never deleted, and no request
// leaves the system without an active administrator. The access manager reloads on "role change" after
// the commit, so a change holds from the next request on.
#include "interface/admin/RolesServlet.hpp"

#include <strings.h>

#include <set>
#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/user/UserObject.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "interface/admin/RoleChange.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "roles/AccessManager.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"
#include "values/JSON.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** More grants than any form shows; a larger count is a broken or hostile request. */
constexpr int MaxRoleRows = 1000;
/** The most values of one list of a grant (hosts, host groups, permissions), as for the rules' lists. */
constexpr int MaxValues = 100;

using RoleChange::idParameter;

const char *required(HttpRequest *req, const char *name, const char *missing) {
    const char *value = req->getParameter("%s", name);
    if (!value)
        THROW_PLAIN(ServletException, missing);
    return value;
}

const char *requiredName(HttpRequest *req) {
    const char *name = req->getParameter("name");
    if (!name || !*name)
        THROW_PLAIN(ServletException, "Missing required name parameter");
    return name;
}

bool flag(const char *value) { return JSON::parseBoolParameterValue(value); }

/** The row of a role as stored; found false when there is none. */
struct StoredRole {
    bool found = false;
    std::string name;
    bool admin = false;
    bool active = false;
    bool builtin = false;
};

StoredRole storedRole(marlo::Connection &db, long long id) {
    marlo::PreparedStatement &p = db.prepareStatement("SELECT role, admin, active, builtin FROM roles WHERE id=?;");
    p.setLLong(1, id);
    marlo::ResultSet &r = p.executeQuery();
    StoredRole role;
    if (r.next()) {
        role.found = true;
        const char *name = r.getString(1);
        role.name = name ? name : "";
        role.admin = r.getInt(2) != 0;
        role.active = r.getInt(3) != 0;
        role.builtin = r.getInt(4) != 0;
    }
    return role;
}

StoredRole existingRole(marlo::Connection &db, long long id) {
    StoredRole role = storedRole(db, id);
    if (!role.found)
        THROW(ServletException, "Role id %lld not found", id);
    return role;
}

/** Refuses a name that another role has, letter case aside ("Admin" and "admin" are one role to a reader). */
void requireUniqueName(marlo::Connection &db, const char *name, long long self) {
    marlo::ResultSet &r = db.executeQuery("SELECT id, role FROM roles;");
    while (r.next()) {
        const char *other = r.getString(2);
        if (r.getLLong(1) != self && other && strcasecmp(other, name) == 0)
            THROW_PLAIN(ServletException, "Role already exist. Please choose another name");
    }
}

/** The role's grants with their hosts, groups and permissions. */
void deleteRoleRows(marlo::Connection &db, long long roleId) {
    for (const char *sql : {"DELETE FROM rolerowhost WHERE rolerowid IN (SELECT id FROM rolerow WHERE roleid=?);",
                            "DELETE FROM rolerowhostgroup WHERE rolerowid IN (SELECT id FROM rolerow WHERE roleid=?);",
                            "DELETE FROM rolerowpermission WHERE rolerowid IN (SELECT id FROM rolerow WHERE roleid=?);",
                            "DELETE FROM rolerow WHERE roleid=?;"}) {
        marlo::PreparedStatement &p = db.prepareStatement(sql);
        p.setLLong(1, roleId);
        p.execute();
    }
}

/** The distinct numbers of a multi-valued parameter; NumberFormatException for one that is no number,
 *  ServletException past MaxValues. */
std::set<long long> numbers(HttpRequest *req, const char *list, int i) {
    std::vector<const char *> sent = req->getParameterValues("%s%d", list, i);
    if ((int)sent.size() > MaxValues)
        THROW(ServletException, "Too many values in %s%d (max %d)", list, i, MaxValues);
    std::set<long long> values;
    for (const char *v : sent)
        if (v && *v)
            values.insert(Str::parseLLong(v));
    return values;
}

/** One grant as sent. */
struct Grant {
    std::set<long long> hosts, hostgroups, permissions;
};

/** The grants of the request, every value checked before anything is written: ServletException for a
 *  bad count or permission, NumberFormatException for a value that is no number. A host or host group
 *  that does not exist is answered 400 here (false): a grant naming a negative id once covered every
 *  host. */
bool readGrants(ServiceContext &t, std::vector<Grant> &grants) {
    const char *count = t.req->getParameter("rolerowscount");
    int n = count && *count ? Str::parseInt(count) : 0;
    if (n < 0 || n > MaxRoleRows)
        THROW(ServletException, "Invalid rolerowscount parameter (0 to %d)", MaxRoleRows);
    grants.resize(n);
    for (int i = 0; i < n; i++) {
        Grant &g = grants[i];
        g.hosts = numbers(t.req, "hosts", i);
        g.hostgroups = numbers(t.req, "hostgroups", i);
        g.permissions = numbers(t.req, "permission", i);
        for (long long p : g.permissions)
            if (p != AccessManager::CollectorAccess && p != AccessManager::View && p != AccessManager::ServiceActions)
                THROW(ServletException, "Invalid permission %lld", p);
    }
    for (size_t i = 0; i < grants.size(); i++) {
        for (long long host : grants[i].hosts)
            if (host <= 0 || !HostObject::has(host)) {
                Service::sendError(t, 400, "Unknown host id %lld in hosts%zu\n", host, i);
                return false;
            }
        for (long long group : grants[i].hostgroups)
            if (group <= 0 || !HostGroupObject::getForRead(group)) {
                Service::sendError(t, 400, "Unknown host group id %lld in hostgroups%zu\n", group, i);
                return false;
            }
    }
    return true;
}

void insertRoleRows(marlo::Connection &db, long long roleId, const std::vector<Grant> &grants) {
    marlo::PreparedStatement &row = db.prepareStatement("INSERT INTO rolerow(id, roleid) VALUES(?, ?);");
    marlo::PreparedStatement &host = db.prepareStatement("INSERT INTO rolerowhost(rolerowid, hostid) VALUES(?, ?);");
    marlo::PreparedStatement &group =
        db.prepareStatement("INSERT INTO rolerowhostgroup(rolerowid, hostgroupid) VALUES(?, ?);");
    marlo::PreparedStatement &permission =
        db.prepareStatement("INSERT INTO rolerowpermission(rolerowid, permission) VALUES(?, ?);");
    for (const Grant &g : grants) {
        long long rowId = Sequence::next();
        row.setLLong(1, rowId);
        row.setLLong(2, roleId);
        row.execute();
        const struct {
            marlo::PreparedStatement &statement;
            const std::set<long long> &values;
        } children[] = {{host, g.hosts}, {group, g.hostgroups}, {permission, g.permissions}};
        for (const auto &c : children)
            for (long long v : c.values) {
                c.statement.setLLong(1, rowId);
                c.statement.setLLong(2, v);
                c.statement.execute();
            }
    }
}

/** The distinct users named by "userid", each a cached user. */
std::set<long long> userIds(ServiceContext &t) {
    std::set<long long> ids;
    for (const char *v : t.req->getParameterValues("userid")) {
        long long id = Str::parseLLong(v);
        if (!UserObject::has(id))
            THROW(ServletException, "User id %lld not found", id);
        ids.insert(id);
    }
    return ids;
}

/** Adds the users that are not members yet. */
void insertMembers(marlo::Connection &db, long long roleId, const std::set<long long> &users) {
    std::set<long long> members;
    {
        marlo::PreparedStatement &p = db.prepareStatement("SELECT userid FROM userroles WHERE roleid=?;");
        p.setLLong(1, roleId);
        marlo::ResultSet &r = p.executeQuery();
        while (r.next())
            members.insert(r.getLLong(1));
    }
    marlo::PreparedStatement &insert = db.prepareStatement("INSERT INTO userroles(userid, roleid) VALUES(?, ?);");
    for (long long user : users)
        if (!members.count(user)) {
            insert.setLLong(1, user);
            insert.setLLong(2, roleId);
            insert.execute();
        }
}

// ---- Services

// The access manager prints only; the type is this servlet's, as for every JSON answer of the interface.
void list(ServiceContext &t) {
    t.res->setContentType("text/plain");
    Access_Manager->json(t.req, t.res);
}

void createRole(ServiceContext &t) {
    long long id = Sequence::next();
    const char *name = requiredName(t.req);
    const char *admin = required(t.req, "admin", "Missing required admin parameter");
    const char *active = required(t.req, "active", "Missing required active parameter");
    std::set<long long> users = userIds(t);
    std::vector<Grant> grants;
    if (!readGrants(t, grants))
        return;
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        requireUniqueName(db, name, id);
        marlo::PreparedStatement &p = db.prepareStatement(
            "INSERT INTO roles(id, role, description, admin, active, builtin) VALUES(?, ?, ?, ?, ?, 0);");
        p.setLLong(1, id);
        p.setString(2, name);
        p.setString(3, t.req->getParameter("description"));
        p.setInt(4, flag(admin));
        p.setInt(5, flag(active));
        p.execute();
        insertRoleRows(db, id, grants);
        insertMembers(db, id, users);
    });
    t.res->getOutputStream()->print("{\"id\":%lld}", id);
}

void updateRole(ServiceContext &t) {
    long long id = idParameter(t.req, "id");
    if (id < 0)
        THROW_PLAIN(ServletException, "Missing required role id parameter");
    const char *name = requiredName(t.req);
    const char *description = required(t.req, "description", "Missing required description parameter");
    bool admin = flag(required(t.req, "admin", "Missing required admin parameter"));
    bool active = flag(required(t.req, "active", "Missing required active parameter"));
    std::vector<Grant> grants;
    if (!readGrants(t, grants))
        return;
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        StoredRole role = existingRole(db, id);
        if (role.builtin) {
            if (role.name != name)
                THROW_PLAIN(ServletException, "Built-in role cannot be renamed");
            if (role.active != active)
                THROW_PLAIN(ServletException, "Built-in role cannot be disabled");
            if (role.admin != admin)
                THROW_PLAIN(ServletException, "Built-in role cannot change its admin flag");
        }
        requireUniqueName(db, name, id);
        deleteRoleRows(db, id);
        marlo::PreparedStatement &p =
            db.prepareStatement("UPDATE roles SET role=?, description=?, admin=?, active=? WHERE id=?;");
        p.setString(1, name);
        p.setString(2, description);
        p.setInt(3, admin);
        p.setInt(4, active);
        p.setLLong(5, id);
        p.execute();
        insertRoleRows(db, id, grants);
    });
}

void deleteRole(ServiceContext &t) {
    long long id = idParameter(t.req, "id");
    if (id < 0)
        THROW_PLAIN(ServletException, "Missing required role id parameter");
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        if (storedRole(db, id).builtin)
            THROW_PLAIN(ServletException, "Built-in role cannot be deleted");
        // Its grants and memberships go with it: a later role must not inherit them by a reused row.
        deleteRoleRows(db, id);
        for (const char *sql : {"DELETE FROM userroles WHERE roleid=?;", "DELETE FROM roles WHERE id=?;"}) {
            marlo::PreparedStatement &p = db.prepareStatement(sql);
            p.setLLong(1, id);
            p.execute();
        }
    });
}

void updateActive(ServiceContext &t) {
    long long id = idParameter(t.req, "id");
    if (id < 0)
        THROW_PLAIN(ServletException, "Missing required id parameter");
    bool active = flag(required(t.req, "active", "Missing required active parameter"));
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        if (existingRole(db, id).builtin)
            THROW_PLAIN(ServletException, "Built-in role cannot be disabled");
        marlo::PreparedStatement &p = db.prepareStatement("UPDATE roles SET active=? WHERE id=?;");
        p.setInt(1, active);
        p.setLLong(2, id);
        p.execute();
    });
}

void addUser(ServiceContext &t) {
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        long long id = idParameter(t.req, "id");
        if (id < 0)
            THROW_PLAIN(ServletException, "missing required role id parameter");
        std::set<long long> users = userIds(t);
        if (users.empty())
            THROW_PLAIN(ServletException, "missing required userid parameters");
        existingRole(db, id);
        insertMembers(db, id, users);
    });
}

void removeUser(ServiceContext &t) {
    RoleChange::run(*t.db, [&](marlo::Connection &db) {
        long long id = idParameter(t.req, "id");
        std::vector<const char *> values = t.req->getParameterValues("userid");
        if (values.empty() || id < 0)
            THROW_PLAIN(ServletException, "missing required parameters");
        marlo::PreparedStatement &p = db.prepareStatement("DELETE FROM userroles WHERE roleid=? AND userid=?;");
        for (const char *v : values) {
            long long user = Str::parseLLong(v);
            if (user == t.userid && Access_Manager->isBuiltinRole(id) && Access_Manager->isAdminRole(id))
                THROW_PLAIN(ServletException, "You cannot remove yourself from the admin role");
            p.setLLong(1, id);
            p.setLLong(2, user);
            p.execute();
        }
    });
}

// ---- Handlers

// The template answers a non-administrator before the access manager prints anything.
void doGet(HttpRequest *req, HttpResponse *res) { Service::doListOrPage(req, res, list, "/admin/roles/index.csp"); }

// The suffixes have no slash of their own, as the pages have always posted them.
void doPost(HttpRequest *req, HttpResponse *res) {
    Service::doAdminPost(req, res,
                         {{"create", createRole},
                          {"update", updateRole},
                          {"delete", deleteRole},
                          {"adduser", addUser},
                          {"removeuser", removeUser},
                          {"updateactive", updateActive}},
                         Service::doData);
}

} // namespace

void CreateAdminRolesServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
