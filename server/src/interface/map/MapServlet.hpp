#pragma once
// Lookup maps of the user interface: the servlet on "/map/*" (and its "/api/2/" twin) prints the
// numeric codes of the description tables with their names, the hosts and host groups the user may
// view, the distinct platform names and machine types of those hosts, the events of given service
// types, the services and service groups of a host or group, and, for administrators only, the users
// and the alert services (id and name: their endpoints and keys never leave the server here). Both
// directions where that makes sense: id to name under "id", name to id under "name".
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the one handler for GET and POST. */
void CreateMapServlet(vrel::Wrapper *wrapper);

} // namespace corvan
