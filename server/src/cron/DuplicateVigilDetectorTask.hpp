#pragma once
// Two machines whose agents share one identity (a cloned system image) report as one host that seems
// to jump between addresses. Every 5 minutes the detector reads the addresses each host reported from in
// the last 5 minutes (the agent service's string statistic of address changes) and warns administrators about each host
// that went back to an address it had left; the warning goes once the host is quiet again.
#include <cstdint>

namespace corvan::DuplicateVigilDetectorTask {

/** Starts the task "Automatic detection of Vigil agents with duplicate ID". */
void init();
/** Cancels the task and waits for a run in progress. */
void destroy();

/** One run at the time now: what the task runs every 300 seconds. */
void check(int64_t now);

} // namespace corvan::DuplicateVigilDetectorTask
