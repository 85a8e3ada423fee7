#include "kernel/SessionManager.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "store/Realm.hpp"
#include "store/Principal.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "ssl/Crypto.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {

template <class T>
T *given(T *value, const char *what) {
    if (!value)
        throw AssertException(what, "SessionManager", __FILE__, __LINE__);
    return value;
}

} // namespace

SessionManager::SessionManager(Arena *arena, Context *context)
    : arena_(given(arena, "arena")), context_(given(context, "context")) {}

SessionManager::~SessionManager() = default;

const char *SessionManager::getContextPath() const {
    const char *path = context_->getContextPath();
    return path ? path : "";
}

void SessionManager::setMaxInactiveInterval(int interval) {
    if (interval <= 0)
        throw AssertException("interval>0", __func__, __FILE__, __LINE__);
    maxInactiveInterval_ = interval;
}

void SessionManager::setMaxSessionsPerUser(int sessions) {
    if (sessions <= 0)
        throw AssertException("sessions>0", __func__, __FILE__, __LINE__);
    maxSessionsPerUser_ = sessions;
}

int SessionManager::getUserLimit() const noexcept {
    return std::max(1, std::min(maxSessionsPerUser_.load(), maxActiveSessions_.load() / 2));
}

int SessionManager::getActiveSessions() {
    std::lock_guard lock(mutex_);
    int active = 0;
    for (auto &entry : sessions_)
        if (!entry.second->isNew() && entry.second->isValid())
            active++;
    return active;
}

int SessionManager::getStoredSessions() {
    std::lock_guard lock(mutex_);
    return (int)stored_.size();
}

void SessionManager::free(HttpSession *session) noexcept {
    if (session->inList_) {
        list_.erase(session->listPosition_);
        session->inList_ = false;
    }
    auto entry = sessions_.find(session->id_);
    if (entry != sessions_.end() && entry->second.get() == session)
        sessions_.erase(entry);
    else
        stopped_.erase(session);
}

bool SessionManager::expired(const Mark &mark, int64_t now) noexcept {
    return mark.itime >= 0 && now - mark.atime >= mark.itime;
}

void SessionManager::sweepMarks(int64_t now) {
    std::erase_if(stored_, [now](const auto &entry) { return expired(entry.second, now); });
    nextMarkSweep_ = now + MarkSweepInterval;
}

// Clients that keep no cookie (agents logging in with Basic on each report) and anonymous visitors
// make a session each; were they counted like the sessions of logged-in users, they would lock
// everyone out of logging in until they expire. A logged-in session that came back, or that a login
// made for a client that brought its session (so keeps cookies), is never evicted.
bool SessionManager::makeRoom(int limit) {
    std::vector<HttpSession *> gone;
    for (auto &entry : sessions_)
        if (entry.second->refcount() <= 0 && !entry.second->isValid())
            gone.push_back(entry.second.get());
    for (HttpSession *session : gone)
        free(session);
    while ((int64_t)sessions_.size() > limit) {
        HttpSession *victim = evictable();
        if (!victim)
            return false;
        free(victim);
    }
    return true;
}

// Never sent back before sent back but never logged in; then the least recently used, and of one
// second the first made. One pass: this runs only with the table full.
HttpSession *SessionManager::evictable() const {
    HttpSession *best = nullptr;
    auto before = [](HttpSession *a, HttpSession *b) {
        if (a->isNew() != b->isNew())
            return a->isNew();
        if (a->getThisAccessedTime() != b->getThisAccessedTime())
            return a->getThisAccessedTime() < b->getThisAccessedTime();
        return a->sequence_ < b->sequence_;
    };
    for (auto &entry : sessions_) {
        HttpSession *session = entry.second.get();
        if (session->refcount() > 0 || ((!session->isNew() || session->renewed_) && session->isLoggedIn()))
            continue;
        if (!best || before(session, best))
            best = session;
    }
    return best;
}

// ---- Requests

