#pragma once
// The process-wide services of the server that the engine reaches from everywhere: the realm's database
// pool, the write-behind operation queue, the observable of change topics and the scheduler, and the
// onboarding state. Start-up sets each one in its order before anything that needs it is
// made, and clears it when it frees the service; code that runs outside a server (tests) sets its own.
#include <atomic>

namespace marlo {
class ConnectionPool;
}
namespace vrel {
class Observable;
class OperationQueue;
class Scheduler;
} // namespace vrel

namespace corvan {

/** The realm's database pool (owned by the realm). */
inline marlo::ConnectionPool *Connection_Pool = nullptr;
/** Database writes of hosts, host groups and names, and the saving of events: 3 s, 5 operations. */
inline vrel::OperationQueue *Operation_Queue = nullptr;
/** The change topics that the cached objects and the administration publish. */
inline vrel::Observable *Observable = nullptr;
/** The background tasks, on up to 8 workers. */
inline vrel::Scheduler *Scheduler = nullptr;
/** False while the first-run wizard is pending (settings column welcome 1 or more); requests read it
 *  while the wizard ends first-run mode. */
inline std::atomic<bool> onBoardingCompleted{false};

} // namespace corvan
