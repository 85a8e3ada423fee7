#pragma once
// STAND-INS for the three alert processors that the rule manager's tasks run: the "SMTP processor"
// (actions 0 and 1), the "XMPP processor" (2 and 3) and the "Command processor" (4 and 5). Until they
// are built a run does nothing, so queued `actionqueue` rows stay where the rule manager put them.
namespace vrel {
class Task;
}

namespace corvan::AlertProcessors {

/** Task workers; the task's data is the rule manager. */
void mail(vrel::Task &task);
void xmpp(vrel::Task &task);
void command(vrel::Task &task);

} // namespace corvan::AlertProcessors
