#pragma once
// An outgoing TCP connection, plain or TLS, with buffered streams on it. The SMTP and XMPP clients and
// the URL client talk through it.
#include <memory>
#include <string>

namespace vrel {

class InetAddress;
class InputStream;
class OutputStream;
class SSLConnection;

class Socket {
public:
    /** Output buffered before a client socket writes. */
    static constexpr int BufferSize = 2920;

    /** Connects (and, when secure, makes the TLS handshake with host as server name); raises IOException. */
    Socket(const char *host, int port, bool secure);
    /** Sends what the output stream holds, then closes gracefully. */
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    /** Switches a plain connection to TLS, after a STARTTLS exchange. */
    void starttls();
    /** Closes with a reset, dropping unsent bytes; the object then holds no connection. */
    void abort() noexcept;

    InputStream &getInputStream();
    /** The connection's output stream, buffering BufferSize bytes. */
    OutputStream &getOutputStream();
    /** True once either stream failed; it stays true. */
    bool isClosed();

    bool shutdownRead() noexcept;
    bool shutdownWrite() noexcept;
    bool canRead(int milliseconds) const noexcept;
    bool canWrite(int milliseconds) const noexcept;
    /** The descriptor, -1 after abort. */
    int getSocket() const noexcept;
    const char *getHost() const noexcept { return host_.c_str(); }
    int getPort() const noexcept { return port_; }
    InetAddress *getInetAddress() const noexcept { return inet_.get(); }
    void setInetAddress(std::unique_ptr<InetAddress> inet);
    /** The TLS state, null while the connection is plain. */
    SSLConnection *getSSL() const noexcept;

    /** The system host name, or null with the error text in result. */
    static char *localhost(char *result, int size);
    static bool resolve(const char *hostname);
    static bool vresolve(const char *hostname, int version);
    static char *ip4(const char *hostname, char *result, int size);
    static char *ip6(const char *hostname, char *result, int size);

private:
    InetAddress &connection() const;

    int port_;
    bool closed_ = false;
    std::string host_;
    InputStream *input_ = nullptr;
    OutputStream *output_ = nullptr;
    std::unique_ptr<InetAddress> inet_;
};

} // namespace vrel
