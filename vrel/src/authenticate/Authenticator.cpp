#include "authenticate/Authenticator.hpp"

#include <cstring>
#include <vector>

#include "authenticate/BasicAuthenticator.hpp"
#include "authenticate/FormAuthenticator.hpp"
#include "authenticate/LoginThrottle.hpp"
#include "authenticate/Permissions.hpp"
#include "kernel/LoginConfig.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "kernel/SecurityCollection.hpp"
#include "kernel/SecurityConstraint.hpp"
#include "exceptions/Exception.hpp"
#include "http/CountedLog.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

const char *const Forbidden = "You do not have permission to access the requested resource.";

/**
 * Whether the CSRF protection lets the request through; when not, the request has been answered.
 * The first protected collection that covers the URI decides, newest constraint first. On the head
 * alone (head) only a request without a session is refused: the token of one with a session may be in
 * its body.
 */
bool passesCSRFCheck(HttpRequest *request, HttpResponse *response, Context *context, bool head) {
    const char *uri = request->getRequestURI();
    for (SecurityConstraint *constraint : context->getSecurityConstraintsWithCSRFProtection()) {
        SecurityCollection *collection = constraint->getCSRFProtectedCollection(uri);
        if (!collection)
            continue;
        if (collection->hasMethods() && !collection->findMethod(request->getMethod()))
            return true;
        HttpSession *session = request->getSession(false);
        if (session && context->getCSRFExemption() && session->hasAttribute(HttpSession::CSRFExemptionAttribute))
            return true;
        if (head && session)
            return true;
        const char *token = request->getParameter("%s", Authenticator::CSRFTokenName);
        if (!token)
            token = request->getHeader(Authenticator::CSRFTokenName);
        if (session && token) {
            const char *expected = session->getCSRFToken();
            if (Str::authcompare(token, expected) == 0)
                return true;
            response->sendError(403, "Invalid CSRF Token");
            // Any client with a session may send these at will: a line a minute.
            static CountedLog Mismatched;
            request->log(Mismatched, "CSRF Token does not match for [%s] at %s\n", request->getRemoteAddr(),
                         request->getRequestURL());
            return false;
        }
        response->sendError(403, "Missing required CSRF Token");
        return false;
    }
    return true;
}

bool isLoginTarget(HttpRequest *request) { return Str::endsWith(request->getRequestURI(), "/v_security_check"); }

/** The constraints that apply to the request, in web.xml order; every one for the login form's target. */
std::vector<SecurityConstraint *> matchedConstraints(HttpRequest *request, Context *context) {
    std::vector<SecurityConstraint *> matched;
    const char *uri = request->getRequestURI();
    bool loginTarget = isLoginTarget(request);
    for (SecurityConstraint *constraint : context->getSecurityConstraints())
        if (loginTarget || constraint->included(uri, request->getMethod()))
            matched.push_back(constraint);
    // The context keeps them newest first.
    return std::vector<SecurityConstraint *>(matched.rbegin(), matched.rend());
}

/** The login and error pages of a form login are always reachable: the path inside the context is one of them. */
bool isLoginPage(HttpRequest *request, LoginConfig *config) {
    const char *uri = request->getRequestURI();
    const char *contextPath = request->getContextPath() ? request->getContextPath() : "";
    size_t n = strlen(contextPath);
    const char *path = strncmp(uri, contextPath, n) == 0 ? uri + n : uri;
    return Str::isByteEqual(path, config->getLoginPage()) || Str::isByteEqual(path, config->getErrorPage());
}

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config) {
    const char *method = config->getAuthMethod();
    switch (method ? *method : 0) {
    case 'B': return BasicAuthenticator::authenticate(request, response, config);
    case 'F': return FormAuthenticator::authenticate(request, response, config);
    case 'C': return SSLAuthenticator::authenticate(request, response, config);
    case 'L': return LDAPAuthenticator::authenticate(request, response, config);
    default: response->sendError(403, "%s", Forbidden); return false;
    }
}

