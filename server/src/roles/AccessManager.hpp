#pragma once
// The roles in memory and every permission question of the server: whether a user may post reports
// for a host, see a host or host group, send service actions to its agent, or is an administrator; the
// hosts a user may see, also as an SQL condition for the report queries. The collector, the alert
// processors and the interface's servlets ask; the roles reload whenever hosts, host groups, users or
// roles change (the observed topics), on the publisher's open connection so that they see its change.
//
// Locks: one mutex guards the roles; while holding it the checks borrow host groups for reading, so a
// caller may hold a host entry lock but never a host-group borrow.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/Bit.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo
namespace vrel {
class Arena;
class HttpRequest;
class HttpResponse;
class Observable;
class OutputStream;
class StringBuffer;
} // namespace vrel

namespace corvan {

class AccessManager {
public:
    // Permission numbers (the words of Config's permission descriptions).
    /** Posting agent reports for a host; for AnyHost, creating new hosts. */
    static constexpr int CollectorAccess = 1;
    /** Seeing a host or host group, its status, events and reports; its alerts when addressed as a user. */
    static constexpr int View = 2;
    /** Start, stop, restart, monitor and unmonitor actions to the host's agent. */
    static constexpr int ServiceActions = 4;
    /** The host id of checkHostPermission that asks about every host (a new host of a report). */
    static constexpr long long AnyHost = -1;

    struct RoleRow {
        long long id = 0;
        vrel::Bit hosts;
        vrel::Bit hostgroups;
        vrel::Bit permissions;
        /** A row naming no host and no host group applies to every host. */
        bool isUnrestricted() const noexcept { return hosts.length() == 0 && hostgroups.length() == 0; }
    };

    struct Role {
        long long id = 0;
        std::string role;
        std::string description;
        bool admin = false;
        bool active = false;
        bool builtin = false;
        std::vector<RoleRow> rows;
        /** User ids. */
        vrel::Bit members;
    };

    /** What listAllowedHosts finds: every host, or the ids in hosts (none: nothing is allowed). */
    struct AllowedHosts {
        bool all = false;
        vrel::Bit hosts;
        bool isEmpty() const noexcept { return !all && hosts.length() == 0; }
        bool allows(long long hostId) const noexcept { return all || hosts.member(hostId); }
    };

    /** Loads the roles in one transaction on a connection of the pool and observes the change topics
     *  of observable (none when null). AssertException "AccessManager: cannot initialize roles, aborting
     *  -- no db connection available" without a connection. */
    AccessManager(marlo::ConnectionPool &pool, vrel::Observable *observable);
    /** The same on the server's pool and observable (services/Services.hpp). */
    AccessManager();
    /** Stops observing and frees the roles. */
    ~AccessManager();
    AccessManager(const AccessManager &) = delete;
    AccessManager &operator=(const AccessManager &) = delete;

    /** Whether a role of the user grants the permission on the host (AnyHost: on every host). */
    bool checkHostPermission(long long hostId, long long userId, int permission);
    /** Whether the user is an administrator or a row names the group with the permission. */
    bool checkHostgroupPermission(long long hostgroupId, long long userId, int permission);
    /** The user is a member of an active role with admin set. */
    bool isAdminUser(long long userId);
    /** The user is a member of an active builtin role named "collector" (letter case aside). */
    bool isCollectorUser(long long userId);
    /** The user is no administrator, and its active roles grant collector access and nothing else: an
     *  agents' account. */
    bool isCollectorOnlyUser(long long userId);
    /** The role exists, is active and has admin set. */
    bool isAdminRole(long long roleId);
    /** The role exists and has builtin set (active or not). */
    bool isBuiltinRole(long long roleId);
    /** A role has exactly this name (letter case counts). */
    bool hasRole(const char *role);
    /** Ids of every role, active or not, of which the user is a member. */
    vrel::Bit listAssignedRolesForUser(long long userId);
    /** The hosts on which the user has the permission. */
    AllowedHosts listAllowedHosts(long long userId, int permission);
    /** Appends the condition on column that keeps the user's hosts: nothing for an administrator or
     *  every host, " FALSE " for none, else " column IN (id,...)". The caller writes the WHERE or AND, and
     *  only when something was appended;
     *  column comes from the caller's fixed text, never from a request. */
    void getHostFilterForSql(long long userId, int permission, const char *column, vrel::StringBuffer &sb);
    /** The id of the request's authenticated user, -1 without one. */
    static long long getUserid(vrel::HttpRequest *req);
    /** Prints the role of the request's "id" parameter or every role as a JSON array, compressed ("[]"
     *  for an unknown id). The caller checks the requester's rights first. */
    void json(vrel::HttpRequest *req, vrel::HttpResponse *res);

    /** Loads every role again on the connection (the observers' refresh, which gets the publisher's). */
    void reload(marlo::Connection &con);

private:
    static void refresh(void *manager, void *connection);
    void load(marlo::Connection &con);
    /** Whether the row grants on the host (not AnyHost); borrows the row's groups. */
    static bool rowCoversHost(const RoleRow &row, long long hostId);
    void printRole(vrel::OutputStream &out, vrel::Arena *arena, const Role &role) const;

    std::mutex mutex_;
    /** Keyed by role id; ordered by id for the walks, as loaded. */
    std::vector<std::unique_ptr<Role>> roles_;
    std::unordered_map<long long, Role *> byId_;
    vrel::Observable *observable_ = nullptr;
};

/** The server's access manager, made and freed by start-up. */
inline AccessManager *Access_Manager = nullptr;

} // namespace corvan
