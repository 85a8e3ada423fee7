/*
 * Drives OpenSSL for one connection in either role, and holds the process-wide state the
 * handshakes read. start reserves the context slots that connect and the accept contexts use, so
 * it must run before either. A server connection begins in accept, with its thread's lane context
 * from SSLServer, and advances through acceptRetry as the socket becomes ready. A client
 * connection builds its own context from the thread's or the default SSLClientConfig and finishes
 * its handshake inside connect. read, write and writev then share one retry loop that waits on the
 * socket whenever the library asks.
 */
#include "ssl/SSLConnection.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "ssl/Entropy.hpp"
#include "ssl/SSLCallbacks.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "base/Error.hpp"

namespace vrel {

using tls::errorText;

namespace {

// Slot in each client context where connect stores its SSLClientConfig for
// verifyServerCertificate; -1 until start runs.
int configIndex = -1;
// Set from any thread and loaded at each connect, hence atomic; with both null, connect builds a
// default config for that call.
std::atomic<const SSLClientConfig *> defaultConfig{nullptr};
std::atomic<SSLConnection::ConfigLookup> configLookup{nullptr};

bool isAddress(const char *name) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

} // namespace

// Takes the oldest queued error and clears the rest. errno is used only when OpenSSL queued
// nothing, which is why callers zero errno before each library call.
std::string tls::errorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return errno ? strerror(errno) : "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Runs for every certificate of the server's chain, and a 0 return ends the handshake. Self-signed
// acceptance covers only a certificate that signs itself at depth zero, not an unknown CA higher
// up.
int SSLCallbacks::verifyServerCertificate(int preverified, X509_STORE_CTX *store) noexcept {
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl)
        return 0;
    // The config comes from the slot connect filled; a context without it, or an SSL without its
    // connection, is refused.
    auto *config = static_cast<const SSLClientConfig *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), configIndex));
    auto *connection = static_cast<SSLConnection *>(SSL_get_app_data(ssl));
    if (!config || !connection)
        return 0;
    if (!preverified) {
        int error = X509_STORE_CTX_get_error(store);
        if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT && config->allowSelfSigned()) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            Error::verbose("TLS: Allowing self-signed certificate as per configuration\n");
        } else {
            Error::debug("TLS: Certificate verification failed: %s (error code: %d)\n",
                         X509_verify_cert_error_string(error), error);
            return 0;
        }
    }
    // Returning here skips the name check at every depth, not only for the leaf.
    if (!config->hostnameVerification()) {
        Error::verbose("TLS: Hostname verification disabled as per configuration\n");
        return 1;
    }
    const char *name = connection->serverName_.c_str();
    // With verification on, an empty server name always fails, so connect(nullptr) or connect("")
    // cannot complete then.
    if (!*name) {
        Error::debug("TLS: Hostname not provided via SNI\n");
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CALL);
        return 0;
    }
    // Whatever depth is being checked, the name is matched against the chain's first certificate,
    // the server's own.
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
    X509 *leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    if (!leaf) {
        Error::debug("TLS: Unable to get leaf certificate\n");
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
        return 0;
    }
    // An address is matched against the certificate's address entries, a name against its DNS names.
    int match = isAddress(name) ? X509_check_ip_asc(leaf, name, 0) : X509_check_host(leaf, name, 0, 0, nullptr);
    if (match == 1) {
        Error::verbose("TLS: Certificate verification successful for host: %s\n", name);
        return 1;
    }
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(leaf), subject, sizeof subject);
    Error::debug("TLS: Hostname mismatch. Expected: %s, Certificate subject: %s\n", name, subject);
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

void SSLConnection::start() {
    // call_once makes start idempotent across threads; if the lambda throws, the flag stays unset
    // and a later call runs everything again.
    static std::once_flag once;
    std::call_once(once, [] {
        Entropy::start();
        // sodium_init returns 1 when it is already initialised, which is accepted; only a negative
        // value fails.
        if (sodium_init() < 0)
            THROW_PLAIN(AssertException, "Could not initialise libsodium\n");
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                         nullptr);
        // Two distinct slots: configIndex for client contexts, and serverIndex for accept
        // contexts, where removeSession finds its SSLServer.
        int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (index < 0)
            THROW(IOException, "TLS: Error getting SSL_CTX store index for config -- %s", errorText().c_str());
        configIndex = index;
        index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (index < 0)
            THROW(IOException, "TLS: Error getting SSL_CTX store index for the server -- %s", errorText().c_str());
        SSLCallbacks::serverIndex = index;
    });
}

