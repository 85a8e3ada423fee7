#include "kernel/SessionManager.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <tuple>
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

// The last of the sessions takes the place of the one that goes: no other moves.
void SessionManager::takeOut(std::vector<HttpSession *> &sessions, HttpSession *session, size_t HttpSession::*slot) noexcept {
    HttpSession *last = sessions.back();
    sessions[session->*slot] = last;
    last->*slot = session->*slot;
    sessions.pop_back();
}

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

int SessionManager::getAddressLimit() const noexcept {
    return std::max(1, std::min(DefaultMaxAnonymousPerAddress, maxActiveSessions_.load() / 2));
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
    unindex(session);
    unfileAddress(session);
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
// made for a client that brought its session (so keeps cookies), gives way only when nothing else
// can: then the user holding the most sessions gives up its least recently used, so that a few
// accounts logging in again and again never lock everyone else out. Sessions without a login give
// way by their address, the address holding the most first, so that a visitor's session on its way
// to the login form is the last to go, whatever a few addresses send.
bool SessionManager::makeRoom(int limit, UserLines &lines) {
    std::vector<HttpSession *> gone;
    for (auto &entry : sessions_)
        if (entry.second->refcount() <= 0 && !entry.second->isValid())
            gone.push_back(entry.second.get());
    for (HttpSession *session : gone)
        free(session);
    while ((int64_t)sessions_.size() > limit) {
        if (HttpSession *victim = evictable())
            free(victim);
        else if (!endLeastRecentOfLargest(lines))
            return false;
    }
    return true;
}

// Logged in but never sent back (a Basic login of a client that keeps no cookie) before any session
// without a login of an address, and of those the address holding the most first; then never sent
// back before sent back; then the least recently used. One pass: this runs only with the table full.
HttpSession *SessionManager::evictable() const {
    HttpSession *best = nullptr;
    // Ordered by: filed under an address, the opposite of how many its address holds, sent back, last use.
    std::tuple<bool, int64_t, bool, std::pair<int64_t, uint64_t>> bestKey;
    for (auto &entry : sessions_) {
        HttpSession *session = entry.second.get();
        if (session->refcount() > 0 || ((!session->isNew() || session->renewed_) && session->isLoggedIn()))
            continue;
        int64_t held = 0;
        if (session->addressFiled_) {
            auto address = addresses_.find(session->address_);
            held = address != addresses_.end() ? (int64_t)address->second.sessions.size() : 0;
        }
        auto key = std::make_tuple(session->addressFiled_, -held, !session->isNew(), session->getLastUse());
        if (!best || key < bestKey) {
            best = session;
            bestKey = key;
        }
    }
    return best;
}

bool SessionManager::endLeastRecentOfLargest(UserLines &lines) {
    // Largest first; one whose sessions are all held by requests is passed over for the next.
    for (auto user = usersBySize_.rbegin(); user != usersBySize_.rend() && user->first > 1; ++user) {
        HttpSession *victim = nullptr;
        std::pair<int64_t, uint64_t> victimUse;
        size_t valid = 0;
        for (HttpSession *session : user->second->sessions) {
            if (!session->isValid())
                continue;
            valid++;
            std::pair<int64_t, uint64_t> use = session->getLastUse();
            if (session->refcount() <= 0 && (!victim || use < victimUse)) {
                victim = session;
                victimUse = use;
            }
        }
        if (victim && valid > 1) {
            std::string name = user->second->name; // the entry goes with the user's last session
            end(victim);
            noteEvictions(name, 1, TableLimit, lines);
            return true;
        }
    }
    return false;
}

// ---- The sessions of each user

void SessionManager::index(HttpSession *session) {
    Ref<Principal> principal = session->acquirePrincipal();
    if (!principal)
        return;
    UserSessions &user = users_[principal->getName()];
    if (user.name.empty())
        user.name = principal->getName();
    else
        usersBySize_.erase({user.sessions.size(), &user});
    session->user_ = user.name;
    session->userSlot_ = user.sessions.size();
    session->indexed_ = true;
    user.sessions.push_back(session);
    usersBySize_.insert({user.sessions.size(), &user});
}

void SessionManager::unindex(HttpSession *session) noexcept {
    if (!session->indexed_)
        return;
    session->indexed_ = false;
    auto entry = users_.find(session->user_);
    if (entry == users_.end())
        return;
    UserSessions &user = entry->second;
    usersBySize_.erase({user.sessions.size(), &user});
    takeOut(user.sessions, session, &HttpSession::userSlot_);
    if (user.sessions.empty())
        users_.erase(entry);
    else
        usersBySize_.insert({user.sessions.size(), &user});
}

void SessionManager::setUserLocked(HttpSession *session, Ref<Principal> principal) {
    unindex(session);
    unfileAddress(session);
    session->replacePrincipal(std::move(principal));
    // Only a session of the table is filed: one a request still held at stop is not the manager's.
    auto entry = sessions_.find(session->id_);
    if (entry != sessions_.end() && entry->second.get() == session) {
        index(session);
        fileAddress(session);
    }
}

// ---- The sessions without a login of each address

void SessionManager::fileAddress(HttpSession *session) {
    if (session->addressFiled_ || session->indexed_ || session->address_.empty())
        return;
    std::vector<HttpSession *> &sessions = addresses_[session->address_].sessions;
    session->addressSlot_ = sessions.size();
    session->addressFiled_ = true;
    sessions.push_back(session);
}

void SessionManager::unfileAddress(HttpSession *session) noexcept {
    if (!session->addressFiled_)
        return;
    session->addressFiled_ = false;
    auto entry = addresses_.find(session->address_);
    if (entry == addresses_.end())
        return;
    std::vector<HttpSession *> &sessions = entry->second.sessions;
    takeOut(sessions, session, &HttpSession::addressSlot_);
    if (sessions.empty())
        addresses_.erase(entry);
}

long long SessionManager::endOldest(const std::vector<HttpSession *> &sessions, const HttpSession *keep, int limit) {
    // The times are read once: a request may use one of them meanwhile, and the sort needs a fixed order.
    std::vector<std::pair<std::pair<int64_t, uint64_t>, HttpSession *>> others;
    std::vector<HttpSession *> gone;
    for (HttpSession *other : sessions) {
        if (other == keep)
            continue;
        if (other->isValid())
            others.emplace_back(other->getLastUse(), other);
        else if (other->refcount() <= 0)
            gone.push_back(other);
    }
    for (HttpSession *other : gone)
        free(other);
    if ((int64_t)others.size() < limit)
        return 0;
    size_t over = others.size() + 1 - (size_t)limit;
    std::partial_sort(others.begin(), others.begin() + (std::ptrdiff_t)over, others.end());
    for (size_t i = 0; i < over; i++)
        end(others[i].second);
    return (long long)over;
}

// Anonymous requests of one address (a browser that keeps no cookie, or a script sending thousands)
// make room among their own sessions only: never among the sessions other visitors hold on their way
// to the login form.
void SessionManager::boundAddressLocked(const std::string &address, UserLines &lines) {
    auto entry = addresses_.find(address);
    if (entry == addresses_.end() || (int64_t)entry->second.sessions.size() < getAddressLimit())
        return;
    // A copy: ending a session unfiles it, and the entry goes with the last.
    std::vector<HttpSession *> sessions = entry->second.sessions;
    if (long long ended = endOldest(sessions, nullptr, getAddressLimit()))
        noteEvictions(address, ended, AddressLimit, lines);
}

void SessionManager::setUser(HttpSession *session, Ref<Principal> principal) {
    std::lock_guard lock(mutex_);
    setUserLocked(session, std::move(principal));
}

void SessionManager::end(HttpSession *session) noexcept {
    session->invalidate();
    // One in use goes with its request's release.
    if (session->refcount() <= 0)
        free(session);
}

// ---- Requests

Ref<HttpSession> SessionManager::createSession(const char *address) {
    UserLines lines;
    Ref<HttpSession> made = make(address, lines);
    logUserLines(lines);
    return made;
}

Ref<HttpSession> SessionManager::make(const char *address, UserLines &lines) {
    std::lock_guard lock(mutex_);
    int64_t now = HttpSession::now();
    if (!stored_.empty() && now >= nextMarkSweep_)
        sweepMarks(now);
    std::string from = address ? address : "";
    if (!from.empty())
        boundAddressLocked(from, lines);
    // Only sessions in memory count: stored ones not yet asked for never keep a browser out.
    int limit = maxActiveSessions_;
    if ((int64_t)sessions_.size() > limit && !makeRoom(limit, lines)) {
        if (!refusing_) {
            refusing_ = true;
            Error::error("Reached maximum allowed active Sessions (%d) for Context '%s'\n", limit, getContextPath());
        }
        return nullptr;
    }
    refusing_ = false;
    std::unique_ptr<HttpSession> made;
    if (list_.size() > RecycleAbove) {
        // Oldest first: a new session nobody came back for is reused; one in use, one a login has just
        // renewed, or one without a login made for an address (which only its own address's sessions
        // push out) only leaves the list.
        while (!list_.empty() && !made) {
            HttpSession *front = list_.front();
            list_.pop_front();
            front->inList_ = false;
            if (front->isNew() && front->refcount() <= 0 && !(front->renewed_ && front->isLoggedIn()) &&
                !front->addressFiled_) {
                unindex(front);
                unfileAddress(front);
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
    made->address_ = std::move(from);
    made->setPersistent(saveSessions_);
    made->maxInactiveInterval_ = maxInactiveInterval_.load();
    made->dirty_ = false;
    HttpSession *session = made.get();
    list_.push_back(session);
    session->listPosition_ = std::prev(list_.end());
    session->inList_ = true;
    sessions_.emplace(session->id_, std::move(made));
    fileAddress(session);
    return Ref<HttpSession>(session);
}

Ref<HttpSession> SessionManager::renewed(HttpSession *session) {
    Ref<HttpSession> renewed = createSession();
    if (!renewed)
        return nullptr;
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
    renewed->setMaxInactiveInterval(session->getMaxInactiveInterval());
    return renewed;
}

Ref<HttpSession> SessionManager::renewSession(HttpSession *session) {
    VREL_ASSERT(session);
    Ref<HttpSession> made = renewed(session);
    if (!made)
        return nullptr;
    made->setAuthType(session->getAuthType());
    {
        std::lock_guard lock(mutex_);
        made->renewed_ = true;
        setUserLocked(made.get(), session->acquirePrincipal());
    }
    session->invalidate();
    return made;
}

Ref<HttpSession> SessionManager::login(HttpSession *session, Principal *user, const char *authType) {
    VREL_ASSERT(session);
    VREL_ASSERT(user);
    Ref<HttpSession> held(session);
    // A session the browser brought was accessed on the way in: its id is known outside and gives way
    // to a new one. One made by this request is still new, and its id unknown to anyone.
    bool renewing = !session->isNew();
    if (renewing && !(held = renewed(session)))
        return nullptr;
    UserLines lines;
    {
        std::lock_guard lock(mutex_);
        // Ended meanwhile (a logout of the user, expiry): it is no login, and ends nothing.
        if (!held->isValid())
            return nullptr;
        if (renewing) {
            held->renewed_ = true;
            session->invalidate();
        }
        held->setAuthType(authType);
        setUserLocked(held.get(), Ref<Principal>(user));
        held->dirty_ = true;
        boundUserLocked(held.get(), lines);
    }
    logUserLines(lines);
    return held;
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
    index(held.get());
    // Saved sessions come back one by one after a restart: each is held to its user's limit too.
    UserLines lines;
    boundUserLocked(held.get(), lines);
    lock.unlock();
    logUserLines(lines);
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
    auto user = users_.find(name);
    if (user != users_.end()) {
        // A copy: ending a session unfiles it.
        std::vector<HttpSession *> sessions = user->second.sessions;
        for (HttpSession *session : sessions)
            if (session->isValid()) {
                end(session);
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
    UserLines lines;
    int ended;
    {
        std::lock_guard lock(mutex_);
        ended = boundUserLocked(session, lines);
    }
    logUserLines(lines);
    return ended;
}

// A user's own sessions give way to its newest, least recently used first: however often one account
// logs in, it never pushes out the sessions of another, nor fills the table. Only the user's own
// sessions are looked at, so a login costs what its user holds.
int SessionManager::boundUserLocked(HttpSession *session, UserLines &lines) {
    if (!session->indexed_)
        return 0;
    auto user = users_.find(session->user_);
    if (user == users_.end())
        return 0;
    std::string name = user->second.name;
    // A copy: ending a session unfiles it, and the user's entry goes with the last.
    std::vector<HttpSession *> sessions = user->second.sessions;
    long long over = endOldest(sessions, session, getUserLimit());
    if (over)
        noteEvictions(name, over, UserLimit, lines);
    return (int)over;
}

void SessionManager::noteEvictions(const std::string &user, long long ended, Cause cause, UserLines &lines) {
    int64_t now = HttpSession::now();
    // One entry for every address: an address's entry would be kept for each address ever bounded.
    UserEvictions &evicted = evictions_[cause][cause == AddressLimit ? std::string() : user];
    if (cause == AddressLimit)
        lastBoundedAddress_ = user;
    evicted.pending += ended;
    if (!evicted.lined || now - evicted.lastLine >= (cause == AddressLimit ? AddressLineInterval : UserLineInterval)) {
        lines.push_back(UserLine{user, evicted.pending, cause});
        evicted.pending = 0;
        evicted.lastLine = now;
        evicted.lined = true;
    }
}

void SessionManager::logUserLines(const UserLines &lines) const {
    for (const UserLine &line : lines) {
        if (line.ended <= 0)
            continue;
        if (line.cause == UserLimit)
            Error::error("Context '%s': %lld of the oldest sessions of user '%.128s' gave way (at most %d sessions a user)\n",
                         getContextPath(), line.ended, line.user.c_str(), getUserLimit());
        else if (line.cause == AddressLimit)
            Error::error("Context '%s': %lld of the oldest sessions without a login gave way to newer ones of their "
                         "client address (at most %d an address; the last at [%.64s])\n",
                         getContextPath(), line.ended, getAddressLimit(), line.user.c_str());
        else
            Error::error("Context '%s': %lld of the oldest sessions of user '%.128s' gave way (the table of %d sessions was full)\n",
                         getContextPath(), line.ended, line.user.c_str(), maxActiveSessions_.load());
    }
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
        session->indexed_ = false;
        session->addressFiled_ = false;
        // A request still running keeps its session until it ends; the release then frees it.
        if (session->refcount() > 0) {
            session->invalidate();
            stopped_.emplace(session, std::move(entry.second));
        }
    }
    users_.clear();
    usersBySize_.clear();
    addresses_.clear();
    sessions_.clear();
    stored_.clear();
    UserLines lines;
    for (int cause = 0; cause < Causes; cause++) {
        for (auto &[user, evicted] : evictions_[cause])
            lines.push_back(UserLine{cause == AddressLimit ? lastBoundedAddress_ : user, evicted.pending, (Cause)cause});
        evictions_[cause].clear();
    }
    logUserLines(lines);
    Error::debug("SessionManager for Context '%s' stopped\n", getContextPath());
}

} // namespace vrel