Ref<HttpSession> SessionManager::createSession() {
    std::lock_guard lock(mutex_);
    int64_t now = HttpSession::now();
    if (!stored_.empty() && now >= nextMarkSweep_)
        sweepMarks(now);
    // Only sessions in memory count: stored ones not yet asked for never keep a browser out.
    int limit = maxActiveSessions_;
    if ((int64_t)sessions_.size() > limit && !makeRoom(limit)) {
        if (!refusing_) {
            refusing_ = true;
            Error::error("Reached maximum allowed active Sessions (%d) for Context '%s'\n", limit, getContextPath());
        }
        return nullptr;
    }
    refusing_ = false;
    std::unique_ptr<HttpSession> made;
    if (list_.size() > RecycleAbove) {
        // Oldest first: a new session nobody came back for is reused; one in use, or one a login has
        // just renewed, only leaves the list.
        while (!list_.empty() && !made) {
            HttpSession *front = list_.front();
            list_.pop_front();
            front->inList_ = false;
            if (front->isNew() && front->refcount() <= 0 && !(front->renewed_ && front->isLoggedIn())) {
                made = std::move(sessions_.extract(front->id_).mapped());
                made->reset();
            }
        }
    }
    if (!made)
        made.reset(new HttpSession(this));
    std::string id;
    do {
        id = Crypto::sessionId();
        VREL_ASSERT(!id.empty());
    } while (sessions_.count(id));
    made->setId(id);
    made->setPersistent(saveSessions_);
    made->maxInactiveInterval_ = maxInactiveInterval_.load();
    made->dirty_ = false;
    made->sequence_ = ++made_;
    HttpSession *session = made.get();
    list_.push_back(session);
    session->listPosition_ = std::prev(list_.end());
    session->inList_ = true;
    sessions_.emplace(session->id_, std::move(made));
    return Ref<HttpSession>(session);
}

Ref<HttpSession> SessionManager::renewSession(HttpSession *session) {
    VREL_ASSERT(session);
    Ref<HttpSession> renewed = createSession();
    if (!renewed)
        return nullptr;
    {
        std::lock_guard lock(mutex_);
        renewed->renewed_ = true;
    }
    std::vector<HttpSession::Attribute> attributes;
    {
        std::lock_guard lock(session->mutex_);
        for (const HttpSession::Attribute &a : session->attributes_)
            if (!HttpSession::isControlAttribute(a.first.c_str()))
                attributes.push_back(a);
    }
    {
        std::lock_guard lock(renewed->mutex_);
        renewed->attributes_ = std::move(attributes);
    }
    renewed->replacePrincipal(session->acquirePrincipal());
    renewed->setAuthType(session->getAuthType());
    renewed->setMaxInactiveInterval(session->getMaxInactiveInterval());
    session->invalidate();
    return renewed;
}

Ref<HttpSession> SessionManager::findSession(const char *id) {
    if (!id)
        return nullptr;
    std::unique_lock lock(mutex_);
    auto entry = sessions_.find(id);
    if (entry != sessions_.end()) {
        HttpSession *session = entry->second.get();
        // An invalidated or expired session is never handed out again; a request still holding
        // one keeps it until its end, and the last release frees it.
        if (!session->isValid()) {
            if (session->refcount() <= 0)
                free(session);
            return nullptr;
        }
        return Ref<HttpSession>(session);
    }
    if (stored_.empty())
        return nullptr;
    auto mark = stored_.find(HttpSession::storedKey(id));
    if (mark == stored_.end())
        return nullptr;
    bool stale = expired(mark->second, HttpSession::now());
    stored_.erase(mark);
    if (stale)
        return nullptr;
    std::unique_ptr<HttpSession> session = HttpSession::load(this, id);
    if (!session || !session->isValid())
        return nullptr;
    Ref<HttpSession> held(session.get());
    sessions_.emplace(session->id_, std::move(session));
    // Saved sessions come back one by one after a restart: each is held to its user's limit too.
    UserLine line;
    boundUserLocked(held.get(), line);
    lock.unlock();
    logUserLine(line);
    return held;
}

void SessionManager::remove(const char *id) {
    VREL_ASSERT(id);
    std::lock_guard lock(mutex_);
    auto entry = sessions_.find(id);
    if (entry != sessions_.end() && entry->second->refcount() <= 0)
        free(entry->second.get());
}

int SessionManager::invalidateUser(const char *name) {
    VREL_ASSERT(name);
    std::lock_guard lock(mutex_);
    int ended = 0;
    for (auto &entry : sessions_) {
        HttpSession *session = entry.second.get();
        Ref<Principal> principal = session->acquirePrincipal();
        if (principal && principal->getName() == std::string_view(name) && session->isValid()) {
            session->invalidate();
            ended++;
        }
    }
    // A stored session is taken back by its id alone: its row must go before a browser brings it.
    for (const std::string &key : store_.removeUser(getContextPath(), name))
        ended += stored_.erase(key) > 0;
    return ended;
}

