#pragma once
// A host object is the in-memory image of one monitored machine, that is of one agent identity: its
// settings, the platform data and counters of its last report, its services, service groups and
// statistics. Every host is loaded at start-up into the host slot of the cache manager and is reached
// only by borrowing; besides the cache, the module keeps a table from agent identity to host and the
// list of hosts that the sorted walks order. Database writing (HostObjectStore.cpp): a new host is
// saved, a changed one queues a write, a deleted one queues its deletion, all on the write-behind
// thread; the statistics manager's "statistics store" broadcast has every host store its statistics.
//
// Locks: a host is guarded by the cache (borrow for reading or writing). The module mutex guards the
// identity table and the host list; it is taken inside a host write borrow (registration, deletion)
// and inside a host-cache read lock (mapSort), never the other way round. The views of the hosts and
// their sort orders (HostOrder) follow every write: a write borrow's end takes its host's view again.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheManager.hpp"
#include "cache/host/HostOrder.hpp"
#include "cache/host/ServiceGroupObject.hpp"
#include "cache/host/ServiceObject.hpp"
#include "descriptions/Codes.hpp"
#include "statistics/StatisticsTable.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo
namespace vrel {
class OperationQueue;
class URL;
} // namespace vrel

namespace corvan {

/** The orders of the sorted host walk. */
enum HostObjectIndex : int {
    HostObjectIndex_Led = 0,
    HostObjectIndex_Name = 1,
    HostObjectIndex_Events = 2,
    HostObjectIndex_Cpu = 3,
    HostObjectIndex_Memory = 4,
    HostObjectIndex_Status = 5,
    HostObjectIndex_First = HostObjectIndex_Led,
    HostObjectIndex_Last = HostObjectIndex_Status
};

/** The orders of a host's services: LED, type word, name, status text, events. */
enum ServiceObjectIndex : int {
    ServiceObjectIndex_Led = 0,
    ServiceObjectIndex_Type = 1,
    ServiceObjectIndex_Name = 2,
    ServiceObjectIndex_Status = 3,
    ServiceObjectIndex_Events = 4,
    ServiceObjectIndex_First = ServiceObjectIndex_Led,
    ServiceObjectIndex_Last = ServiceObjectIndex_Events
};

/** What a request to a host's agent needs, copied out of the host so that the host goes back before a
 *  connection is made: a silent agent never holds up that host's reports. */
struct AgentAddress {
    /** ipaddrout when set, else ipaddrin. */
    std::string address;
    int port = 0;
    bool tls = false;
    std::string user;
    /** A secret: for the request to the agent only. */
    std::string password;
    /** The host's name and id, for the warning about credentials sent in clear. */
    std::string hostname;
    long long hostid = 0;

    /** The agent's web interface at path ("/" when null or empty), carrying the credentials; an IPv6
     *  address in brackets, any other as it is. Null when the address is no host name or address, the
     *  port is not 1 to 65535 or the text does not parse. Without TLS a warning says that the
     *  credentials travel in clear. */
    std::unique_ptr<vrel::URL> getURL(const char *path) const;
};

struct HostObject : CachedObject {
    // Bits of flags.
    static constexpr int Stored = 0x1;
    static constexpr int Cached = 0x2;
    static constexpr int WriteQueued = 0x4;
    static constexpr int DeletePending = 0x8;
    static constexpr int WriteFailed = 0x10;
    static constexpr int Observed = 0x20;
    /** A usage that the host has, but whose value has not come since the start. */
    static constexpr double Unread = -2;

