#include "authenticate/FormAuthenticator.hpp"

#include <cstring>
#include <memory>
#include <strings.h>

#include <openssl/crypto.h>

#include "authenticate/Authenticator.hpp"
#include "authenticate/LoginThrottle.hpp"
#include "kernel/LoginConfig.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "http/Cookie.hpp"
#include "http/Http.hpp"
#include "http/RequestContext.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "http/HttpText.hpp"
#include "kernel/RequestDispatcher.hpp"
#include "net/URL.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"

namespace vrel::FormAuthenticator {

namespace {

/** A path on this server: one '/' first, so the redirect cannot leave the site. */
bool isLocalPath(const char *target) noexcept {
    return target && target[0] == '/' && target[1] != '/' && target[1] != '\\';
}

/** "off", "no" or "false" in any case, and nothing else. */
bool asksNoCSRFProtection(const char *value) noexcept {
    return value && (strcasecmp(value, "off") == 0 || strcasecmp(value, "no") == 0 || strcasecmp(value, "false") == 0);
}

bool secureCookie(HttpRequest *request) {
    if (request->isSecure())
        return true;
    RequestConnector *connector = request->getConnector();
    return connector && Str::isEqual(connector->getProxyScheme(), "https");
}

/**
 * Whether the login was posted from a page of this server: its Origin, or without one its Referer,
 * names the scheme, host and port by which the client reached the server (the Host header, or the
 * connector's proxy settings). A login with neither (curl, a script) is taken as it comes. Another
 * port of the same host is another origin: cookies of the same site would carry its login.
 */
bool fromOwnOrigin(HttpRequest *request) {
    const char *from = request->getHeader("Origin");
    if (!from)
        from = request->getHeader("Referer");
    if (!from)
        return true;
    const char *scheme = request->getScheme();
    size_t n = strlen(scheme);
    if (strncasecmp(from, scheme, n) != 0 || strncmp(from + n, "://", 3) != 0)
        return false; // "null" too: a sandboxed or no-referrer page that hides where it is
    std::unique_ptr<URL> url = URL::parse(from);
    if (!url || !url->getHost())
        return false;
    int port = request->hasServerPort() ? request->getServerPort() : strcasecmp(scheme, "https") == 0 ? 443 : 80;
    return url->getPort() == port && strcasecmp(url->getHost(), request->getServerName()) == 0;
}

/** Keeps the session for 90 days, in a cookie that outlives the browser. */
void remember(HttpRequest *request, HttpResponse *response, HttpSession *session) {
    session->setMaxInactiveInterval(RememberSeconds);
    Cookie *cookie = Cookie::alloc(request->getArena(), "vsessionid", session->getId());
    cookie->setMaxAge(RememberSeconds);
    cookie->setPath(request->getContextPath() && *request->getContextPath() ? request->getContextPath() : "/");
    cookie->setHttpOnly(true);
    cookie->setSameSite(Cookie::SameSiteStrict);
    cookie->setSecure(secureCookie(request));
    response->addCookie(cookie);
    // Accessed, the session is no longer new, and the response sends no second cookie that ends with the browser.
    session->access();
}

/** Remembers the request and shows the login page. */
bool showLoginPage(HttpRequest *request, HttpResponse *response, LoginConfig *config) {
    HttpSession *session = request->getSession(true);
    if (!session) {
        Authenticator::sendNoSession(response);
        return false;
    }
    RequestDispatcher *dispatcher = config->getLoginPage() ? request->getRequestDispatcher(config->getLoginPage()) : nullptr;
    if (!dispatcher) {
        response->sendError(500, "Unexpected error forwarding to login page");
        return false;
    }
    // The URI is decoded: kept escaped, it can be sent back as a location.
    const char *query = request->getQueryString();
    session->setControlAttribute(HttpSession::LoginTargetAttribute,
                                 Str::cat(request->getArena(), "%s%s%s",
                                          HttpText::escape(request->getArena(), request->getRequestURI(), false),
                                          query ? "?" : "", query ? query : ""));
    dispatcher->forward();
    return false;
}

bool refuse(HttpRequest *request, HttpResponse *response, LoginConfig *config) {
    RequestDispatcher *dispatcher = config->getErrorPage() ? request->getRequestDispatcher(config->getErrorPage()) : nullptr;
    if (!dispatcher) {
        response->sendError(500, "Unexpected error forwarding to error page");
        return false;
    }
    response->setHeader("x-auth", "denied");
    request->log("Unauthorized, authentication failed for [%s] at %s\n", request->getRemoteAddr(), request->getRequestURL());
    dispatcher->forward();
    return false;
}

} // namespace

bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config) {
    if (request->getUserPrincipal())
        return true;
    if (!Str::endsWith(request->getRequestURI(), "/v_security_check"))
        return showLoginPage(request, response, config);
    // Credentials in a URL would be taken from any page's link or picture, with no Origin to tell.
    if (request->method() != HTTP_POST) {
        response->setHeader("Allow", "POST");
        response->sendError(405, "Method: %s not allowed for this URL", request->getMethod());
        return false;
    }
    if (!fromOwnOrigin(request)) {
        request->log("Login refused for [%s] at %s: posted from another origin\n", request->getRemoteAddr(),
                     request->getRequestURL());
        response->sendError(403, "Login refused: the form was sent from a page of another server");
        return false;
    }
    if (!request->getSession(false)) {
        response->sendError(401, "Cannot authenticate, the login session cookie was not accepted or has expired");
        return false;
    }
    const char *address = request->getRemoteAddr();
    if (int wait = LoginThrottle::wait(address)) {
        response->setHeader("Retry-After", "%d", wait);
        response->sendError(429, "Too many failed logins, try again later");
        return false;
    }
    const char *user = request->getParameter("v_username"), *password = request->getParameter("v_password");
    Realm::Verdict checked = Realm::Verdict::Refused;
    Ref<Principal> principal = Realm::getInstance()->authenticate(user, password, &checked);
    if (checked == Realm::Verdict::Busy) {
        response->setHeader("Retry-After", "1");
        response->sendError(503, "Too many logins at once, try again later");
        return false;
    }
    if (!principal) {
        if (user && *user && password && *password)
            LoginThrottle::failed(address, user);
        return refuse(request, response, config);
    }
    LoginThrottle::succeeded(address);
    // Read before the login renews the session, which starts without the framework's attributes.
    const char *target = request->getSession(false)->getAttribute(HttpSession::LoginTargetAttribute);
    if (!Authenticator::registerPrincipal(request, response, std::move(principal), "FORM"))
        return false;
    HttpSession *session = request->getSession(false);
    if (!target) {
        response->sendError(400, "Invalid direct reference to form login page");
        return false;
    }
    const char *rememberMe = request->getParameter("v_remember_me");
    if (rememberMe && *rememberMe)
        remember(request, response, session);
    Context *context = request->getContext();
    if (context && context->getCSRFExemption() && asksNoCSRFProtection(request->getParameter("v_csrf_protection")))
        session->setControlAttribute(HttpSession::CSRFExemptionAttribute, "off");
    const char *contextPath = request->getContextPath();
    response->sendRedirect("%s", isLocalPath(target) ? target : (contextPath && *contextPath ? contextPath : "/"));
    return false;
}

} // namespace vrel::FormAuthenticator
