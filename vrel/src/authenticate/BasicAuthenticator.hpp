#pragma once
// HTTP Basic login: the user name and password of the request's Authorization header checked
// against the realm. The authenticator runs it for contexts whose login method is "BASIC"; agents
// and scripts log in this way.
namespace vrel {

class HttpRequest;
class HttpResponse;
class LoginConfig;

namespace BasicAuthenticator {

/** Longest encoded credentials read from the header. */
inline constexpr int CredentialsMax = 192;

/** True when the request has a user (logged in now or before); else answers 401 with the
 *  challenge, or 500 when a login finds no session for it in a context with sessions, and gives false. */
bool authenticate(HttpRequest *request, HttpResponse *response, LoginConfig *config);

} // namespace BasicAuthenticator
} // namespace vrel
