#include "authenticate/LoginThrottle.hpp"

#include <algorithm>
#include <atomic>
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
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "thread/Gate.hpp"
#include "util/Time.hpp"

namespace vrel::LoginThrottle {

static_assert(NameBytes == Realm::NameMax, "a name is kept when a user may have it");

namespace {

constexpr int64_t ForgetAfter = 15 * 60 * 1000LL;
/** Longest a login waits for the checks under way at its address to end before it is refused (ms). */
constexpr int64_t InFlightWait = 10000;

/** A name the address failed a login of, or had a login of refused while it waited; kept until a
 *  login of that name succeeds there, or the address's failures are forgotten. */
struct Named {
    std::string name;
    int failures = 0;     // of those counted against the address
    bool refused = false; // a login answered 429
};

/** Logins of a name from the address that are under way: checked, waiting, or on their way from a
 *  loop to a processor (handed, the latest at handedAt) whose attempt has not taken them up yet. */
struct UnderWay {
    std::string name;
    int attempts = 0;
    int handed = 0;
    int64_t handedAt = 0;
};

struct Record {
    int failures = 0; // counted against the address
    int pending = 0;  // checks under way
    int waiting = 0;  // logins waiting for one of them to end
    int64_t last = 0;  // monotonic milliseconds of the last failure
    int64_t until = 0; // no login is checked before this
    std::vector<Named> names; // the failures above and the refused logins, by the name they tried
    bool dropped = false;     // a name of those was not kept: too long, or names was full
    std::vector<UnderWay> underWay;
    int64_t crowdedUntil = 0; // logins of more names were handed off than are kept: every name is under way
    // Logins answered 429 since the address's last line about them, by name (the others together).
    std::vector<std::pair<std::string, long long>> refusals;
    long long refusedOthers = 0;
    int64_t refusalLine = 0; // when that line was written (0: none yet)
};

std::mutex mutex;
std::condition_variable checked; // a check under way ended
std::unordered_map<std::string, Record> records;
int waitingInAll[2] = {};  // logins waiting, every address's: of addresses without failures, of the others
int64_t minute = 0;     // start of the current minute of log lines
int lines = 0;          // lines written in it
long long unlogged = 0; // failures not logged since the last line
int64_t refusalSweep = 0; // when the addresses' lines of refused logins were last looked at
std::vector<std::string> queued; // lines to write once the mutex is released
std::atomic<bool> anyQueued{false};

/** Whether logins handed from a loop to a processor still count as under way. */
bool handedLately(int64_t at, int64_t now) noexcept { return now - at < InFlightWait; }

/** A record in use: checks under way (their outcome is still to be counted), or logins waiting or on
 *  their way. */
bool inUse(const Record &r) noexcept { return r.pending || r.waiting || !r.underWay.empty() || r.crowdedUntil; }

/** Whether the address failed a login in the last ForgetAfter, though successes cleared the failures
 *  since: its checks wait behind everyone else's, and its successes do not put it first, nor do a
 *  guesser's between logins of its own account. */
bool failedLately(const Record &r, int64_t now) noexcept { return r.last && now - r.last <= ForgetAfter; }

constexpr int64_t TrustFor = TrustHours * 3600 * 1000LL;

/** Whether the name is short enough to be kept: a longer one is measured no further. */
bool keepable(const char *name) noexcept { return name && strnlen(name, NameBytes + 1) <= NameBytes; }

/** A user's place at an address: its latest success there, and the account it counts against. */
struct Trust {
    std::string user;
    std::string account;
    int64_t when;   // monotonic milliseconds
    uint64_t order; // of the latest success among all places: the oldest gives way first
};

/**
 * Places of users at addresses, each earned by a success of the user there, kept TrustHours. One account
 * holds at most TrustedPerAccount of them whatever names it takes, an address TrustedPerAddress users,
 * the table TrustedAddresses: past those, the account's (or the address's) oldest gives way, then expired
 * places, then the oldest of the account that holds the most, so a newcomer always finds room and an
 * honest visitor's place goes only to its own account's churn or when one account holds as many as it.
 */
class Places {
public:
    /** The user's place at the address, or nullptr. */
    Trust *find(const std::string &address, const char *user) {
        if (!keepable(user))
            return nullptr;
        auto at = byAddress_.find(address);
        if (at == byAddress_.end())
            return nullptr;
        auto it = std::find_if(at->second.begin(), at->second.end(), [user](const Trust &t) { return t.user == user; });
        return it == at->second.end() ? nullptr : &*it;
    }
    /** The user's place at the address, when it is not older than TrustHours. */
    Trust *held(const std::string &address, const char *user, int64_t now) {
        Trust *t = find(address, user);
        return t && now - t->when <= TrustFor ? t : nullptr;
    }
    /** Keeps the place as if earned now. */
    void renew(Trust &t, int64_t now) {
        t.when = now;
        t.order = ++order_;
    }
    /** A success of user at the address, counted against account. */
    void earn(const std::string &address, const char *user, const std::string &account, int64_t now) {
        if (!keepable(user))
            return;
        if (Trust *t = find(address, user)) {
            renew(*t, now);
            if (t->account != account) {
                if (--heldBy_[t->account] <= 0)
                    heldBy_.erase(t->account);
                heldBy_[account]++;
                t->account = account;
            }
            return;
        }
        if (heldBy_.count(account) && heldBy_[account] >= TrustedPerAccount)
            removeOldest([&account](const std::string &, const Trust &t) { return t.account == account; });
        auto at = byAddress_.find(address);
        if (at != byAddress_.end() && (int)at->second.size() >= TrustedPerAddress)
            removeOldest([&address](const std::string &a, const Trust &) { return a == address; });
        if (count_ >= TrustedAddresses) {
            for (auto it = byAddress_.begin(); it != byAddress_.end();) {
                auto next = std::next(it);
                removePlaces(it, [now](const Trust &t) { return now - t.when > TrustFor; });
                it = next;
            }
        }
        if (count_ >= TrustedAddresses && !heldBy_.empty()) {
            auto most = std::max_element(heldBy_.begin(), heldBy_.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
            std::string greedy = most->first;
            removeOldest([&greedy](const std::string &, const Trust &t) { return t.account == greedy; });
        }
        byAddress_[address].push_back(Trust{user, account, now, ++order_});
        heldBy_[account]++;
        count_++;
    }
    /** Ends every place at the address. */
    void dropAddress(const std::string &address) {
        auto at = byAddress_.find(address);
        if (at != byAddress_.end())
            removePlaces(at, [](const Trust &) { return true; });
    }
    /** Ends every place of the name, at every address. */
    void dropUser(const char *user) {
        for (auto at = byAddress_.begin(); at != byAddress_.end();) {
            auto next = std::next(at);
            removePlaces(at, [user](const Trust &t) { return t.user == user; });
            at = next;
        }
    }
    void clear() {
        byAddress_.clear();
        heldBy_.clear();
        count_ = 0;
    }
    size_t bytes() const {
        size_t bytes = 0;
        for (const auto &[address, places] : byAddress_) {
            bytes += sizeof address + address.capacity() + sizeof places + places.capacity() * sizeof(Trust);
            for (const Trust &t : places)
                bytes += t.user.capacity() + t.account.capacity();
        }
        for (const auto &[account, count] : heldBy_)
            bytes += sizeof account + account.capacity() + sizeof count;
        return bytes;
    }

private:
    using Table = std::unordered_map<std::string, std::vector<Trust>>;

    /** Removes the places of the address that match. */
    template <class Match>
    void removePlaces(Table::iterator at, Match match) {
        std::erase_if(at->second, [&](const Trust &t) {
            if (!match(t))
                return false;
            if (--heldBy_[t.account] <= 0)
                heldBy_.erase(t.account);
            count_--;
            return true;
        });
        if (at->second.empty())
            byAddress_.erase(at);
    }
    /** Removes the oldest place that matches, if any. */
    template <class Match>
    void removeOldest(Match match) {
        auto eldestAt = byAddress_.end();
        const Trust *eldest = nullptr;
        for (auto at = byAddress_.begin(); at != byAddress_.end(); ++at)
            for (const Trust &t : at->second)
                if (match(at->first, t) && (!eldest || t.order < eldest->order)) {
                    eldest = &t;
                    eldestAt = at;
                }
        if (eldest)
            removePlaces(eldestAt, [eldest](const Trust &t) { return &t == eldest; });
    }

    Table byAddress_;
    std::unordered_map<std::string, int> heldBy_; // places by account
    int count_ = 0;
    uint64_t order_ = 0; // of the latest success that earned or kept a place
};

// Places in front: users whose login succeeded at the address by a hash while the address failed none
// since (any failure there ends them). Places of checked logins: users whose login succeeded at the
// address after its turn among the address's checks (hashed or not); a failure ends none of them, since
// what the address failed since is told by name (Record::names).
Places trusted;
Places known;

/** The account a success counts against: the user's row, or its name where that is not known. */
std::string accountOf(const char *user, long long account) {
    return account >= 0 ? "#" + std::to_string(account) : std::string("=") + (user ? user : "");
}

/** Queues a line to write once the mutex is released. */
void queue(std::string line) {
    queued.push_back(std::move(line));
    anyQueued = true;
}

/** A line of the address's logins refused since its last one, by name; they are forgotten. */
std::string refusalLine(const std::string &address, Record &r, int64_t now) {
    long long all = r.refusedOthers;
    std::string named;
    for (const auto &[name, count] : r.refusals) {
        all += count;
        named += (named.empty() ? "'" : ", '") + name + "' " + std::to_string(count);
    }
    if (r.refusedOthers)
        named += (named.empty() ? "other names " : "; other names ") + std::to_string(r.refusedOthers);
    r.refusals.clear();
    r.refusedOthers = 0;
    r.refusalLine = now;
    return "Refused " + std::to_string(all) + " login" + (all == 1 ? "" : "s") + " from [" + address +
           "] while it waited after failed logins (by user name: " + named + ")";
}

/** Once a minute, the lines of every address whose refused logins are due. */
void sweepRefusals(int64_t now) {
    if (now - refusalSweep < 60000)
        return;
    refusalSweep = now;
    for (auto &[address, r] : records)
        if ((!r.refusals.empty() || r.refusedOthers) && now - r.refusalLine >= 60000)
            queue(refusalLine(address, r, now));
}

/** Writes the lines queued; the mutex is not held. */
void writeQueued() {
    if (!anyQueued)
        return;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex);
        lines.swap(queued);
        anyQueued = false;
    }
    for (const std::string &line : lines)
        Error::error("%s\n", line.c_str());
}

/** The entry of name among the address's failed and refused names; made when add, unless the name is
 *  too long or the list full, which marks the record as having dropped one. */
Named *nameOf(Record &r, const char *name, bool add) {
    if (keepable(name)) {
        auto it = std::find_if(r.names.begin(), r.names.end(), [name](const Named &n) { return n.name == name; });
        if (it != r.names.end())
            return &*it;
        if (add && (int)r.names.size() < NamesPerAddress)
            return &r.names.emplace_back(Named{name});
    }
    if (add)
        r.dropped = true;
    return nullptr;
}

/** A login of user answered 429 while the address waits: its name is marked (no login of it verified
 *  lately is taken at the address without a check until one succeeds there), and counted for the log. */
void refuse(const std::string &address, Record &r, const char *user, int64_t now) {
    if (!user)
        ; // not told which: nothing to mark
    else if (Named *n = nameOf(r, user, true))
        n->refused = true;
    auto it = keepable(user) ? std::find_if(r.refusals.begin(), r.refusals.end(), [user](const auto &c) { return c.first == user; })
                             : r.refusals.end();
    if (it != r.refusals.end())
        it->second++;
    else if (keepable(user) && (int)r.refusals.size() < NamesPerAddress)
        r.refusals.emplace_back(user, 1);
    else
        r.refusedOthers++;
    if (now - r.refusalLine >= 60000)
        queue(refusalLine(address, r, now));
}

UnderWay *underWayOf(Record &r, const char *user) {
    auto it = std::find_if(r.underWay.begin(), r.underWay.end(), [user](const UnderWay &u) { return u.name == user; });
    return it == r.underWay.end() ? nullptr : &*it;
}

/** Drops what no longer counts as under way. */
void pruneUnderWay(Record &r, int64_t now) {
    std::erase_if(r.underWay, [now](const UnderWay &u) { return !u.attempts && !(u.handed && handedLately(u.handedAt, now)); });
    if (r.crowdedUntil && r.crowdedUntil <= now)
        r.crowdedUntil = 0;
}

/** An attempt of user begins (add) or ends. Names too long to be a user's are not followed: no login
 *  verified lately carries one. */
void follow(Record &r, const char *user, bool add) {
    if (!keepable(user))
        return;
    UnderWay *u = underWayOf(r, user);
    if (add) {
        if (!u)
            u = &r.underWay.emplace_back(UnderWay{user});
        u->attempts++;
    } else if (u && u->attempts > 0) {
        u->attempts--;
        pruneUnderWay(r, Time::monotonicMilli());
    }
}

/** Forgets the address; its refused logins not written yet are. */
std::unordered_map<std::string, Record>::iterator forgetAddress(std::unordered_map<std::string, Record>::iterator it, int64_t now) {
    if (!it->second.refusals.empty() || it->second.refusedOthers)
        queue(refusalLine(it->first, it->second, now));
    return records.erase(it);
}

/** Records in use stay. */
void makeRoom(int64_t now) {
    for (auto &[address, r] : records)
        pruneUnderWay(r, now);
    for (auto it = records.begin(); it != records.end();)
        it = !inUse(it->second) && now - it->second.last > ForgetAfter ? forgetAddress(it, now) : std::next(it);
    if ((int)records.size() < Addresses)
        return;
    // Still full of recent failures: the eldest one goes.
    auto eldest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it)
        if (!inUse(it->second) && (eldest == records.end() || it->second.last < eldest->second.last))
            eldest = it;
    if (eldest != records.end())
        forgetAddress(eldest, now);
}

