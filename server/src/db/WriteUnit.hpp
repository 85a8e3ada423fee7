#pragma once
// The write-behind thread's transaction across a run of its operations: the host writes and event saves
// of a drained batch share one connection and one commit instead of one each. An operation that takes
// the unit's connection writes inside a savepoint of its own (marlo nests a transaction that way), so
// that one refused row costs only that operation, and is told after the unit's end whether the commit
// went through: after a rollback it does its work again on its own. An operation that must write on
// its own (a failure's slower path, a write that is not unit-aware) ends the unit first, which keeps
// the order of the queue. The transaction also ends before the thread waits for a borrowed cached
// object, whose holder may be waiting for the database lock the transaction holds.
#include <functional>

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo

namespace corvan::WriteUnit {

/** How long a write of the write-behind thread waits for a database connection when every one is lent
 *  (a burst of agents' requests may hold them all for a moment), rather than putting its work off. */
inline constexpr int ConnectionWaitMs = 5000;

/** Runs body as one unit on this thread; what it wrote through connection() is committed at the end. */
void run(marlo::ConnectionPool &pool, const std::function<void()> &body);

/** The unit's connection, its transaction begun on first use; null outside a unit, or when no
 *  connection or transaction can be had (the caller then writes on its own). */
marlo::Connection *connection();

/** Called at the unit's end for the writes of its latest transaction: with true after that
 *  transaction's commit, with false after its rollback. Runs outside the unit, in the order given,
 *  with no borrow held by the caller. */
void onEnd(std::function<void(bool committed)> done);

/** Run inside the unit's transaction right before its commit, once a unit however often it is asked. */
void beforeCommit(void (*work)(marlo::Connection &con));

/** Ends the unit in progress now (its commit, then what waits for its end); the next connection()
 *  begins a new one. Nothing outside a unit. */
void end();

/** Held while the thread waits for the database's write lock on another connection (a raise of the id
 *  sequence's mark): on SQLite the unit's open transaction holds that very lock, so the thread would
 *  wait for itself until the busy time-out. The transaction is committed first and begun again when
 *  the pause ends, so the writes around it go on in the unit. Nothing outside a unit, or inside an
 *  operation's savepoint, where the transaction cannot end. */
class Pause {
public:
    Pause() noexcept;
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;

private:
    bool paused_ = false;
};

} // namespace corvan::WriteUnit
