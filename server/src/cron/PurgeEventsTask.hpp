#pragma once
// The events cleaner: deletes events older than the keep range the administrator chose (settings column
// `purgeevents`) and lowers the event counters of their hosts and services, so the counts shown stay
// equal to the stored events. The task "Events Cleaner" runs 1 second after it is armed, then weekly.
// A purge goes in batches, each read and deleted in one transaction, so SQLite's write lock is held for
// one batch at a time and reports keep being stored meanwhile.
#include <cstdint>

namespace marlo {
class Connection;
}

namespace corvan::PurgeEventsTask {

/** Keep every event: no task. */
constexpr int Range_All = 10;

/** Reads the keep range and arms the task unless it is Range_All. SQLException "Cannot initialize the
 *  events cleaner -- Connection not available", ServletException "Cannot initialize the purge events task
 *  state" without a settings row. */
void init();
/** Cancels the task and waits for a purge in progress. */
void destroy();

/** The keep range code: 5 to 9, or Range_All. */
int get();
/** Stores a new keep range and starts, restarts or stops the task; the current code does nothing. */
void set(int code);
/** set in two steps, for a caller that writes several settings in one transaction: the write on its
 *  connection, then, once that committed, the range in memory and the task. */
void store(marlo::Connection &db, int code);
void adopt(int code);

/** Deletes the events collected before cutoff and lowers the counters; the number deleted. */
long long purge(int64_t cutoff);

} // namespace corvan::PurgeEventsTask
