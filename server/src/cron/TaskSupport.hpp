#pragma once
// What the background tasks share: making a scheduler task and ending it at shut-down.
#include "thread/Scheduler.hpp"

namespace corvan::TaskSupport {

/** Cancels the task unless null and waits for a run in progress, then clears the pointer: the managers a
 *  run uses may be freed afterwards. */
inline void stop(vrel::Task *&task) {
    if (task) {
        task->cancelAndWait();
        task = nullptr;
    }
}

} // namespace corvan::TaskSupport
