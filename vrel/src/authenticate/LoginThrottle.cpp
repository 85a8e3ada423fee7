#include "authenticate/LoginThrottle.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Error.hpp"
#include "store/Realm.hpp"
#include "thread/Gate.hpp"
#include "util/Time.hpp"

namespace vrel::LoginThrottle {

static_assert(NameBytes == Realm::NameMax, "a name is kept when a user may have it");

namespace {

constexpr int64_t ForgetAfter = 15 * 60 * 1000LL;
/** Longest a login waits for the checks under way at its address to end before it is refused (ms). */
constexpr int64_t InFlightWait = 10000;

struct Record {
    int failures = 0; // counted against the address
    int pending = 0;  // checks under way
    int waiting = 0;  // logins waiting for one of them to end
    int64_t last = 0;  // monotonic milliseconds of the last failure
    int64_t until = 0; // no login is checked before this
    std::vector<std::pair<std::string, int>> names; // the failures above, by the name they tried
};

std::mutex mutex;
std::condition_variable checked; // a check under way ended
std::unordered_map<std::string, Record> records;
// Addresses whose login succeeded lately and that failed none since: monotonic milliseconds of the
// latest success.
std::unordered_map<std::string, int64_t> trusted;
int waitingInAll[2] = {};  // logins waiting, every address's: of addresses without failures, of the others
int64_t minute = 0;     // start of the current minute of log lines
int lines = 0;          // lines written in it
long long unlogged = 0; // failures not logged since the last line

/** A record in use: checks under way (their outcome is still to be counted) or logins waiting. */
bool inUse(const Record &r) noexcept { return r.pending || r.waiting; }

/** Whether the address failed a login in the last ForgetAfter, though successes cleared the failures
 *  since: its checks wait behind everyone else's, its refusals for lack of room count against it, and
 *  its successes do not put it first, nor do a guesser's between logins of its own account. */
bool failedLately(const Record &r, int64_t now) noexcept { return r.last && now - r.last <= ForgetAfter; }

constexpr int64_t TrustFor = TrustHours * 3600 * 1000LL;

bool isTrusted(const std::string &address, int64_t now) {
    auto it = trusted.find(address);
    return it != trusted.end() && now - it->second <= TrustFor;
}

/** A success of the address, which failed no login lately: it goes first from now on. A full table keeps
 *  the addresses it holds (an honest visitor's place is not pushed out by others' churn) and takes no
 *  more until some are a day old. */
void trust(const std::string &address, int64_t now) {
    auto it = trusted.find(address);
    if (it != trusted.end()) {
        it->second = now;
        return;
    }
    if ((int)trusted.size() >= TrustedAddresses)
        std::erase_if(trusted, [now](const auto &t) { return now - t.second > TrustFor; });
    if ((int)trusted.size() < TrustedAddresses)
        trusted.emplace(address, now);
}

/** Records in use stay. */
void makeRoom(int64_t now) {
    for (auto it = records.begin(); it != records.end();)
        it = !inUse(it->second) && now - it->second.last > ForgetAfter ? records.erase(it) : std::next(it);
    if ((int)records.size() < Addresses)
        return;
    // Still full of recent failures: the eldest one goes.
    auto eldest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it)
        if (!inUse(it->second) && (eldest == records.end() || it->second.last < eldest->second.last))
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
    if (!it->second.failures && !inUse(it->second) && !failedLately(it->second, Time::monotonicMilli()))
        records.erase(it);
}

/** Whether the name is short enough to be kept: a longer one is measured no further. */
bool keepable(const char *name) noexcept { return name && strnlen(name, NameBytes + 1) <= NameBytes; }

} // namespace

