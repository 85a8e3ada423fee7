#pragma once
// The host module's process-wide state, shared by HostObject.cpp (borrowing, loading, sorting) and
// HostObjectStore.cpp (the writes): the identity table, which also lists every registered host, and
// what the writes need. Internal to cache/host.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cache/CacheSupport.hpp"
#include "cache/host/HostOrder.hpp"

namespace marlo {
class ConnectionPool;
}
namespace vrel {
class OperationQueue;
}

namespace corvan {

struct HostObject;

struct HostModule {
    /** Guards the identity table; taken inside a host write borrow, never around one. */
    std::mutex mutex;
    /** Agent identity to host id: every registered host, for the identity lookup and the sorted walk. */
    std::unordered_map<std::string, long long> byVigilId;
    /** The registered hosts' views and sort orders, with a mutex of its own (never taken with this one). */
    HostOrder order;
    marlo::ConnectionPool *pool = nullptr;
    /** Null: the writes run at once on the calling thread. */
    vrel::OperationQueue *queue = nullptr;

    /** The state while hosts are loaded; AssertException before the load. */
    static HostModule &get();
    static std::unique_ptr<HostModule> &instance();

    /** Enters a cached host in the identity table. When another host has the identity, reports it, takes
     *  the host out of the cache and frees it, and gives false. Called without the mutex. */
    bool registerHost(HostObject *H);
    /** Takes the host's identity out of the table, when it is the host's. */
    void unregisterHost(const HostObject &H);

    /** Registers the observer of "statistics store" of the host with the id, when the process has an
     *  observable; called without a host borrowed (the caller has set the host's Observed flag). */
    static void observe(long long id);
    /** Queues (or runs) the write of the host with the id. */
    void queueWrite(long long id);
};

} // namespace corvan
