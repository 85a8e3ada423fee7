#include "thread/Observable.hpp"

#include <algorithm>
#include <mutex>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {
constexpr size_t TopicHint = 29;
}

void Observable::addObserver(void *observer, const char *forKey, Update update) {
    VREL_ASSERT(observer);
    VREL_ASSERT(forKey);
    VREL_ASSERT(update);
    {
        std::lock_guard pending(pendingMutex_);
        pending_.push_back({forKey, {observer, update}});
    }
    // A notification that runs for long (the statistics store of every host) keeps the registration
    // aside instead of holding up its caller.
    std::unique_lock lock(lock_, std::try_to_lock);
    if (lock.owns_lock())
        merge_();
}

void Observable::merge_() {
    std::lock_guard pending(pendingMutex_);
    if (pending_.empty())
        return;
    if (table_.empty())
        table_.reserve(TopicHint);
    for (auto &[topic, record] : pending_)
        table_[topic].push_back(record);
    pending_.clear();
}

void Observable::removeObserverForKey(void *observer, const char *forKey) {
    VREL_ASSERT(observer);
    VREL_ASSERT(forKey);
    std::unique_lock lock(lock_);
    merge_();
    auto it = table_.find(forKey);
    if (it != table_.end())
        std::erase_if(it->second, [observer](const Record &r) { return r.object == observer; });
}

void Observable::removeObserver(void *observer) {
    VREL_ASSERT(observer);
    std::unique_lock lock(lock_);
    merge_();
    for (auto &[topic, records] : table_)
        std::erase_if(records, [observer](const Record &r) { return r.object == observer; });
}

void Observable::clear() {
    std::unique_lock lock(lock_);
    merge_();
    table_.clear();
}

bool Observable::notifyObservers(const char *forKey, void *data) {
    VREL_ASSERT(forKey);
    {
        std::unique_lock alone(lock_, std::try_to_lock);
        if (alone.owns_lock())
            merge_();
    }
    std::shared_lock lock(lock_);
    bool ok = true;
    auto call = [&](const Record &r) {
        try {
            r.update(r.object, data);
        } catch (...) {
            Caught c = Caught::current();
            Error::error("Observable: notification for key '%s' failed -- %s: %s\n", forKey, c.name, c.message);
            ok = false;
        }
    };
    // Registrations kept aside while another notification ran, as they were when this one began; their
    // removal waits for this notification as for the table's, since it takes lock_ alone.
    std::vector<Record> waiting;
    {
        std::lock_guard pending(pendingMutex_);
        for (const auto &[topic, record] : pending_)
            if (topic == forKey)
                waiting.push_back(record);
    }
    auto it = table_.find(forKey);
    if (it != table_.end())
        for (const Record &r : it->second)
            call(r);
    for (const Record &r : waiting)
        call(r);
    return ok;
}

} // namespace vrel
