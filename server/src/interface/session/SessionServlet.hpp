#pragma once
// The session servlet on "/session/*" and "/api/2/session/*": the browser side keeps small values in
// its login session and reads back the session's CSRF token. Start-up registers it.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the wrapper's GET and POST handlers. */
void CreateSessionServlet(vrel::Wrapper *wrapper);

} // namespace corvan
