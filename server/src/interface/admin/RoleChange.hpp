#pragma once
// The writes of role memberships and grants that the roles and users administrations share: one
// transaction on the request's lent connection that may not leave the system without an active
// administrator, announced as "role change" after its commit so that the access manager reloads.
#include <functional>

namespace marlo {
class Connection;
}
namespace vrel {
class HttpRequest;
}

namespace corvan::RoleChange {

/** Runs work in a transaction on db; ServletException "No active administrator would be left" when
 *  afterwards no user is a member of an active administrator role. Any failure rolls back and is passed
 *  on, nothing announced; after the commit "role change" is published with db. */
void run(marlo::Connection &db, const std::function<void(marlo::Connection &db)> &work);

/** The 64-bit parameter, -1 when it is absent or empty; NumberFormatException when it is no number. */
long long idParameter(vrel::HttpRequest *req, const char *name);

} // namespace corvan::RoleChange