/** Failures older than ForgetAfter are forgotten when the address is next seen, with the names. */
void expire(Record &r, int64_t now) {
    if ((r.failures || !r.names.empty() || r.dropped) && now - r.last > ForgetAfter) {
        r.failures = 0;
        r.until = 0;
        r.names.clear();
        r.dropped = false;
    }
    pruneUnderWay(r, now);
}

/** Drops the address's record once it holds nothing. */
void dropIfEmpty(std::unordered_map<std::string, Record>::iterator it) {
    const Record &r = it->second;
    const int64_t now = Time::monotonicMilli();
    if (!r.failures && r.names.empty() && !r.dropped && !inUse(r) && !failedLately(r, now))
        forgetAddress(it, now);
}

/** The address's record, made when there is none. */
Record &recordOf(const std::string &address, int64_t now) {
    auto it = records.find(address);
    if (it == records.end()) {
        if ((int)records.size() >= Addresses)
            makeRoom(now);
        it = records.emplace(address, Record{}).first;
    }
    return it->second;
}

} // namespace

Attempt::Attempt(const char *address, const char *user)
    : address_(address ? address : "?"), user_(user ? user : ""), named_(user != nullptr) {
    int64_t now = Time::monotonicMilli();
    // Each check under way may still fail: together with the failures they must stay within the free
    // ones; past those, one at a time, each after its wait. A login past them waits for a check under
    // way to end (one that succeeds frees its place, so honest logins sent together go through), while
    // few enough wait, of the address and in all; it is refused at once when too many do, and when the
    // wait takes too long. The record stays while a check is under way or a login waits.
    int64_t deadline = now + InFlightWait;
    int counted = -1; // the count of waiting logins it is in
    std::unique_lock lock(mutex);
    sweepRefusals(now);
    for (;;) {
        Record &r = recordOf(address_, now);
        expire(r, now);
        if (now < r.until) {
            wait_ = (int)((r.until - now + 999) / 1000);
            refuse(address_, r, user, now);
            break;
        }
        bool failing = failedLately(r, now);
        if (r.failures + r.pending < FreeFailures || r.pending == 0) {
            // A user with a success at the address may have all its checks first (agents and
            // administrators behind one address); any other name only one at a time, as from an address
            // without a record, so that a flood's addresses, before any of their checks failed, take no
            // more of the middle line than there are of them, and an account's success there buys its
            // guesses of another name no place in front.
            line_ = failing                                ? Gate::Line::Third
                    : trusted.held(address_, user, now)    ? Gate::Line::First
                    : r.pending == 0                       ? Gate::Line::Second
                                                           : Gate::Line::Third;
            r.pending++;
            follow(r, user, true);
            open_ = true;
            break;
        }
        // Past its own share of waiting logins an address is refused at once: one with failures waits
        // for them (429), one without is told the server is busy, which costs it nothing (agents behind
        // one address post again).
        // The server's room for waiting logins is full of others', or the checks under way, which wait
        // for the server's room themselves, took too long: an address without failures is not charged
        // with that (answered busy), one with failures waits as its failures make it.
        if ((counted < 0 && r.waiting >= WaitingPerAddress) || now >= deadline ||
            (counted < 0 && waitingInAll[failing] >= WaitingInAll)) {
            if (failing) {
                wait_ = 1;
                refuse(address_, r, user, now);
            } else
                full_ = true;
            break;
        }
        if (counted < 0) {
            counted = failing;
            r.waiting++;
            follow(r, user, true);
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
            follow(it->second, user, false);
            dropIfEmpty(it);
        }
    }
    lock.unlock();
    writeQueued();
}

