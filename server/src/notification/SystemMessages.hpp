#pragma once
// System messages: short notices for the administrators (a newer agent or server release, an account
// with a weak or default password, two agents under one identity), shown on the general administration
// page. They live in memory only, each under a 64-bit key that its producer chooses and later replaces
// or removes: a user's or a host's id, -1 for the agent release, -2 for the server release.
//
// The texts are HTML that the interface inserts as it is: a producer writes its own markup in the
// format and passes every value from outside (host names, addresses, versions, links, user names)
// through String::entityify, so such a value shows as text and never as markup.
//
// Locks: one mutex guards everything; producers run on scheduler workers, the write-behind thread and
// HTTP processors, the listing on HTTP processors.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vrel {
class OutputStream;
}

namespace corvan {

class AuditMessages;
class Index;

class SystemMessages {
public:
    /** Severities: 0 and 1 ordinary messages, 2 warnings, 3 errors. */
    static constexpr int Warning = 2;
    static constexpr int Error = 3;

    /** One notice; opaque outside the module. */
    struct Entry;

    SystemMessages();
    ~SystemMessages();
    SystemMessages(const SystemMessages &) = delete;
    SystemMessages &operator=(const SystemMessages &) = delete;

    /** Creates or replaces the entry of the key with the formatted text; an entry of the key with the
     *  same timestamp stays as it is, text included. */
    void set(long long key, int severity, long long timestamp, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    /** Removes the entry of the key, if any. */
    void unset(long long key);
    /** The timestamp stored under the key, 0 when there is none. */
    long long has(long long key);
    /** Prints every entry as a JSON array, newest first:
     *  [{"id":..,"timestamp":..,"severity":..,"message":".."},...] with the texts JSON-escaped. */
    void json(vrel::OutputStream &out);

    /** These messages as the user audit's sink (UserObject::setMessages): it hands finished texts. */
    AuditMessages &auditMessages() noexcept;

private:
    class Audit;

    /** The entry of the key gets the text, unless it holds the same timestamp already. */
    void store(long long key, int severity, long long timestamp, std::string text);

    std::mutex mutex_;
    std::unordered_map<long long, std::unique_ptr<Entry>> entries_;
    /** The entries by timestamp; holds the pointers of entries_. */
    std::unique_ptr<Index> byTime_;
    std::unique_ptr<Audit> audit_;
};

/** The process-wide system messages: made first of all services at start-up and freed last. */
inline SystemMessages *System_Messages = nullptr;

} // namespace corvan
