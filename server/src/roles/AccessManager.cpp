/*
 * Keeps an in-memory copy of the role tables and answers permission questions from it. load()
 * reads every role, its rule rows with their host, host-group and permission id sets, and its
 * member user ids. The constructor loads inside a transaction, then subscribes refresh() to the
 * host, host-group, user and role change topics, so each such change reloads everything. One mutex
 * guards roles_ and byId_: reload() holds it while rebuilding, and every check holds it while
 * reading. Host-group contents are not stored but looked up through HostGroupObject when a check
 * needs them.
 */
#include "roles/AccessManager.hpp"

#include <strings.h>

#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/user/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "util/StringBuffer.hpp"
#include "values/JSON.hpp"
#include "values/String.hpp"

namespace corvan {

namespace {

// Every change that can alter what a role covers; the order is the registration order.
const char *const Topics[] = {"host change", "hostgroup change", "user change", "role change"};

// Ids in the role tables are never negative; a stray one would break the sets, so it is left out.
void putId(vrel::Bit &set, long long id) {
    if (id >= 0)
        set.put(id);
}

// Backs the default constructor and asserts that the process-wide pool exists.
marlo::ConnectionPool &serverPool() {
    VREL_ASSERT(Connection_Pool);
    return *Connection_Pool;
}

} // namespace

AccessManager::AccessManager(marlo::ConnectionPool &pool, vrel::Observable *observable) : observable_(observable) {
    byId_.reserve(8);
    marlo::Connection con = pool.getConnection();
    // Without a connection no roles can be loaded, so construction fails with AssertException.
    if (!con)
        THROW_PLAIN(vrel::AssertException,
                    "AccessManager: cannot initialize roles, aborting -- no db connection available");
    // Loading runs in a single transaction, committed before the connection is closed.
    con.beginTransaction();
    load(con);
    con.commit();
    con.close();
    if (observable_)
        for (const char *topic : Topics)
            observable_->addObserver(this, topic, refresh);
}

AccessManager::AccessManager() : AccessManager(serverPool(), Observable) {}

AccessManager::~AccessManager() {
    // Unsubscribing keeps later changes from calling refresh() on a destroyed manager.
    if (observable_)
        observable_->removeObserver(this);
}

// ---- Loading

void AccessManager::load(marlo::Connection &con) {
    // Everything is dropped before reading, so a role deleted in the database disappears here too;
    // byId_ holds raw pointers into roles_ and must be cleared with it.
    roles_.clear();
    byId_.clear();
    // ORDER BY id keeps roles_ in id order, which is the order every check walks.
    marlo::ResultSet &r = con.executeQuery("SELECT id, role, description, admin, active, builtin FROM roles ORDER BY id;");
    while (r.next()) {
        auto R = std::make_unique<Role>();
        R->id = r.getLLong(1);
        const char *role = r.getString(2);
        R->role = role ? role : "";
        const char *description = r.getString(3);
        R->description = description ? description : "";
        R->admin = r.getInt(4) != 0;
        R->active = r.getInt(5) != 0;
        R->builtin = r.getInt(6) != 0;
        byId_[R->id] = R.get();
        roles_.push_back(std::move(R));
    }
    for (auto &R : roles_) {
        // The outer joins give one result row per combination of a rule row's hosts, host groups
        // and permissions, with NULL where a table has none. ORDER BY keeps rows of one rolerow.id
        // together, so a new RoleRow starts only when the id changes; for example, 2 hosts and 3
        // permissions arrive as 6 rows folded into one RoleRow.
        marlo::ResultSet &rows = con.executeQuery(
            "SELECT rolerow.id, rolerowhost.hostid, rolerowhostgroup.hostgroupid, rolerowpermission.permission FROM "
            "rolerow LEFT OUTER JOIN rolerowhost ON rolerow.id=rolerowhost.rolerowid LEFT OUTER JOIN rolerowhostgroup "
            "ON rolerow.id=rolerowhostgroup.rolerowid LEFT OUTER JOIN rolerowpermission ON "
            "rolerow.id=rolerowpermission.rolerowid WHERE rolerow.roleid=%lld ORDER BY rolerow.id;",
            R->id);
        while (rows.next()) {
            long long rowId = rows.getLLong(1);
            if (R->rows.empty() || R->rows.back().id != rowId) {
                R->rows.emplace_back();
                R->rows.back().id = rowId;
            }
            RoleRow &row = R->rows.back();
            if (!rows.isnull(2))
                putId(row.hosts, rows.getLLong(2));
            if (!rows.isnull(3))
                putId(row.hostgroups, rows.getLLong(3));
            if (!rows.isnull(4))
                putId(row.permissions, rows.getInt(4));
        }
        marlo::ResultSet &members = con.executeQuery("SELECT userid FROM userroles WHERE roleid=%lld;", R->id);
        while (members.next())
            putId(R->members, members.getLLong(1));
    }
}

void AccessManager::reload(marlo::Connection &con) {
    VREL_ASSERT(con);
    // The mutex is held across the whole rebuild, so checks never see a half-loaded list.
    std::lock_guard lock(mutex_);
    load(con);
}

void AccessManager::refresh(void *manager, void *connection) {
    VREL_ASSERT(connection);
    // Observer callback: the manager arrives as the first argument and a database connection as
    // the second.
    static_cast<AccessManager *>(manager)->reload(*static_cast<marlo::Connection *>(connection));
}

// ---- Checks

bool AccessManager::rowCoversHost(const RoleRow &row, long long hostId) {
    // A row covers a host when it is unrestricted, lists the host, or lists a group containing it.
    // Once a group matches, the remaining groups are skipped without lookups.
    if (row.isUnrestricted() || row.hosts.member(hostId))
        return true;
    bool covered = false;
    row.hostgroups.map([&](int64_t groupId) {
        if (!covered)
            covered = HostGroupObject::hasHost(groupId, hostId);
    });
    return covered;
}

bool AccessManager::checkHostPermission(long long hostId, long long userId, int permission) {
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_) {
        // Inactive roles and roles the user does not belong to are skipped, and an admin role
        // grants everything.
        if (!R->active || !R->members.member(userId))
            continue;
        if (R->admin)
            return true;
        for (const RoleRow &row : R->rows) {
            if (!row.permissions.member(permission))
                continue;
            // With AnyHost only an unrestricted row grants the permission; otherwise a row
            // carrying the permission must cover the host.
            if (hostId == AnyHost ? row.isUnrestricted() : rowCoversHost(row, hostId))
                return true;
        }
    }
    return false;
}

