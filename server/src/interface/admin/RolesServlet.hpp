#pragma once
// The roles administration: administrators create, change, activate, deactivate and delete roles and
// add or remove their members. Start-up registers it on "/admin/roles/*" and "/api/2/admin/roles/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminRolesServlet(vrel::Wrapper *wrapper);

} // namespace corvan
