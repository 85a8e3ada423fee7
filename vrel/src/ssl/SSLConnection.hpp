#pragma once
// TLS over a connected descriptor, on OpenSSL: the server handshake with the serving host chosen by the
// requested server name, the client handshake with the settings of an SSLClientConfig, and encrypted
// reads and writes as the streams' transport. Connections (net's InetAddress) own one; client sockets and
// the HTTP connector start them.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

#include "io/Transport.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace vrel {

class SSLClientConfig;
class SSLConnection;

/**
 * What a TLS accept needs from the connector that accepted the connection: its protocol range and
 * ciphers, whether sessions resume, and its engine's hosts. The connector implements it; the accept
 * context made from it is built on the first accept and shared by every later one, with the session cache
 * and the ticket keys of the connector's handshakes.
 */
class SSLServer {
public:
    /** A host as server-name selection sees it; ssl is its server context, null without a certificate. */
    struct Host {
        const char *name = nullptr;
        const SSLConnection *ssl = nullptr;
    };

    SSLServer();
    SSLServer(const SSLServer &) = delete;
    SSLServer &operator=(const SSLServer &) = delete;
    virtual ~SSLServer();

    virtual int getMinTLSVersion() const = 0;
    virtual int getMaxTLSVersion() const = 0;
    /** null keeps the library's list. */
    virtual const char *getCiphers() const = 0;
    /** The host with that name or alias; false when there is none. */
    virtual bool findHost(const char *name, Host &host) const = 0;
    virtual Host getDefaultHost() const = 0;
    /**
     * Whether a client may resume an earlier session, by ticket or by id from the session cache; read
     * when the accept context is built. Off, every connection makes a full handshake.
     */
    virtual bool getResumption() const { return true; }

    /** Seconds a ticket key encrypts new tickets; the key before it still decrypts for as long again. */
    static constexpr int TicketKeyLifetime = 3600;
    /** Sessions the cache keeps; the oldest gives way. */
    static constexpr long SessionCacheSize = 20480;
    /**
     * Starts a new ticket key at once, as the accept context does every TicketKeyLifetime: tickets of
     * the key before the current one no longer resume (their clients make a full handshake).
     */
    void rotateTicketKeys();

    struct Lane;

private:
    friend class SSLConnection;
    friend struct SSLCallbacks;
    struct TicketKeys;
    struct Sessions;
    /** The calling thread's lane, made on its first handshake. */
    Lane *lane_();
    std::mutex mutex_;
    // Each thread that accepts has a lane of its own: a library context with its own accept context and
    // copies of the hosts' contexts, so that handshakes on different threads share no lock or counter
    // of the TLS library. Ticket keys and the session cache are the server's, shared by every lane.
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unique_ptr<TicketKeys> keys_;
    std::unique_ptr<Sessions> sessions_;
    const uint64_t serial_;
};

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
