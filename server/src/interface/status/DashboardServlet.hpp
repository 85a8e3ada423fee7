#pragma once
// The start page: "/index.csp" rendered through the request template for any logged-in user, with the
// page values of the template (the user's id and whether it is an administrator).
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the GET and POST handlers (both render the page). */
void CreateDashboardServlet(vrel::Wrapper *wrapper);

} // namespace corvan
