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

/** A user's place in front at an address: its latest success there, and the account it counts against. */
struct Trust {
    std::string user;
    std::string account;
    int64_t when;   // monotonic milliseconds
    uint64_t order; // of the latest success among all places: the oldest gives way first
};

std::mutex mutex;
std::condition_variable checked; // a check under way ended
std::unordered_map<std::string, Record> records;
// Places in front by address, of users whose login succeeded there lately while the address failed none
// since; and how many each account holds, and all of them.
std::unordered_map<std::string, std::vector<Trust>> trusted;
std::unordered_map<std::string, int> heldBy;
int placesInFront = 0;
uint64_t successes = 0; // the order of the latest success that earned or kept a place
int waitingInAll[2] = {};  // logins waiting, every address's: of addresses without failures, of the others
int64_t minute = 0;     // start of the current minute of log lines
int lines = 0;          // lines written in it
long long unlogged = 0; // failures not logged since the last line

/** A record in use: checks under way (their outcome is still to be counted) or logins waiting. */
bool inUse(const Record &r) noexcept { return r.pending || r.waiting; }

/** Whether the address failed a login in the last ForgetAfter, though successes cleared the failures
 *  since: its checks wait behind everyone else's, and its successes do not put it first, nor do a
 *  guesser's between logins of its own account. */
bool failedLately(const Record &r, int64_t now) noexcept { return r.last && now - r.last <= ForgetAfter; }

constexpr int64_t TrustFor = TrustHours * 3600 * 1000LL;

/** Whether the name is short enough to be kept: a longer one is measured no further. */
bool keepable(const char *name) noexcept { return name && strnlen(name, NameBytes + 1) <= NameBytes; }

/** The user's place in front at the address, or nullptr. */
Trust *placeOf(const std::string &address, const char *user) {
    if (!keepable(user))
        return nullptr;
    auto at = trusted.find(address);
    if (at == trusted.end())
        return nullptr;
    auto it = std::find_if(at->second.begin(), at->second.end(), [user](const Trust &t) { return t.user == user; });
    return it == at->second.end() ? nullptr : &*it;
}

bool isTrusted(const std::string &address, const char *user, int64_t now) {
    const Trust *t = placeOf(address, user);
    return t && now - t->when <= TrustFor;
}

/** Removes the places of the address that match. */
template <class Match>
void removePlaces(std::unordered_map<std::string, std::vector<Trust>>::iterator at, Match match) {
    std::erase_if(at->second, [&match](const Trust &t) {
        if (!match(t))
            return false;
        if (--heldBy[t.account] <= 0)
            heldBy.erase(t.account);
        placesInFront--;
        return true;
    });
    if (at->second.empty())
        trusted.erase(at);
}

/** Ends every place in front at the address: it failed a login. */
void distrust(const std::string &address) {
    auto at = trusted.find(address);
    if (at != trusted.end())
        removePlaces(at, [](const Trust &) { return true; });
}

/** Removes the oldest place that matches, if any. */
template <class Match>
void removeOldest(Match match) {
    auto eldestAt = trusted.end();
    const Trust *eldest = nullptr;
    for (auto at = trusted.begin(); at != trusted.end(); ++at)
        for (const Trust &t : at->second)
            if (match(at->first, t) && (!eldest || t.order < eldest->order)) {
                eldest = &t;
                eldestAt = at;
            }
    if (eldest)
        removePlaces(eldestAt, [eldest](const Trust &t) { return &t == eldest; });
}

/** A success of user at the address, which failed no login lately: the user's logins from it go first
 *  from now on. The account past its share gives way first, its oldest place; then an address with users
 *  enough, its oldest; then a full table, expired places and else the account that holds the most, so a
 *  newcomer always finds room and an honest visitor's place goes only to its own account's churn or when
 *  one account holds as many as it. */
