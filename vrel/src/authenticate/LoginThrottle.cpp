#include "authenticate/LoginThrottle.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Error.hpp"
#include "util/Time.hpp"

namespace vrel::LoginThrottle {

namespace {

constexpr int64_t ForgetAfter = 15 * 60 * 1000LL;
/** Longest a login waits for the checks under way at its address to end before it is refused (ms). */
constexpr int64_t InFlightWait = 10000;

struct Record {
    int failures = 0; // counted against the address
    int pending = 0;  // checks under way
    int64_t last = 0;  // monotonic milliseconds of the last failure
    int64_t until = 0; // no login is checked before this
    std::vector<std::pair<std::string, int>> names; // the failures above, by the name they tried
};

std::mutex mutex;
std::condition_variable checked; // a check under way ended
std::unordered_map<std::string, Record> records;
int64_t minute = 0;     // start of the current minute of log lines
int lines = 0;          // lines written in it
long long unlogged = 0; // failures not logged since the last line

/** Records with checks under way stay: their outcome is still to be counted. */
void makeRoom(int64_t now) {
    for (auto it = records.begin(); it != records.end();)
        it = !it->second.pending && now - it->second.last > ForgetAfter ? records.erase(it) : std::next(it);
    if ((int)records.size() < Addresses)
        return;
    // Still full of recent failures: the eldest one goes.
    auto eldest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it)
        if (!it->second.pending && (eldest == records.end() || it->second.last < eldest->second.last))
            eldest = it;
    if (eldest != records.end())
        records.erase(eldest);
}

/** Failures older than ForgetAfter are forgotten when the address is next seen. */
void expire(Record &r, int64_t now) {
    if (r.failures && now - r.last > ForgetAfter) {
        r.failures = 0;
        r.until = 0;
        r.names.clear();
    }
}

/** Drops the address's record once it holds nothing. */
void dropIfEmpty(std::unordered_map<std::string, Record>::iterator it) {
    if (!it->second.failures && !it->second.pending)
        records.erase(it);
}

} // namespace

Attempt::Attempt(const char *address) : address_(address ? address : "?") {
    int64_t now = Time::monotonicMilli();
    // Each check under way may still fail: together with the failures they must stay within the free
    // ones; past those, one at a time, each after its wait. A login past them waits for a check under
    // way to end (one that succeeds frees its place, so honest logins sent together all go through)
    // and is refused only when that takes too long. The record stays while a check is under way.
    int64_t deadline = now + InFlightWait;
    std::unique_lock lock(mutex);
    for (;;) {
        auto it = records.find(address_);
        if (it == records.end()) {
            if ((int)records.size() >= Addresses)
                makeRoom(now);
            it = records.emplace(address_, Record{}).first;
        }
        Record &r = it->second;
        expire(r, now);
        if (now < r.until) {
            wait_ = (int)((r.until - now + 999) / 1000);
            return;
        }
        if (r.failures + r.pending < FreeFailures || r.pending == 0) {
            r.pending++;
            open_ = true;
            return;
        }
        if (now >= deadline) {
            wait_ = 1;
            return;
        }
        checked.wait_for(lock, std::chrono::milliseconds(deadline - now));
        now = Time::monotonicMilli();
    }
}

Attempt::~Attempt() {
    if (!open_)
        return;
    std::lock_guard lock(mutex);
    auto it = records.find(address_);
    if (it == records.end())
        return;
    it->second.pending--;
    dropIfEmpty(it);
    checked.notify_all();
}

void Attempt::failed(const char *user) {
    if (!open_)
        return;
    open_ = false;
    const char *name = user ? user : "";
    int64_t now = Time::monotonicMilli();
    int failures;
    long long skipped = 0;
    bool log;
    {
        std::lock_guard lock(mutex);
        Record &r = records[address_];
        if (r.pending > 0)
            r.pending--;
        checked.notify_all();
        expire(r, now);
        failures = ++r.failures;
        r.last = now;
        auto named = std::find_if(r.names.begin(), r.names.end(), [name](const auto &n) { return n.first == name; });
        if (named != r.names.end())
            named->second++;
        else if ((int)r.names.size() < NamesPerAddress)
            r.names.emplace_back(name, 1);
        if (failures >= FreeFailures) {
            int doublings = std::min(failures - FreeFailures, 6);
            r.until = now + std::min<int64_t>(FirstWait * 1000LL << doublings, MostWait * 1000LL);
        }
        if (now - minute >= 60000) {
            minute = now;
            lines = 0;
        }
        log = lines < LinesPerMinute;
        if (log) {
            lines++;
            skipped = unlogged;
            unlogged = 0;
        } else
            unlogged++;
    }
    if (!log)
        return;
    if (skipped)
        Error::error("Login failed for user '%.128s' from [%s] (%d in a row; %lld more failed logins not logged)\n", name,
                     address_.c_str(), failures, skipped);
    else
        Error::error("Login failed for user '%.128s' from [%s] (%d in a row)\n", name, address_.c_str(), failures);
}

namespace {

/** Clears the address's failures of user, and the place of a check that ended (taken). */
void clear(const std::string &address, const char *user, bool taken) {
    std::lock_guard lock(mutex);
    auto it = records.find(address);
    if (it == records.end())
        return;
    Record &r = it->second;
    if (taken && r.pending > 0) {
        r.pending--;
        checked.notify_all();
    }
    auto named = std::find_if(r.names.begin(), r.names.end(),
                              [user](const auto &n) { return user && n.first == user; });
    if (named != r.names.end()) {
        r.failures = std::max(0, r.failures - named->second);
        r.names.erase(named);
        if (r.failures < FreeFailures)
            r.until = 0;
    }
    dropIfEmpty(it);
}

} // namespace

void Attempt::succeeded(const char *user) {
    if (!open_)
        return;
    open_ = false;
    clear(address_, user, true);
}

void verified(const char *address, const char *user) { clear(address ? address : "?", user, false); }

void reset() {
    std::lock_guard lock(mutex);
    records.clear();
    lines = 0;
    unlogged = 0;
}

} // namespace vrel::LoginThrottle
