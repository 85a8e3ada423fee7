#include "cron/MemoryTrimTask.hpp"

#include <malloc.h>

#include "cron/TaskSupport.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"

namespace corvan::MemoryTrimTask {

namespace {

constexpr int Arenas = 4;

vrel::Task *task = nullptr;

void trim(vrel::Task &) { malloc_trim(0); }

} // namespace

void limitArenas() { mallopt(M_ARENA_MAX, Arenas); }

void init() {
    task = Scheduler->task("Memory Trim");
    task->periodic(0, 60);
    task->setWorker(trim);
    task->start();
}

void destroy() { TaskSupport::stop(task); }

} // namespace corvan::MemoryTrimTask
