#pragma once
// ---- PLACEHOLDERS of services, tasks, the filter and servlets that later issues build ----
// Start-up creates and frees each of these in its fixed order and registers every servlet
// of the interface and the collector; until the real module lands, its name here does nothing (the
// services and tasks) or answers 503 (every servlet). When a module lands, its placeholder here goes and
// start-up includes the real header instead: the names and signatures are the ones start-up calls.
#include <memory>

namespace vrel {
class Filter;
class Wrapper;
} // namespace vrel

namespace corvan {

/** Servlet create functions of the interface and the collector: each sets the wrapper's handler slots.
 *  The placeholders answer every method with 503 "%s is not available yet". */

} // namespace corvan
// ---- end of PLACEHOLDERS ----
