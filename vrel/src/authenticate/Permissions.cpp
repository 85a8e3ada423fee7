/*
 * Checks a request against the security constraints it matched, one check per kind of constraint,
 * and the caller asks each in turn. Each check returns true to let the request go on. On refusal
 * it answers the request itself, with a 403 or a redirect, and returns false, so the caller only
 * has to stop.
 */
#include "authenticate/Permissions.hpp"

#include "http/HttpRequest.hpp"
#include "http/RequestContext.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpText.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "store/Principal.hpp"
#include "util/Str.hpp"

namespace vrel::Permissions {

namespace {
const char *const Forbidden = "You do not have permission to access the requested resource.";
}

bool hasUserDataPermission(HttpRequest *request, HttpResponse *response, const std::vector<SecurityConstraint *> &constraints) {
    for (SecurityConstraint *constraint : constraints) {
        const char *guarantee = constraint->getUserConstraint();
        // One constraint with no guarantee, or with "NONE", admits the request at once, whatever
        // the other constraints ask for.
        if (!guarantee || Str::isEqual(guarantee, "NONE"))
            return true;
    }
    if (request->isSecure())
        return true;
    RequestConnector *connector = request->getConnector();
    int port = connector ? connector->getRedirectPort() : 0;
    // With no connector, or a redirect port below 1, there is no HTTPS address to send the client
    // to, so the request is refused.
    if (port < 1) {
        response->sendError(403, "%s", request->getRequestURI());
        return false;
    }
    char session[256] = {};
    // A session id that came in the URL must ride along in the redirect, or the client would lose
    // its session when it moves to HTTPS.
    if (request->isRequestedSessionIdFromURL())
        Str::cats(session, sizeof session, ";%s=%s", "vsessionid", request->getRequestSessionId());
    const char *query = request->getQueryString();
    response->sendRedirect("https://%s:%d%s%s%s%s", request->getServerName(), port,
                           HttpText::escape(request->getArena(), request->getRequestURI(), false), session, query ? "?" : "",
                           query ? query : "");
    return false;
}

bool hasIpAddressPermission(HttpRequest *request, HttpResponse *response, const std::vector<SecurityConstraint *> &constraints) {
    const char *address = request->getRemoteAddr();
    // An empty constraint list admits no address, so it always ends in a 403.
    for (SecurityConstraint *constraint : constraints)
        if (constraint->findIpAddress(address))
            return true;
    response->sendError(403, "%s", Forbidden);
    return false;
}

bool hasResourcePermission(HttpRequest *request, HttpResponse *response, const std::vector<SecurityConstraint *> &constraints) {
    Principal *principal = request->getUserPrincipal();
    // One constraint that accepts the principal is enough; an empty list refuses.
    for (SecurityConstraint *constraint : constraints)
        if (constraint->findAuthRoles(principal))
            return true;
    response->sendError(403, "%s", Forbidden);
    return false;
}

} // namespace vrel::Permissions
