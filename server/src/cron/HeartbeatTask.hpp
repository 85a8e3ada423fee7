#pragma once
// The heartbeat watch: an active host that has not reported for longer than its poll cycle times its
// skew gets a heartbeat failure event and its heartbeat marked lost; when it reports again it gets the
// recovery event and the heartbeat back. Both events go through `Event::save` and so reach the rules.
// The task "Vigil Watchdog" runs every wall-clock multiple of 5 seconds on a scheduler worker.
#include <cstdint>

namespace marlo {
class Connection;
}

namespace corvan::HeartbeatTask {

/** Reads the default skew from the settings row, then starts the task. SQLException "Cannot initialize
 *  the acceptable report skew -- database connection not available" without a connection,
 *  AssertException "Cannot initialize the acceptable report skew" without a settings row. */
void init();
/** Cancels the task and waits for a run in progress. */
void destroy();

int getDefaultSkew();
/** Stores the default skew in the settings row; it counts from the next tick. */
void setDefaultSkew(int skew);
/** setDefaultSkew in two steps, for a caller that writes several settings in one transaction: the
 *  write on its connection, then, once that committed, the value in memory. */
void storeDefaultSkew(marlo::Connection &db, int skew);
void adoptDefaultSkew(int skew) noexcept;

/** One tick at the time now: what the task runs every 5 seconds. */
void check(int64_t now);

} // namespace corvan::HeartbeatTask