    int flags = 0;
    /** The name the agent reports does not rename the host. */
    bool keepname = false;
    /** HostStatus. */
    int status = HostStatus_Active;
    long long nameid = 0;
    int portin = 0;
    /** -1: not set, portin counts. */
    int portout = -1;
    int sslin = 0;
    /** -1: not set, sslin counts. */
    int sslout = -1;
    int poll = 0;
    int startdelay = 0;
    /** Heartbeat tolerance in poll cycles; -1 the default. */
    int serviceskew = -1;
    int serviceup = 0;
    int servicedown = 0;
    int serviceunmonitorauto = 0;
    int serviceunmonitormanual = 0;
    /** 1 while the agent reports in time. */
    int statusheartbeat = 1;
    /** Stored events of the host (not a column). */
    int events = 0;
    int platformcpu = 0;
    long long controlfilenameid = 0;
    long long platformmemory = 0;
    long long platformswap = 0;
    /** Seconds; -1 when not reported. */
    long long platformuptime = -1;
    long long created_at = 0;
    long long updated_at = 0;
    long long statusmodified = 0;
    long long servicemodified = 0;
    long long incarnation = 0;
    /** The agent's own uptime from the last report (memory only); -1 when none came since the start. */
    long long uptime = -1;
    /** The agent's identity, unique among hosts. */
    std::string vigilid;
    std::string ipaddrin;
    std::string ipaddrout;
    std::string uname;
    /** A secret: for the requests to the agent only, never in a log or a JSON document. */
    std::string password;
    std::string description;
    std::string version;
    std::string platformname;
    std::string platformrelease;
    std::string platformversion;
    std::string platformmachine;
    /** In report order. */
    std::vector<std::unique_ptr<ServiceObject>> services;
    std::vector<std::unique_ptr<ServiceGroupObject>> servicegroups;
    /** Every stored statistic of every service, by statistic id. */
    StatisticsTable statistics;

    /** A new host of the id (0: one from the sequence when it is saved). */
    explicit HostObject(long long id = 0);
    /** Frees its services (which leave the statistics table first) and service groups. */
    ~HostObject();
    HostObject(const HostObject &) = delete;
    HostObject &operator=(const HostObject &) = delete;

    // ---- Borrowing (cache slot 0) ----
    using Read = ReadBorrow<HostObject>;
    using Write = WriteBorrow<HostObject>;
    static Write getForWrite(long long id);
    static Read getForRead(long long id);
    /** The host of the agent identity, borrowed for writing, or an empty handle. */
    static Write getByVigilId(const char *vigilid);
    /** As getByVigilId, but empty also when the host is borrowed elsewhere or its cache locked: for a
     *  thread that must not wait. */
    static Write tryGetByVigilId(const char *vigilid);
    static bool has(long long id);
    static int number();
    static void mapWrite(const std::function<void(HostObject &host)> &apply);
    static void mapRead(const std::function<void(HostObject &host)> &apply);
    /** Every host in the order and direction, under the host cache's read lock and with no host
     *  borrowed while apply runs; the order is the kept one (HostOrder), ties by name ascending. */
    static void mapSort(int index, int direction, const std::function<void(HostObject &host)> &apply);
    /** The views of the hosts in the order and direction, no host borrowed: of those that admit
     *  accepts (all when admit is empty), the ones at positions start up to end (end below 0: to the last) go into page. Gives how
     *  many admit accepted. admit runs under the order's mutex and must not borrow. */
    static int selectSorted(int index, int direction, const std::function<bool(const HostView &view)> &admit,
                            int start, int end, std::vector<std::shared_ptr<const HostView>> &page);
    /** The same, handing each view of the page to take, in order, under the order's mutex: a whole
     *  list is rendered on the way with no copy of the page and no second walk; take must not borrow. */
    static int selectSorted(int index, int direction, const std::function<bool(const HostView &view)> &admit,
                            int start, int end, const std::function<void(const HostView &view)> &take);
    /** Calls apply on every host's view, in no order, under the order's mutex: apply must not borrow. */
    static void mapViews(const std::function<void(const HostView &view)> &apply);
    /** How many hosts have each HostHealth. */
    static std::array<int, HostHealth_Count> countHealth();
    /** Takes the host's view again for the kept orders; the end of every write borrow of a host and
     *  of each host of mapWrite calls it, the host still held. */
    static void written(const HostObject &H) noexcept;

