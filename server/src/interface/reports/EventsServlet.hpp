#pragma once
// Events report: the servlet on "/reports/events/*" (and its "/api/2/" twin) over the event table: a
// paged, filtered and sorted list, one event with its notes, the last day's summary in half-hour
// buckets, dismissing an event from the user's own active list and annotating it. A user sees and acts
// on the events of the hosts on which one of its roles grants "View".
//
// Every value of a request reaches the database as a bound parameter; the statement text is put
// together from fixed fragments only. The list and its count share one FROM and WHERE, so the total
// is the number of rows a walk of all pages returns.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the GET and POST handlers. */
void CreateReportsEventsServlet(vrel::Wrapper *wrapper);

} // namespace corvan
