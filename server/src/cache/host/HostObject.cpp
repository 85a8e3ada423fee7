// Host objects: the record, borrowing, lookups, derived texts and orders, the agent URL and the load.
// The writes are in HostObjectStore.cpp.
#include "cache/host/HostObject.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/Error.hpp"
#include "cache/host/HostModule.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "net/Net.hpp"
#include "net/URL.hpp"
#include "util/Arena.hpp"
#include "util/Time.hpp"
#include "values/Sort.hpp"

namespace corvan {

// ---- Module state ----

std::unique_ptr<HostModule> &HostModule::instance() {
    // A function-local static holding the module once onload has made it; it stays empty before
    // then.
    static std::unique_ptr<HostModule> module;
    return module;
}

HostModule &HostModule::get() {
    std::unique_ptr<HostModule> &M = instance();
    // get asserts that the module exists. Callers that can run without it use instance() and test
    // the pointer.
    VREL_ASSERT(M);
    return *M;
}

bool HostModule::registerHost(HostObject *H) {
    bool added;
    {
        std::lock_guard lock(mutex);
        // emplace inserts only when the identity is absent. On a duplicate the existing entry, the
        // other host's id, stays and .second is false. The mutex is released before any borrow, so
        // it is never held around one.
        added = byVigilId.emplace(H->vigilid, H->id).second;
    }
    // A host that is no longer cached at this point still reports true, but gets no place in the
    // orders.
    if (added) {
        // Borrowed, so that no walk that writes (the heartbeat's) changes it while its view is taken.
        if (HostObject::Read R = HostObject::getForRead(H->id))
            order.put(*R);
        return true;
    }
    // A name id without text prints as the empty name.
    const char *name = Name::string(H->nameid);
    vrel::Error::error("Host with duplicate VigilID '%s' detected on Vigil agent '%s' (%s) -- cannot save the object to "
                       "the database as it exists already. Please reset the VigilID on the host using e.g. 'vigil -r'\n",
                       H->vigilid.c_str(), name ? name : "", H->ipaddrin.c_str());
    // Out of the cache without the mutex: the sorted walk takes the mutex inside the cache's lock.
    delete static_cast<HostObject *>(Cache_Manager->remove(CacheSlot_Host, H->id));
    return false;
}

void HostModule::unregisterHost(const HostObject &H) {
    {
        std::lock_guard lock(mutex);
        auto it = byVigilId.find(H.vigilid);
        // The entry is removed only when it maps to this host's id. A rejected duplicate with the
        // same identity therefore never removes the registered host's entry.
        if (it == byVigilId.end() || it->second != H.id)
            return;
        byVigilId.erase(it);
    }
    // The order has its own mutex, so this runs only after the identity table's lock is released.
    order.remove(H.id);
}

// ---- The record ----

HostObject::HostObject(long long id) : CachedObject{CacheSlot_Host, id} {}

HostObject::~HostObject() {
    // The services leave the statistics table as they go.
    for (auto &S : services)
        S->host = this;
    services.clear();
}

// ---- Borrowing ----

namespace {

CacheManager &manager() {
    // Every borrow, lookup and walk in this file goes through here and asserts that a manager
    // exists.
    VREL_ASSERT(Cache_Manager);
    return *Cache_Manager;
}

} // namespace

// The explicit converting constructor retypes the CachedObject handle as the host's. The handle is
// empty when no host has the id.
HostObject::Write HostObject::getForWrite(long long id) { return Write(manager().getForWrite(CacheSlot_Host, id)); }

HostObject::Read HostObject::getForRead(long long id) { return Read(manager().getForRead(CacheSlot_Host, id)); }

namespace {
/** Whether a host has the agent identity, and its id. */
bool idOfVigilId(const char *vigilid, long long &id) {
    VREL_ASSERT(vigilid);
    HostModule &M = HostModule::get();
    // Only the id is copied out under the mutex. The borrow that follows is taken without it, and
    // is empty when the host has gone in between.
    std::lock_guard lock(M.mutex);
    auto it = M.byVigilId.find(vigilid);
    if (it == M.byVigilId.end())
        return false;
    id = it->second;
    return true;
}
} // namespace

HostObject::Write HostObject::getByVigilId(const char *vigilid) {
    long long id = 0;
    // Waits for the borrow. tryGetByVigilId below gives an empty handle instead of waiting when
    // the host or its cache is held elsewhere.
    return idOfVigilId(vigilid, id) ? getForWrite(id) : Write();
}

HostObject::Write HostObject::tryGetByVigilId(const char *vigilid) {
    long long id = 0;
    return idOfVigilId(vigilid, id) ? Write(manager().tryGetForWrite(CacheSlot_Host, id)) : Write();
}

bool HostObject::has(long long id) { return manager().has(CacheSlot_Host, id); }

// The cache's size_t count is narrowed to int.
int HostObject::number() { return static_cast<int>(manager().size(CacheSlot_Host)); }

void HostObject::mapWrite(const std::function<void(HostObject &host)> &apply) {
    VREL_ASSERT(apply);
    manager().mapWrite(CacheSlot_Host, [&apply](CachedObject *o) {
        auto &H = *static_cast<HostObject *>(o);
        // The cache walk hands over a raw pointer and no handle, so no reset calls written. This
        // guard's destructor calls it after apply, also when apply raises.
        struct Written {
            HostObject &H;
            ~Written() { written(H); }
        } hook{H}; // also when apply raises: it may have changed the host before
        apply(H);
    });
}

// Refreshes the host's place in the sort orders once its write ends. It does nothing once the
// module is gone. Because the function is noexcept, a failure is logged instead of raised.
void HostObject::written(const HostObject &H) noexcept {
    try {
        if (std::unique_ptr<HostModule> &M = HostModule::instance())
            M->order.refresh(H);
    } catch (const std::exception &e) {
        vrel::Error::error("Host: the list order of hostid %lld is not refreshed -- %s\n", H.id, e.what());
    }
}

void HostObject::mapRead(const std::function<void(HostObject &host)> &apply) {
    VREL_ASSERT(apply);
    manager().mapRead(CacheSlot_Host, [&apply](CachedObject *o) { apply(*static_cast<HostObject *>(o)); });
}

// ---- Sorted walks ----

namespace {

/** A name's text for sorting; a name id without text sorts as the empty text, so the order stays a
 *  strict weak order. */
const char *nameKey(long long nameid) {
    const char *name = Name::string(nameid);
    return name ? name : "";
}

/** The keys of one service, taken once before the sort: comparisons only compare them. */
struct Keyed {
    ServiceObject *item;
    const char *name;
    double number; // LED or events
    std::string text; // the status text or the type word
};

void sortKeyed(std::vector<Keyed> &keys, bool byText, bool byName, int direction) {
    // By name, only the names decide, in the asked direction. By text or number, the key decides
    // in that direction and ties fall to the names ascending. Example, descending by LED: values 3
    // and 1 give 3 first, and two services at 2 named "b" and "a" come as "a", "b".
    bool descending = direction == SortDirection_Descending;
    std::sort(keys.begin(), keys.end(), [&](const Keyed &a, const Keyed &b) {
        int c = 0;
        if (byName)
            return descending ? strcmp(a.name, b.name) > 0 : strcmp(a.name, b.name) < 0;
        if (byText)
            c = a.text.compare(b.text);
        else
            c = a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
        if (c != 0)
            return descending ? c > 0 : c < 0;
        return strcmp(a.name, b.name) < 0; // ties by name ascending in both directions
    });
}

void checkOrder(int index, int direction) {
    // Asserts that the host index is in range and that the direction is one of the two.
    int I = index;
    VREL_ASSERT(I >= HostObjectIndex_First && I <= HostObjectIndex_Last);
    VREL_ASSERT(direction == SortDirection_Ascending || direction == SortDirection_Descending);
}

} // namespace

void HostObject::mapSort(int index, int direction, const std::function<void(HostObject &host)> &apply) {
    checkOrder(index, direction);
    VREL_ASSERT(apply);
    HostModule &M = HostModule::get();
    CacheManager &C = manager();
    // The cache's read lock keeps puts and removes out for the whole walk.
    C.lockRead(CacheSlot_Host); // no host is added or removed during the walk
    // Releases the cache lock on every way out, including an exception from apply.
    struct Unlock {
        CacheManager &C;
        ~Unlock() { C.unlock(CacheSlot_Host); }
    } unlock{C};
    for (long long id : M.order.ids(index, direction)) {
        HostObject *host;
        {
            // The borrow only confirms that the host is still cached and gives its address. It is
            // returned at the end of this block, so apply runs without a borrow and the host is
            // kept only by the cache's read lock.
            Read H = getForRead(id);
            if (!H)
                continue; // being deleted
            // The walk hands the host on under the cache's read lock, without a borrow of its own.
            host = const_cast<HostObject *>(H.get());
        }
        apply(*host);
    }
}

int HostObject::selectSorted(int index, int direction, const std::function<bool(const HostView &view)> &admit,
                             int start, int end, std::vector<std::shared_ptr<const HostView>> &page) {
    checkOrder(index, direction);
    VREL_ASSERT(start >= 0);
    // Every view the order selects for the page is kept as a shared_ptr in page.
    return HostModule::get().order.select(index, direction, admit, start, end,
                                          [&](const HostOrder::View &view) { page.push_back(view); });
}

int HostObject::selectSorted(int index, int direction, const std::function<bool(const HostView &view)> &admit,
                             int start, int end, const std::function<void(const HostView &view)> &take) {
    checkOrder(index, direction);
    VREL_ASSERT(start >= 0);
    VREL_ASSERT(take);
    // This form hands each selected view to take by reference instead of keeping it.
    return HostModule::get().order.select(index, direction, admit, start, end,
                                          [&](const HostOrder::View &view) { take(*view); });
}

void HostObject::mapViews(const std::function<void(const HostView &view)> &apply) {
    VREL_ASSERT(apply);
    // Walks the order's views and borrows no host.
    HostModule::get().order.map(apply);
}

std::array<int, HostHealth_Count> HostObject::countHealth() { return HostModule::get().order.health(); }

void HostObject::mapServices(int index, int direction, const std::function<void(ServiceObject &service)> &apply) const {
    int I = index;
    VREL_ASSERT(I >= ServiceObjectIndex_First && I <= ServiceObjectIndex_Last);
    VREL_ASSERT(direction == SortDirection_Ascending || direction == SortDirection_Descending);
    VREL_ASSERT(apply);
    // Each service's key is taken once here, so the sort compares stored values instead of reading
    // the service again for each comparison.
    std::vector<Keyed> keys;
    keys.reserve(services.size());
    // One status buffer serves every service; each text is copied into its Keyed string before the
    // next getStatus call.
    char status[ServiceObject::StatusSize];
    for (const auto &S : services) {
        Keyed &k = keys.emplace_back(Keyed{S.get(), nameKey(S->nameid), 0, {}});
        // LED and events fill number, type and status fill text, and the name index fills neither,
        // since sortKeyed then uses the name alone.
        switch (index) {
        case ServiceObjectIndex_Led: k.number = S->getLed(); break;
        case ServiceObjectIndex_Events: k.number = S->events; break;
        case ServiceObjectIndex_Type: {
            const char *word = Config::getDescriptionService(S->type);
            k.text = word ? word : "";
            break;
        }
        case ServiceObjectIndex_Status: k.text = S->getStatus(status); break;
        default: break;
        }
    }
    // Type and status sort by text, name by name, and LED and events by number. Example: a service
    // whose type has no description word keys as "" and so comes first ascending by type.
    sortKeyed(keys, index == ServiceObjectIndex_Type || index == ServiceObjectIndex_Status,
              index == ServiceObjectIndex_Name, direction);
    // Only the key vector is reordered; the host's services list keeps its order.
    for (Keyed &k : keys)
        apply(*k.item);
}

// ---- Lookups ----

ServiceObject *HostObject::getServiceById(long long serviceId) const {
    // Each lookup is a linear scan that gives the first match, or null when there is none.
    for (const auto &S : services)
        if (S->id == serviceId)
            return S.get();
    return nullptr;
}

ServiceObject *HostObject::getServiceByNameId(long long serviceNameId) const {
    for (const auto &S : services)
        if (S->nameid == serviceNameId)
            return S.get();
    return nullptr;
}

// With several services of one type, only the first in the list is found.
ServiceObject *HostObject::getServiceByType(int type) const {
    for (const auto &S : services)
        if (S->type == type)
            return S.get();
    return nullptr;
}

ServiceGroupObject *HostObject::getServiceGroupByNameId(long long groupNameId) const {
    for (const auto &G : servicegroups)
        if (G->nameid == groupNameId)
            return G.get();
    return nullptr;
}

ServiceObject &HostObject::addService(long long servicenameid) {
    VREL_ASSERT(servicenameid >= 0);
    // Each service is held by its own unique_ptr, so the returned reference stays valid when later
    // appends move the vector's storage.
    ServiceObject &S = *services.emplace_back(std::make_unique<ServiceObject>());
    S.host = this;
    S.nameid = servicenameid;
    return S;
}

ServiceObject &HostObject::getVigilService() {
    long long vigil = Name::id("vigil");
    // An existing "vigil" service has its DeletePending flag cleared, so it is kept.
    if (ServiceObject *S = getServiceByNameId(vigil)) {
        S->flags &= ~ServiceObject::DeletePending;
        return *S;
    }
    // Otherwise a new process service is added and marked as monitored.
    ServiceObject &S = addService(vigil);
    S.type = ServiceType_Process;
    S.monitoringstate = MonitoringState_Monitored;
    return S;
}

// ---- Membership tests ----

namespace {

/** Runs test on the host borrowed for reading; false when it is not cached. */
template <class F>
bool onHost(long long hostId, F &&test) {
    // The read borrow lasts until the function returns, so test always runs on a host held for
    // reading.
    HostObject::Read H = HostObject::getForRead(hostId);
    return H && test(*H);
}

} // namespace

bool HostObject::hasServiceInGroup(long long hostId, long long groupNameId, long long serviceNameId) {
    return onHost(hostId, [&](const HostObject &H) {
        // False when the host has no group of that name or the service is not in it.
        ServiceGroupObject *G = H.getServiceGroupByNameId(groupNameId);
        return G && G->members.member(serviceNameId);
    });
}

bool HostObject::hasServiceInGroups(long long hostId, long long serviceNameId, const vrel::Bit &groupNameIds) {
    return onHost(hostId, [&](const HostObject &H) {
        // True at the first of the host's groups that is in groupNameIds and has the service as a
        // member.
        for (const auto &G : H.servicegroups)
            if (groupNameIds.member(G->nameid) && G->members.member(serviceNameId))
                return true;
        return false;
    });
}

bool HostObject::isHostGroupMember(long long hostId, const vrel::Bit &hostGroupIds) {
    bool member = false;
    // Once one group holds the host, the remaining ids are still visited but no longer looked up.
    hostGroupIds.map([&](int64_t groupId) {
        if (!member)
            member = HostGroupObject::hasHost(groupId, hostId);
    });
    return member;
}

// ---- Derived values ----

int HostObject::getLed() const noexcept {
    // Inactive or ignored is grey whatever the counts. With no heartbeat the LED is red. Example
    // counts: up 0 and down 2 is red; up 3 with 1 automatically unmonitored is yellow; up 5 with
    // nothing down or unmonitored is green.
    if (status == HostStatus_Inactive || status == HostStatus_Ignored)
        return Led_Grey;
    if (statusheartbeat == 0)
        return Led_Red;
    if (serviceup == 0 && servicedown + serviceunmonitorauto > 0)
        return Led_Red;
    return servicedown == 0 && serviceunmonitorauto == 0 ? Led_Green : Led_Yellow;
}

// Any status other than the three leaves the buffer as it was. snprintf truncates each text to
// size.
char *HostObject::getStatus(char *buffer, size_t size) const {
    VREL_ASSERT(buffer);
    if (status == HostStatus_Inactive) {
        snprintf(buffer, size, "Inactive");
    } else if (status == HostStatus_Ignored) {
        snprintf(buffer, size, "Ignored");
    } else if (status == HostStatus_Active) {
        if (statusheartbeat == 0) {
            char date[64];
            vrel::Time::fmt(date, sizeof(date), "%d %b %Y %H:%M:%S %z", servicemodified);
            snprintf(buffer, size, "No report from Vigil. Last report was %s", date);
        } else if (servicedown == 0 && serviceunmonitorauto == 0) {
            // Since servicedown is 0 in this branch, the total shown is serviceup alone.
            snprintf(buffer, size, "All %d services are available", serviceup + servicedown);
        } else if (serviceunmonitorauto != 0) {
            // Example: up 4, down 1, automatically unmonitored 2, manually unmonitored 1 gives "4
            // out of 8 services are available, 2 not monitored".
            snprintf(buffer, size, "%d out of %d services are available, %d not monitored", serviceup,
                     serviceup + servicedown + serviceunmonitorauto + serviceunmonitormanual, serviceunmonitorauto);
        } else {
            snprintf(buffer, size, "%d out of %d services are available", serviceup,
                     serviceup + servicedown + serviceunmonitormanual);
        }
    }
    return buffer;
}

namespace {

/** The sum of the live values of the types' statistics without descriptor that the service has: a
 *  positive float, or the positive latest average of an aggregate; anything else counts 0. Or
 *  HostObject::Unread when it has some but none came since the start. */
double usageOf(const ServiceObject &S, std::initializer_list<int> types) {
    // present records that any of the types exists; read records that any has a value yet.
    // Example: CpuUser 12.5, CpuSystem -1 and CpuWait unread give 12.5. All present but unread
    // gives Unread, and none present gives 0.
    double sum = 0;
    bool present = false, read = false;
    for (int type : types) {
        const Statistics *T = S.getStatistics(type, nullptr);
        if (!T)
            continue;
        present = true;
        const StatisticsData &D = T->getData();
        if (!D.isRead())
            continue;
        read = true;
        double value = 0;
        if (D.getType() == StatisticsData::Float)
            value = D.getFloat();
        else if (D.getType() == StatisticsData::Aggregate)
            value = D.slot(0).average;
        sum += value > 0 ? value : 0;
    }
    return present && !read ? HostObject::Unread : sum;
}

} // namespace

double HostObject::getCpuUsage() const {
    // -1 marks a host without a heartbeat of 1, one that is not active, or one without a system
    // service.
    if (statusheartbeat != 1 || status != HostStatus_Active)
        return -1;
    const ServiceObject *S = getServiceByType(ServiceType_System);
    if (!S)
        return -1;
    return usageOf(*S, {StatisticsType_CpuUser, StatisticsType_CpuSystem, StatisticsType_CpuWait});
}

double HostObject::getMemoryUsage() const {
    if (statusheartbeat != 1 || status != HostStatus_Active)
        return -1;
    const ServiceObject *S = getServiceByType(ServiceType_System);
    return S ? usageOf(*S, {StatisticsType_MemoryPercent}) : -1;
}

std::unique_ptr<vrel::URL> HostObject::getURLToHost(const char *pathFormat, ...) const {
    vrel::Arena *arena = vrel::Arena::requestArena();
    VREL_ASSERT(arena);
    // The path printed in the request's arena; "/" when there is none.
    const char *path = "/";
    if (pathFormat) {
        va_list ap, copy;
        va_start(ap, pathFormat);
        va_copy(copy, ap);
        // The first pass only measures. It uses a copy because a va_list can be consumed once, and
        // ap is still needed for the second pass.
        int length = vsnprintf(nullptr, 0, pathFormat, copy);
        va_end(copy);
        // A length of 0 or an error keeps "/". Otherwise the text goes into length + 1 bytes of
        // the request's arena, and nothing here frees them.
        if (length > 0) {
            char *printed = static_cast<char *>(arena->alloc(length + 1, __func__, __FILE__, __LINE__));
            vsnprintf(printed, static_cast<size_t>(length) + 1, pathFormat, ap);
            path = printed;
        }
        va_end(ap);
    }
    return getAgentAddress().getURL(path);
}

AgentAddress HostObject::getAgentAddress() const {
    AgentAddress agent;
    // The outbound settings win when set: sslout -1 falls back to sslin, a portout below 1 falls
    // back to portin, and an empty ipaddrout falls back to ipaddrin. Example: sslout -1, sslin 1,
    // portout -1 and portin 2310 give TLS on port 2310.
    agent.tls = (sslout != -1 ? sslout : sslin) >= 1;
    agent.port = portout >= 1 ? portout : portin;
    agent.address = !ipaddrout.empty() ? ipaddrout : ipaddrin;
    agent.user = uname;
    agent.password = password;
    const char *name = Name::string(nameid);
    agent.hostname = name ? name : "";
    agent.hostid = id;
    return agent;
}

std::unique_ptr<vrel::URL> AgentAddress::getURL(const char *path) const {
    // Checked here, since the address comes from a report or a form: nothing else may ride in the URL.
    if (!vrel::Net::isHostNameOrAddress(address.c_str()) || port < 1 || port > 65535)
        return nullptr;
    // Brackets only around an IPv6 literal: a name in brackets does not parse, and an IPv4 address in
    // them would reach the Host header so.
    bool ipv6 = address.find(':') != std::string::npos;
    std::unique_ptr<vrel::URL> url = vrel::URL::create("%s://%s%s%s:%d%s", tls ? "https" : "http", ipv6 ? "[" : "",
                                                       address.c_str(), ipv6 ? "]" : "", port,
                                                       path && *path ? path : "/");
    if (!url)
        return url;
    // The credentials are set when either the user or the password is non-empty. Without TLS that
    // only brings a warning; they are still set.
    if (!user.empty() || !password.empty()) {
        if (!tls)
            vrel::Error::warn("Host '%s' (id=%lld): the agent's web interface is reached without TLS, so the "
                              "credentials travel in clear\n",
                              hostname.c_str(), hostid);
        url->setUser(user.c_str());
        url->setPassword(password.c_str());
    }
    return url;
}

// ---- Loading ----

namespace {

/** Hosts from which on the start's log tells how the load goes. */
constexpr size_t ManyHosts = 1000;

std::string text(marlo::ResultSet &r, int column) {
    const char *value = r.getString(column);
    return value ? value : "";
}

/** portout and sslout: NULL or empty loads as -1. */
int optionalInt(marlo::ResultSet &r, int column) {
    // atoi reads the rest, so "8080" gives 8080 and a non-numeric text gives 0.
    const char *value = r.getString(column);
    return value && *value ? atoi(value) : -1;
}

/** Every stored service with its statistics, in one read whose rows come host by host, service by
 *  service; each host is borrowed once for its run of rows. Gives the services loaded. */
long long loadServices(marlo::Connection &db) {
    marlo::ResultSet &r = db.stream(
        "SELECT service.id, service.created_at, service.updated_at, service.nameid, service.hostid, service.type, "
        "service.status, service.monitoringstate, service.monitoringmode, service.onreboot, service.statusmodified, "
        "service.everytype, service.everycyclenumber, service.everycyclecounter, service.everycron, statistics.id, "
        "statistics.type, statistics.datatype, statistics.descriptor FROM service LEFT OUTER JOIN statistics ON "
        "service.id=statistics.serviceid ORDER BY service.hostid, service.id, statistics.type;");
    // The write handle is kept across a host's run of rows, so each stored host is borrowed once.
    HostObject::Write H;
    long long hostId = 0, services = 0;
    ServiceObject *S = nullptr;
    Statistics *previous = nullptr;
    while (r.next()) {
        long long owner = r.getLLong(5);
        // The previous host is returned before the next one is borrowed, so at most one host
        // borrow is held. Each row of a host that is not cached tries the borrow again.
        if (!H || owner != hostId) {
            H.reset();
            H = HostObject::getForWrite(owner);
            hostId = owner;
            S = nullptr;
        }
        if (!H)
            continue; // a service of no stored host
        long long serviceId = r.getLLong(1);
        // The left join gives one row per statistics entry, and a service without any gives one
        // row. A new service id begins a new service.
        if (!S || S->id != serviceId) {
            services++;
            S = &H->addService(r.getLLong(4));
            S->flags = ServiceObject::Stored;
            S->id = serviceId;
            S->created_at = r.getLLong(2);
            S->updated_at = r.getLLong(3);
            S->type = r.getInt(6);
            S->status = r.getInt(7);
            S->monitoringstate = r.getInt(8);
            S->monitoringmode = r.getInt(9);
            S->onreboot = r.getInt(10);
            S->statusmodified = r.getLLong(11);
            S->everytype = r.getInt(12);
            // Everytype 1 reads the cycle columns, 2 and 3 read the cron text, and any other value
            // reads neither.
            if (S->everytype == 1) {
                S->everycyclenumber = r.getInt(13);
                S->everycyclecounter = r.getInt(14);
            } else if (S->everytype == 2 || S->everytype == 3) {
                S->everycron = text(r, 15);
            }
            // The chain is restarted for each service, so no chain runs across two services.
            previous = nullptr;
        }
        // A row without statistics, or with an id below 1, only carries its service.
        if (r.isnull(16) || r.getLLong(16) < 1)
            continue;
        auto T = std::make_unique<Statistics>(r.getInt(17), r.getInt(18), r.getString(19));
        T->setFlags(Statistics::Stored);
        T->setId(r.getLLong(16));
        T->setServiceId(serviceId);
        Statistics *made = T.get();
        // Ordering by type puts equal types next to each other. The first statistics of a type
        // goes into the service's map and each later one is chained behind the previous one.
        if (previous && previous->getType() == made->getType())
            previous->next() = std::move(T);
        else
            S->statistics[made->getType()] = std::move(T);
        // The statistics is also entered with its host.
        H->putStatistics(*made);
        previous = made;
    }
    return services;
}

void loadServiceGroups(HostObject &H, marlo::PreparedStatement &select) {
    // One prepared statement serves every host, rebound to each host's id. Each row is one member
    // of one group.
    select.setLLong(1, H.id);
    marlo::ResultSet &r = select.executeQuery();
    ServiceGroupObject *G = nullptr;
    while (r.next()) {
        long long groupId = r.getLLong(1);
        if (!G || G->id != groupId) {
            // The rows come in no set order: a group met again is found, not made twice.
            G = nullptr;
            for (auto &g : H.servicegroups)
                if (g->id == groupId)
                    G = g.get();
            if (!G) {
                G = H.servicegroups.emplace_back(std::make_unique<ServiceGroupObject>()).get();
                G->flags = ServiceGroupObject::Stored;
                G->id = groupId;
                G->nameid = r.getLLong(2);
                G->hostid = r.getLLong(3);
            }
        }
        // Adds the row's service name id to the group's members.
        G->members.put(r.getLLong(4));
    }
}

} // namespace

void HostObject::onload(marlo::Connection &db, marlo::ConnectionPool &pool, vrel::OperationQueue *queue) {
    std::unique_ptr<HostModule> &M = HostModule::instance();
    // A fresh module replaces any earlier one before anything is loaded.
    M = std::make_unique<HostModule>();
    M->pool = &pool;
    M->queue = queue;
    CacheManager &C = manager();
    // Everything is read in one transaction. Any failure rolls it back and raises the failure
    // again.
    db.beginTransaction();
    try {
        std::vector<HostObject *> loaded;
        marlo::ResultSet &r = db.executeQuery(
            "SELECT id, created_at, updated_at, incarnation, status, nameid, keepname, vigilid, ipaddrin, ipaddrout, "
            "portin, portout, uname, password, sslin, sslout, description, poll, startdelay, controlfilenameid, "
            "statusmodified, servicemodified, serviceskew, serviceup, servicedown, serviceunmonitorauto, "
            "serviceunmonitormanual, version, platformname, platformrelease, platformversion, platformmachine, "
            "platformcpu, platformmemory, platformswap, platformuptime, statusheartbeat FROM host;");
        while (r.next()) {
            auto H = std::make_unique<HostObject>(r.getLLong(1));
            H->created_at = r.getLLong(2);
            H->updated_at = r.getLLong(3);
            H->incarnation = r.getLLong(4);
            H->status = r.getInt(5);
            H->nameid = r.getLLong(6);
            H->keepname = r.getInt(7) != 0;
            H->vigilid = text(r, 8);
            H->ipaddrin = text(r, 9);
            H->ipaddrout = text(r, 10);
            H->portin = r.getInt(11);
            H->portout = optionalInt(r, 12);
            H->uname = text(r, 13);
            H->password = text(r, 14);
            H->sslin = r.getInt(15);
            H->sslout = optionalInt(r, 16);
            H->description = text(r, 17);
            H->poll = r.getInt(18);
            H->startdelay = r.getInt(19);
            H->controlfilenameid = r.getLLong(20);
            H->statusmodified = r.getLLong(21);
            H->servicemodified = r.getLLong(22);
            H->serviceskew = r.getInt(23);
            H->serviceup = r.getInt(24);
            H->servicedown = r.getInt(25);
            H->serviceunmonitorauto = r.getInt(26);
            H->serviceunmonitormanual = r.getInt(27);
            H->version = text(r, 28);
            H->platformname = text(r, 29);
            H->platformrelease = text(r, 30);
            H->platformversion = text(r, 31);
            H->platformmachine = text(r, 32);
            H->platformcpu = r.getInt(33);
            H->platformmemory = r.getLLong(34);
            H->platformswap = r.getLLong(35);
            H->platformuptime = r.getLLong(36);
            H->statusheartbeat = r.getInt(37);
            H->flags = Stored | Cached;
            // From here the cache holds the host; loaded keeps the raw pointers for registration.
            C.put(CacheSlot_Host, H->id, H.get());
            loaded.push_back(H.release());
        }
        // Registration starts only after every host is cached. The query has no ORDER BY, so when
        // two hosts share an identity, the one first in row order keeps it and the other is
        // removed and freed.
        for (HostObject *H : loaded)
            M->registerHost(H);
        // A large fleet takes a while: the log says what the start is doing.
        int64_t begun = vrel::Time::milli();
        bool large = loaded.size() >= ManyHosts;
        if (large)
            vrel::Error::info("Hosts: loading the services and statistics of %zu hosts\n", loaded.size());
        // With no hosts, the service read is skipped.
        long long services = loaded.empty() ? 0 : loadServices(db);
        if (large)
            vrel::Error::info("Hosts: %lld services with their statistics loaded in %.1f s\n", services,
                              (double)(vrel::Time::milli() - begun) / 1000);
        marlo::PreparedStatement &groups =
            db.prepareStatement("SELECT a.id, a.nameid, a.hostid, b.service_nameid FROM servicegroup a, groupedservices b "
                                "WHERE a.id=b.servicegroupid AND a.hostid=?;");
        // Each cached host gets its service groups, the Observed flag and the observer
        // registration in one write borrow.
        mapWrite([&](HostObject &H) {
            loadServiceGroups(H, groups);
            H.flags |= Observed;
            HostModule::observe(H.id);
        });
        marlo::ResultSet &events = db.executeQuery(
            "SELECT event.hostid, event.service_nameid, COUNT(*) FROM event GROUP BY event.hostid, event.service_nameid;");
        // Counts events per host and service name. Example: rows (7, a, 3) and (7, b, 2) add 5 to
        // host 7's events and set a to 3 and b to 2, when those services exist. Rows of hosts that
        // are not cached are skipped.
        while (events.next()) {
            Write H = getForWrite(events.getLLong(1));
            if (!H)
                continue;
            int count = events.getInt(3);
            H->events += count;
            if (ServiceObject *S = H->getServiceByNameId(events.getLLong(2)))
                S->events = count;
        }
        db.commit();
    } catch (...) {
        try {
            // A failing rollback is swallowed, so the loader's own exception is the one that
            // propagates.
            db.rollback();
        } catch (...) {
        }
        throw;
    }
}

} // namespace corvan