Attempt::~Attempt() {
    if (!open_)
        return;
    {
        std::lock_guard lock(mutex);
        auto it = records.find(address_);
        if (it == records.end())
            return;
        it->second.pending--;
        follow(it->second, named_ ? user_.c_str() : nullptr, false);
        dropIfEmpty(it);
        checked.notify_all();
    }
    writeQueued();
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
        follow(r, named_ ? user_.c_str() : nullptr, false);
        checked.notify_all();
        expire(r, now);
        failures = ++r.failures;
        r.last = now;
        trusted.dropAddress(address_);
        if (Named *n = nameOf(r, name, true))
            n->failures++;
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
    writeQueued();
    if (!log)
        return;
    if (skipped)
        Error::error("Login failed for user '%.128s' from [%s] (%d in a row; %lld more failed logins not logged)\n", name,
                     address_.c_str(), failures, skipped);
    else
        Error::error("Login failed for user '%.128s' from [%s] (%d in a row)\n", name, address_.c_str(), failures);
}

namespace {

/** Clears the address's failures and refused logins of user, and the place of a check that ended
 *  (taken; attempted: the name that attempt was made for). A checked login gives the user a place among the address's checked logins, and when a
 *  hash verified it (hashed) while the address failed no login lately, a place in front; a login the
 *  realm remembered verifying only keeps a user in front, since it cost no hash: the password of an
 *  account on every monitored host must not put any number of addresses first for nothing. No place is
 *  given for a principal the realm dropped meanwhile (its user renamed or deleted, whose places of the
 *  old name were forgotten, or given a new password): whoever takes the name next has earned none. */
void clear(const std::string &address, const char *user, bool taken, const char *attempted, bool hashed, const Principal *principal) {
    std::lock_guard lock(mutex);
    int64_t now = Time::monotonicMilli();
    const bool named = !principal || !principal->isPurged();
    const std::string account = accountOf(user, principal ? principal->getId() : -1);
    auto earn = [&] {
        if (hashed)
            trusted.earn(address, user, account, now);
        else if (Trust *t = trusted.held(address, user, now))
            trusted.renew(*t, now);
    };
    if (named && taken)
        known.earn(address, user, account, now);
    auto it = records.find(address);
    if (it == records.end()) {
        if (named)
            earn();
        return;
    }
    Record &r = it->second;
    if (taken && r.pending > 0) {
        r.pending--;
        follow(r, attempted, false);
        checked.notify_all();
    }
    if (named && !failedLately(r, now))
        earn();
    auto n = keepable(user) ? std::find_if(r.names.begin(), r.names.end(), [user](const Named &n) { return n.name == user; })
                            : r.names.end();
    if (n != r.names.end()) {
        r.failures = std::max(0, r.failures - n->failures);
        r.names.erase(n);
        if (r.failures < FreeFailures)
            r.until = 0;
    }
    dropIfEmpty(it);
}

} // namespace

