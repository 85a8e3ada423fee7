#pragma once
// The alert rules administration: administrators list, create, change, switch on and off and delete the
// users' alert rules, and try a rule's message and program actions before saving them. Start-up
// registers it on "/admin/alerts/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminAlertServlet(vrel::Wrapper *wrapper);

} // namespace corvan
