#pragma once
// Failed logins by client address, for the Basic and form authenticators and the check of a user's
// current password: after a few failures an address must wait before its next try, 4 s and doubling
// with each further failure up to a minute, and other addresses are never slowed. A login is counted
// before its password is checked, so that logins sent at once get no more checks than the failures
// an address may have; a few more wait for those checks to end, each on the processor thread it came
// on, and the rest are refused at once, so that a flood never holds the server's processors. A login
// that succeeds clears only the failures of its own name: a guesser's good logins of its own account
// never buy guesses of another's. What is kept is bounded whatever is sent: addresses, names an
// address, and the length of a name kept. Failures are logged, at most a few lines a minute (the user
// name escaped, never the password); logins answered 429 while an address waits are counted in one line
// a minute for the address, by user name.
//
// A login the realm verified a short while ago skips the address's wait and checks only where it cannot
// be a guess (takesVerified): where its user's login was checked and succeeded and nothing of that name
// failed, was refused or is under way since. Everywhere else it is admitted as any other login first,
// so the answer to a guess never depends on whether the realm remembers its password.
//
// It also tells in which of the password gate's lines a check waits while the checks are full: first
// a login of a user whose login from that address, verified by a password hash, succeeded in the last
// day while the address has failed none since (all of its checks); then a login from an address without
// failures in the last 15 minutes, whatever name it carries where that name earned no place in front
// (one check at a time, its others wait last); last the logins of addresses with failures. The place in
// front is the address's and the user's together: an account's success never puts guesses of another
// name first, and one account holds at most a share of the places, its oldest giving way. A failure
// ends an address's place in front, and a success does not bring it back while the failure is recent:
// a flood's own good logins buy nothing once its addresses fail. The server's lack of room is charged
// only to an address that has used its free checks: a login answered busy counts as a failure there,
// and nowhere else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "thread/Gate.hpp"

namespace vrel {
class Principal;
}

namespace vrel::LoginThrottle {

/** Failures an address may have before it must wait; also the most checks it may have under way. */
inline constexpr int FreeFailures = 5;
/** The first wait, seconds; each further failure doubles it. */
inline constexpr int FirstWait = 4;
/** The longest wait, seconds. */
inline constexpr int MostWait = 60;
/** Addresses remembered; an address is forgotten 15 minutes after its last failure. */
inline constexpr int Addresses = 10000;
/** Names whose failures an address remembers apart, to clear them on their own success; the failures
 *  of further names still count, and only time clears them. */
inline constexpr int NamesPerAddress = 32;
/** Failed-login lines written a minute; what is over is counted in the next line. */
inline constexpr int LinesPerMinute = 20;
/** Logins of one address that may wait at once for its checks under way to end (honest logins sent
 *  together, agents behind one address); further ones are refused at once. */
inline constexpr int WaitingPerAddress = 8;
/** Logins that may wait at once in the whole server, each holding a processor thread: a small share of
 *  a connector's 128. As many again of addresses without failures, so that a flood's waiting logins
 *  never take the room of the honest ones. */
inline constexpr int WaitingInAll = 16;
/** Places in front kept, each an address and a user whose latest success there is kept, to put that
 *  user's logins from that address first. A full table makes room from the account that holds the most,
 *  its oldest place first, so no account's churn keeps a newcomer out. */
inline constexpr int TrustedAddresses = 10000;
// The places of users whose login was checked and succeeded at an address (takesVerified) are kept
// and shared out by the same numbers, TrustHours each.
/** Places in front one account may hold, whatever names it takes meanwhile: a new one past them takes
 *  the place of the account's oldest. */
inline constexpr int TrustedPerAccount = TrustedAddresses / 16;
/** Users with a place in front at one address (administrators and agents behind one address); a new
 *  one past them takes the place of the address's oldest. */
inline constexpr int TrustedPerAddress = 8;
/** Hours a success keeps its address first for its user, while the address fails none. */
inline constexpr int TrustHours = 24;
/** Longest name whose failures are kept apart, bytes: as long as a user name may be. The failures of a
 *  longer name count, and only time clears them. */
inline constexpr size_t NameBytes = 20;

/**
 * One login to be checked from an address. Made before the password is checked: it takes one of the
 * address's checks, waiting for one under way to end while fewer than WaitingPerAddress of the address
 * and WaitingInAll in all wait, or tells how long the address must wait (then nothing may be checked),
 * or, for an address without failures, that the server has no room for one more waiting login or that
 * its wait took too long (full: then nothing may be checked, and nothing is counted). The check's outcome is told with failed or
 * succeeded; one that was not checked after all gives its place back when the attempt goes. A login that
 * carries no name or no password has nothing to check and makes no attempt.
 */
class Attempt {
public:
    /** A login of user (its line depends on it; none when not known) from address. */
    explicit Attempt(const char *address, const char *user = nullptr);
    ~Attempt();
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    /** Seconds the address must still wait before a login of it is checked; 0 when this one may be. */
    int wait() const noexcept { return wait_; }
    /** The server's room for waiting logins is full: not checked, for no fault of the address. */
    bool full() const noexcept { return full_; }
    /** The password gate's line its check waits in when the checks are full (above). */
    Gate::Line line() const noexcept { return line_; }
    /** The password of user did not verify. */
    void failed(const char *user);
    /** The realm was too busy to check the password: counted as a failure of user, without a log line
     *  (the realm notes how many it turned away), where the address has FreeFailures failures already;
     *  elsewhere only its place is given back. */
    void busy(const char *user);
    /** The password of user verified: the address's failures and refused logins of that name are
     *  cleared, the user has a place among the address's checked logins, and the user's logins from the
     *  address go first unless it failed lately, counted against principal's account (its row id, which a
     *  rename keeps; none: the name stands for it); when not hashed (the realm remembered verifying that
     *  login, no hash was made), only a user already first there stays there. A principal the realm
     *  dropped meanwhile (renamed, deleted, a new password) earns no place: its places of that name were
     *  forgotten, and whoever takes the name next must not find one. */
    void succeeded(const char *user, bool hashed = true, const Principal *principal = nullptr);

private:
    void count(const char *user, bool log);

