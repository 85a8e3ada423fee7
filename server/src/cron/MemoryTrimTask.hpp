#pragma once
// What the allocator keeps for itself. Each allocator arena keeps the free pages of its busiest moment,
// and the processor threads spread over as many arenas as eight per core: under a steady load the
// server's resident memory crept up (95 to 176 MB in ten minutes of 1,000 reports a second) while what
// it used stayed flat. The arenas are limited to four: flat in the same run (98 to 100 MB), for a
// tenth fewer reports a second than eight per core; one per core still crept (102 to 130 MB in five
// minutes). The free memory also goes back to the system once a minute, and only then: a free() that
// handed back the top of its arena at once did so for almost every report (its body, its text and the
// request's chunks come and go), and each hand-back cost a system call and a flush of the page tables
// on every core that runs one of the server's threads, a third of the CPU of a known agent's report.
namespace corvan::MemoryTrimTask {
/** Limits the allocator's arenas and lets their free tops wait for the trim; called before the server
 *  starts its first thread. */
void limitArenas();
/** Starts the task "Memory Trim" on the scheduler. */
void init();
/** Cancels the task and waits for a run in progress. */
void destroy();
} // namespace corvan::MemoryTrimTask
