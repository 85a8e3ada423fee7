#pragma once
// The server side of TLS, shared by the connections a connector accepts: the ticket keys, the session
// cache by id and, per accepting thread, a lane (a library context with its accept context and copies of
// the hosts' contexts). SSLConnection::accept starts a connection's handshake through it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vrel {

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

} // namespace vrel
