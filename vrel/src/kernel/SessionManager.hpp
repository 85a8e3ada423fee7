#pragma once
// The sessions of one context: made with random ids, found by the id a request carries, expired,
// recycled, and, when the context saves sessions, written to the database table `session` at stop
// and brought back lazily after a restart. The context makes and starts it; requests create and
// find sessions through it on the processor threads. The rows themselves are store/SessionStore's.
// Its mutex is taken before the realm's.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/SessionStore.hpp"
#include "util/Counted.hpp"

namespace vrel {

class Arena;
class Context;
class HttpSession;
class Principal;

class SessionManager {
public:
    static constexpr int DefaultMaxActiveSessions = 4096;
    static constexpr int DefaultMaxInactiveInterval = 900;
    /** Sessions one user may hold at once (server.xml's maxSessionsPerUser replaces it). */
    static constexpr int DefaultMaxSessionsPerUser = 50;
    /** Seconds between two lines in the log about the sessions of one user that gave way. */
    static constexpr int64_t UserLineInterval = 60;
    /** Above this many sessions in the creation list, new sessions nobody came back for are reused. */
    static constexpr size_t RecycleAbove = 1000;
    /** Sessions without a login that one client address may hold at once. */
    static constexpr int DefaultMaxAnonymousPerAddress = 50;
    /** Seconds between two lines in the log about sessions without a login that gave way at their
     *  address's limit. */
    static constexpr int64_t AddressLineInterval = 60;

    /** Both must be given ("arena", "context"). */
    SessionManager(Arena *arena, Context *context);
    /** Frees every session; no request may hold one any more. */
    ~SessionManager();
    SessionManager(const SessionManager &) = delete;
    SessionManager &operator=(const SessionManager &) = delete;

    Context *getContext() const noexcept { return context_; }
    /** The context's path: "" for the default context. */
    const char *getContextPath() const;
    void saveSessions(bool save) noexcept { saveSessions_ = save; }
    bool getSaveSessions() const noexcept { return saveSessions_; }
    void setMaxActiveSessions(int sessions) noexcept { maxActiveSessions_ = sessions; }
    int getMaxActiveSessions() const noexcept { return maxActiveSessions_; }
    /** Greater than 0 ("sessions>0"). */
    void setMaxSessionsPerUser(int sessions);
    int getMaxSessionsPerUser() const noexcept { return maxSessionsPerUser_; }
    /** The sessions one user may hold in force: maxSessionsPerUser, but never more than half the table,
     *  so that no account can fill it. */
    int getUserLimit() const noexcept;
    /** The sessions without a login one client address may hold: DefaultMaxAnonymousPerAddress, but
     *  never more than half the table, so that no address fills it. */
    int getAddressLimit() const noexcept;
    /** Seconds, greater than 0 ("interval>0"). */
    void setMaxInactiveInterval(int interval);
    int getMaxInactiveInterval() const noexcept { return maxInactiveInterval_; }
    /** Loaded sessions that are no longer new and still valid. */
    int getActiveSessions();
    /** Stored sessions not loaded yet. */
    int getStoredSessions();
    /** Where saved sessions go, over the realm's pool taken at start. */
    SessionStore &getStore() noexcept { return store_; }

    /** Takes the realm's pool and, when sessions are saved, notes the stored sessions of the context. */
    void start();
    /** Stores the sessions in use when sessions are saved, deletes expired rows, frees every session. */
    void stop();

    /** A new session held for the caller, made for a request of the client address (null or "" for
     *  none). The address's own least recently used sessions without a login give way first, so that
     *  it holds at most getAddressLimit() of them. At the table's limit, a session that logged in but
     *  nobody came back for gives way, then one without a login of the address holding the most, new
     *  ones first; when none may, the least recently used session of the user holding the most; empty
     *  when every session is in use and no user holds more than one. */
    Ref<HttpSession> createSession(const char *address = nullptr);
    /** The valid session of this id, loaded from the database when it was stored, held for the
     *  caller with the reference taken under the manager's lock; empty when there is none. */
    Ref<HttpSession> findSession(const char *id);
    /** Frees the session of this id when nobody references it. */
    void remove(const char *id);
    /** A new session that takes over the attributes (but for the framework's own), user, auth type
     *  and time-out of session (which the caller references) and invalidates it, so that its id stops
     *  working: a login never keeps an id the browser had before. Held for the caller; empty when none
     *  can be made. */
    Ref<HttpSession> renewSession(HttpSession *session);
    /** Ends every session logged in as the user (not null): those in memory are invalidated at once,
     *  stored ones of the context deleted, so that no cookie of the user works any more. The number of
     *  sessions ended. */
    int invalidateUser(const char *name);
    /** Holds the user of session (logged in, referenced by the caller) to the per-user limit: the
     *  user's least recently used other sessions give way until it is kept. The log says how many did,
     *  at most a line a minute for each user (what is over is counted in the next line, or at stop).
     *  The number of sessions that gave way. */
    int boundUser(HttpSession *session);
    /** Logs user in on session (referenced by the caller): a new session takes the user; one the
     *  client brought gives way to a new one, as renewSession does. The user and auth type are set and
     *  the user held to its limit at once, so logins of one user at the same moment leave exactly the
     *  limit. Held for the caller; empty when no session can be made or session was ended meanwhile. */
    Ref<HttpSession> login(HttpSession *session, Principal *user, const char *authType);

private:
    friend class HttpSession;

