#pragma once
// A listening TCP socket: one per HTTP connector. Accepted connections come out non-blocking; the TLS
// handshake, when the connector is secure, is the connector's business.
#include <memory>
#include <string>

namespace vrel {

class InetAddress;

class ServerSocket {
public:
    /**
     * ipVersion 4 or 6; a null bindAddress binds every address. Raises IOException when the socket cannot
     * be made. A joining socket binds a port whose first socket called share(): the kernel then spreads
     * new connections over them all.
     */
    ServerSocket(int port, const char *bindAddress, int ipVersion, bool joining = false);
    ~ServerSocket();
    ServerSocket(const ServerSocket &) = delete;
    ServerSocket &operator=(const ServerSocket &) = delete;

    void close() noexcept;
    /** One pending connection; null when closed or none is pending. */
    std::unique_ptr<InetAddress> accept();
    bool hasConnection() const noexcept;
    /** Lets sockets of this process made with joining listen on the same port. Called once this one
     *  listens, so that no other server could have bound the port beside it. */
    void share();
    bool isJoining() const noexcept { return joining_; }

    int getSocket() const noexcept { return socket_; }
    int getPort() const noexcept { return port_; }
    int getIPVersion() const noexcept { return ipVersion_; }
    int getAddrSize() const noexcept { return addrSize_; }
    void setAddrSize(int size) noexcept { addrSize_ = size; }
    const char *getBindAddress() const noexcept { return bindAddress_.empty() ? nullptr : bindAddress_.c_str(); }
    int getConnectionTimeout() const noexcept { return connectionTimeout_; }
    void setConnectionTimeout(int milliseconds) noexcept { connectionTimeout_ = milliseconds; }
    bool isSecure() const noexcept { return secure_; }
    void setSecure(bool secure) noexcept { secure_ = secure; }

private:
    int port_;
    bool closed_ = false;
    int addrSize_ = 0;
    bool secure_ = false;
    bool joining_ = false;
    int ipVersion_;
    std::string bindAddress_;
    int socket_ = -1;
    int connectionTimeout_ = 3000;
};

} // namespace vrel
