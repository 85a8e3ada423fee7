#pragma once
// What the connection (SSLConnection.cpp) and the server side (SSLServer.cpp) of TLS share inside this
// folder: the OpenSSL callbacks, which reach the private state of both, and a few helpers. Included by
// those two files only.
#include <string>

#include <openssl/ssl.h>

#include "ssl/SSLServer.hpp"

namespace vrel {

class SSLConnection;

namespace tls {
/** OpenSSL's text for the oldest queued error, or the system's when the queue is empty. */
std::string errorText();
} // namespace tls

// The OpenSSL callbacks; nothing thrown in here may cross OpenSSL's frames.
struct SSLCallbacks {
    static int selectHost(SSL *ssl, int *alert, void *arg) noexcept;
    static int acknowledgeName(SSL *ssl, int *alert, void *arg) noexcept;
    static int ticketKey(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac,
                         int encrypt) noexcept;
    static int verifyServerCertificate(int preverified, X509_STORE_CTX *store) noexcept;
    static int newSession(SSL *ssl, SSL_SESSION *session) noexcept;
    static SSL_SESSION *getSession(SSL *ssl, const unsigned char *id, int length, int *copy) noexcept;
    static void removeSession(SSL_CTX *ctx, SSL_SESSION *session) noexcept;
    /** The host's context in the handshake's lane. */
    static SSL_CTX *hostContext(SSLConnection *connection, SSL_CTX *host);
    /** The lane's accept context, made on its first handshake. */
    static SSL_CTX *acceptContext(SSLServer &server, SSLServer::Lane *lane);
    static SSL_CTX *newAcceptContext(SSLServer &server, OSSL_LIB_CTX *library);
    /** A host's server context made ready to serve (SSLConnection::newHost and the lanes' copies). */
    static void configureHostContext(SSL_CTX *ctx);
    // Where an accept context keeps its server, for the callbacks that get only the context.
    static inline int serverIndex = -1;
};

} // namespace vrel
