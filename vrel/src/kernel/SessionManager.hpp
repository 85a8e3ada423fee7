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
#include <string>
#include <unordered_map>

#include "store/SessionStore.hpp"
#include "util/Counted.hpp"

namespace vrel {

class Arena;
class Context;
class HttpSession;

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

    /** A new session held for the caller. At the limit, the oldest session that nobody came back for
     *  or that never logged in gives way; empty when every session is in use. */
    Ref<HttpSession> createSession();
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

private:
    friend class HttpSession;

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
    /** Frees invalid unreferenced sessions, then evictable ones, until the table is within the
     *  limit; false when it is still above. The mutex is held. */
    bool makeRoom(int limit);
    /** The session that gives way first, or null; the mutex is held. */
    HttpSession *evictable() const;
    static bool expired(const Mark &mark, int64_t now) noexcept;
    /** Sessions of the user that gave way and are not in the log yet, and when its last line was. */
    struct UserEvictions {
        long long pending = 0;
        int64_t lastLine = 0;
        bool lined = false;
    };
    /** What the log says about sessions of one user that gave way: the user and how many. */
    struct UserLine {
        std::string user;
        long long ended = 0;
    };
    /** boundUser with the mutex held; a line to log, if any, goes into line. */
    int boundUserLocked(HttpSession *session, UserLine &line);
    void logUserLine(const UserLine &line) const;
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
    /** Counts sessions made, to tell their age within one second. */
    uint64_t made_ = 0;
    /** By user name, for users whose sessions gave way. */
    std::unordered_map<std::string, UserEvictions> evictions_;
    bool saveSessions_ = false;
    bool refusing_ = false;
    std::atomic<int> maxActiveSessions_{DefaultMaxActiveSessions};
    std::atomic<int> maxInactiveInterval_{DefaultMaxInactiveInterval};
    std::atomic<int> maxSessionsPerUser_{DefaultMaxSessionsPerUser};
    SessionStore store_;
};

} // namespace vrel