void SSLConnection::stop() noexcept { Entropy::stop(); }

void SSLConnection::setDefaultSSLClientConfig(const SSLClientConfig *config) noexcept { defaultConfig = config; }

void SSLConnection::setConfigLookup(ConfigLookup lookup) noexcept { configLookup = lookup; }

SSLConnection::SSLConnection(int descriptor, PeerName peer) : socket_(descriptor), peerName_(std::move(peer)) {}

// A name set by connect wins; otherwise the lookup runs on each call, so server-side messages pay
// for it only when they log.
const char *SSLConnection::peer() {
    if (peer_.empty() && peerName_)
        return peerName_();
    return peer_.c_str();
}

SSLConnection::~SSLConnection() {
    // The error queue is per thread, and whatever shutdown leaves in it would otherwise surface in
    // this thread's next errorText.
    if (ssl_) {
        // Our close_notify goes out; the peer's is not waited for, since the socket closes next.
        if (SSL_is_init_finished(ssl_))
            SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
    }
    // ctx_ is owned only by client connections and newHost holders; a server connection's context
    // belongs to its lane.
    if (ctx_)
        SSL_CTX_free(ctx_);
}

// error_ is cleared before the throw, so a stored callback exception is raised only once.
void SSLConnection::rethrow() {
    if (error_) {
        std::exception_ptr error = error_;
        error_ = nullptr;
        ERR_clear_error();
        std::rethrow_exception(error);
    }
}

std::unique_ptr<SSLConnection> SSLConnection::newHost(const char *certificate, const char *key) {
    VREL_ASSERT(certificate);
    auto holder = std::make_unique<SSLConnection>(-1, nullptr);
    ERR_clear_error();
    SSL_CTX *ctx = holder->ctx_ = SSL_CTX_new(TLS_server_method());
    VREL_ASSERT(holder->ctx_);
    // The certificate file also serves as a CA file, besides the system's default paths.
    if (SSL_CTX_load_verify_locations(ctx, certificate, nullptr) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1)
        THROW(IOException, "TLS: Error loading CA file '%s' -- %s", certificate, errorText().c_str());
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate) != 1)
        THROW(IOException, "TLS: Error loading certificate '%s' -- %s", certificate, errorText().c_str());
    // A null or empty key path means that one PEM file holds both the certificate and its key.
    const char *keyFile = key && *key ? key : certificate;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        THROW(IOException, "TLS: Error loading private key from file '%s' -- %s", keyFile, errorText().c_str());
    // A certificate file without its chain: the chain is looked up in the trust store once, here, and
    // not again by every full handshake.
    STACK_OF(X509) *chain = nullptr;
    // When the file already had a chain, or building fails, the mode stays unset and chain
    // handling is left to the library.
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1 && sk_X509_num(chain) <= 0 &&
        SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR) > 0)
        SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    ERR_clear_error();
    // This must come after loading, because the session id context is a digest of the certificate
    // just loaded.
    SSLCallbacks::configureHostContext(ctx);
    return holder;
}

// The lane is per thread and per server, so its accept context is made once per thread. lane_ and
// server_ are set before SSL_new because the callbacks reach them through the app data.
int SSLConnection::accept(SSLServer &server) {
    SSLServer::Lane *lane = server.lane_();
    SSL_CTX *ctx = SSLCallbacks::acceptContext(server, lane);
    lane_ = lane;
    server_ = &server;
    ssl_ = SSL_new(ctx);
    VREL_ASSERT(ssl_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, socket_);
    // A moving write buffer lets a retry pass the same bytes at a new address, as writev's stack
    // buffer does.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    return acceptRetry();
}

// Clearing errno and the queue lets errorText tell a library error from a system one. rethrow
// comes before rc is read, so a callback's exception wins over the return code.
int SSLConnection::acceptRetry() {
    VREL_ASSERT(ssl_);
    ERR_clear_error();
    errno = 0;
    int rc = SSL_accept(ssl_);
    rethrow();
    if (rc == 1)
        return Done;
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
        return WantRead;
    case SSL_ERROR_WANT_WRITE:
        return WantWrite;
    // Anything else, such as a peer that closed during the handshake, is logged at debug level and
    // reported as Failed.
    default:
        std::string text = errorText();
        Error::debug("TLS: Cannot accept secure connection from [%s] -- %s\n", peer(), text.c_str());
        return Failed;
    }
}

