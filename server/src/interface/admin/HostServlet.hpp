#pragma once
// The hosts administration servlet: list, inspect, edit and delete hosts, test an agent and send it
// service actions. Start-up registers it on "/admin/hosts/*" and "/api/2/admin/hosts/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminHostServlet(vrel::Wrapper *wrapper);

} // namespace corvan
