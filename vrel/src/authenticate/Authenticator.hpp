#pragma once
// The gate of every context: the built-in "Auth" filter runs invoke first for each request. It applies
// the context's CSRF protection, then the security constraints of its web.xml (transport guarantee,
// client addresses, login and roles), logging users in through the Basic or form authenticator
// against the realm. The CSRF token it checks is the session's (HttpSession::getCSRFToken).
#include "util/Counted.hpp"

namespace vrel {

class HttpRequest;
class HttpResponse;
class LoginConfig;
class Principal;

class Authenticator {
public:
    /** The request parameter or header that carries the CSRF token. */
    static constexpr const char *CSRFTokenName = "CSRFToken";

    /** True when it has answered the request (the chain stops), false when the request may go on. */
    static bool invoke(HttpRequest *request, HttpResponse *response);
    /**
     * Whether a security constraint covers the request, so that its head alone is checked before any of
     * its body is read; not for the login form's target, whose body carries the credentials. Reads no
     * database and no session.
     */
    static bool guardsHead(HttpRequest *request);
    /**
     * invoke on the request's head, before its body is read: the same checks and answers, but the CSRF
     * check refuses only a request without a session (the token of one with a session may be in the
     * body); the login form's target passes. Run again with the body, a logged-in request passes at once.
     */
    static bool invokeOnHead(HttpRequest *request, HttpResponse *response);

    /**
     * Logs the principal in on the request with the auth type; the request holds it until its end. A request that has a session gets a new one (new id, same attributes) holding the
     * user, so an id known before the login never carries it; the user's oldest sessions beyond its
     * limit give way. False, having answered 503, when no new session can be made. (The system's Authenticator_register: register is a keyword here.)
     */
    static bool registerPrincipal(HttpRequest *request, HttpResponse *response, Ref<Principal> principal, const char *authType);
    /** Answers a login that found no session to take: the table is full of sessions in use (503). */
    static void sendNoSession(HttpResponse *response);
    /**
     * Checks a login's name and password against the realm, counted by the address's login throttle;
     * one the realm verified a short while ago is taken at once, without a place in the throttle, only
     * where the throttle finds it cannot be a guess (LoginThrottle::takesVerified).
     * False, having answered 429 (the address must wait for its failures) or 503 (no room to check it
     * now: counted against the address as a failure only where it failed lately), when it was not
     * checked; true otherwise, with the principal, or null when the login was refused.
     */
    static bool checkLogin(HttpRequest *request, HttpResponse *response, const char *user, const char *password,
                           Ref<Principal> &principal);
    /** Answers a login that found no room to be checked now (503, Retry-After: 1). */
    static void sendBusy(HttpResponse *response);
};

/** Client-certificate logins are not offered: always refuses, writing nothing. */
namespace SSLAuthenticator {
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config);
}

/** Directory logins are not offered: always refuses, writing nothing. */
namespace LDAPAuthenticator {
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config);
}

} // namespace vrel
