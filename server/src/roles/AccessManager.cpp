#include "roles/AccessManager.hpp"

#include <strings.h>

#include <algorithm>

#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/user/UserObject.hpp"
#include "base/Error.hpp"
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

marlo::ConnectionPool &serverPool() {
    VREL_ASSERT(Connection_Pool);
    return *Connection_Pool;
}

} // namespace

AccessManager::AccessManager(marlo::ConnectionPool &pool, vrel::Observable *observable) : observable_(observable) {
    marlo::Connection con = pool.getConnection();
    if (!con)
        THROW_PLAIN(vrel::AssertException,
                    "AccessManager: cannot initialize roles, aborting -- no db connection available");
    con.beginTransaction();
    install(read(con));
    con.commit();
    con.close();
    if (observable_)
        for (const char *topic : Topics)
            observable_->addObserver(this, topic, refresh);
}

AccessManager::AccessManager() : AccessManager(serverPool(), Observable) {}

AccessManager::~AccessManager() {
    if (observable_)
        observable_->removeObserver(this);
}

// ---- Loading

// Each table is read once and its rows grouped here: a join of a grant's lists would give the product
// of their lengths. Nothing here takes the mutex; the caller puts the result in force.
AccessManager::Roles AccessManager::read(marlo::Connection &con) {
    Roles roles;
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
        roles.byId[R->id] = R.get();
        roles.list.push_back(std::move(R));
    }
    struct Place {
        Role *role;
        size_t row;
    };
    std::unordered_map<long long, Place> places;
    marlo::ResultSet &rows = con.executeQuery("SELECT id, roleid FROM rolerow ORDER BY roleid, id;");
    while (rows.next()) {
        auto owner = roles.byId.find(rows.getLLong(2));
        if (owner == roles.byId.end())
            continue; // a grant whose role is gone
        Role &R = *owner->second;
        R.rows.emplace_back().id = rows.getLLong(1);
        places[R.rows.back().id] = {&R, R.rows.size() - 1};
    }
    static const struct {
        const char *sql;
        vrel::Bit RoleRow::*set;
        const char *what;
    } Lists[] = {
        {"SELECT rolerowid, hostid FROM rolerowhost;", &RoleRow::hosts, "host id"},
        {"SELECT rolerowid, hostgroupid FROM rolerowhostgroup;", &RoleRow::hostgroups, "host group id"},
        {"SELECT rolerowid, permission FROM rolerowpermission;", &RoleRow::permissions, "permission"},
    };
    // Grants that cannot be read as written, by id; with an id dropped, a grant could cover every host.
    std::unordered_map<long long, Place> unread;
    for (const auto &list : Lists) {
        marlo::ResultSet &values = con.executeQuery("%s", list.sql);
        while (values.next()) {
            auto place = places.find(values.getLLong(1));
            if (place == places.end() || values.isnull(2))
                continue;
            long long value = values.getLLong(2);
            if (value < 0) {
                if (unread.try_emplace(place->first, place->second).second)
                    roles.skipped.push_back({place->second.role->id, place->first, list.what, value});
                continue;
            }
            (place->second.role->rows[place->second.row].*list.set).put(value);
        }
    }
    for (const Unread &u : roles.skipped)
        std::erase_if(roles.byId[u.role]->rows, [&](const RoleRow &row) { return row.id == u.row; });
    marlo::ResultSet &members = con.executeQuery("SELECT userid, roleid FROM userroles;");
    while (members.next()) {
        auto owner = roles.byId.find(members.getLLong(2));
        if (owner != roles.byId.end())
            putId(owner->second->members, members.getLLong(1));
    }
    return roles;
}

void AccessManager::install(Roles fresh) {
    std::lock_guard lock(mutex_);
    // Once a grant is left out, not at every reload; again should it be mended and broken once more.
    for (const Unread &u : fresh.skipped)
        if (std::none_of(roles_.skipped.begin(), roles_.skipped.end(), [&](const Unread &was) { return was.row == u.row; }))
            vrel::Error::error("Role %lld: grant %lld is not used: it lists %s %lld, which nothing can have -- save the "
                               "role again\n",
                               u.role, u.row, u.what, u.value);
    std::swap(roles_, fresh);
    // The old roles go with fresh, after the lock.
}

