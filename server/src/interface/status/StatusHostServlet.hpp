#pragma once
// Host status: the servlet on "/status/hosts/*" (and its "/api/2/" twin) with the host pages and three
// JSON services read from the cached hosts: the paged, filtered and sorted host list ("/list"), one
// host's details with its services and statistics ("/get") and a status summary over all hosts
// ("/summary"). A user sees only the hosts on which one of its roles grants "View".
//
// No lock is held while bytes go to the client: each answer is rendered into memory under the locks
// and borrows it needs, and written after they are released, so a client that reads slowly never
// delays the collector or a permission check.
namespace vrel {
class Wrapper;
}

namespace corvan {

/** Sets the GET and POST handlers. */
void CreateStatusServlet(vrel::Wrapper *wrapper);

} // namespace corvan