    std::string address_;
    std::string user_; // the name it is under way for
    bool named_;       // made with a name
    int wait_ = 0;
    bool full_ = false;
    Gate::Line line_ = Gate::Line::Third;
    bool open_ = false; // holds a place not yet given back
};

/** A login of user that matched one verified a short while ago, and so was not checked: the address's
 *  failures of that name are cleared, as a checked success clears them; a user already first at the
 *  address stays there, but none is put first by it. */
void verified(const char *address, const char *user);

/**
 * Whether a login of user from the address that the realm verified a short while ago is taken without
 * the address's wait and without one of its checks: only where it cannot be a guess. The user's login
 * was checked there and succeeded (in the last TrustHours), and since then the address failed no login of
 * that name and had none refused for its wait, its record of such names is not full and dropped none (so
 * that 33 names cannot wash one out), and no login of that name from it is checked, waiting for a check,
 * or on its way from a loop to a processor. Otherwise the login is judged as any other (Attempt), its
 * remembered password looked at only once it is admitted. Waits for nothing but the throttle's mutex.
 */
bool takesVerified(const char *address, const char *user);

/** A login of user from the address that a loop hands to a processor: until the processor takes it up
 *  (arrived; 10 s at most) it counts as under way, so that no login verified lately of that name from
 *  that address is taken meanwhile past the guesses sent before it. */
void handedOff(const char *address, const char *user);
/** The processor took up a login that a loop handed off (before it is judged itself). */
void arrived(const char *address, const char *user);

/** Drops every place in front of the name: it is no longer its account's (renamed or deleted), and
 *  whoever takes it next has earned none. */
void forget(const char *user);

/** Logins waiting now for a check under way, in the whole server (tests). */
int waiting();
/** Bytes the throttle keeps: addresses, their records and the names kept (tests). */
size_t stored();
/** Forgets every address (tests). */
void reset();

} // namespace vrel::LoginThrottle
