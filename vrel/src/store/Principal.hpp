#pragma once
// One user known to the realm: name, stored password hash and role names. Shared through Ref handles
// between the realm's cache, sessions and requests on the processor threads; the realm makes and
// drops principals, the authenticators and the request ask them for names and roles.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "util/Counted.hpp"

namespace vrel {

class Principal : public Counted {
public:
    /** No roles, refcount 0. Both must be given ("name", "credentials"); id is the user's row, which a
     *  rename keeps (-1 when not known). */
    Principal(const char *name, const char *credentials, long long id = -1);
    ~Principal();
    Principal(const Principal &) = delete;
    Principal &operator=(const Principal &) = delete;

    /** What a Ref takes and drops: the principal is deleted when no reference is left and it is purged. */
    void increment() noexcept { incrementCount(); }
    void decrement() noexcept;

    /** Marks it as dropped from the realm's cache: holders treat it as logged out. */
    void purge() noexcept { purged_.store(true, std::memory_order_release); }
    bool isPurged() const noexcept { return purged_.load(std::memory_order_acquire); }

    /** True when the password matches the stored hash ("#..." salted SHA-256, "$..." libsodium,
     *  otherwise hex MD5). The password must be given ("credentials"). */
    bool authenticate(const char *password) const;
    /** The cost of the stored hash when it is a libsodium one ("$..."); false otherwise. */
    bool hashCost(unsigned long long &opslimit, size_t &memlimit) const;

    /** Adds a copy unless present. */
    void addRole(const char *role);
    bool hasRole(const char *role) const;
    /** Replaces the stored hash, and with it the stamp. */
    void setPassword(const char *password);
    /** Tells this principal with this stored hash from every other: unique in the process, new on
     *  each setPassword. What the realm's verified logins are bound to. */
    std::uint64_t stamp() const noexcept { return stamp_.load(std::memory_order_acquire); }
    const char *getName() const noexcept { return name_.c_str(); }
    /** The user's row id: the account whatever name it has now; -1 when not known. */
    long long getId() const noexcept { return id_; }

private:
    static std::string storedForm(const char *hash);
    static std::uint64_t nextStamp() noexcept;

    const std::string name_;
    const long long id_;
    // Other threads check passwords and roles while one changes them: both are read and replaced
    // under this mutex, never edited where a reader could see half of it.
    mutable std::mutex mutex_;
    std::unordered_set<std::string> roles_;
    std::string password_;
    std::atomic<bool> purged_{false};
    std::atomic<std::uint64_t> stamp_{nextStamp()};
};

} // namespace vrel
