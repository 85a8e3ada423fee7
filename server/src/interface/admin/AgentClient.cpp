/*
 * Sends an agent the service action or a ping, each call through its own URL client, so the calls
 * share no state.
 */
#include "interface/admin/AgentClient.hpp"

#include <cstring>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "net/URL.hpp"
#include "net/URLClient.hpp"
#include "ssl/Crypto.hpp"

namespace corvan::AgentClient {

std::string securityToken() { return vrel::Crypto::sessionId(); }

void sendAction(const vrel::URL &url, const char *token) {
    VREL_ASSERT(token);
    vrel::URLClient client(url);
    vrel::URLConnection &connection = client.getConnection();
    connection.setMethod("POST");
    connection.addHeader("Cookie", "securitytoken=%s", token);
    // Asking for the answer stream makes the status errors the header names surface here; the body
    // stays unread.
    connection.getInputStream();
}

std::string ping(const vrel::URL &url) {
    vrel::URLClient client(url);
    // One byte more than PingLineMax leaves room for the terminator.
    char line[PingLineMax + 1] = "";
    // A line that cannot be read gives an empty answer, not an exception.
    if (!client.getInputStream().readLine(line, sizeof line))
        return "";
    // The line end is no part of the answer: "pong\r\n" is a pong.
    line[strcspn(line, "\r\n")] = 0;
    return line;
}

} // namespace corvan::AgentClient