    /** The sessions in memory of one user (by the principal's name), so that a login finds them
     *  without a walk of the table. */
    struct UserSessions {
        std::string name;
        std::vector<HttpSession *> sessions;
    };
    /** The sessions in memory without a login that were made for one client address. */
    struct AddressSessions {
        std::vector<HttpSession *> sessions;
    };
    /** Why sessions gave way: their user's limit, a full table, or their address's limit. */
    enum Cause { UserLimit = 0, TableLimit = 1, AddressLimit = 2, Causes = 3 };

    /** A stored session not loaded yet: enough to tell when it expires. */
    struct Mark {
        int64_t atime;
        int itime;
    };
    /** Seconds between sweeps of expired marks. */
    static constexpr int64_t MarkSweepInterval = 60;

    /** Drops a reference of the session; frees it when that was the last and it is not valid. */
    void release(HttpSession *session);
    /** Unlinks and frees; the mutex is held. */
    void free(HttpSession *session) noexcept;
    void sweepMarks(int64_t now);
    /** What the log says about sessions that gave way: the user (for AddressLimit the address of the
     *  last), how many and why. */
    struct UserLine {
        std::string user;
        long long ended = 0;
        Cause cause = UserLimit;
    };
    using UserLines = std::vector<UserLine>;
    /** Frees invalid unreferenced sessions, then evictable ones, then the least recently used of the
     *  user holding the most, until the table is within the limit; false when it is still above. The
     *  mutex is held. */
    bool makeRoom(int limit, UserLines &lines);
    /** The session that gives way first, or null; the mutex is held. */
    HttpSession *evictable() const;
    /** Ends the least recently used unreferenced session of the user holding the most, when that user
     *  holds more than one; false when none may go. The mutex is held. */
    bool endLeastRecentOfLargest(UserLines &lines);
    static bool expired(const Mark &mark, int64_t now) noexcept;
    /** Puts principal on session and the session under its user; the mutex is held. */
    void setUserLocked(HttpSession *session, Ref<Principal> principal);
    /** setUserLocked under the mutex, for a principal set from outside. */
    void setUser(HttpSession *session, Ref<Principal> principal);
    /** Enters the session under the user of its principal; the mutex is held. */
    void index(HttpSession *session);
    void unindex(HttpSession *session) noexcept;
    /** Enters a session without a user under the address it was made for, if any; the mutex is held. */
    void fileAddress(HttpSession *session);
    void unfileAddress(HttpSession *session) noexcept;
    /** Removes session from sessions, in which slot holds its place. */
    static void takeOut(std::vector<HttpSession *> &sessions, HttpSession *session, size_t HttpSession::*slot) noexcept;
    /** Ends the least recently used of sessions (but keep) until, with keep, no more than limit are
     *  left; sessions invalid and unreferenced go first. The number ended. The mutex is held. */
    long long endOldest(const std::vector<HttpSession *> &sessions, const HttpSession *keep, int limit);
    /** Makes room for one more session without a login of address; the mutex is held. */
    void boundAddressLocked(const std::string &address, UserLines &lines);
    /** Ends the session (it goes now, or at its request's end when one holds it); the mutex is held. */
    void end(HttpSession *session) noexcept;
    /** Sessions of the user that gave way and are not in the log yet, and when its last line was. */
    struct UserEvictions {
        long long pending = 0;
        int64_t lastLine = 0;
        bool lined = false;
    };
    /** Counts sessions that gave way; adds a line when one is due: for a user's, at most one a minute
     *  for each user; for an address's, at most one a minute in all. The mutex is held. */
    void noteEvictions(const std::string &user, long long ended, Cause cause, UserLines &lines);
    /** boundUser with the mutex held; a line to log, if any, goes into lines. */
    int boundUserLocked(HttpSession *session, UserLines &lines);
    void logUserLines(const UserLines &lines) const;
    /** createSession; lines about sessions that gave way go into lines. */
    Ref<HttpSession> make(const char *address, UserLines &lines);
    /** A new session with the attributes (but for the framework's own) and time-out of session; the
     *  caller sets its user. */
    Ref<HttpSession> renewed(HttpSession *session);
    void deleteExpiredRows();

    Arena *const arena_;
    Context *const context_;
    std::mutex mutex_;
    std::list<HttpSession *> list_;
    std::unordered_map<std::string, std::unique_ptr<HttpSession>> sessions_;
    /** Sessions a request still held at stop: freed by the last release, or with the manager. */
    std::unordered_map<HttpSession *, std::unique_ptr<HttpSession>> stopped_;
    /** By the stored key (SHA-256 of the id): the id itself is never stored. */
    std::unordered_map<std::string, Mark> stored_;
    int64_t nextMarkSweep_ = 0;
    /** By user name; a node's address stays while it is in the map. */
    std::unordered_map<std::string, UserSessions> users_;
    /** The users by the number of sessions they hold, to find the one holding the most. */
    std::set<std::pair<size_t, UserSessions *>> usersBySize_;
    /** By client address; an entry goes with its last session. */
    std::unordered_map<std::string, AddressSessions> addresses_;
    /** By user name, for users whose sessions gave way, for each cause; AddressLimit has one entry,
     *  "", for every address. */
    std::unordered_map<std::string, UserEvictions> evictions_[Causes];
    /** The address whose sessions gave way last, for the line about them. */
    std::string lastBoundedAddress_;
    bool saveSessions_ = false;
    bool refusing_ = false;
    std::atomic<int> maxActiveSessions_{DefaultMaxActiveSessions};
    std::atomic<int> maxInactiveInterval_{DefaultMaxInactiveInterval};
    std::atomic<int> maxSessionsPerUser_{DefaultMaxSessionsPerUser};
    SessionStore store_;
};

} // namespace vrel