void trust(const std::string &address, const char *user, const std::string &account, int64_t now) {
    if (!keepable(user))
        return;
    if (Trust *t = placeOf(address, user)) {
        t->when = now;
        t->order = ++successes;
        if (t->account != account) {
            if (--heldBy[t->account] <= 0)
                heldBy.erase(t->account);
            heldBy[account]++;
            t->account = account;
        }
        return;
    }
    if (heldBy.count(account) && heldBy[account] >= TrustedPerAccount)
        removeOldest([&account](const std::string &, const Trust &t) { return t.account == account; });
    auto at = trusted.find(address);
    if (at != trusted.end() && (int)at->second.size() >= TrustedPerAddress)
        removeOldest([&address](const std::string &a, const Trust &) { return a == address; });
    if (placesInFront >= TrustedAddresses) {
        for (auto it = trusted.begin(); it != trusted.end();) {
            auto next = std::next(it);
            removePlaces(it, [now](const Trust &t) { return now - t.when > TrustFor; });
            it = next;
        }
    }
    if (placesInFront >= TrustedAddresses && !heldBy.empty()) {
        auto most = std::max_element(heldBy.begin(), heldBy.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
        std::string greedy = most->first;
        removeOldest([&greedy](const std::string &, const Trust &t) { return t.account == greedy; });
    }
    trusted[address].push_back(Trust{user, account, now, ++successes});
    heldBy[account]++;
    placesInFront++;
}

/** The account a success counts against: the user's row, or its name where that is not known. */
std::string accountOf(const char *user, long long account) {
    return account >= 0 ? "#" + std::to_string(account) : std::string("=") + (user ? user : "");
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

} // namespace

int penalty(const char *address) {
    const int64_t now = Time::monotonicMilli();
    std::lock_guard lock(mutex);
    auto it = records.find(address ? address : "?");
    if (it == records.end())
        return 0;
    expire(it->second, now);
    return now < it->second.until ? (int)((it->second.until - now + 999) / 1000) : 0;
}

Attempt::Attempt(const char *address, const char *user) : address_(address ? address : "?") {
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
            // A user with a success at the address may have all its checks first (agents and
            // administrators behind one address); any other name only one at a time, as from an address
            // without a record, so that a flood's addresses, before any of their checks failed, take no
            // more of the middle line than there are of them, and an account's success there buys its
            // guesses of another name no place in front.
            line_ = failing                          ? Gate::Line::Third
                    : isTrusted(address_, user, now) ? Gate::Line::First
                    : r.pending == 0                 ? Gate::Line::Second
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
        // Only an address that has used its free checks is charged with the server's lack of room: one
        // typo, then a flood, must not turn an honest address's refusals into a wait that doubles. An
        // address below them gives its place back when the attempt goes, and nothing is counted.
        if (it == records.end())
            return;
        expire(it->second, Time::monotonicMilli());
        if (it->second.failures < FreeFailures)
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
        distrust(address_);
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

/** Clears the address's failures of user, and the place of a check that ended (taken). The user's
 *  logins from the address go first from now on when a hash verified the login (hashed) and the address
 *  failed no login lately; a login the realm remembered verifying only keeps a user there, since it cost
 *  no hash: the password of an account on every monitored host must not put any number of addresses
 *  first for nothing. */
void clear(const std::string &address, const char *user, bool taken, bool hashed, long long account) {
    std::lock_guard lock(mutex);
    int64_t now = Time::monotonicMilli();
    auto earn = [&] {
        if (hashed)
            trust(address, user, accountOf(user, account), now);
        else if (Trust *t = isTrusted(address, user, now) ? placeOf(address, user) : nullptr) {
            t->when = now;
            t->order = ++successes;
        }
    };
    auto it = records.find(address);
    if (it == records.end()) {
        earn();
        return;
    }
    Record &r = it->second;
    if (taken && r.pending > 0) {
        r.pending--;
        checked.notify_all();
    }
    if (!failedLately(r, now))
        earn();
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

void Attempt::succeeded(const char *user, bool hashed, long long account) {
    if (!open_)
        return;
    open_ = false;
    clear(address_, user, true, hashed, account);
}

void verified(const char *address, const char *user) { clear(address ? address : "?", user, false, false, -1); }

void forget(const char *user) {
    if (!keepable(user))
        return;
    std::lock_guard lock(mutex);
    for (auto at = trusted.begin(); at != trusted.end();) {
        auto next = std::next(at);
        removePlaces(at, [user](const Trust &t) { return t.user == user; });
        at = next;
    }
}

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
    for (const auto &[address, places] : trusted) {
        bytes += sizeof address + address.capacity() + sizeof places + places.capacity() * sizeof(Trust);
        for (const Trust &t : places)
            bytes += t.user.capacity() + t.account.capacity();
    }
    for (const auto &[account, count] : heldBy)
        bytes += sizeof account + account.capacity() + sizeof count;
    return bytes;
}

void reset() {
    std::lock_guard lock(mutex);
    records.clear();
    trusted.clear();
    heldBy.clear();
    placesInFront = 0;
    lines = 0;
    unlogged = 0;
}

} // namespace vrel::LoginThrottle
