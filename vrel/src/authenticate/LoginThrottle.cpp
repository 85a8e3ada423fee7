#include "authenticate/LoginThrottle.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/Error.hpp"
#include "util/Time.hpp"

namespace vrel::LoginThrottle {

namespace {

constexpr int64_t ForgetAfter = 15 * 60 * 1000LL;

struct Record {
    int failures = 0;
    int64_t last = 0;  // monotonic milliseconds of the last failure
    int64_t until = 0; // no login is checked before this
};

std::mutex mutex;
std::unordered_map<std::string, Record> records;
int64_t minute = 0;     // start of the current minute of log lines
int lines = 0;          // lines written in it
long long unlogged = 0; // failures not logged since the last line

void makeRoom(int64_t now) {
    for (auto it = records.begin(); it != records.end();)
        it = now - it->second.last > ForgetAfter ? records.erase(it) : std::next(it);
    // Still full of recent failures: the eldest one goes.
    if ((int)records.size() >= Addresses) {
        auto eldest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->second.last < eldest->second.last)
                eldest = it;
        records.erase(eldest);
    }
}

} // namespace

int wait(const char *address) {
    if (!address)
        return 0;
    std::lock_guard lock(mutex);
    auto it = records.find(address);
    if (it == records.end())
        return 0;
    int64_t left = it->second.until - Time::monotonicMilli();
    return left > 0 ? (int)((left + 999) / 1000) : 0;
}

void failed(const char *address, const char *user) {
    const char *from = address ? address : "?";
    int64_t now = Time::monotonicMilli();
    int failures;
    long long skipped = 0;
    bool log;
    {
        std::lock_guard lock(mutex);
        if (!records.count(from) && (int)records.size() >= Addresses)
            makeRoom(now);
        Record &r = records[from];
        if (now - r.last > ForgetAfter)
            r.failures = 0;
        failures = ++r.failures;
        r.last = now;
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
        Error::error("Login failed for user '%.128s' from [%s] (%d in a row; %lld more failed logins not logged)\n",
                     user ? user : "", from, failures, skipped);
    else
        Error::error("Login failed for user '%.128s' from [%s] (%d in a row)\n", user ? user : "", from, failures);
}

void succeeded(const char *address) {
    if (!address)
        return;
    std::lock_guard lock(mutex);
    records.erase(address);
}

void reset() {
    std::lock_guard lock(mutex);
    records.clear();
    lines = 0;
    unlogged = 0;
}

} // namespace vrel::LoginThrottle