void Attempt::succeeded(const char *user, bool hashed, const Principal *principal) {
    if (!open_)
        return;
    open_ = false;
    clear(address_, user, true, named_ ? user_.c_str() : nullptr, hashed, principal);
    writeQueued();
}

void verified(const char *address, const char *user) {
    clear(address ? address : "?", user, false, nullptr, false, nullptr);
    writeQueued();
}

bool takesVerified(const char *address, const char *user) {
    if (!keepable(user) || !*user)
        return false;
    const std::string at = address ? address : "?";
    const int64_t now = Time::monotonicMilli();
    bool takes = true;
    {
        std::lock_guard lock(mutex);
        sweepRefusals(now);
        if (!known.held(at, user, now))
            takes = false;
        else if (auto it = records.find(at); it != records.end()) {
            Record &r = it->second;
            expire(r, now);
            const UnderWay *u = underWayOf(r, user);
            takes = !r.dropped && (int)r.names.size() < NamesPerAddress && !nameOf(r, user, false) && !r.crowdedUntil &&
                    !(u && (u->attempts || (u->handed && handedLately(u->handedAt, now))));
        }
    }
    writeQueued();
    return takes;
}

void handedOff(const char *address, const char *user) {
    if (!keepable(user) || !*user)
        return;
    const std::string at = address ? address : "?";
    const int64_t now = Time::monotonicMilli();
    {
        std::lock_guard lock(mutex);
        sweepRefusals(now);
        Record &r = recordOf(at, now);
        expire(r, now);
        UnderWay *u = underWayOf(r, user);
        if (!u && (int)r.underWay.size() >= NamesPerAddress)
            r.crowdedUntil = now + InFlightWait;
        else {
            if (!u)
                u = &r.underWay.emplace_back(UnderWay{user});
            u->handed++;
            u->handedAt = now;
        }
    }
    writeQueued();
}

