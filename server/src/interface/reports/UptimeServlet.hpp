#pragma once
// Uptime reports: the servlet on "/reports/uptime/*" and "/reports/uptime/host/*" (and their "/api/2/"
// twins) computes availability over a time range from the stored events: per host from the heartbeat
// events, or for one host per service from all its events, with each item's uptime percentage,
// downtime and events and the averages over the items. A user sees the hosts on which one of its
// roles grants "View". The arithmetic is Uptime's; this module reads the rows and the hosts.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the GET and POST handlers. */
void CreateReportsUptimeServlet(vrel::Wrapper *wrapper);

} // namespace corvan
