#include "store/Principal.hpp"

#include <openssl/crypto.h>

#include "exceptions/Exception.hpp"
#include "ssl/Crypto.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

const char *checked(const char *value, const char *what) {
    if (!value)
        throw AssertException(what, "Principal", __FILE__, __LINE__);
    return value;
}

} // namespace

Principal::Principal(const char *name, const char *credentials, long long id)
    : name_(checked(name, "name")), id_(id), password_(storedForm(checked(credentials, "credentials"))) {}

Principal::~Principal() { OPENSSL_cleanse(password_.data(), password_.size()); }

// Hex MD5 digests are kept in lower case, as the check computes them, so the stored text never
// has to be rewritten while another thread reads it.
std::string Principal::storedForm(const char *hash) {
    std::string stored(hash);
    if (stored[0] != '#' && stored[0] != '$')
        Str::toLower(stored.data());
    return stored;
}

void Principal::decrement() noexcept {
    // The realm marks a principal purged before it lets go of its own reference, so whoever takes
    // the count to zero sees the mark and is the only one who deletes.
    if (decrementCount() && isPurged())
        delete this;
}

bool Principal::authenticate(const char *password) const {
    VREL_ASSERT(password);
    std::string stored;
    {
        std::lock_guard lock(mutex_);
        stored = password_;
    }
    bool verified;
    if (stored[0] == '#')
        verified = Crypto::shaAuth(password, stored.c_str());
    else if (stored[0] == '$')
        verified = Crypto::sodiumAuth(password, stored.c_str());
    else
        verified = Str::authcompare(Crypto::md5(password).c_str(), stored.c_str()) == 0;
    OPENSSL_cleanse(stored.data(), stored.size());
    return verified;
}

bool Principal::hashCost(unsigned long long &opslimit, size_t &memlimit) const {
    Crypto::PasswordCost cost;
    {
        std::lock_guard lock(mutex_);
        if (!Crypto::sodiumCost(password_.c_str(), cost))
            return false;
    }
    opslimit = cost.opslimit;
    memlimit = cost.memlimit;
    return true;
}

void Principal::addRole(const char *role) {
    VREL_ASSERT(role);
    std::lock_guard lock(mutex_);
    roles_.emplace(role);
}

bool Principal::hasRole(const char *role) const {
    if (!role)
        return false;
    std::lock_guard lock(mutex_);
    return roles_.count(role) > 0;
}

void Principal::setPassword(const char *password) {
    VREL_ASSERT(password);
    std::string stored = storedForm(password);
    std::lock_guard lock(mutex_);
    OPENSSL_cleanse(password_.data(), password_.size());
    password_.swap(stored);
    stamp_.store(nextStamp(), std::memory_order_release);
}

std::uint64_t Principal::nextStamp() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace vrel
