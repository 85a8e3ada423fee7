#include "rules/AlertProcessors.hpp"

namespace corvan::AlertProcessors {

// Stand-ins: each run leaves the queue as it is and does not re-arm its task.
void mail(vrel::Task &) {}
void xmpp(vrel::Task &) {}
void command(vrel::Task &) {}

} // namespace corvan::AlertProcessors