void SSLConnection::connect(const char *serverName) {
    // peer_ is fixed here, from the server name or else from one lookup, so later messages do not
    // call peerName_ again.
    serverName_ = serverName ? serverName : "";
    peer_ = !serverName_.empty() ? serverName_ : peerName_ ? peerName_() : "";
    // The calling thread's lookup comes first, then the process default, then a config that lives
    // only for this call.
    ConfigLookup lookup = configLookup.load();
    const SSLClientConfig *config = lookup ? lookup() : nullptr;
    if (!config)
        config = defaultConfig.load();
    std::unique_ptr<SSLClientConfig> fresh;
    if (!config) {
        Error::verbose("TLS: Warning, DefaultSSLClientConfig not set\n");
        fresh = std::make_unique<SSLClientConfig>();
        config = fresh.get();
    }
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    VREL_ASSERT(ctx_);
    // Settings made for this call alone leave the context with the call.
    struct Forget {
        SSL_CTX *ctx;
        bool active;
        ~Forget() {
            if (active && configIndex >= 0)
                SSL_CTX_set_ex_data(ctx, configIndex, nullptr);
        }
    } forget{ctx_, fresh != nullptr};
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    if (configIndex < 0 || SSL_CTX_set_ex_data(ctx_, configIndex, const_cast<SSLClientConfig *>(config)) != 1)
        THROW(IOException, "TLS: Error setting config in SSL_CTX store -- %s", errorText().c_str());
    // A maximum of 0, the config's default, lets OpenSSL use the highest version it supports.
    SSL_CTX_set_min_proto_version(ctx_, config->minTLSVersion());
    SSL_CTX_set_max_proto_version(ctx_, config->maxTLSVersion());
    if (SSL_CTX_set_cipher_list(ctx_, config->cipherSuites()) != 1)
        THROW(IOException, "Error setting cipher suits '%s' -- %s", config->cipherSuites(), errorText().c_str());
    const char *ca = config->caCertificatePath();
    // An existing directory is loaded as a CA directory and anything else as a file; an empty path
    // counts as none and means the system's trust store.
    if (ca && *ca) {
        struct stat st;
        if (::stat(ca, &st) == 0 && S_ISDIR(st.st_mode)) {
            if (SSL_CTX_load_verify_dir(ctx_, ca) != 1)
                THROW(IOException, "TLS: Error loading CA directory '%s' with SSL_CTX_load_verify_dir: %s", ca,
                      errorText().c_str());
        } else if (SSL_CTX_load_verify_file(ctx_, ca) != 1) {
            THROW(IOException, "TLS: Error loading CA file '%s' with SSL_CTX_load_verify_file: %s", ca,
                  errorText().c_str());
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
        THROW(IOException, "TLS: Error setting default verify paths: %s", errorText().c_str());
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, SSLCallbacks::verifyServerCertificate);
    const char *certificate = config->clientCertificatePath();
    const char *key = config->clientCertificateKeyPath();
    // A client certificate is used only when both paths are non-empty; one path alone is ignored.
    if (certificate && *certificate && key && *key) {
        if (SSL_CTX_use_certificate_chain_file(ctx_, certificate) != 1)
            THROW(IOException, "TLS: Error setting client certificate '%s' -- %s", certificate, errorText().c_str());
        if (SSL_CTX_use_PrivateKey_file(ctx_, key, SSL_FILETYPE_PEM) != 1)
            THROW(IOException, "TLS: Error setting client certificate private key '%s' -- %s", key,
                  errorText().c_str());
        if (SSL_CTX_check_private_key(ctx_) != 1)
            THROW(IOException, "TLS: Client certificate private key does not match the client certificate public key -- %s",
                  errorText().c_str());
    }
    ssl_ = SSL_new(ctx_);
    VREL_ASSERT(ssl_);
    SSL_set_app_data(ssl_, this);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!serverName_.empty())
        SSL_set_tlsext_host_name(ssl_, serverName_.c_str());
    SSL_set_connect_state(ssl_);
    SSL_set_fd(ssl_, socket_);
    // Each wait gets the whole timeout again, so the handshake as a whole can run longer than
    // handshakeTimeout.
    int timeout = config->handshakeTimeout();
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_connect(ssl_);
        if (rc == 1)
            break;
        int error = SSL_get_error(ssl_, rc);
        bool ready = (error == SSL_ERROR_WANT_READ && Descriptor::canRead(socket_, timeout)) ||
                     (error == SSL_ERROR_WANT_WRITE && Descriptor::canWrite(socket_, timeout));
        if (ready)
            continue;
        // A wait that timed out reports ETIMEDOUT; on a throw, ssl_ and ctx_ are left for the
        // destructor to free.
        std::string text = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? strerror(ETIMEDOUT) : errorText();
        THROW(IOException, "TLS: connect error [%s] %s", peer(), text.c_str());
    }
}

