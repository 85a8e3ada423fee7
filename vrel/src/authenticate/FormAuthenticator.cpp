#include "authenticate/FormAuthenticator.hpp"

#include <cstring>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>
#include <strings.h>

#include <openssl/crypto.h>

#include "authenticate/Authenticator.hpp"
#include "kernel/LoginConfig.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "http/Cookie.hpp"
#include "http/Http.hpp"
#include "http/RequestContext.hpp"
#include "http/HttpLexer.hpp"
#include "http/CountedLog.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "http/HttpText.hpp"
#include "kernel/RequestDispatcher.hpp"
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

/** The origin by which the client reached the server, as a browser serializes it in Origin: scheme
 *  and host in lower case, the port only when it is not the scheme's own. The Host header gives host
 *  and port, unless the connector's proxy settings name them. */
std::string ownOrigin(HttpRequest *request) {
    std::string scheme = request->getScheme();
    for (char &c : scheme)
        c = (char)tolower((unsigned char)c);
    const char *host = request->getServerName();
    int port = request->hasServerPort() ? request->getServerPort() : scheme == "https" ? 443 : 80;
    std::string origin = scheme + "://" + (strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host));
    if (port != (scheme == "https" ? 443 : scheme == "http" ? 80 : 0))
        origin += ":" + std::to_string(port);
    return origin;
}

/**
 * Whether the login was posted from a page of this server: its Origin is exactly the server's origin
 * (ownOrigin; scheme and host in any case), or without one its Referer begins with it and then its
 * path. A value that a browser does not send (a name and password before the host, a port with a
 * leading zero, the scheme's own port written out, a path) is another origin, and so are two Origin or
 * two Referer lines, of which a server or proxy on the way might take either. A login with neither
 * header (curl, a script) is taken as it comes; shown tells whether one was sent. Another port of the
 * same host is another origin: cookies of the same site would carry its login. received gets what was
 * compared, for the log.
 */
bool fromOwnOrigin(HttpRequest *request, const std::string &own, std::string &received, bool &shown) {
    std::vector<const char *> origins = request->getHeaderValues("Origin");
    bool referred = origins.empty();
    if (referred)
        origins = request->getHeaderValues("Referer");
    shown = !origins.empty();
    if (origins.empty())
        return true;
    if (origins.size() > 1) {
        received = referred ? "two Referer headers" : "two Origin headers";
        return false;
    }
    const char *from = origins.front();
    size_t n = own.size();
    // Only scheme, host and port are logged: a path, a query or a name and password before the host
    // are none of the log's business.
    received = from;
    if (size_t host = received.find("://"); host != std::string::npos) {
        size_t end = received.find_first_of("/?#", host + 3);
        received.erase(std::min(end, received.size()));
        if (size_t at = received.rfind('@'); at != std::string::npos && at > host)
            received.erase(host + 3, at + 1 - (host + 3));
    }
    if (strncasecmp(from, own.c_str(), n) != 0)
        return false; // "null" too: a sandboxed or no-referrer page that hides where it is
    return referred ? from[n] == 0 || from[n] == '/' || from[n] == '?' || from[n] == '#' : from[n] == 0;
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

void sendLoginSessionGone(HttpResponse *response) {
    response->sendError(401, "Cannot authenticate, the login session cookie was not accepted or has expired");
}

bool refuse(HttpRequest *request, HttpResponse *response, LoginConfig *config) {
    RequestDispatcher *dispatcher = config->getErrorPage() ? request->getRequestDispatcher(config->getErrorPage()) : nullptr;
    if (!dispatcher) {
        response->sendError(500, "Unexpected error forwarding to error page");
        return false;
    }
    response->setHeader("x-auth", "denied");
    // A form without a name or a password is refused without a check, as often as it is sent: a line a minute.
    static CountedLog Refused;
    request->log(Refused, "Unauthorized, authentication failed for [%s] at %s\n", request->getRemoteAddr(),
                 request->getRequestURL());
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
    // Methods are case-sensitive: "post" is no POST, though the lexer takes it as one.
    const char *spelt = request->getAttribute(HttpLexer::MethodAsSentAttribute);
    if (request->method() != HTTP_POST || spelt) {
        response->setHeader("Allow", "POST");
        response->sendError(405, "Method: %s not allowed for this URL", spelt ? spelt : request->getMethod());
        return false;
    }
    std::string own = ownOrigin(request), received;
    bool shown = false;
    if (!fromOwnOrigin(request, own, received, shown)) {
        // Behind a TLS proxy that the connector does not know, the server takes itself for http: the
        // operator reads here what to set.
        static CountedLog OtherOrigin; // sent at will by any client with a login page's session
        request->log(OtherOrigin, "Login refused for [%s] at %s: posted from another origin, %.200s expected, %.200s received "
                     "(behind a proxy, set the Connector's proxyScheme=\"https\" in server.xml, and proxyName and "
                     "proxyPort when the proxy changes the Host header)\n",
                     request->getRemoteAddr(), request->getRequestURL(), own.c_str(), received.c_str());
        response->sendError(403, "Login refused: the form was sent from a page of another server");
        return false;
    }
    // The session of the login page may be gone (expired, or given way to others in a full table). A
    // form that shows it was posted from a page of this server logs in on a new session; one that shows
    // no origin at all could come from any site's page, and the cookie of the login page, which a
    // browser sends to this site alone, is all that tells it from a login planted by another site.
    bool lost = !request->getSession(false);
    if (lost && !shown) {
        sendLoginSessionGone(response);
        return false;
    }
    const char *user = request->getParameter("v_username"), *password = request->getParameter("v_password");
    Ref<Principal> principal;
    // Without a name or a password there is nothing to check: the login is refused without a place in
    // the throttle, and without waiting for it.
    if (user && *user && password && *password && !Authenticator::checkLogin(request, response, user, password, principal))
        return false;
    if (!principal)
        return refuse(request, response, config);
    const char *target = nullptr;
    if (!lost) {
        // Read before the login renews the session, which starts without the framework's attributes.
        target = request->getSession(false)->getAttribute(HttpSession::LoginTargetAttribute);
    } else if (!request->getSession(true)) {
        // The session was not refused: the table has no room for the login's new one.
        Authenticator::sendNoSession(response);
        return false;
    }
    if (!Authenticator::registerPrincipal(request, response, std::move(principal), "FORM"))
        return false;
    HttpSession *session = request->getSession(false);
    if (!target && !lost) {
        response->sendError(400, "Invalid direct reference to form login page");
        return false;
    }
    const char *rememberMe = request->getParameter("v_remember_me");
    if (rememberMe && *rememberMe)
        remember(request, response, session);
    Context *context = request->getContext();
    if (context && context->getCSRFExemption() && asksNoCSRFProtection(request->getParameter("v_csrf_protection")))
        session->setControlAttribute(HttpSession::CSRFExemptionAttribute, "off");
    // Where the browser was going went with the lost session: the context's first page.
    const char *contextPath = request->getContextPath();
    response->sendRedirect("%s", isLocalPath(target) ? target : (contextPath && *contextPath ? contextPath : "/"));
    return false;
}

} // namespace vrel::FormAuthenticator
