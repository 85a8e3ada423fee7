#pragma once
// Analytics report: the servlet on "/reports/analytics/*" (no "/api/2/" twin) gives the time series of
// the numeric statistics that agents report, per host, service and statistic, for charts. Stored points
// come from the aggregate table whose precision suits the range, the newest point of each statistic
// from the host's live aggregate. A host's services, statistics and live points are copied and the
// host given back before its rows are read, so a slow client never holds up that host's reports.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the GET and POST handlers. */
void CreateReportsAnalyticsServlet(vrel::Wrapper *wrapper);

} // namespace corvan
