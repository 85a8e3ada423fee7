#include "store/Realm.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <sodium.h>

#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "store/Principal.hpp"
#include "ssl/Crypto.hpp"
#include "thread/Gate.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "util/LRU.hpp"
#include "util/Random.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

std::mutex &realmMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read without the mutex once made: a login on a connector's loop never waits for a load that holds it.
std::atomic<Realm *> instance{nullptr};

} // namespace

// Every cached principal carries one reference held by the cache itself: a principal is deleted
// only by whoever drops the last reference after it left the cache, so a reader never holds a
// freed one.
Realm::Realm()
    : principals_(std::make_unique<LRU<Ref<Principal>>>(CacheLimit)),
      credentials_(CredentialLimit), hashes_(std::make_unique<Gate>(hashesAtOnce(), hashQueue(), HashWait)) {
    static_assert(sizeof credentialSecret_ >= crypto_generichash_KEYBYTES);
    Random::bytes(credentialSecret_, crypto_generichash_KEYBYTES);
}

Realm::~Realm() {
    sodium_memzero(credentialSecret_, sizeof credentialSecret_);
    database_.reset();
    while (Ref<Principal> principal = principals_->removeEldest())
        release(std::move(principal));
}

Realm *Realm::getInstance() {
    if (Realm *made = instance.load(std::memory_order_acquire))
        return made;
    std::lock_guard lock(realmMutex());
    if (!instance.load(std::memory_order_relaxed))
        instance.store(new Realm(), std::memory_order_release);
    return instance.load(std::memory_order_relaxed);
}

void Realm::free() {
    std::lock_guard lock(realmMutex());
    delete instance.exchange(nullptr);
}

// Purged before the cache's reference goes, so whoever drops the last one frees it.
void Realm::release(Ref<Principal> principal) noexcept { principal->purge(); }

void Realm::abortHandler(const char *error) { THROW(marlo::SQLException, "%s", error); }

void Realm::setDatabase(std::unique_ptr<marlo::ConnectionPool> database) {
    VREL_ASSERT(database);
    std::lock_guard lock(realmMutex());
    database_.reset();
    database_ = std::move(database);
    database_->setAbortHandler(&Realm::abortHandler);
    database_->start();
}

int Realm::cached() const {
    std::lock_guard lock(realmMutex());
    return principals_->length();
}

int Realm::credentialsCached() const {
    std::lock_guard lock(realmMutex());
    return (int)credentials_.size();
}

// The name's length goes first, so that no other name and password give the same input.
std::string Realm::credentialKey(const char *name, const char *password) const {
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash_state state;
    crypto_generichash_init(&state, credentialSecret_, crypto_generichash_KEYBYTES, sizeof digest);
    const uint64_t length = strlen(name);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(&length), sizeof length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(name), length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(password), strlen(password));
    crypto_generichash_final(&state, digest, sizeof digest);
    sodium_memzero(&state, sizeof state);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::unique_ptr<Principal> Realm::loadPrincipal(const char *name) {
    if (!database_) {
        Error::debug("Cannot load Principal - no Realm database defined\n");
        return nullptr;
    }
    marlo::Connection db = database_->getConnection();
    if (!db) {
        Error::error("Realm: Cannot load Principal (%s) -- Realm Connection not available\n", name);
        return nullptr;
    }
    std::unique_ptr<Principal> principal;
    try {
        // The database may compare loosely (blanks at the end, case): only the row whose name is the
        // one given, byte for byte, is this user; another spelling would be a second name for it.
        marlo::PreparedStatement &user = db.prepareStatement("SELECT id, password, uname FROM users WHERE uname=?;");
        user.setString(1, name);
        marlo::ResultSet &row = user.executeQuery();
        bool found = false;
        long long id = 0;
        std::string password;
        while (!found && row.next())
            if (Str::isByteEqual(row.getString(3), name)) {
                found = true;
                id = row.getLLong(1);
                const char *stored = row.getString(2);
                password = stored ? stored : "";
            }
        if (found) {
            principal = std::make_unique<Principal>(name, password.c_str(), id);
            marlo::PreparedStatement &roles =
                db.prepareStatement("SELECT r.role FROM roles r, userroles ur WHERE r.id=ur.roleid AND ur.userid=?;");
            roles.setLLong(1, id);
            marlo::ResultSet &role = roles.executeQuery();
            while (role.next())
                if (const char *text = role.getString(1))
                    principal->addRole(text);
        }
    } catch (const Exception &e) {
        Error::error("Realm: Cannot load Principal, %s -- %s\n", e.name(), e.message());
        return nullptr;
    }
    return principal;
}

Principal *Realm::findPrincipal(const char *name) {
    if (Principal *principal = principals_->get(name).get())
        return principal;
    std::unique_ptr<Principal> loaded = loadPrincipal(name);
    if (!loaded)
        return nullptr;
    if (principals_->length() >= CacheLimit) {
        // Only the cache holds a principal whose count is 1; one referenced elsewhere stays, so
        // with every entry in use the cache grows past its limit.
        Principal *victim = nullptr;
        principals_->rewind();
        while (Principal *p = principals_->next().get())
            if (p->refcount() <= 1) {
                victim = p;
                break;
            }
        if (victim)
            release(principals_->remove(victim->getName()));
    }
    Principal *principal = loaded.release();
    principals_->put(principal->getName(), Ref<Principal>(principal));
    return principal;
}

Ref<Principal> Realm::getPrincipal(const char *name) {
    if (!name || !*name)
        return nullptr;
    Ref<Principal> principal;
    {
        std::lock_guard lock(realmMutex());
        principal = Ref<Principal>(findPrincipal(name));
    }
    if (principal)
        noteCost(*principal);
    return principal;
}

