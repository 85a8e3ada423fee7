/*
 * Holds one session's state and converts it to and from a stored row. Times, flags and the
 * auth-type pointer are atomics read without a lock, while attributes and the principal sit under
 * mutex_. Attribute and setting changes set dirty_, and store clears it only when the row is
 * written. Attributes travel as a length-prefixed blob, built by attributeBlob and read back by
 * parseAttributeBlob when load takes a row.
 */
#include "kernel/HttpSession.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include <openssl/crypto.h>

#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "store/SessionStore.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "ssl/Crypto.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

// Auth types are a handful of fixed names; keeping each once for the life of the process lets
// readers use the pointer while another request of the session logs in again.
const char *intern(const char *name) {
    // Null passes through as null, so a session with no login keeps a null auth type.
    if (!name)
        return nullptr;
    static std::mutex mutex;
    static std::set<std::string> names;
    std::lock_guard lock(mutex);
    // For a repeated name, emplace returns the existing element, so each name is stored once. The
    // pointer stays valid because std::set nodes never move.
    return names.emplace(name).first->c_str();
}

} // namespace

HttpSession::HttpSession(SessionManager *manager) : manager_(manager) { VREL_ASSERT(manager); }

// Drops the principal reference and wipes the id's bytes, so the secret does not remain in freed
// memory.
HttpSession::~HttpSession() {
    replacePrincipal(nullptr);
    OPENSSL_cleanse(id_.data(), id_.size());
}

int64_t HttpSession::now() { return Now ? Now() : Time::now(); }

std::string HttpSession::storedKey(const char *id) { return SessionStore::key(id); }

// Overwrites the old id's bytes before replacing them. All three times start at the same moment,
// so a fresh session's previous and latest access are equal.
void HttpSession::setId(const std::string &id) {
    OPENSSL_cleanse(id_.data(), id_.size());
    id_ = id;
    int64_t t = now();
    creationTime_ = t;
    lastAccessedTime_ = t;
    thisAccessedTime_ = t;
    used();
}