Attempt::Attempt(const char *address) : address_(address ? address : "?") {
    int64_t now = Time::monotonicMilli();
    // Each check under way may still fail: together with the failures they must stay within the free
    // ones; past those, one at a time, each after its wait. A login past them waits for a check under
    // way to end (one that succeeds frees its place, so honest logins sent together go through), while
    // few enough wait, of the address and in all; it is refused at once when too many do, and when the
    // wait takes too long. The record stays while a check is under way or a login waits.
    int64_t deadline = now + InFlightWait;
    int counted = -1; // the count of waiting logins it is in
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
            break;
        }
        bool failing = failedLately(r, now);
        if (r.failures + r.pending < FreeFailures || r.pending == 0) {
            // An address with a success may have all its checks first (agents and administrators behind
            // one address); one without a record only one at a time, so that a flood's addresses, before
            // any of their checks failed, take no more of the middle line than there are of them.
            line_ = failing                    ? Gate::Line::Third
                    : isTrusted(address_, now) ? Gate::Line::First
                    : r.pending == 0           ? Gate::Line::Second
                                               : Gate::Line::Third;
            r.pending++;
            open_ = true;
            break;
        }
        // Past its own share of waiting logins an address is refused at once: one with failures waits
        // for them (429), one without is told the server is busy, which costs it nothing (agents behind
        // one address post again).
        if (counted < 0 && r.waiting >= WaitingPerAddress) {
            if (failing)
                wait_ = 1;
            else
                full_ = true;
            break;
        }
        // The server's room for waiting logins is full of others', or the checks under way, which wait
        // for the server's room themselves, took too long: an address without failures is not charged
        // with that (answered busy), one with failures waits as its failures make it.
        if (now >= deadline || (counted < 0 && waitingInAll[failing] >= WaitingInAll)) {
            if (failing)
                wait_ = 1;
            else
                full_ = true;
            break;
        }
        if (counted < 0) {
            counted = failing;
            r.waiting++;
            waitingInAll[counted]++;
        }
        checked.wait_for(lock, std::chrono::milliseconds(deadline - now));
        now = Time::monotonicMilli();
    }
    if (counted >= 0) {
        waitingInAll[counted]--;
        auto it = records.find(address_);
        if (it != records.end() && it->second.waiting > 0) { // reset may have forgotten it meanwhile
            it->second.waiting--;
            dropIfEmpty(it);
        }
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

void Attempt::failed(const char *user) { count(user, true); }

void Attempt::busy(const char *user) {
    if (!open_)
        return;
    {
        std::lock_guard lock(mutex);
        auto it = records.find(address_);
        // A clean address gives its place back when the attempt goes, and nothing is counted.
        if (it == records.end() || !failedLately(it->second, Time::monotonicMilli()))
            return;
    }
    count(user, false);
}

void Attempt::count(const char *user, bool logged) {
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
        trusted.erase(address_);
        if (keepable(name)) {
            auto named = std::find_if(r.names.begin(), r.names.end(), [name](const auto &n) { return n.first == name; });
            if (named != r.names.end())
                named->second++;
            else if ((int)r.names.size() < NamesPerAddress)
                r.names.emplace_back(name, 1);
        }
        if (failures >= FreeFailures) {
            int doublings = std::min(failures - FreeFailures, 6);
            r.until = now + std::min<int64_t>(FirstWait * 1000LL << doublings, MostWait * 1000LL);
        }
        if (now - minute >= 60000) {
            minute = now;
            lines = 0;
        }
        log = logged && lines < LinesPerMinute;
        if (log) {
            lines++;
            skipped = unlogged;
            unlogged = 0;
        } else if (logged)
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

/** Clears the address's failures of user, and the place of a check that ended (taken). The address goes
 *  first from now on when a hash verified the login (hashed) and it failed no login lately; a login the
 *  realm remembered verifying only keeps it there, since it cost no hash: the password of an account on
 *  every monitored host must not put any number of addresses first for nothing. */
void clear(const std::string &address, const char *user, bool taken, bool hashed) {
    std::lock_guard lock(mutex);
    int64_t now = Time::monotonicMilli();
    auto it = records.find(address);
    if (it == records.end()) {
        if (hashed || isTrusted(address, now))
            trust(address, now);
        return;
    }
    Record &r = it->second;
    if (taken && r.pending > 0) {
        r.pending--;
        checked.notify_all();
    }
    if (!failedLately(r, now) && (hashed || isTrusted(address, now)))
        trust(address, now);
    auto named = keepable(user) ? std::find_if(r.names.begin(), r.names.end(), [user](const auto &n) { return n.first == user; })
                                : r.names.end();
    if (named != r.names.end()) {
        r.failures = std::max(0, r.failures - named->second);
        r.names.erase(named);
        if (r.failures < FreeFailures)
            r.until = 0;
    }
    dropIfEmpty(it);
}

} // namespace

void Attempt::succeeded(const char *user, bool hashed) {
    if (!open_)
        return;
    open_ = false;
    clear(address_, user, true, hashed);
}

void verified(const char *address, const char *user) { clear(address ? address : "?", user, false, false); }

int waiting() {
    std::lock_guard lock(mutex);
    return waitingInAll[0] + waitingInAll[1];
}

size_t stored() {
    std::lock_guard lock(mutex);
    size_t bytes = 0;
    for (const auto &[address, r] : records) {
        bytes += sizeof address + address.capacity() + sizeof r + r.names.capacity() * sizeof r.names.front();
        for (const auto &n : r.names)
            bytes += n.first.capacity();
    }
    for (const auto &[address, when] : trusted)
        bytes += sizeof address + address.capacity() + sizeof when;
    return bytes;
}

void reset() {
    std::lock_guard lock(mutex);
    records.clear();
    trusted.clear();
    lines = 0;
    unlogged = 0;
}

} // namespace vrel::LoginThrottle