// With head, on the request's head alone: the CSRF check refuses only what no body could mend (no
// session), and the login form's target passes (its credentials are its body).
bool enforce(HttpRequest *request, HttpResponse *response, bool head) {
    VREL_ASSERT(request);
    VREL_ASSERT(response);
    Context *context = request->getContext();
    if (!context)
        return false;
    Realm *realm = Realm::getInstance();
    if (!realm->getDatabase()) {
        // Nobody can log in, so nothing protected may be reached.
        if (!context->getSecurityConstraints().length() || matchedConstraints(request, context).empty())
            return false;
        response->sendError(503, "The requested resource is protected and no user database is available");
        return true;
    }
    if (head && isLoginTarget(request))
        return false;
    LoginConfig *config = context->getLoginConfig();
    const char *method = config ? config->getAuthMethod() : nullptr;
    bool loginPage = method && *method == 'F' && isLoginPage(request, config);
    // A refused login is forwarded to the error page as the POST it came as, without a token: the
    // login form's target had no check to pass, and neither has the page it forwards to.
    bool forwardedLogin = loginPage && response->isProcessingForward();
    if (!forwardedLogin && context->containsCSRFProtection() && !passesCSRFCheck(request, response, context, head))
        return true;
    if (!context->getSecurityConstraints().length())
        return false;
    std::vector<SecurityConstraint *> matched = matchedConstraints(request, context);
    if (matched.empty())
        return false;
    response->setHeader("Pragma", "no-cache");
    response->setHeader("Cache-Control", "no-store, no-cache");
    response->setHeader("Expires", "0");
    if (loginPage)
        return false;
    if (!Permissions::hasUserDataPermission(request, response, matched) ||
        !Permissions::hasIpAddressPermission(request, response, matched))
        return true;
    if (!config) {
        if (!matched.front()->getAuthConstraint())
            return false;
        response->sendError(403, "%s", Forbidden);
        return true;
    }
    for (SecurityConstraint *constraint : matched) {
        if (!constraint->getAuthConstraint())
            return false;
        if (!authenticate(request, response, config))
            return true;
    }
    return !Permissions::hasResourcePermission(request, response, matched);
}

} // namespace

bool Authenticator::invoke(HttpRequest *request, HttpResponse *response) { return enforce(request, response, false); }

bool Authenticator::invokeOnHead(HttpRequest *request, HttpResponse *response) { return enforce(request, response, true); }

bool Authenticator::guardsHead(HttpRequest *request) {
    Context *context = request->getContext();
    if (!context || !context->getSecurityConstraints().length() || isLoginTarget(request))
        return false;
    // Also where a CSRF token is asked for: a head without a login is refused before its body, and one
    // with a login has its token checked once the body is read.
    for (SecurityConstraint *constraint : context->getSecurityConstraints())
        if (constraint->included(request->getRequestURI(), request->getMethod()))
            return true;
    return false;
}

bool Authenticator::registerPrincipal(HttpRequest *request, HttpResponse *response, Ref<Principal> principal, const char *authType) {
    VREL_ASSERT(request);
    VREL_ASSERT(principal);
    request->setAuthType(authType);
    Principal *user = principal.get();
    request->setUserPrincipal(std::move(principal));
    HttpSession *session = request->getSession(false);
    if (!session)
        return true;
    // The user is set and held to its limit in one step: logins of one user at the same moment never
    // leave it fewer sessions than its limit, nor a login without its session.
    Ref<HttpSession> held = session->getManager()->login(session, user, authType);
    if (!held) {
        sendNoSession(response);
        return false;
    }
    if (held.get() != session)
        request->setSession(std::move(held));
    return true;
}

void Authenticator::sendNoSession(HttpResponse *response) {
    response->setHeader("Retry-After", "60");
    response->sendError(503, "Cannot create a new session -- every session is in use, try again later");
}

bool Authenticator::checkLogin(HttpRequest *request, HttpResponse *response, const char *user, const char *password,
                               Ref<Principal> &principal) {
    // A login verified a short while ago is no guess only where it cannot be one (takesVerified): its
    // user's login was checked there and nothing of that name failed, was refused or is under way since.
    // It then takes none of its address's checks and waits for none, nor for the address's wait, so
    // agents behind an address where others fail are answered at once. Any other login is first admitted
    // by its address's checks (a check, a waiting place, or 429/503), and only then is its password
    // looked at, remembered or not: the answer to a guess never tells whether the realm remembers it.
    const char *address = request->getRemoteAddr();
    if (LoginThrottle::takesVerified(address, user) && (principal = Realm::getInstance()->verified(user, password, true))) {
        LoginThrottle::verified(address, user);
        return true;
    }
    LoginThrottle::Attempt attempt(address, user);
    if (int wait = attempt.wait()) {
        response->setHeader("Retry-After", "%d", wait);
        response->sendError(429, "Too many failed logins, try again later");
        return false;
    }
    Realm::Verdict checked = Realm::Verdict::Refused;
    if (!attempt.full())
        principal = Realm::getInstance()->authenticate(user, password, &checked, attempt.line());
    if (attempt.full() || checked == Realm::Verdict::Busy) {
        attempt.busy(user);
        sendBusy(response);
        return false;
    }
    if (principal)
        attempt.succeeded(user, checked != Realm::Verdict::Remembered, principal.get());
    else
        attempt.failed(user);
    return true;
}

void Authenticator::sendBusy(HttpResponse *response) {
    response->setHeader("Retry-After", "1");
    response->sendError(503, "Too many logins at once, try again later");
}

bool SSLAuthenticator::authenticate(HttpRequest *, HttpResponse *, LoginConfig *) { return false; }

bool LDAPAuthenticator::authenticate(HttpRequest *, HttpResponse *, LoginConfig *) { return false; }

} // namespace vrel