int Realm::hashesAtOnce() {
    static const int cores = std::max(1, (int)std::thread::hardware_concurrency());
    return cores;
}

int Realm::hashQueue() { return std::clamp(8 * hashesAtOnce(), 48, 64); }

// A password hash of the form every password is stored in, of a random password nobody knows; made on
// the first login of a name that has no user, and again once a dearer stored hash has turned up, so a
// missing name never answers faster than an imported user whose hash costs more than ours.
std::string Realm::dummyHash() {
    std::lock_guard lock(dummyMutex_);
    Crypto::PasswordCost want = Crypto::sodiumPasswordCost(), dearest{dearestPasses_, dearestMemory_};
    if (dearest.weight() > want.weight())
        want = dearest;
    if (dummy_.empty() || dummyWeight_ < want.weight()) {
        std::string made = Crypto::sodiumPassword(Crypto::sessionId().c_str(), want);
        if (!made.empty() || dummy_.empty()) {
            dummy_ = made;
            dummyWeight_ = want.weight();
        }
    }
    return dummy_;
}

void Realm::noteCost(const Principal &principal) {
    // A stored hash is the administrator's; one beyond these would not verify in reasonable time anyway.
    constexpr unsigned long long MostPasses = 64;
    constexpr size_t MostMemory = (size_t)1 << 30;
    Crypto::PasswordCost cost;
    if (!principal.hashCost(cost.opslimit, cost.memlimit))
        return;
    cost.opslimit = std::min(cost.opslimit, MostPasses);
    cost.memlimit = std::min(cost.memlimit, MostMemory);
    std::lock_guard lock(dummyMutex_);
    if (cost.weight() > Crypto::PasswordCost{dearestPasses_, dearestMemory_}.weight()) {
        dearestPasses_ = cost.opslimit;
        dearestMemory_ = cost.memlimit;
    }
}

Ref<Principal> Realm::authenticate(const char *name, const char *password, Verdict *verdict, Gate::Line line) {
    Verdict ignored;
    Verdict &outcome = verdict ? *verdict : ignored;
    outcome = Verdict::Refused;
    if (!name || !*name || !password || !*password || strnlen(name, NameMax + 1) > NameMax)
        return nullptr;
    const std::string key = credentialKey(name, password);
    Ref<Principal> principal;
    std::uint64_t stamp = 0;
    {
        std::lock_guard lock(realmMutex());
        principal = Ref<Principal>(findPrincipal(name));
        if (principal) {
            // Taken before the check below: a hash replaced meanwhile makes what it verifies stale.
            stamp = principal->stamp();
            auto seen = credentials_.find(key);
            if (seen != credentials_.end() && seen->second.principal == principal.get() &&
                seen->second.stamp == stamp && Time::monotonicMilli() < seen->second.until) {
                outcome = Verdict::Remembered;
                return principal;
            }
        }
    }
    Gate::Pass pass(*hashes_, line);
    if (!pass) {
        outcome = Verdict::Busy;
        // One note in ten seconds at most: a flood must not fill the log as well.
        busy_++;
        int64_t now = Time::monotonicMilli(), noted = busyNoted_;
        if (now - noted >= 10000 && busyNoted_.compare_exchange_strong(noted, now)) {
            int refused = busy_.exchange(0);
            Error::warn("Realm: %d login%s answered busy, %d password checks at once and %d waiting in line\n",
                        refused, refused == 1 ? "" : "s", hashesAtOnce(), hashQueue());
        }
        return nullptr;
    }
    if (!principal) {
        // As long as checking a real user's password, so that the time of a refusal does not tell
        // which names are users.
        std::string dummy = dummyHash();
        if (!dummy.empty())
            Crypto::sodiumAuth(password, dummy.c_str());
        return nullptr;
    }
    noteCost(*principal);
    if (!principal->authenticate(password))
        return nullptr;
    outcome = Verdict::Accepted;
    std::lock_guard lock(realmMutex());
    forget(key);
    order_.push_front(key);
    credentials_.emplace(order_.front(), Verified{principal.get(), stamp,
                                                  Time::monotonicMilli() + CredentialSeconds * 1000LL, order_.begin()});
    if ((int)credentials_.size() > CredentialLimit)
        forget(order_.back());
    return principal;
}

Ref<Principal> Realm::verified(const char *name, const char *password, bool mayWait) {
    if (!name || !*name || !password || !*password || strnlen(name, NameMax + 1) > NameMax)
        return nullptr;
    const std::string key = credentialKey(name, password);
    std::unique_lock lock(realmMutex(), std::defer_lock);
    if (mayWait)
        lock.lock();
    else if (!lock.try_lock())
        return nullptr;
    Principal *cached = principals_->get(name).get();
    if (!cached)
        return nullptr;
    auto seen = credentials_.find(key);
    if (seen == credentials_.end() || seen->second.principal != cached || seen->second.stamp != cached->stamp() ||
        Time::monotonicMilli() >= seen->second.until)
        return nullptr;
    return Ref<Principal>(cached);
}

void Realm::forget(const std::string &key) {
    auto it = credentials_.find(key);
    if (it == credentials_.end())
        return;
    auto place = it->second.key;
    credentials_.erase(it);
    order_.erase(place);
}

void Realm::invalidate(const char *name) {
    VREL_ASSERT(name);
    std::lock_guard lock(realmMutex());
    if (Ref<Principal> principal = principals_->remove(name))
        release(std::move(principal));
}

} // namespace vrel
