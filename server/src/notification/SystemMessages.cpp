/*
 * Keeps administrator notices in memory, each owned by entries_ under its producer's key and also
 * listed by timestamp in byTime_, which holds the same pointers for the newest-first JSON listing.
 * set formats its text and the Audit adapter passes finished texts; both go through store, which
 * updates or creates an entry under the mutex and logs outside it. unset takes an entry out of
 * both structures before freeing it.
 */
#include "notification/SystemMessages.hpp"

#include <cstdarg>

#include "base/Error.hpp"
#include "cache/Index.hpp"
#include "cache/user/UserObject.hpp"
#include "io/OutputStream.hpp"
#include "util/StringBuffer.hpp"
#include "values/Sort.hpp"
#include "values/String.hpp"

namespace corvan {

struct SystemMessages::Entry {
    long long id;
    std::string text;
    long long timestamp;
    int severity;
};

/** The audit's texts are built by the user module, its user names escaped already: stored as given. */
class SystemMessages::Audit final : public AuditMessages {
public:
    explicit Audit(SystemMessages &messages) : messages_(messages) {}
    // A null text from the audit is stored as empty.
    void set(long long key, int severity, long long time, const char *text) override {
        messages_.store(key, severity, time, text ? text : "");
    }
    void unset(long long key) override { messages_.unset(key); }

private:
    SystemMessages &messages_;
};

namespace {

// The index passes pointers to its Entry pointers; comparing instead of subtracting gives -1, 0 or
// 1 without overflowing on 64-bit timestamps.
int compareTimestamps(const void *a, const void *b) {
    long long x = (*static_cast<const SystemMessages::Entry *const *>(a))->timestamp;
    long long y = (*static_cast<const SystemMessages::Entry *const *>(b))->timestamp;
    return (x > y) - (x < y);
}

int ascending(const void *a, const void *b) { return compareTimestamps(a, b); }
// Swapping the arguments gives newest first.
int descending(const void *a, const void *b) { return compareTimestamps(b, a); }

} // namespace

SystemMessages::SystemMessages()
    : byTime_(std::make_unique<Index>(ascending, descending, 100)), audit_(std::make_unique<Audit>(*this)) {
    entries_.reserve(10);
}

SystemMessages::~SystemMessages() = default;

void SystemMessages::set(long long key, int severity, long long timestamp, const char *format, ...) {
    VREL_ASSERT(format);
    vrel::StringBuffer text;
    va_list ap;
    va_start(ap, format);
    text.vappend(format, ap);
    va_end(ap);
    store(key, severity, timestamp, text.toString());
}

void SystemMessages::store(long long key, int severity, long long timestamp, std::string text) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            Entry &E = *it->second;
            // A repeated report with the same timestamp is dropped without logging, even when its
            // text or severity differs.
            if (E.timestamp == timestamp)
                return;
            E.text = std::move(text);
            E.timestamp = timestamp;
            E.severity = severity;
        } else {
            auto E = std::make_unique<Entry>(Entry{key, std::move(text), timestamp, severity});
            // The entry enters the index before the map takes ownership; the map's unique_ptr
            // keeps the pointer the index holds alive.
            byTime_->put(E.get());
            it = entries_.emplace(key, std::move(E)).first;
        }
        // The text is copied under the lock so it can be logged after the lock is released.
        text = it->second->text;
    }
    // Severities outside 0 to 3 are stored but not logged.
    if (severity == Warning)
        vrel::Error::verbose("System Warning: %s\n", text.c_str());
    else if (severity == 0 || severity == 1)
        vrel::Error::verbose("System Message: %s\n", text.c_str());
    else if (severity == Error)
        vrel::Error::verbose("System Error: %s\n", text.c_str());
}

void SystemMessages::unset(long long key) {
    // gone is declared before the lock, so the entry is freed only after the lock is released and
    // after the index has dropped its pointer.
    std::unique_ptr<Entry> gone;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    gone = std::move(it->second);
    entries_.erase(it);
    byTime_->remove(gone.get());
}

long long SystemMessages::has(long long key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // A stored timestamp of 0 reads the same as no entry.
    return it == entries_.end() ? 0 : it->second->timestamp;
}

void SystemMessages::json(vrel::OutputStream &out) {
    std::lock_guard lock(mutex_);
    const char *separator = "";
    out.print("[");
    // The listing runs under the mutex, so no entry changes or is freed while it is printed.
    byTime_->map(SortDirection_Descending, [&](void *item) {
        const Entry &E = *static_cast<const Entry *>(item);
        out.print("%s{\"id\":%lld,\"timestamp\":%lld,\"severity\":%d,\"message\":\"%s\"}", separator, E.id, E.timestamp,
                  E.severity, String::escapeJSON(E.text.c_str()).c_str());
        separator = ",";
    });
    out.print("]");
}

AuditMessages &SystemMessages::auditMessages() noexcept { return *audit_; }

} // namespace corvan
