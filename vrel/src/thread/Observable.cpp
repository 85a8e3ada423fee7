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
    std::unique_lock lock(lock_);
    if (table_.empty())
        table_.reserve(TopicHint);
    table_[forKey].push_back({observer, update});
}

void Observable::removeObserverForKey(void *observer, const char *forKey) {
    VREL_ASSERT(observer);
    VREL_ASSERT(forKey);
    std::unique_lock lock(lock_);
    auto it = table_.find(forKey);
    if (it != table_.end())
        std::erase_if(it->second, [observer](const Record &r) { return r.object == observer; });
}

void Observable::removeObserver(void *observer) {
    VREL_ASSERT(observer);
    std::unique_lock lock(lock_);
    for (auto &[topic, records] : table_)
        std::erase_if(records, [observer](const Record &r) { return r.object == observer; });
}

void Observable::clear() {
    std::unique_lock lock(lock_);
    table_.clear();
}

bool Observable::notifyObservers(const char *forKey, void *data) {
    VREL_ASSERT(forKey);
    std::shared_lock lock(lock_);
    auto it = table_.find(forKey);
    if (it == table_.end())
        return true;
    bool ok = true;
    for (const Record &r : it->second) {
        try {
            r.update(r.object, data);
        } catch (...) {
            Caught c = Caught::current();
            Error::error("Observable: notification for key '%s' failed -- %s: %s\n", forKey, c.name, c.message);
            ok = false;
        }
    }
    return ok;
}

} // namespace vrel
