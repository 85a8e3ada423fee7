#pragma once
// An outgoing TCP connection, plain or TLS. The SMTP and XMPP clients and the URL client talk through it.
#include <memory>
#include <string>

#include "net/Net.hpp"

namespace vrel {

class SSLConnection;

class Socket {
public:
    /** Connects (and, when secure, makes the TLS handshake with host as server name); raises IOException. */
    Socket(const char *host, int port, bool secure);
    /** Graceful close: TLS close notification, shutdown, close. */
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    /** Switches a plain connection to TLS, after a STARTTLS exchange. */
    void starttls();
    /** Closes with a reset, dropping unsent bytes; the object then holds no connection. */
    void abort() noexcept;

    bool shutdownRead() noexcept;
    bool shutdownWrite() noexcept;
    bool canRead(int milliseconds) const noexcept;
    bool canWrite(int milliseconds) const noexcept;
    int getSocket() const noexcept { return endpoint_.socket; }
    const char *getHost() const noexcept { return host_.c_str(); }
    int getPort() const noexcept { return port_; }
    /** The connection as made by Net::createSocket. */
    const Endpoint &getEndpoint() const noexcept { return endpoint_; }
    void setEndpoint(const Endpoint &endpoint) noexcept { endpoint_ = endpoint; }
    /** The TLS state, null while the connection is plain. */
    SSLConnection *getSSL() const noexcept { return ssl_.get(); }

    /** The system host name, or null with the error text in result. */
    static char *localhost(char *result, int size);
    static bool resolve(const char *hostname);
    static bool vresolve(const char *hostname, int version);
    static char *ip4(const char *hostname, char *result, int size);
    static char *ip6(const char *hostname, char *result, int size);

private:
    void release(bool reset) noexcept;

    int port_;
    std::string host_;
    Endpoint endpoint_;
    std::unique_ptr<SSLConnection> ssl_;
};

} // namespace vrel
