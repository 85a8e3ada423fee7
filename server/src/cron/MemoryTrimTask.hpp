#pragma once
// What the allocator keeps for itself. Each allocator arena keeps the free pages of its busiest moment,
// and the processor threads spread over as many arenas as eight per core: under a steady load the
// server's resident memory crept up (95 to 176 MB in ten minutes of 1,000 reports a second) while what
// it used stayed flat. The arenas are limited to one per core, at least four (two cost the collector a fifth of
// its reports per second), and the free memory goes back to the system once a minute.
namespace corvan::MemoryTrimTask {
/** Limits the allocator's arenas; called before the server starts its first thread. */
void limitArenas();
/** Starts the task "Memory Trim" on the scheduler. */
void init();
/** Cancels the task and waits for a run in progress. */
void destroy();
} // namespace corvan::MemoryTrimTask