void arrived(const char *address, const char *user) {
    if (!keepable(user))
        return;
    std::lock_guard lock(mutex);
    auto it = records.find(address ? address : "?");
    if (it == records.end())
        return;
    if (UnderWay *u = underWayOf(it->second, user); u && u->handed > 0) {
        u->handed--;
        pruneUnderWay(it->second, Time::monotonicMilli());
    }
}

void forget(const char *user) {
    if (!keepable(user))
        return;
    std::lock_guard lock(mutex);
    trusted.dropUser(user);
    known.dropUser(user);
}

int waiting() {
    std::lock_guard lock(mutex);
    return waitingInAll[0] + waitingInAll[1];
}

size_t stored() {
    std::lock_guard lock(mutex);
    size_t bytes = 0;
    for (const auto &[address, r] : records) {
        bytes += sizeof address + address.capacity() + sizeof r + r.names.capacity() * sizeof(Named) +
                 r.underWay.capacity() * sizeof(UnderWay) + r.refusals.capacity() * sizeof r.refusals.front();
        for (const Named &n : r.names)
            bytes += n.name.capacity();
        for (const UnderWay &u : r.underWay)
            bytes += u.name.capacity();
        for (const auto &c : r.refusals)
            bytes += c.first.capacity();
    }
    return bytes + trusted.bytes() + known.bytes();
}

void reset() {
    std::lock_guard lock(mutex);
    records.clear();
    trusted.clear();
    known.clear();
    lines = 0;
    unlogged = 0;
    refusalSweep = 0;
    queued.clear();
    anyQueued = false;
}

} // namespace vrel::LoginThrottle
