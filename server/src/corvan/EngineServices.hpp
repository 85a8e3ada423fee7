#pragma once
// The engine's process-wide services in one owner: the system messages, the write-behind operation
// queue, the observable, the scheduler, the cache manager, the statistics, access, rule and alert
// managers and the background tasks. Start-up makes them in its order and shutDown frees them in the
// shut-down order; while they live, the global names that the engine reads (System_Messages,
// Operation_Queue, Observable, Scheduler, Cache_Manager, Statistics_Manager, Access_Manager,
// Rule_Manager, Alert_Manager) point at them. Tests build the first stages they need.
//
// The shut-down order is not start-up's reversed: the queue goes first, so queued host writes run while
// the cache still holds the hosts, and the alert manager outlives the rule manager whose processors
// hand it messages.
#include <memory>

#include "cache/CacheManager.hpp"

namespace marlo {
class ConnectionPool;
}
namespace vrel {
class Observable;
class OperationQueue;
class Scheduler;
} // namespace vrel

namespace corvan {

class AccessManager;
class AlertManager;
class RuleManager;
class StatisticsManager;
class SystemMessages;

class EngineServices {
public:
    /** The stages of start-up, in its order; a stage needs the ones before it. */
    enum class Stage : int { Messages, Queue, Observable, Scheduler, Cache, Statistics, Access, Rules, Alerts, Tasks };

    struct Options {
        /** The operation queue's bounds: seconds and operations before a run. */
        int queueSeconds = 3;
        int queueOperations = 5;
        int schedulerThreads = 8;
        /** What the stop gives an alert program still running before it ends its process group. */
        int programStopSeconds = 10;
        /** The last stage made. */
        Stage upTo = Stage::Tasks;
    };

    /** Nothing is made before start; the pool is the realm's. */
    EngineServices(marlo::ConnectionPool &pool, const Options &options);
    /** shutDown, unless it ran; a failure then is only logged. */
    ~EngineServices();
    EngineServices(const EngineServices &) = delete;
    EngineServices &operator=(const EngineServices &) = delete;

    /** Makes every stage up to options.upTo in start-up's order. A failure reaches the caller and leaves
     *  what was made to shutDown: start-up ends the process from there without freeing it. */
    void start();
    /** Stops the tasks and frees the services in the shut-down order, each step told at debug level; the
     *  failure of the cache's write-back reaches the caller. */
    void shutDown();

    /** The names and the kind of each cache slot, as start-up hands them to the cache manager. */
    static CacheManager::Kinds cacheKinds();

    vrel::OperationQueue &queue() const noexcept { return *queue_; }
    vrel::Scheduler &scheduler() const noexcept { return *scheduler_; }

private:
    void make(Stage stage);

    marlo::ConnectionPool &pool_;
    Options options_;
    std::unique_ptr<SystemMessages> messages_;
    std::unique_ptr<vrel::OperationQueue> queue_;
    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<vrel::Scheduler> scheduler_;
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<StatisticsManager> statistics_;
    std::unique_ptr<AccessManager> access_;
    std::unique_ptr<RuleManager> rules_;
    std::unique_ptr<AlertManager> alerts_;
    bool tasks_ = false;
};

} // namespace corvan
