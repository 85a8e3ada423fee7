#pragma once
// Login through an application's form: a protected request is remembered in the session and
// forwarded to the login page; the form posts "v_username" and "v_password" to a URI ending in
// "/v_security_check", which logs the user in against the realm and redirects back; a login that a
// page of another origin posted is refused (login CSRF). The authenticator runs it for contexts whose
// login method is "FORM".
namespace vrel {

class HttpRequest;
class HttpResponse;
class LoginConfig;

namespace FormAuthenticator {

/** What a remembered login lasts: the session's time-out and its cookie's age, in seconds (90 days). */
inline constexpr int RememberSeconds = 7776000;

/** True when the request has a user; otherwise it has been answered (login page, error page,
 *  redirect back after a login, or an error status) and the result is false. A remembered login's
 *  cookie is secure over HTTPS, also behind a proxy the connector says speaks it. */
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config);

} // namespace FormAuthenticator
} // namespace vrel
