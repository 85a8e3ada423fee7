#pragma once
// The composition root: the one place that connects the layers. Every context of a server gets its
// default servlets and the "Auth" filter here, the realm its user database, and outgoing TLS the client
// settings of the host serving the request. The lower layers take what they need as interfaces and
// objects passed in; none of them reaches up. The build calls it for server.xml's tree, and programs
// and tests that make contexts by hand call it the same way.
#include <memory>

namespace marlo {
class ConnectionPool;
}

namespace vrel {

class Context;

namespace Wiring {

/** A new context as every context of a server starts: "DefaultServlet" on "/", "ServerPageServlet" on
 *  "*.csp", the "Auth" filter first in its chain, and server pages for its error pages. */
std::unique_ptr<Context> newContext();

/** Gives a context made by hand what newContext gives; before any other filter is added. */
void equip(Context *context);

/** Process-wide, before any connector starts: the container's realm and the client TLS settings lookup
 *  (outgoing TLS from a servlet uses those of the host serving the request). */
void install();
/** Undoes install; the realm itself is freed by its owner. */
void uninstall();

/** Gives the realm its user database ("database"), replacing one before, with the pool's debug
 *  output following the container's. */
void installRealm(std::unique_ptr<marlo::ConnectionPool> database);

} // namespace Wiring
} // namespace vrel
