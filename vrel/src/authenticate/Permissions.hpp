#pragma once
// The checks of a request against the security constraints it matched, for the authenticator. Each
// answers the request when it refuses: 403, or for a transport guarantee a redirect to the HTTPS port.
#include <vector>

namespace vrel {

class HttpRequest;
class HttpResponse;
class SecurityConstraint;

namespace Permissions {

/** True unless every constraint asks for a guarantee ("CONFIDENTIAL", "INTEGRAL") the request lacks. */
bool hasUserDataPermission(HttpRequest *request, HttpResponse *response, const std::vector<SecurityConstraint *> &constraints);
/** True when some constraint admits the client address. */
bool hasIpAddressPermission(HttpRequest *request, HttpResponse *response, const std::vector<SecurityConstraint *> &constraints);
/** True when some constraint admits the request's user with its roles. */
bool hasResourcePermission(HttpRequest *request, HttpResponse *response, const std::vector<SecurityConstraint *> &constraints);

} // namespace Permissions
} // namespace vrel
