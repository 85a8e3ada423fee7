#pragma once
// One browser's state across requests: string attributes, the logged-in principal and how it
// logged in. Made, found, expired and freed only by its context's SessionManager, which owns it;
// requests hold a Ref while they run, servlets and server pages read and set attributes on
// processor threads.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/RequestContext.hpp"

namespace vrel {

class Principal;
class ServletContext;
class SessionManager;

class HttpSession final : public RequestSession, public Counted {
public:
    HttpSession(const HttpSession &) = delete;
    HttpSession &operator=(const HttpSession &) = delete;

    /** The clock sessions read; tests move it. */
    static inline int64_t (*Now)() = nullptr;

    /** 32 lower-case hex digits; a secret of the browser, never logged. */
    const char *getId() const noexcept override { return id_.c_str(); }
    bool isNew() const noexcept override { return isNew_.load(std::memory_order_relaxed); }
    /** "BASIC" or "FORM" after a login, else null. */
    const char *getAuthType() const noexcept override { return authType_.load(std::memory_order_acquire); }
    /** The principal, not referenced: for a caller that holds the session and sets no principal. */
    Principal *getPrincipal() const;
    /** The principal, held for the caller, or empty; safe while another request of the same
     *  session sets a new one. */
    Ref<Principal> acquirePrincipal() const override;
    /** Seconds since the epoch; -1 when the session is not valid. */
    int64_t getCreationTime();
    /** The access before the latest one. */
    int64_t getLastAccessedTime() const noexcept { return lastAccessedTime_.load(std::memory_order_relaxed); }
    /** The latest access: expiry counts from it. */
    int64_t getThisAccessedTime() const noexcept { return thisAccessedTime_.load(std::memory_order_relaxed); }
    /** When the session was last used, finer than the access times: their second, then the order of
     *  uses in the process. Less is used less recently. */
    std::pair<int64_t, uint64_t> getLastUse() const noexcept;
    /** Seconds; negative: never expires. */
    int getMaxInactiveInterval() const noexcept { return maxInactiveInterval_.load(std::memory_order_relaxed); }
    bool isPersistent() const noexcept { return persistent_; }
    bool isDirty() const noexcept { return dirty_.load(std::memory_order_relaxed); }
    SessionManager *getManager() const noexcept { return manager_; }
    /** The owning context's servlet context. */
    ServletContext *getServletContext() const;

    /** Kept only for "BASIC", "FORM" and a few such names, which live as long as the process. */
    void setAuthType(const char *authType);
    /** Takes a reference to the new principal and drops the one to the previous; the manager files
     *  the session under the new user. */
    void setPrincipal(Principal *principal);
    void setMaxInactiveInterval(int seconds) noexcept;
    void setPersistent(bool persistent) noexcept { persistent_ = persistent; }

    /** No longer new; the latest access becomes the previous one and now the latest. */
    void access() noexcept;
    /** False once invalidated or idle for maxInactiveInterval seconds since the latest access. */
    bool isValid() noexcept;
    /** The session goes when its last reference does. */
    void invalidate() noexcept override { valid_.store(false, std::memory_order_release); }

    void increment() noexcept override { incrementCount(); }
    /** Drops a request's reference; an invalid session left unreferenced is freed by its manager. */
    void decrement() override;

    /** The CSRF token, a random value made on first use and dropped when a login renews the session;
     *  a copy in the current request's arena. The authenticator checks it, server pages show it. */
    const char *getCSRFToken() override;
    // The framework's own attributes. Set only through setControlAttribute, never by setAttribute,
    // and never carried into the session a login renews: a value planted before the login (by a
    // servlet that stores what a client sends) would otherwise outlive it.
    /** The CSRF token. */
    static constexpr const char *CSRFTokenAttribute = "v_csrf_token";
    /** Present when the form login asked for it: the session skips the CSRF check. */
    static constexpr const char *CSRFExemptionAttribute = "v_csrf_protection";
    /** Where the browser was going when the login page came up. */
    static constexpr const char *LoginTargetAttribute = "com.fennick.authenticator";
    static bool isControlAttribute(const char *name) noexcept;
    /** Sets one of the framework's own attributes (for the framework only); nothing for another name
     *  or an invalid session. */
    void setControlAttribute(const char *name, const char *value);
    HttpSession *asHttpSession() noexcept override { return this; }