// Uses is process-wide, and fetch_add plus one gives each call a distinct, increasing number.
// Example: with the counter at 41, this session gets 42, so two sessions used in the same second
// still compare in order.
void HttpSession::used() noexcept { useOrder_.store(Uses.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

std::pair<int64_t, uint64_t> HttpSession::getLastUse() const noexcept {
    return {thisAccessedTime_.load(std::memory_order_relaxed), useOrder_.load(std::memory_order_relaxed)};
}

void HttpSession::replacePrincipal(Ref<Principal> principal) noexcept {
    // The previous one is dropped after the lock: its release may delete it.
    std::lock_guard lock(mutex_);
    principal_.swap(principal);
}

// Attributes are cleared under the lock, but the principal is dropped outside it, because
// replacePrincipal takes the same non-recursive mutex.
void HttpSession::reset() {
    {
        std::lock_guard lock(mutex_);
        attributes_.clear();
    }
    replacePrincipal(nullptr);
    authType_ = nullptr;
    valid_ = true;
    isNew_ = true;
    dirty_ = false;
    renewed_ = false;
}

ServletContext *HttpSession::getServletContext() const { return manager_->getContext()->getServletContext(); }

Principal *HttpSession::getPrincipal() const {
    std::lock_guard lock(mutex_);
    return principal_.get();
}

Ref<Principal> HttpSession::acquirePrincipal() const {
    std::lock_guard lock(mutex_);
    return principal_;
}

bool HttpSession::isLoggedIn() const {
    std::lock_guard lock(mutex_);
    // A principal the realm has purged counts as logged out, even while the session still holds
    // it.
    return principal_ && !principal_->isPurged();
}

int64_t HttpSession::getCreationTime() { return isValid() ? creationTime_.load() : -1; }

void HttpSession::setAuthType(const char *authType) {
    authType_.store(intern(authType), std::memory_order_release);
    dirty_ = true;
}

// The principal goes to the manager's setUser with a new reference; dirty_ marks the row for the
// next store.
void HttpSession::setPrincipal(Principal *principal) {
    manager_->setUser(this, Ref<Principal>(principal));
    dirty_ = true;
}

void HttpSession::setMaxInactiveInterval(int seconds) noexcept {
    maxInactiveInterval_ = seconds;
    dirty_ = true;
}

// Example: with thisAccessedTime_ at 100 and now at 130, lastAccessedTime_ becomes 100 and
// thisAccessedTime_ becomes 130.
void HttpSession::access() noexcept {
    isNew_ = false;
    lastAccessedTime_ = thisAccessedTime_.load();
    thisAccessedTime_ = now();
    used();
}

// Example: with interval 60 and latest access at 100, the session is valid at 159. At 160 it
// becomes invalid and stays so, because valid_ is cleared.
bool HttpSession::isValid() noexcept {
    if (!valid_.load(std::memory_order_acquire))
        return false;
    int interval = maxInactiveInterval_;
    // Idle time counts from the latest access: a session used every interval - 1 seconds lives on.
    if (interval < 0 || now() - thisAccessedTime_.load() < interval)
        return true;
    valid_ = false;
    return false;
}

void HttpSession::decrement() { manager_->release(this); }

// ---- Attributes

HttpSession::Attribute *HttpSession::findAttribute(const char *name) {
    // Every caller holds mutex_ while it uses the returned pointer, since adding an attribute can
    // move the vector's elements.
    for (Attribute &a : attributes_)
        if (a.first == name)
            return &a;
    return nullptr;
}

bool HttpSession::isControlAttribute(const char *name) noexcept {
    return name && (strcmp(name, CSRFTokenAttribute) == 0 || strcmp(name, CSRFExemptionAttribute) == 0 ||
                    strcmp(name, LoginTargetAttribute) == 0);
}

// The token is made on first request. If the session is invalid, setControlAttribute stores
// nothing and the second read returns null.
const char *HttpSession::getCSRFToken() {
    if (const char *token = getAttribute(CSRFTokenAttribute))
        return token;
    setControlAttribute(CSRFTokenAttribute, Crypto::sessionId().c_str());
    return getAttribute(CSRFTokenAttribute);
}

void HttpSession::setControlAttribute(const char *name, const char *value) {
    if (!isControlAttribute(name) || !value || !isValid())
        return;
    putAttribute(name, value);
}

// swap puts the new value in place and leaves the old one in the parameter, which frees it on
// return.
void HttpSession::putAttribute(const char *name, std::string &&value) {
    std::lock_guard lock(mutex_);
    if (Attribute *a = findAttribute(name))
        a->second.swap(value);
    else
        attributes_.emplace_back(name, std::move(value));
    dirty_ = true;
}

const char *HttpSession::getAttribute(const char *name) {
    if (!name)
        return nullptr;
    try {
        std::lock_guard lock(mutex_);
        Attribute *a = findAttribute(name);
        if (!a)
            return nullptr;
        // The copy lives in the request's arena, so it stays readable after the lock is released
        // and after later attribute changes. An arena failure throws and is caught below.
        return Str::dup(Arena::require(Arena::requestArena(), __func__, __FILE__, __LINE__), a->second.c_str());
    } catch (const Exception &e) {
        Error::error("%s: %s in HttpSession_getAttribute()\n", e.name(), e.message());
        return nullptr;
    }
}

int HttpSession::getIntAttribute(const char *name) {
    if (!name)
        return -1;
    std::string value;
    {
        std::lock_guard lock(mutex_);
        Attribute *a = findAttribute(name);
        if (!a || a->second.empty())
            return -1;
        value = a->second;
    }
    return Str::parseInt(value.c_str());
}

bool HttpSession::hasAttribute(const char *name) {
    if (!name)
        return false;
    std::lock_guard lock(mutex_);
    return findAttribute(name) != nullptr;
}

void HttpSession::setAttribute(const char *name, const char *format, ...) {
    if (!name || !isValid())
        return;
    if (!format) {
        std::lock_guard lock(mutex_);
        std::erase_if(attributes_, [&](const Attribute &a) { return a.first == name; });
        dirty_ = true;
        return;
    }
    if (isControlAttribute(name)) {
        Error::debug("Session attribute '%s' is set only by the framework\n", name);
        return;
    }
    std::string value;
    {
        va_list ap;
        va_start(ap, format);
        va_list copy;
        va_copy(copy, ap);
        // The length is measured on a copy of the list, because ap cannot be reused once vsnprintf
        // has consumed it. Example: "%d" with 42 gives n = 2, a string of size 2, plus room for
        // the terminator. An empty result or an error leaves value empty.
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            value.resize((size_t)n);
            vsnprintf(value.data(), (size_t)n + 1, format, ap);
        }
        va_end(ap);
    }
    putAttribute(name, std::move(value));
}

void HttpSession::removeAttribute(const char *name) {
    if (!name || !isValid())
        return;
    std::lock_guard lock(mutex_);
    // erase_if returns how many it removed, so dirty_ is set only when something was actually
    // removed.
    if (std::erase_if(attributes_, [&](const Attribute &a) { return a.first == name; }))
        dirty_ = true;
}

void HttpSession::removeAttributes() {
    std::lock_guard lock(mutex_);
    attributes_.clear();
    dirty_ = true;
}

void HttpSession::removeAttributeNames(const char *prefix) {
    std::lock_guard lock(mutex_);
    std::erase_if(attributes_, [&](const Attribute &a) { return Str::startsWith(a.first.c_str(), prefix); });
    dirty_ = true;
}

void HttpSession::map(void (*apply)(const char *name, const char *value, void *argument), void *argument) {
    VREL_ASSERT(apply);
    std::lock_guard lock(mutex_);
    for (const Attribute &a : attributes_)
        apply(a.first.c_str(), a.second.c_str(), argument);
}

// Example: name "a" with value "xy" gives "1:a;2:xy;".
std::string HttpSession::attributeBlob() {
    std::string blob;
    std::lock_guard lock(mutex_);
    for (const Attribute &a : attributes_)
        for (const std::string *field : {&a.first, &a.second})
            blob.append(std::to_string(field->size())).append(":").append(*field).append(";");
    return blob;
}

void HttpSession::parseAttributeBlob(const char *blob, size_t length) {
    const char *p = blob, *end = blob + length;
    // One "length:bytes;" field; the lengths delimit, so names and values may hold ':' and ';'.
    auto field = [&]() {
        size_t n = 0;
        const char *digits = p;
        while (p < end && *p >= '0' && *p <= '9') {
            // A length already larger than the whole blob stops the digit loop with p still on a
            // digit, so the ':' check below throws.
            if (n > (size_t)(end - blob))
                break;
            n = n * 10 + (size_t)(*p++ - '0');
        }
        // Example: at "3:abc;", n is 3 and p is on ':'. Five bytes fit and p[4] is ';', so text is
        // "abc" and p moves past the ';'.
        if (p == digits || p >= end || *p != ':' || n + 2 > (size_t)(end - p) || p[1 + n] != ';')
            THROW_PLAIN(IOException, "Illegal format of Session data blob");
        std::string text(p + 1, n);
        p += n + 2;
        return text;
    };
    // Parsing into a local vector first means a malformed blob throws before any attribute
    // changes. A name with no value after it throws too.
    std::vector<Attribute> attributes;
    while (p < end) {
        std::string name = field();
        std::string value = field();
        attributes.emplace_back(std::move(name), std::move(value));
    }
    std::lock_guard lock(mutex_);
    for (Attribute &a : attributes) {
        if (Attribute *present = findAttribute(a.first.c_str()))
            present->second.swap(a.second);
        else
            attributes_.push_back(std::move(a));
    }
}

// ---- The database row

void HttpSession::store() {
    SessionStore::Row row;
    row.context = manager_->getContextPath();
    row.ctime = creationTime_;
    // The latest access: expiry after a restart counts from it, as it does in memory.
    row.atime = thisAccessedTime_;
    row.itime = maxInactiveInterval_;
    if (const char *authType = getAuthType())
        row.authType = authType;
    if (Ref<Principal> principal = acquirePrincipal())
        row.principal = principal->getName();
    row.data = attributeBlob();
    // When the write fails, dirty_ stays set and the session still counts as unsaved.
    if (manager_->getStore().store(storedKey(id_.c_str()), row))
        dirty_ = false;
}

std::unique_ptr<HttpSession> HttpSession::load(SessionManager *manager, const char *id) {
    VREL_ASSERT(manager);
    VREL_ASSERT(id);
    std::unique_ptr<HttpSession> session;
    // The session is built inside take's callback. When take reports false, any session the
    // callback made is discarded.
    bool taken = manager->getStore().take(storedKey(id), [&](const SessionStore::Row &row) {
        session.reset(new HttpSession(manager));
        session->id_ = id;
        session->persistent_ = true;
        session->isNew_ = false; // the browser has had its id since before the restart
        session->creationTime_ = row.ctime;
        session->lastAccessedTime_ = row.atime;
        session->thisAccessedTime_ = row.atime;
        // The table keeps seconds: of one second, a session is taken as used when it is brought back.
        session->used();
        session->maxInactiveInterval_ = row.itime;
        session->authType_ = intern(row.authType ? row.authType->c_str() : nullptr);
        if (!row.data.empty())
            session->parseAttributeBlob(row.data.data(), row.data.size());
        if (row.principal)
            session->principal_ = Realm::getInstance()->getPrincipal(row.principal->c_str());
        session->dirty_ = false;
    });
    if (!taken)
        session.reset();
    return session;
}

} // namespace vrel