bool AccessManager::checkHostgroupPermission(long long hostgroupId, long long userId, int permission) {
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_) {
        if (!R->active || !R->members.member(userId))
            continue;
        if (R->admin)
            return true;
        // A host-group permission needs the group listed in the row itself; unrestricted rows and
        // host ids do not grant it here.
        for (const RoleRow &row : R->rows)
            if (row.permissions.member(permission) && row.hostgroups.member(hostgroupId))
                return true;
    }
    return false;
}

bool AccessManager::isAdminUser(long long userId) {
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_)
        if (R->active && R->admin && R->members.member(userId))
            return true;
    return false;
}

bool AccessManager::isCollectorUser(long long userId) {
    std::lock_guard lock(mutex_);
    // Only an active, built-in role named collector, compared without case, counts.
    for (const auto &R : roles_)
        if (R->active && R->builtin && strcasecmp(R->role.c_str(), "collector") == 0 && R->members.member(userId))
            return true;
    return false;
}

bool AccessManager::isCollectorOnlyUser(long long userId) {
    std::lock_guard lock(mutex_);
    // True only when the active roles give CollectorAccess and no other permission. An admin role
    // returns false at once, and so does a user with no permission at all.
    bool collector = false, more = false;
    for (const auto &R : roles_) {
        if (!R->active || !R->members.member(userId))
            continue;
        if (R->admin)
            return false;
        for (const RoleRow &row : R->rows)
            row.permissions.map([&](int64_t permission) { (permission == CollectorAccess ? collector : more) = true; });
    }
    return collector && !more;
}

bool AccessManager::isAdminRole(long long roleId) {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(roleId);
    // An unknown id gives false, and an inactive admin role does not count.
    return it != byId_.end() && it->second->active && it->second->admin;
}

bool AccessManager::isBuiltinRole(long long roleId) {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(roleId);
    return it != byId_.end() && it->second->builtin;
}

bool AccessManager::hasRole(const char *role) {
    VREL_ASSERT(role);
    std::lock_guard lock(mutex_);
    // Exact, case-sensitive match on the name, inactive roles included.
    for (const auto &R : roles_)
        if (R->role == role)
            return true;
    return false;
}

vrel::Bit AccessManager::listAssignedRolesForUser(long long userId) {
    std::lock_guard lock(mutex_);
    vrel::Bit assigned;
    // Includes inactive roles, unlike the permission checks.
    for (const auto &R : roles_)
        if (R->members.member(userId))
            assigned.put(R->id);
    return assigned;
}

