#pragma once
// The settings administration on "/admin/settings/*": administrators read and change the global
// settings of the engine (password audit, release checks, data retention, default report skew).
// Start-up registers it.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateAdminSettingsServlet(vrel::Wrapper *wrapper);

} // namespace corvan
