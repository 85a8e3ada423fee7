#include "cron/MemoryTrimTask.hpp"

#include <malloc.h>

#include "cron/TaskSupport.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"

namespace corvan::MemoryTrimTask {

namespace {

constexpr int Arenas = 4;
/** Free bytes at the top of an arena that a free() leaves there rather than handing them back at once. */
constexpr int TrimThreshold = 64 << 20;

vrel::Task *task = nullptr;

void trim(vrel::Task &) { malloc_trim(0); }

} // namespace

void limitArenas() {
    mallopt(M_ARENA_MAX, Arenas);
    mallopt(M_TRIM_THRESHOLD, TrimThreshold);
}

void init() {
    task = Scheduler->task("Memory Trim");
    task->periodic(0, 60);
    task->setWorker(trim);
    task->start();
}

void destroy() { TaskSupport::stop(task); }

} // namespace corvan::MemoryTrimTask
