#pragma once
// The host groups administration: administrators list, create, rename and delete host groups and add
// hosts to them or remove hosts from them. Start-up registers it on "/admin/groups/*" and
// "/api/2/admin/groups/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminHostGroupServlet(vrel::Wrapper *wrapper);

} // namespace corvan
