#pragma once
// TLS over a connected descriptor, on OpenSSL: the server handshake with the serving host chosen by the
// requested server name, the client handshake with the settings of an SSLClientConfig, and encrypted
// reads and writes as the streams' transport. Connections (net's InetAddress) own one; client sockets and
// the HTTP connector start them.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "io/Transport.hpp"
#include "ssl/SSLServer.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace vrel {

class SSLClientConfig;

class SSLConnection final : public Transport {
public:
    /** Results of a server handshake step. */
    enum { Done = 0, WantRead = 1, WantWrite = 2, Failed = 3 };

    /** Starts the process's cryptographic libraries; once per process, before any connection. */
    static void start();
    static void stop() noexcept;
    /** The fallback client settings: the default host's. Not owned. */
    static void setDefaultSSLClientConfig(const SSLClientConfig *config) noexcept;
    /** Where connect finds the settings of the calling thread (the serving host's); null: the fallback. */
    using ConfigLookup = const SSLClientConfig *(*)();
    static void setConfigLookup(ConfigLookup lookup) noexcept;

    /**
     * A host's server context from its certificate chain and key (read from the certificate file when key
     * is null). Its session id context is the digest of the certificate and the client verification, so
     * that a session resumes only under the same certificate and verification.
     */
    static std::unique_ptr<SSLConnection> newHost(const char *certificate, const char *key);

    /** The peer as messages name it, asked only when a message needs it (a name lookup may be slow). */
    using PeerName = std::function<const char *()>;

    /** TLS on a connected descriptor, which stays the caller's; no handshake yet. */
    SSLConnection(int descriptor, PeerName peer);
    /** Sends the close notification and frees the TLS state. */
    ~SSLConnection();
    SSLConnection(const SSLConnection &) = delete;
    SSLConnection &operator=(const SSLConnection &) = delete;

    /**
     * Starts the server handshake. The owner of the connection holds it before this call, so that freeing
     * the owner frees the TLS state whatever happens. Done, WantRead, WantWrite or Failed.
     */
    int accept(SSLServer &server);
    /** One more server handshake step once the socket is ready as asked. */
    int acceptRetry();
    /**
     * The client handshake; raises IOException. serverName is sent as SNI and checked against the
     * certificate. As with accept, the owner holds the connection first.
     */
    void connect(const char *serverName);

    /** Waits up to timeout ms whenever the library needs the socket ready; "TLS: read error" and "TLS: write error" are logged. */
    ssize_t read(void *buffer, size_t size, int timeout) override;
    ssize_t write(const void *data, size_t length, int timeout) override;
    ssize_t writev(const struct iovec *vector, int count, int timeout) override;
    /** Bytes decrypted and not yet read. */
    int pending() const noexcept override;

private:
    friend struct SSLCallbacks;
    void rethrow();
    /** The peer as messages name it. */
    const char *peer();

    ssl_st *ssl_ = nullptr;
    int socket_;
    // The connector whose accept context this server handshake uses, and its lane on this thread.
    SSLServer *server_ = nullptr;
    SSLServer::Lane *lane_ = nullptr;
    ssl_ctx_st *ctx_ = nullptr;
    PeerName peerName_;
    std::string peer_;
    std::string serverName_;
    // Raised inside an OpenSSL callback, raised again once OpenSSL has returned.
    std::exception_ptr error_;
};

} // namespace vrel
