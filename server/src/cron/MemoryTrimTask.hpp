#pragma once
// Hands the memory the allocator keeps free back to the system once a minute. The processor threads
// allocate in many allocator arenas; each keeps the free pages of its busiest moment, so under a steady
// load the server's resident memory would creep up while what it uses stays flat. Limiting the arenas
// instead costs the collector a fifth of its reports per second.
namespace corvan::MemoryTrimTask {
/** Starts the task "Memory Trim" on the scheduler. */
void init();
/** Cancels the task and waits for a run in progress. */
void destroy();
} // namespace corvan::MemoryTrimTask