    /** A copy of the value in the current request's arena; null for a null name, a missing
     *  attribute, or a copy that fails (logged). */
    const char *getAttribute(const char *name);
    /** The value as int; -1 when missing or empty. */
    int getIntAttribute(const char *name);
    bool hasAttribute(const char *name);
    /** Sets the printf result, or removes the attribute for a null format. Nothing for a null name,
     *  an invalid session, or a value for one of the framework's own attributes. */
    void setAttribute(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void removeAttribute(const char *name);
    void removeAttributes();
    /** Removes every attribute whose name starts with prefix, in any case. */
    void removeAttributeNames(const char *prefix);
    /** apply(name, value, argument) for each attribute, in the order they were set. */
    void map(void (*apply)(const char *name, const char *value, void *argument), void *argument);

    /** The attributes in their stored form: "%ld:%s;%ld:%s;" of each name and value. */
    std::string attributeBlob();
    /** Adds the attributes of a stored blob; IOException "Illegal format of Session data blob". */
    void parseAttributeBlob(const char *blob, size_t length);

    /** Writes the session's row, keyed by the SHA-256 of its id; failures are logged. */
    void store();
    /** The stored session of this id, made persistent and with its stored attributes and user, or
     *  null (a failure is logged). The row is removed once loaded: a session in memory is written
     *  back at stop, and one logged out before then does not come back after a restart. */
    static std::unique_ptr<HttpSession> load(SessionManager *manager, const char *id);

    /** The key of a session's stored row. */
    static std::string storedKey(const char *id);

private:
    friend class SessionManager;
    friend struct std::default_delete<HttpSession>;
    using Attribute = std::pair<std::string, std::string>;

    explicit HttpSession(SessionManager *manager);
    ~HttpSession();

    static int64_t now();
    void setId(const std::string &id);
    /** Back to the state of a new session, for reuse. */
    void reset();
    Attribute *findAttribute(const char *name);
    /** Replaces or adds the value; marks dirty. */
    void putAttribute(const char *name, std::string &&value);
    /** A user is logged in: a principal the realm has not dropped. */
    bool isLoggedIn() const;
    /** Puts principal in place and releases the previous one. */
    void replacePrincipal(Ref<Principal> principal) noexcept;
    /** Marks a use: the next in the order of uses. */
    void used() noexcept;
    /** Counts uses of sessions in the process, to order uses within one second. */
    static inline std::atomic<uint64_t> Uses{0};

    SessionManager *const manager_;
    std::string id_;
    std::atomic<const char *> authType_{nullptr};
    std::atomic<bool> isNew_{true};
    std::atomic<bool> valid_{true};
    bool persistent_ = false;
    std::atomic<bool> dirty_{false};
    std::atomic<int64_t> creationTime_{0};
    std::atomic<int64_t> lastAccessedTime_{0};
    std::atomic<int64_t> thisAccessedTime_{0};
    std::atomic<int> maxInactiveInterval_{-1};
    /** Guards the attributes and the principal. */
    mutable std::mutex mutex_;
    std::vector<Attribute> attributes_;
    Ref<Principal> principal_;
    /** The place of the latest use in the order of uses. */
    std::atomic<uint64_t> useOrder_{0};
    // The manager's bookkeeping, under its mutex.
    /** The user it is filed under, when indexed, and its place there. */
    std::string user_;
    bool indexed_ = false;
    size_t userSlot_ = 0;
    /** The client address it was made for ("" for none), and, while it has no user, its place among
     *  that address's sessions. */
    std::string address_;
    bool addressFiled_ = false;
    size_t addressSlot_ = 0;
    /** Made by a login that renewed a session the client had brought: its client keeps cookies. */
    bool renewed_ = false;
    bool inList_ = false;
    std::list<HttpSession *>::iterator listPosition_;
};

} // namespace vrel