namespace {

// One SSL_read or SSL_write, waiting up to timeout ms whenever the library needs the socket ready.
template <typename Peer, typename Call>
ssize_t transfer(SSL *ssl, int socket, Peer peer, bool reading, int timeout, Call call) {
    // The result tells three cases apart: a positive count is bytes moved, 0 with EAGAIN means
    // nothing could move in time, and 0 from ZERO_RETURN is the peer's close_notify.
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = call();
        if (rc > 0)
            return rc;
        // A call that may not wait (timeout 0) asks the socket nothing more: the library has just found
        // it empty or full.
        switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_READ:
            if (timeout != 0 && Descriptor::canRead(socket, timeout))
                continue;
            errno = EAGAIN;
            return 0;
        case SSL_ERROR_WANT_WRITE:
            if (timeout != 0 && Descriptor::canWrite(socket, timeout))
                continue;
            errno = EAGAIN;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        // Any other failure, such as a reset socket, is logged and returned as -1.
        default:
            std::string text = errorText();
            if (reading)
                Error::debug("TLS: read error [%s] %s\n", peer(), text.c_str());
            else
                Error::debug("TLS: write error [%s] %s\n", peer(), text.c_str());
            return -1;
        }
    }
}

} // namespace

// SSL_read takes an int, so a larger request returns at most INT_MAX bytes. A zero size, or no
// handshake yet, returns 0 without touching errno.
ssize_t SSLConnection::read(void *buffer, size_t size, int timeout) {
    if (size == 0 || !ssl_)
        return 0;
    int n = size > INT_MAX ? INT_MAX : (int)size;
    return transfer(ssl_, socket_, [this] { return peer(); }, true, timeout, [&] { return SSL_read(ssl_, buffer, n); });
}

ssize_t SSLConnection::write(const void *data, size_t length, int timeout) {
    if (length == 0 || !ssl_)
        return 0;
    int n = length > INT_MAX ? INT_MAX : (int)length;
    return transfer(ssl_, socket_, [this] { return peer(); }, false, timeout, [&] { return SSL_write(ssl_, data, n); });
}

// One record per write at most. Segments that fit in one record together (a head and a short body) are
// gathered into it: one record and one send instead of one of each per segment. The gathering depends
// only on the segments, so a write the socket did not take is offered again the same way.
ssize_t SSLConnection::writev(const struct iovec *vector, int count, int timeout) {
    // 16384 is the largest plaintext of one TLS record.
    constexpr size_t Record = 16384;
    ssize_t total = 0;
    int i = 0;
    size_t offset = 0; // into vector[i]
    while (i < count) {
        if (vector[i].iov_len == 0) {
            i++;
            continue;
        }
        const char *data = (const char *)vector[i].iov_base + offset;
        size_t length = vector[i].iov_len - offset;
        char gathered[Record];
        // Gathering starts only at the start of a segment and only when the next one fits too. For
        // example, a 300-byte head and a 2000-byte body go out as one 2300-byte write, while a
        // 20000-byte body goes alone.
        if (offset == 0 && i + 1 < count && length + vector[i + 1].iov_len <= Record) {
            length = 0;
            // The run stops before the first segment that would pass 16384, so a segment is never
            // split by gathering.
            for (int j = i; j < count && length + vector[j].iov_len <= Record; j++) {
                memcpy(gathered + length, vector[j].iov_base, vector[j].iov_len);
                length += vector[j].iov_len;
            }
            data = gathered;
        }
        ssize_t n = write(data, length, timeout);
        if (n < 0)
            return -1;
        // Nothing was taken within the timeout, or the peer closed; the bytes sent so far are
        // returned so the caller can resume there.
        if (n == 0)
            return total;
        total += n;
        // Moves i and offset past the n bytes taken. For example, n = 2100 over segments of 300
        // and 2000 bytes leaves i at the second segment with offset 1800.
        for (size_t k = (size_t)n; k > 0;) {
            size_t rest = vector[i].iov_len - offset;
            if (k < rest) {
                offset += k;
                break;
            }
            k -= rest;
            i++;
            offset = 0;
        }
    }
    return total;
}

// These bytes already sit in the library's buffer, where a poll on the socket cannot see them; 0
// before any handshake.
int SSLConnection::pending() const noexcept { return ssl_ ? SSL_pending(ssl_) : 0; }

} // namespace vrel
