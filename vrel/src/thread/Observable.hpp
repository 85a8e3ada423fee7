#pragma once
// A registry of observers by topic. The administration servlets and the cached objects publish
// configuration changes on it and the engine's managers observe them; the statistics manager publishes
// the periodic store that every cached host answers. Observers run on the publishing thread.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vrel {

class Observable {
public:
    using Update = void (*)(void *observer, void *data);

    Observable() = default;
    Observable(const Observable &) = delete;
    Observable &operator=(const Observable &) = delete;

    /** Appends {observer, update} to the topic's observers; twice registered is twice notified. Never
     *  waits for a notification that runs (an update function may call it): the registration then
     *  waits aside and counts for every notification that begins after it. */
    void addObserver(void *observer, const char *forKey, Update update);
    /** Removes every registration of observer under the topic. */
    void removeObserverForKey(void *observer, const char *forKey);
    /** Removes every registration of observer under every topic. */
    void removeObserver(void *observer);
    void clear();

    /** Calls update(observer, data) for each registration of the topic in registration order. A failing
     *  observer is logged and the others are still called; the result is false when any failed. */
    bool notifyObservers(const char *forKey, void *data);

private:
    struct Record {
        void *object;
        Update update;
    };
    /** Moves the registrations that waited aside into the table; the caller holds lock_ alone. */
    void merge_();

    std::shared_mutex lock_;
    std::unordered_map<std::string, std::vector<Record>> table_;
    /** Registrations made while lock_ was held, in their order; taken after lock_, never before. */
    std::mutex pendingMutex_;
    std::vector<std::pair<std::string, Record>> pending_;
};

} // namespace vrel
