#pragma once
// The servlet every context maps to "*.csp": it renders the requested template below the context's
// document root as a server page. Contexts fill their "ServerPageServlet" with it when they are made.

namespace vrel {

class Wrapper;

/** Sets the GET, HEAD and POST handlers of the server-page servlet. */
void CreateServerPageServlet(Wrapper *servlet);

} // namespace vrel
