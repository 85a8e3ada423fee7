#pragma once
// The general administration on "/admin/general/*": the overview page of the running server (version,
// machine, database pool, sessions, connectors, log files) and the system messages. Administrators only,
// but for the messages' GET, which answers anybody else with an empty list.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminGeneralServlet(vrel::Wrapper *wrapper);

} // namespace corvan