int SessionManager::boundUser(HttpSession *session) {
    VREL_ASSERT(session);
    UserLine line;
    int ended;
    {
        std::lock_guard lock(mutex_);
        ended = boundUserLocked(session, line);
    }
    logUserLine(line);
    return ended;
}

// A user's own sessions give way to its newest, least recently used first: however often one account
// logs in, it never pushes out the sessions of another, nor fills the table.
int SessionManager::boundUserLocked(HttpSession *session, UserLine &line) {
    Ref<Principal> user = session->acquirePrincipal();
    if (!user)
        return 0;
    std::string_view name = user->getName();
    std::vector<HttpSession *> others;
    for (auto &entry : sessions_) {
        HttpSession *other = entry.second.get();
        if (other == session || !other->isValid())
            continue;
        Ref<Principal> principal = other->acquirePrincipal();
        if (principal && name == principal->getName())
            others.push_back(other);
    }
    int limit = getUserLimit();
    if ((int64_t)others.size() < limit)
        return 0;
    size_t over = others.size() + 1 - (size_t)limit;
    std::partial_sort(others.begin(), others.begin() + (std::ptrdiff_t)over, others.end(), [](HttpSession *a, HttpSession *b) {
        if (a->getThisAccessedTime() != b->getThisAccessedTime())
            return a->getThisAccessedTime() < b->getThisAccessedTime();
        return a->sequence_ < b->sequence_;
    });
    for (size_t i = 0; i < over; i++) {
        HttpSession *victim = others[i];
        victim->invalidate();
        // One in use goes with its request's release.
        if (victim->refcount() <= 0)
            free(victim);
    }
    int64_t now = HttpSession::now();
    UserEvictions &evicted = evictions_[std::string(name)];
    evicted.pending += (long long)over;
    if (!evicted.lined || now - evicted.lastLine >= UserLineInterval) {
        line.user = name;
        line.ended = evicted.pending;
        evicted.pending = 0;
        evicted.lastLine = now;
        evicted.lined = true;
    }
    return (int)over;
}

void SessionManager::logUserLine(const UserLine &line) const {
    if (line.ended > 0)
        Error::error("Context '%s': %lld of the oldest sessions of user '%.128s' gave way (at most %d sessions a user)\n",
                     getContextPath(), line.ended, line.user.c_str(), getUserLimit());
}

// Under the mutex, so a lookup never hands out a session that this release is about to free.
void SessionManager::release(HttpSession *session) {
    std::lock_guard lock(mutex_);
    if (session->decrementCount() && !session->isValid())
        free(session);
}

// ---- Start and stop

void SessionManager::start() {
    store_.setDatabase(Realm::getInstance()->getDatabase());
    if (saveSessions_ && store_.getDatabase()) {
        std::lock_guard lock(mutex_);
        for (SessionStore::Mark &mark : store_.marks(getContextPath(), HttpSession::now() - maxInactiveInterval_))
            stored_[mark.key] = Mark{mark.atime, mark.itime};
    }
    Error::debug("SessionManager for Context '%s' started\n", getContextPath());
}

void SessionManager::deleteExpiredRows() { store_.deleteExpired(HttpSession::now() - maxInactiveInterval_); }

void SessionManager::stop() {
    std::lock_guard lock(mutex_);
    if (saveSessions_) {
        for (auto &entry : sessions_)
            if (!entry.second->isNew() && entry.second->isValid())
                entry.second->store();
        deleteExpiredRows();
    }
    list_.clear();
    for (auto &entry : sessions_) {
        HttpSession *session = entry.second.get();
        session->inList_ = false;
        // A request still running keeps its session until it ends; the release then frees it.
        if (session->refcount() > 0) {
            session->invalidate();
            stopped_.emplace(session, std::move(entry.second));
        }
    }
    sessions_.clear();
    stored_.clear();
    for (auto &[user, evicted] : evictions_)
        logUserLine(UserLine{user, evicted.pending});
    evictions_.clear();
    Error::debug("SessionManager for Context '%s' stopped\n", getContextPath());
}

} // namespace vrel
