#pragma once
// The process-wide store of users: owns the database pool configured by server.xml and keeps the
// users it loaded as principals in a bounded cache, and the logins it verified in another (a keyed
// digest of name and password, never the password, for a few minutes and only while the principal and
// its stored hash stay the same), so that an agent logging in on every request does not pay the
// password hash each time. The authenticators check passwords through it,
// sessions get principals back by name, the engine takes its connections from its pool and the user
// administration drops changed users from it. One mutex guards the singleton, the cache and loads;
// a session manager's mutex is taken before it, never after.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "thread/Gate.hpp"
#include "util/Counted.hpp"

namespace marlo {
class ConnectionPool;
}

namespace vrel {

class Principal;
template <class V>
class LRU;

class Realm {
public:
    /** Cached principals; beyond it the least recently used unreferenced one is evicted. */
    static constexpr int CacheLimit = 1000;
    /** Verified logins kept; beyond it the eldest goes. */
    static constexpr int CredentialLimit = 4096;
    /** Seconds a verified login is taken without checking the password against its hash again. */
    static constexpr int CredentialSeconds = 300;
    /** Password checks that may wait, in their three lines together, for one of the hashes at once (one
     *  a core): eight times the cores, at least 48 so that a small machine holds a burst of fresh
     *  addresses' logins without refusing the honest ones among them, and at most 64, half of a
     *  connector's processors, since each waits on one. How long each waits at most (milliseconds)
     *  before the login is answered as busy; the line's length bounds the wait to a few hashes' time,
     *  this only ends it on a machine that no longer keeps up. */
    static int hashQueue();
    static constexpr int HashWait = 10000;
    /** The longest user name, in bytes (the users administration makes none longer): a longer login
     *  name is no user's, and is refused without a look at the database or a hash. */
    static constexpr size_t NameMax = 20;

    /** How a login ended: Remembered is accepted as a login verified a short while ago, without a hash. */
    enum class Verdict { Accepted, Remembered, Refused, Busy };

    /** The singleton, made on first use. */
    static Realm *getInstance();
    /** Frees the pool and the cache and ends the singleton; principals still referenced elsewhere
     *  are purged and deleted by their last holder. */
    static void free();

    /** Takes the pool (must be given: "database"), replacing a previous one, and starts it. */
    void setDatabase(std::unique_ptr<marlo::ConnectionPool> database);
    marlo::ConnectionPool *getDatabase() const noexcept { return database_.get(); }

    /** The user's principal, held for the caller; empty when the user does not exist or cannot be
     *  loaded. */
    Ref<Principal> getPrincipal(const char *name);
    /** The principal, held, when the password verifies; else empty. A name without a user takes as
     *  long: its password is checked against dummyHash. Only hashesAtOnce() checks run at once, the
     *  next hashQueue() wait in the gate's line (Gate) that the caller names; one that waited too long,
     *  or was turned away, is not made, gives Busy and is noted in the log. A name longer than NameMax
     *  is refused at once. */
    Ref<Principal> authenticate(const char *name, const char *password, Verdict *verdict = nullptr,
                                Gate::Line line = Gate::Line::Third);
    /** The principal, held, when this login was verified a short while ago (as authenticate keeps it)
     *  and is still good; else empty, also when the user is not cached or, unless mayWait, when telling
     *  would mean waiting for the realm's mutex. Loads nothing, checks no hash: for a thread that must
     *  not wait, which hands an empty answer to authenticate elsewhere, and for a login that may not be
     *  checked now but is no guess when verified already. */
    Ref<Principal> verified(const char *name, const char *password, bool mayWait = false);
    /** A stored password that no password is known to match, of the form the system sets and of the
     *  cost of the most expensive stored hash seen (at load or at a check), at least the system's own. */
    std::string dummyHash();
    /** Password hashes that run at once: one a core. */
    static int hashesAtOnce();
    /** Drops the user from the cache; holders still referencing it see it purged. */
    void invalidate(const char *name);

    /** What the pool raises on a database error: SQLException with the library's text. */
    [[noreturn]] static void abortHandler(const char *error);

    /** Principals in the cache. */
    int cached() const;
    /** Verified logins in their cache. */
    int credentialsCached() const;

private:
    Realm();
    ~Realm();
    Realm(const Realm &) = delete;
    Realm &operator=(const Realm &) = delete;

    Principal *findPrincipal(const char *name);
    std::unique_ptr<Principal> loadPrincipal(const char *name);
    static void release(Ref<Principal> principal) noexcept;
    std::string credentialKey(const char *name, const char *password) const;
    /** Drops the verified login of the key, if kept; the realm's mutex is held. */
    void forget(const std::string &key);
    /** Raises the stand-in's cost to a stored hash's when that is higher. */
    void noteCost(const Principal &principal);

    struct Verified {
        const Principal *principal; // compared only, never followed: the stamp tells it apart
        std::uint64_t stamp;
        int64_t until; // monotonic milliseconds
        std::list<std::string>::iterator key;
    };

    std::unique_ptr<LRU<Ref<Principal>>> principals_;
    // Verified logins by key (a view of the key in order_), and their keys from the latest to the eldest.
    std::unordered_map<std::string_view, Verified> credentials_;
    std::list<std::string> order_;
    unsigned char credentialSecret_[32];
    std::unique_ptr<marlo::ConnectionPool> database_;
    std::unique_ptr<Gate> hashes_;
    /** Logins answered busy since the last note in the log, and when that was (monotonic ms). */
    std::atomic<int> busy_{0};
    std::atomic<int64_t> busyNoted_{0};
    std::mutex dummyMutex_; // the stand-in, its cost and the dearest seen; never held with the realm's mutex
    std::string dummy_;
    unsigned long long dummyWeight_ = 0;
    unsigned long long dearestPasses_ = 0;
    size_t dearestMemory_ = 0;
};

} // namespace vrel
