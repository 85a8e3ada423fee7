#include "corvan/EngineServices.hpp"

#include "base/Error.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/messageformat/MessageFormatObject.hpp"
#include "cache/name/Name.hpp"
#include "cache/user/UserObject.hpp"
#include "cron/CheckUpdatesTask.hpp"
#include "cron/DuplicateVigilDetectorTask.hpp"
#include "cron/HeartbeatTask.hpp"
#include "cron/MemoryTrimTask.hpp"
#include "cron/PurgeEventsTask.hpp"
#include "cron/StatisticsManager.hpp"
#include "db/WriteUnit.hpp"
#include "events/Event.hpp"
#include "exceptions/Exception.hpp"
#include "notification/AlertManager.hpp"
#include "notification/SystemMessages.hpp"
#include "process/Process.hpp"
#include "roles/AccessManager.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"

namespace corvan {

namespace {

/** Makes the service, and points its global name at it. */
template <class Service, class... Arguments>
void set(std::unique_ptr<Service> &owner, Service *&global, Arguments &&...arguments) {
    owner = std::make_unique<Service>(std::forward<Arguments>(arguments)...);
    global = owner.get();
}

// Each step is told at debug level, so an operator sees where a slow stop waits.
template <class Service>
void release(std::unique_ptr<Service> &owner, Service *&global, const char *name) {
    if (!owner)
        return;
    vrel::Error::debug("Freeing the %s\n", name);
    owner.reset();
    global = nullptr;
}

void stopTask(void (*destroy)(), const char *name) {
    vrel::Error::debug("Stopping the %s task\n", name);
    destroy();
}

} // namespace

EngineServices::EngineServices(marlo::ConnectionPool &pool, const Options &options) : pool_(pool), options_(options) {}

void EngineServices::start() {
    for (int stage = 0; stage <= static_cast<int>(options_.upTo); stage++)
        make(static_cast<Stage>(stage));
}

void EngineServices::make(Stage stage) {
    switch (stage) {
    case Stage::Messages:
        set(messages_, System_Messages);
        UserObject::setMessages(&messages_->auditMessages());
        break;
    case Stage::Queue:
        set(queue_, Operation_Queue, options_.queueSeconds, options_.queueOperations);
        queue_->setFrame([&pool = pool_](const std::function<void()> &body) { WriteUnit::run(pool, body); });
        break;
    case Stage::Observable: set(observable_, Observable); break;
    case Stage::Scheduler: set(scheduler_, Scheduler, options_.schedulerThreads); break;
    case Stage::Cache: cache_ = std::make_unique<CacheManager>(pool_, queue_.get(), cacheKinds()); break; // sets Cache_Manager
    case Stage::Statistics: set(statistics_, Statistics_Manager, pool_, scheduler_.get(), observable_.get()); break;
    case Stage::Access: set(access_, Access_Manager); break;
    case Stage::Rules:
        set(rules_, Rule_Manager);
        EventRules::set(rules_.get());
        break;
    case Stage::Alerts: set(alerts_, Alert_Manager); break;
    case Stage::Tasks:
        tasks_ = true;
        HeartbeatTask::init();
        PurgeEventsTask::init();
        CheckUpdatesTask::init();
        DuplicateVigilDetectorTask::init();
        MemoryTrimTask::init();
        break;
    }
}

CacheManager::Kinds EngineServices::cacheKinds() {
    return {&cacheKindOf<Name>(),
            {&cacheKindOf<HostObject>(), &cacheKindOf<HostGroupObject>(), &cacheKindOf<MessageFormatObject>(),
             &cacheKindOf<UserObject>()}};
}

EngineServices::~EngineServices() {
    try {
        shutDown();
    } catch (const vrel::Exception &e) {
        vrel::Error::error("%s: %s\n", e.name(), e.message());
    }
}

void EngineServices::shutDown() {
    // Password hashes the stop has no use for: ended before the write-back rather than beside it.
    if (cache_) {
        vrel::Error::debug("Stopping the password audit\n");
        UserObject::endAudit();
    }
    if (tasks_) {
        tasks_ = false;
        stopTask(MemoryTrimTask::destroy, "memory-trim");
        stopTask(DuplicateVigilDetectorTask::destroy, "duplicate-agent");
        stopTask(CheckUpdatesTask::destroy, "update-check");
        stopTask(PurgeEventsTask::destroy, "purge-events");
        stopTask(HeartbeatTask::destroy, "heartbeat");
    }
    // A bounded time for the write-behind: a database that is away must not hold the stop until a
    // service manager kills the process and the write-back is lost.
    bool queued = queue_ != nullptr;
    if (queued)
        Event::stop();
    release(queue_, Operation_Queue, "operation queue");
    if (queued)
        Event::stopped();
    if (rules_)
        EventRules::set(nullptr);
    release(rules_, Rule_Manager, "rule manager");
    release(access_, Access_Manager, "access manager");
    release(alerts_, Alert_Manager, "alert manager");
    release(statistics_, Statistics_Manager, "statistics manager");
    release(scheduler_, Scheduler, "scheduler");
    // The alert programs were started by the scheduler's workers, so none starts from here on. The
    // reactor that saw their exits has stopped: one still running gets a bounded time, then its group
    // is ended, and each is freed while the loggers its exit callback writes to still exist.
    if (vrel::Process::countRunning() > 0)
        vrel::Error::debug("Ending the alert programs still running\n");
    vrel::Process::endAll(options_.programStopSeconds);
    if (cache_) {
        vrel::Error::debug("Freeing the %s\n", "cache manager");
        CacheManager::free(cache_);
    }
    release(observable_, Observable, "observable");
    if (messages_)
        UserObject::setMessages(nullptr);
    release(messages_, System_Messages, "system messages");
}

} // namespace corvan
