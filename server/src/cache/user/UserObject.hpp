#pragma once
// The user accounts of the system, every one cached in the user slot of the cache manager, with an
// index from user name to id. Accounts are loaded at start-up and written at once, on the caller's
// thread, when they are added, changed or deleted; each such change is announced as "user change" on
// the observable. The module also runs the password audit: a system message per account that still
// uses an MD5 hash or a built-in default password. Logins are verified by the realm, which reads the
// same table; the audit verifies the same way (vrel::Principal) on the cached hash. The load leaves the
// default-password checks (two password hashes a user) to a few background threads, so the start does
// not wait for them; what a check found is kept with the hash it was made on, and a hash once checked is
// not checked again while it stays.
//
// Locks: the records are guarded by the cache's borrows; the name index by the module mutex alone, and
// the audit's findings and line by the audit's own; both are taken inside borrows and never around one.
#include <functional>
#include <memory>
#include <string>

#include "cache/CacheManager.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo

namespace corvan {

/** Where the audit keeps its findings, one message per user id: the system messages of the server. */
class AuditMessages {
public:
    virtual ~AuditMessages() = default;
    /** Sets (or replaces) the message of the key. */
    virtual void set(long long key, int severity, long long time, const char *text) = 0;
    virtual void unset(long long key) = 0;
};

struct UserObject : CachedObject {
    /** Absent strings are empty and stored as NULL (but uname). */
    std::string uname;
    /** The stored hash: "$..." (libsodium), "#salt#hash" (salted SHA-256) or 32 hex digits (MD5, old). */
    std::string password;
    std::string fullname;
    std::string title;
    std::string email;
    std::string phone;
    std::string mobile;
    std::string imname;
    /** "GTalk" or "Jabber". */
    std::string imtype;
    /** File name in the home's docroot/uploads. */
    std::string image;
    int refresh = 0;

    UserObject();
    /** Clears the user's audit message. */
    ~UserObject();
    UserObject(const UserObject &) = delete;
    UserObject &operator=(const UserObject &) = delete;

    /** The audit findings go there (null: none are kept). Set before the load. */
    static void setMessages(AuditMessages *messages) noexcept;

    // ---- Loading and unloading (the cache manager's) ----
    /** Reads the audit settings and every user and caches it; the pool serves the later writes. The
     *  MD5 audit is decided here; the default-password checks, two password hashes a user, are left to
     *  the background audit, which starts here and runs on auditThreads() threads at a low priority. */
    static void onload(marlo::Connection &db, marlo::ConnectionPool &pool);
    /** Ends the background audit (a check under way finishes, the rest is dropped), then writes every
     *  user's row back on the manager's connection and frees the users; the first failure ends the
     *  writing and is passed on (every user is freed). */
    static void onunload(marlo::Connection &db);

    // ---- Borrowing (cache slot 3) ----
    using Read = ReadBorrow<UserObject>;
    using Write = WriteBorrow<UserObject>;
    static Read getForRead(long long id);
    static Write getForWrite(long long id);
    static bool has(long long id);
    static void mapRead(const std::function<void(UserObject &user)> &apply);
    static void mapWrite(const std::function<void(UserObject &user)> &apply);

    // ---- The name index ----
    /** The id of the user of the name, -1 when none. */
    static long long getId(const char *uname);
    static bool hasUname(const char *uname);
    /** After a rename: moves the index entry from oldName to the user's current name and drops oldName
     *  from the realm. Nothing happens when oldName is null or empty. */
    static void reloadCache(UserObject *U, const char *oldName);

    // ---- Writing, at once on the caller's thread ----
    /** Inserts a new user under an id from the sequence and caches it; takes the user (U is cleared
     *  also on failure, which leaves no trace). The caller audits it afterwards. */
    static void save(std::unique_ptr<UserObject> &U);
    /** Writes a user borrowed for writing back; the borrow ends in every case. When its name or stored
     *  hash changed, the realm drops the user, so every session of the old credentials ends. */
    static void update(Write U);
    /** Deletes the user with its memberships, the alert actions whose only target it was and the rules
     *  that this left without actions; ServletException "User not found" when it is not cached. */
    static void remove(long long id);

    // ---- Password audit ----
    /** Audits the user of the name again (after a password change), at once on the caller's thread;
     *  nothing for an unknown name. A hash checked before is not checked again. */
    static void audit(const char *uname);
    /** 1 when the user's hash is of the current kind (longer than 32 characters) and no built-in
     *  default password verifies against it; 0 otherwise, also for an unknown name. */
    static int auditPassword(const char *uname);
    /** Whether the password is one of the built-in defaults that the shipped accounts had. */
    static bool isDefaultPassword(const char *password) noexcept;
    /** Whether the password verifies against the stored hash of the user of the name; false for an
     *  unknown name. Costs one password hash. */
    static bool hasPassword(const char *uname, const char *password);
    static bool getAuditMD5Password() noexcept;
    static bool getAuditDefaultPassword() noexcept;
    /** Store the setting (when it changes) and audit every user again: the messages that need no new
     *  password check change at once, a user whose hash was never checked goes to the background audit. */
    static void setAuditMD5Password(bool audit);
    static void setAuditDefaultPassword(bool audit);
    /** The setters in two steps, for a caller that writes several settings in one transaction: the
     *  write on its connection, then, once that committed, the setting in memory and the audit. */
    static void storeAuditMD5Password(marlo::Connection &db, bool audit);
    static void storeAuditDefaultPassword(marlo::Connection &db, bool audit);
    static void adoptAuditMD5Password(bool audit);
    static void adoptAuditDefaultPassword(bool audit);
    /** The background audit's threads: a quarter of the password checks the realm lets logins run at
     *  once, at least one, so that logins keep the cores. */
    static int auditThreads();
    /** Ends the background audit: what is in line is dropped, a check under way ends first. The stop
     *  calls it before it writes anything back; the unload does too. */
    static void endAudit();
    /** Waits until the background audit has no user left in line, at most milliseconds; whether it has
     *  none. */
    static bool awaitAudit(long long milliseconds);

private:
    /** The name and hash as last loaded or written: what the realm's principal of the user holds. */
    std::string writtenUname_;
    std::string writtenPassword_;
    void written() {
        writtenUname_ = uname;
        writtenPassword_ = password;
    }
};

} // namespace corvan