    // ---- Writing (HostObjectStore.cpp) ----
    /** Caches and registers a new host (an id from the sequence when it has none), ensures its agent
     *  service and queues its write. A host whose identity another host has is reported and freed. */
    static void save(std::unique_ptr<HostObject> H);
    /** A cached host whose write failed: as update. */
    static void save(Write H);
    /** Ensures the agent service and queues a write unless one is queued or a deletion is pending; the
     *  borrow ends. */
    static void update(Write H);
    /** Tests only (null otherwise): called on the thread that queued a host's write, once it has given
     *  the host back, with the host's id; a pause there lets a test's second report take the host. */
    static inline void (*afterWriteQueued)(long long id) = nullptr;
    /** Writes the host at once on the caller's connection (the write-behind thread's, which must not
     *  wait for a write queued behind itself); true when every row went through. Called without the
     *  host borrowed. */
    static bool writeNow(long long id, marlo::Connection &db);
    /** Takes the host out of the cache and queues its deletion; ServletException "Host not found (id=%lld)"
     *  without one. A new host's first write, still queued, is run first and waited for (up to 10 s).
     *  Called without any host borrowed. */
    static void remove(long long id);

    // ---- Lookups on a borrowed host: the first match in list order, or null ----
    ServiceObject *getServiceById(long long serviceId) const;
    ServiceObject *getServiceByNameId(long long serviceNameId) const;
    ServiceObject *getServiceByType(int type) const;
    ServiceGroupObject *getServiceGroupByNameId(long long groupNameId) const;
    /** The agent's own service "vigil", added when absent and never pending deletion. */
    ServiceObject &getVigilService();
    /** A new service of the name, appended; a negative name id raises "servicenameid >= 0". */
    ServiceObject &addService(long long servicenameid);
    Statistics *getStatisticsById(long long id) const { return statistics.get(id); }
    void putStatistics(Statistics &S) { statistics.put(S); }
    void removeStatistics(const Statistics &S) noexcept { statistics.remove(S); }
    /** The services in the order and direction; ties by service name ascending. */
    void mapServices(int index, int direction, const std::function<void(ServiceObject &service)> &apply) const;

    // ---- Membership tests by id (each borrows what it reads) ----
    static bool hasServiceInGroup(long long hostId, long long groupNameId, long long serviceNameId);
    static bool hasServiceInGroups(long long hostId, long long serviceNameId, const vrel::Bit &groupNameIds);
    /** True when any of the host groups with these ids lists the host (a removal not yet written still
     *  lists it). */
    static bool isHostGroupMember(long long hostId, const vrel::Bit &hostGroupIds);

    // ---- Derived values ----
    /** The Led colour. */
    int getLed() const noexcept;
    /** The status text in at most size bytes; the buffer. */
    char *getStatus(char *buffer, size_t size) const;
    /** Percent, -1 when unknown (inactive, no heartbeat, no System service), Unread when the System
     *  service's values have not come since the start. */
    double getCpuUsage() const;
    double getMemoryUsage() const;
    /** The agent's web interface at the printed path, with the host's credentials (AgentAddress::getURL);
     *  needs the calling thread's request arena. */
    std::unique_ptr<vrel::URL> getURLToHost(const char *pathFormat, ...) const __attribute__((format(printf, 2, 3)));
    /** The copy of what reaching the agent needs: TLS flag sslout (sslin when -1), port portout when 1 or
     *  more (else portin), address ipaddrout when not empty (else ipaddrin), the credentials. */
    AgentAddress getAgentAddress() const;

    // ---- Loading and unloading (the cache manager's) ----
    /** Reads every host with its services, statistics and service groups into the cache, registers
     *  them and counts their events; pool and queue serve the later writes (null queue: at once). */
    static void onload(marlo::Connection &db, marlo::ConnectionPool &pool, vrel::OperationQueue *queue);
    /** Writes every stored host's row once more and frees every host. */
    static void onunload(marlo::Connection &db);
};

} // namespace corvan
