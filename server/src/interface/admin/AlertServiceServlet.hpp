#pragma once
// The alert services administration: administrators list, create, change, delete and try the named
// shell scripts that a rule's "Execute Service" action runs for each event. Start-up registers it on
// "/admin/alert/service/*".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminAlertServiceServlet(vrel::Wrapper *wrapper);

} // namespace corvan