AccessManager::AllowedHosts AccessManager::listAllowedHosts(long long userId, int permission) {
    std::lock_guard lock(mutex_);
    AllowedHosts allowed;
    // An admin role, or an unrestricted row with the permission, ends the search with all set.
    // Otherwise a row listing hosts contributes only those hosts and its groups are ignored, while
    // a row without hosts contributes its groups' current members.
    for (const auto &R : roles_) {
        if (!R->active || !R->members.member(userId))
            continue;
        if (R->admin) {
            allowed.all = true;
            return allowed;
        }
        for (const RoleRow &row : R->rows) {
            if (!row.permissions.member(permission))
                continue;
            if (row.isUnrestricted()) {
                allowed.all = true;
                return allowed;
            }
            if (row.hosts.length() > 0) {
                row.hosts.map([&](int64_t hostId) { allowed.hosts.put(hostId); });
                continue;
            }
            row.hostgroups.map([&](int64_t groupId) {
                // A group that cannot be read contributes no hosts.
                if (HostGroupObject::Read G = HostGroupObject::getForRead(groupId))
                    for (const auto &[hostId, member] : G->members)
                        putId(allowed.hosts, hostId);
            });
        }
    }
    return allowed;
}

void AccessManager::getHostFilterForSql(long long userId, int permission, const char *column, vrel::StringBuffer &sb) {
    VREL_ASSERT(column);
    // The two calls each lock the mutex on their own, and this function holds no lock between
    // them.
    if (isAdminUser(userId))
        return;
    AllowedHosts allowed = listAllowedHosts(userId, permission);
    if (allowed.all)
        return;
    // For example, column "h.id" with hosts 3 and 7 appends " h.id IN (3,7)"; no allowed host
    // appends " FALSE ", and access to every host appends nothing.
    if (allowed.isEmpty()) {
        sb.append(" FALSE ");
        return;
    }
    sb.append(" %s IN (", column);
    const char *separator = "";
    allowed.hosts.map([&](int64_t hostId) {
        sb.append("%s%lld", separator, static_cast<long long>(hostId));
        separator = ",";
    });
    sb.append(")");
}

long long AccessManager::getUserid(vrel::HttpRequest *req) {
    VREL_ASSERT(req);
    const char *user = req->getRemoteUser();
    // -1 when the request has no authenticated user.
    return user ? UserObject::getId(user) : -1;
}

// ---- JSON

void AccessManager::printRole(vrel::OutputStream &out, vrel::Arena *arena, const Role &role) const {
    // Name and description go through escapeJSON in the request arena, while ids and flags are
    // written raw.
    out.print("{\"id\":%lld,\"name\":\"%s\",\"description\":\"%s\",\"admin\":%s,\"active\":%s,\"builtin\":%s,"
              "\"rolerows\":[",
              role.id, String::escapeJSON(arena, role.role.c_str()), String::escapeJSON(arena, role.description.c_str()),
              role.admin ? "true" : "false", role.active ? "true" : "false", role.builtin ? "true" : "false");
    const char *separator = "";
    for (const RoleRow &row : role.rows) {
        out.print("%s{", separator);
        JSON::printArray(out, "hosts", row.hosts);
        out.print(",");
        JSON::printArray(out, "hostgroups", row.hostgroups);
        out.print(",");
        JSON::printArray(out, "permission", row.permissions);
        out.print("}");
        separator = ",";
    }
    out.print("],\"members\":{");
    JSON::printArray(out, "users", role.members);
    out.print("}}");
}

void AccessManager::json(vrel::HttpRequest *req, vrel::HttpResponse *res) {
    VREL_ASSERT(req);
    VREL_ASSERT(res);
    vrel::OutputStream *out = res->getOutputStream();
    VREL_ASSERT(out);
    out->startCompress(6);
    const char *id = req->getParameter("id");
    // The lock is held while printing, so a reload cannot free a role in the middle of the output.
    std::lock_guard lock(mutex_);
    // One role is an array of one too (none for an unknown id), so a reader takes both alike.
    out->print("[");
    if (id && *id) {
        char *end = nullptr;
        long long roleId = strtoll(id, &end, 10);
        // An id with trailing characters, such as "12x", leaves *end non-zero and matches no role,
        // which gives "[]".
        auto it = *end == 0 ? byId_.find(roleId) : byId_.end();
        if (it != byId_.end())
            printRole(*out, req->getArena(), *it->second);
        out->print("]");
        return;
    }
    const char *separator = "";
    for (const auto &R : roles_) {
        out->print("%s", separator);
        printRole(*out, req->getArena(), *R);
        separator = ",";
    }
    out->print("]");
}

} // namespace corvan
