#pragma once
// The two requests the server sends to an agent's web interface: the service action (POST "/_doaction",
// with a security token in the query and in a cookie) and the reachability test (GET "/_ping"). Both go
// through the URL client: Basic credentials from the URL, HTTP or HTTPS with the serving host's client
// TLS settings, and the socket's time-outs, so a silent agent costs a bounded wait. Callers hold no host
// while these run: they copy the agent's address (AgentAddress) and give the host back first.
#include <string>

namespace vrel {
class URL;
}

namespace corvan::AgentClient {

/** The longest answer line that ping reads. */
inline constexpr int PingLineMax = 1024;

/** 32 lower-case hexadecimal digits, new for every call. */
std::string securityToken();

/** Sends POST url (its query goes as the form body) with the cookie "securitytoken=token". IOException
 *  when the agent cannot be reached or written to, sends no HTTP status line, or answers 401 ("Invalid
 *  username or password"); any other status counts as sent. The answer's body is not read. */
void sendAction(const vrel::URL &url, const char *token);

/** The first line of the agent's answer to GET url, at most PingLineMax bytes, without its line end;
 *  IOException as for sendAction. */
std::string ping(const vrel::URL &url);

} // namespace corvan::AgentClient
