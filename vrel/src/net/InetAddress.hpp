#pragma once
// One connected TCP socket, accepted by an HTTP connector or opened by a client Socket. It owns the
// descriptor, the TLS state, an arena holding everything of the current request (what the connector
// makes for it, address texts and both streams) and the count of keep-alive requests left. Between
// keep-alive requests release() drops the per-request state (running the arena's cleanups), keeping only the bytes the client sent behind the
// request (the start of the next one); free() closes gracefully, abort() with a reset.
#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace vrel {

class Arena;
class HttpConnector;
class InputStream;
class OutputStream;
class SSLConnection;
class SSLServer;

class InetAddress {
public:
    /** Requests a new connection may serve. */
    static constexpr int KeepAlive = 100;
    /** Stream time-out of a blocking connection, in milliseconds. */
    static constexpr int BlockingTimeout = 3000;

    /** port: the listening socket's for an accepted connection, the remote one for a client connection. */
    InetAddress(int port, int descriptor, const struct sockaddr *address, socklen_t length, bool client);
    /** Closes gracefully unless free or abort did. */
    ~InetAddress();
    InetAddress(const InetAddress &) = delete;
    InetAddress &operator=(const InetAddress &) = delete;

    /** Graceful close: TLS close notification, shutdown, close; frees the connection. */
    static void free(std::unique_ptr<InetAddress> I);
    /** The same, but the peer gets a reset and unsent bytes are dropped. */
    static void abort(std::unique_ptr<InetAddress> I);
    /**
     * Between keep-alive requests: empties the arena (the request, the response, the texts) and drops both streams. Bytes the
     * input stream read beyond the request are kept: the next input stream starts with them.
     */
    void release();
    /**
     * Ends the sending side while the peer may still send: drops the per-request state and the kept
     * bytes, sends the TLS close notification, then shuts the socket down for writing. What the peer
     * sends afterwards can only be read off the descriptor and dropped; free or abort still close it.
     */
    void shutdownOutput() noexcept;

    /**
     * Made on first use in the arena, starting with the bytes kept at release; no waiting while the
     * connection is non-blocking; through TLS when set.
     */
    InputStream &getInputStream();
    OutputStream &getOutputStream();
    /** Streams wait up to BlockingTimeout ms; the descriptor itself stays non-blocking. */
    void setBlocking();
    /** Streams never wait. */
    void setNonBlocking();
    bool isBlocking() const noexcept { return blocking_; }

    /** Takes the TLS state and makes it the transport of the existing streams and of those made later. */
    void setSSL(std::unique_ptr<SSLConnection> ssl);
    /**
     * TLS on this connection as the server side: the TLS state is set first, so that freeing the
     * connection frees it whatever happens, then the handshake starts. SSLConnection::accept's result.
     */
    int acceptSSL(SSLServer &server);
    /** TLS as the client side, set first as above; SSLConnection::connect, which raises IOException. */
    void connectSSL(const char *serverName);
    SSLConnection *getSSL() const noexcept { return ssl_.get(); }
    bool isSecure() const noexcept { return ssl_ != nullptr; }

    int getKeepAlive() const noexcept { return keepAlive_; }
    /** One request fewer when keep is true, none left otherwise; the new count. */
    int setKeepAlive(bool keep) noexcept;

    /** Numeric peer address; "" when it cannot be printed. */
    const char *getRemoteHostAddress();
    /** The peer's host name with lookups enabled, else its numeric address; "" on failure. */
    const char *getRemoteHostName();
    /** -1 when it cannot be printed. */
    int getRemoteHostPort();
    const char *getLocalHostName();
    const char *getLocalHostAddress();
    int getLocalHostPort();
    /** 4 or 6 from the peer address, -1 for another family. */
    int getVersion() const noexcept;

    Arena *getArena() const noexcept { return arena_.get(); }
    int getSocket() const noexcept { return descriptor_; }
    /** A connection nothing has read or written yet moves onto the lowest free descriptor, when that is
     *  below below and its own; false, nothing changed, otherwise. */
    bool lowerSocket(int below) noexcept;
    int getPort() const noexcept { return port_; }
    bool isClient() const noexcept { return client_; }
    const struct sockaddr *getAddress() const noexcept { return reinterpret_cast<const struct sockaddr *>(&address_); }
    socklen_t getAddressLength() const noexcept { return addressLength_; }
    HttpConnector *getConnector() const noexcept { return connector_; }
    void setConnector(HttpConnector *connector) noexcept { connector_ = connector; }
    bool getEnableLookups() const noexcept { return enableLookups_; }
    void setEnableLookups(bool on) noexcept { enableLookups_ = on; }
    /**
     * When the current phase of the connection (a handshake, a request head, a body) must be over, on
     * the monotonic clock in milliseconds; 0 for none. The owner sets and checks it; it survives release.
     */
    int64_t getDeadline() const noexcept { return deadline_; }
    void setDeadline(int64_t milliseconds) noexcept { deadline_ = milliseconds; }

private:
    static constexpr int HostSize = 256;
    // Room for any numeric IPv6 address with a zone.
    static constexpr int AddressTextSize = 64;

    void close(bool reset) noexcept;
    void dropRequest() noexcept;
    char *text(char *&buffer, int size);

    int port_;
    std::unique_ptr<SSLConnection> ssl_;
    int descriptor_;
    socklen_t addressLength_;
    int keepAlive_ = KeepAlive;
    int remotePort_ = -1;
    HttpConnector *connector_ = nullptr;
    struct sockaddr_storage address_ {};
    bool blocking_ = true;
    bool enableLookups_ = false;
    bool client_;
    int64_t deadline_ = 0;
    std::unique_ptr<Arena> arena_;
    char *localHost_ = nullptr;
    char *remoteHost_ = nullptr;
    char *localAddress_ = nullptr;
    char *remoteAddress_ = nullptr;
    InputStream *input_ = nullptr;
    OutputStream *output_ = nullptr;
    // Outside the arena, which release empties.
    std::string carried_;
};

} // namespace vrel
