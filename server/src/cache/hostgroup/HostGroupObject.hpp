#pragma once
// Host groups: hosts gathered under a name, every group in cache slot 1 with an index from the group's
// name to its id. The host-group administration and agent reports create groups and change their
// memberships while they hold a group borrowed for writing; the changes reach the database behind the
// caller's back, one queued write per group on the write-behind thread. Deleting a group is
// synchronous and publishes "hostgroup change" for the access and rule managers.
#include <functional>
#include <memory>
#include <unordered_map>

#include "cache/CacheManager.hpp"
#include "cache/hostgroup/GroupedHostObject.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo
namespace vrel {
class OperationQueue;
}

namespace corvan {

struct HostGroupObject : CachedObject {
    // Bits of flags.
    static constexpr int Stored = 0x1;
    static constexpr int WriteQueued = 0x4;
    static constexpr int WriteFailed = 0x10;
    static constexpr int RowChanged = 0x40;
    static constexpr int MembersChanged = 0x80;

    /** id and nameid are the caller's: the id from the sequence, the name id from Name::id. */
    HostGroupObject();
    ~HostGroupObject();
    HostGroupObject(const HostGroupObject &) = delete;
    HostGroupObject &operator=(const HostGroupObject &) = delete;

    long long nameid = 0;
    /** Keyed by host id. */
    std::unordered_map<long long, std::unique_ptr<GroupedHostObject>> members;
    int flags = 0;

    // Borrowing (cache slot 1).
    using Read = ReadBorrow<HostGroupObject>;
    using Write = WriteBorrow<HostGroupObject>;
    static Read getForRead(long long id);
    static Write getForWrite(long long id);
    static void mapRead(const std::function<void(HostGroupObject &group)> &apply);
    static void mapWrite(const std::function<void(HostGroupObject &group)> &apply);
    static int number();

    /** Whether a cached group has the name; names compare without regard to letter case, so "Production"
     *  and "production" are one group. */
    static bool hasName(const char *name);
    /** The id of the cached group with the name (letter case aside), 0 when there is none. */
    static long long idOf(const char *name);
    /** Whether the group lists the host; a member removed but not yet written still counts. False for a
     *  group that is not cached. */
    static bool hasHost(long long groupId, long long hostId);

    /** On a group borrowed for writing. A member that exists (also one marked removed) keeps its origin
     *  and loses the removed mark: false. Otherwise a new member with the origin: true. */
    bool addHost(long long hostId, int origin);
    /** Marks the member removed, to be deleted by the group's next write: false when there is no such
     *  member or origin is not GroupedHostObject::Any and differs from the member's. */
    bool removeHost(long long hostId, int origin);
    /** Queues the group's write unless one is queued; after addHost or removeHost on a borrowed group
     *  that is then given back. */
    void scheduleSync();

    /** Caches a new group and queues its write. */
    static void save(std::unique_ptr<HostGroupObject> G);
    /** Gives back a cached group that was borrowed and queues its write. */
    static void save(Write G);
    /** Queues the write of a group borrowed for writing, moves its name in the index when it was renamed;
     *  the borrow ends. */
    static void update(Write G);
    /** Deletes the group at once, with the role and rule rows that named only it; the group's
     *  memberships stay in the database. ServletException "Hostgroup not found (id=%lld)" when it is not
     *  cached; a database failure puts the group back and raises. */
    static void remove(long long id);

    /** Loads every group with its members (start-up); the pool and queue serve the later writes (a null
     *  queue: writes run at once on the calling thread). */
    static void onload(marlo::Connection &con, marlo::ConnectionPool &pool, vrel::OperationQueue *queue);
    /** Writes every group's changes and frees the groups (shut-down, in the manager's transaction). */
    static void onunload(marlo::Connection &con);

private:
    friend struct HostGroupModule;
    /** The name id under which the index lists the group, so that a rename can move the entry. */
    long long indexedNameid_ = 0;
    /** In the cache: a save then gives back a borrowed group, stored or with its first write pending. */
    bool cached_ = false;
};

} // namespace corvan