void AccessManager::reload(marlo::Connection &con) {
    VREL_ASSERT(con);
    // One reload at a time, so that the roles last put in force are the last ones read: two publishers'
    // reads could otherwise end in either order, the older last.
    std::lock_guard serial(reloading_);
    install(read(con));
}

void AccessManager::refresh(void *manager, void *connection) {
    VREL_ASSERT(connection);
    static_cast<AccessManager *>(manager)->reload(*static_cast<marlo::Connection *>(connection));
}

// ---- Checks

bool AccessManager::rowCoversHost(const RoleRow &row, long long hostId) {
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
    for (const auto &R : roles_.list) {
        if (!R->active || !R->members.member(userId))
            continue;
        if (R->admin)
            return true;
        for (const RoleRow &row : R->rows) {
            if (!row.permissions.member(permission))
                continue;
            if (hostId == AnyHost ? row.isUnrestricted() : rowCoversHost(row, hostId))
                return true;
        }
    }
    return false;
}

bool AccessManager::checkHostgroupPermission(long long hostgroupId, long long userId, int permission) {
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_.list) {
        if (!R->active || !R->members.member(userId))
            continue;
        if (R->admin)
            return true;
        for (const RoleRow &row : R->rows)
            if (row.permissions.member(permission) && row.hostgroups.member(hostgroupId))
                return true;
    }
    return false;
}

bool AccessManager::isAdminUser(long long userId) {
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_.list)
        if (R->active && R->admin && R->members.member(userId))
            return true;
    return false;
}

bool AccessManager::isCollectorUser(long long userId) {
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_.list)
        if (R->active && R->builtin && strcasecmp(R->role.c_str(), "collector") == 0 && R->members.member(userId))
            return true;
    return false;
}

bool AccessManager::isCollectorOnlyUser(long long userId) {
    std::lock_guard lock(mutex_);
    bool collector = false, more = false;
    for (const auto &R : roles_.list) {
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
    auto it = roles_.byId.find(roleId);
    return it != roles_.byId.end() && it->second->active && it->second->admin;
}

bool AccessManager::isBuiltinRole(long long roleId) {
    std::lock_guard lock(mutex_);
    auto it = roles_.byId.find(roleId);
    return it != roles_.byId.end() && it->second->builtin;
}

bool AccessManager::hasRole(const char *role) {
    VREL_ASSERT(role);
    std::lock_guard lock(mutex_);
    for (const auto &R : roles_.list)
        if (R->role == role)
            return true;
    return false;
}

vrel::Bit AccessManager::listAssignedRolesForUser(long long userId) {
    std::lock_guard lock(mutex_);
    vrel::Bit assigned;
    for (const auto &R : roles_.list)
        if (R->members.member(userId))
            assigned.put(R->id);
    return assigned;
}

AccessManager::AllowedHosts AccessManager::listAllowedHosts(long long userId, int permission) {
    std::lock_guard lock(mutex_);
    AllowedHosts allowed;
    for (const auto &R : roles_.list) {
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
    if (isAdminUser(userId))
        return;
    AllowedHosts allowed = listAllowedHosts(userId, permission);
    if (allowed.all)
        return;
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
    return user ? UserObject::getId(user) : -1;
}

// ---- JSON

void AccessManager::printRole(vrel::OutputStream &out, const Role &role) const {
    out.print("{\"id\":%lld,\"name\":\"%s\",\"description\":\"%s\",\"admin\":%s,\"active\":%s,\"builtin\":%s,"
              "\"rolerows\":[",
              role.id, String::escapeJSON(role.role.c_str()).c_str(), String::escapeJSON(role.description.c_str()).c_str(),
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
    std::lock_guard lock(mutex_);
    // One role is an array of one too (none for an unknown id), so a reader takes both alike.
    out->print("[");
    if (id && *id) {
        char *end = nullptr;
        long long roleId = strtoll(id, &end, 10);
        auto it = *end == 0 ? roles_.byId.find(roleId) : roles_.byId.end();
        if (it != roles_.byId.end())
            printRole(*out, *it->second);
        out->print("]");
        return;
    }
    const char *separator = "";
    for (const auto &R : roles_.list) {
        out->print("%s", separator);
        printRole(*out, *R);
        separator = ",";
    }
    out->print("]");
}

} // namespace corvan
