#include "ssl/SSLConnection.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/uio.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "ssl/Entropy.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "base/Error.hpp"
#include "util/Random.hpp"

namespace vrel {

namespace {

int configIndex = -1;
// Where an accept context keeps its server, for the callbacks that get only the context.
int serverIndex = -1;
std::atomic<const SSLClientConfig *> defaultConfig{nullptr};
std::atomic<SSLConnection::ConfigLookup> configLookup{nullptr};

constexpr long ServerOptions = SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;

// OpenSSL's text for the oldest queued error, or the system's when the queue is empty.
std::string errorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return errno ? strerror(errno) : "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void configureServerContext(SSL_CTX *ctx) {
    SSL_CTX_set_options(ctx, ServerOptions);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

// A host context's session id context: the digest of its certificate and its client verification. A
// session carries it and resumes only where it is the same, so a client never resumes into another
// host's certificate or past a verification its first handshake did not pass.
void setSessionContext(SSL_CTX *ctx) {
    unsigned char material[EVP_MAX_MD_SIZE + sizeof(int)];
    unsigned length = 0;
    X509 *certificate = SSL_CTX_get0_certificate(ctx);
    VREL_ASSERT(certificate && X509_digest(certificate, EVP_sha256(), material, &length) == 1);
    int verify = SSL_CTX_get_verify_mode(ctx);
    memcpy(material + length, &verify, sizeof verify);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    VREL_ASSERT(EVP_Digest(material, length + sizeof verify, digest, &size, EVP_sha256(), nullptr) == 1);
    VREL_ASSERT(SSL_CTX_set_session_id_context(ctx, digest, std::min<unsigned>(size, SSL_MAX_SID_CTX_LENGTH)) == 1);
}

// A host's context keeps no session itself: sessions live in the cache of the connector's accept context,
// where the handshake began. Its mode only lets a new session have an id for that cache.
void configureHostContext(SSL_CTX *ctx) {
    configureServerContext(ctx);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    setSessionContext(ctx);
}

// The server name a ClientHello asks for, empty without one (or with one the library will refuse).
std::string requestedName(SSL *ssl) {
    const unsigned char *p;
    size_t length;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &length) != 1 || length < 5)
        return "";
    // A list of two-byte length, then the first entry: its type, a two-byte length and the name.
    size_t list = (size_t)p[0] << 8 | p[1];
    size_t size = (size_t)p[3] << 8 | p[4];
    if (list != length - 2 || p[2] != TLSEXT_NAMETYPE_host_name || size + 5 > length)
        return "";
    std::string name((const char *)p + 5, size);
    return name.find('\0') == std::string::npos ? name : "";
}

bool isAddress(const char *name) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, buffer) == 1 || inet_pton(AF_INET6, name, buffer) == 1;
}

} // namespace

// The ticket keys of a connector's accept context: the current key encrypts new tickets for
// TicketKeyLifetime seconds, then gives way to a new one and decrypts for as long again. They are made
// from the system's random source and live only in memory, so a restart ends every ticket.
struct SSLServer::TicketKeys {
    using Clock = std::chrono::steady_clock;
    struct Key {
        unsigned char name[16];
        unsigned char aes[32];
        unsigned char hmac[32];
        Clock::time_point made;
    };
    static constexpr auto Lifetime = std::chrono::seconds(TicketKeyLifetime);

    std::mutex mutex;
    Key current, previous;
    bool hasPrevious = false;

    TicketKeys() { make(current); }
    ~TicketKeys() {
        OPENSSL_cleanse(&current, sizeof current);
        OPENSSL_cleanse(&previous, sizeof previous);
    }
    static void make(Key &key) {
        Random::bytes(key.name, sizeof key.name);
        Random::bytes(key.aes, sizeof key.aes);
        Random::bytes(key.hmac, sizeof key.hmac);
        key.made = Clock::now();
    }
    // Under the mutex.
    void rotate() {
        previous = current;
        hasPrevious = true;
        make(current);
    }
    // Under the mutex: the key of that name while it may decrypt, null otherwise; renew tells that it is
    // the previous one, so the client gets a ticket of the current key.
    const Key *find(const unsigned char *name, bool &renew) const {
        renew = false;
        if (CRYPTO_memcmp(name, current.name, sizeof current.name) == 0)
            return &current;
        renew = true;
        bool alive = hasPrevious && Clock::now() - previous.made < 2 * Lifetime;
        return alive && CRYPTO_memcmp(name, previous.name, sizeof previous.name) == 0 ? &previous : nullptr;
    }
};

void SSLServer::rotateTicketKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keys_) {
        std::lock_guard<std::mutex> keysLock(keys_->mutex);
        keys_->rotate();
    }
}

// Sessions that clients resume by id (TLS 1.2 without tickets), encoded, for every lane of a server; the
// oldest gives way beyond SessionCacheSize.
struct SSLServer::Sessions {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string encoded;
        Clock::time_point expires;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> byId;
    std::deque<std::string> order; // ids, oldest first

    void add(std::string id, std::string encoded) {
        std::lock_guard lock(mutex);
        auto [it, added] = byId.insert_or_assign(id, Entry{std::move(encoded), Clock::now() + std::chrono::seconds(TicketKeyLifetime)});
        if (added)
            order.push_back(std::move(id));
        // Bounded by the ids in order, which keeps those of sessions removed or expired meanwhile too.
        while (order.size() > (size_t)SessionCacheSize) {
            byId.erase(order.front());
            order.pop_front();
        }
    }
    std::string find(const std::string &id) {
        std::lock_guard lock(mutex);
        auto it = byId.find(id);
        if (it == byId.end())
            return "";
        if (Clock::now() >= it->second.expires) {
            byId.erase(it);
            return "";
        }
        return it->second.encoded;
    }
    void remove(const std::string &id) {
        std::lock_guard lock(mutex);
        byId.erase(id);
    }
};

// One accepting thread's own library context, accept context and copies of the hosts' contexts.
struct SSLServer::Lane {
    OSSL_LIB_CTX *library = nullptr;
    SSL_CTX *accept = nullptr;
    // Copies by the host context they were made from, which each holds a reference of: its address
    // cannot stand for another host while the copy lives.
    std::unordered_map<SSL_CTX *, SSL_CTX *> hosts;

    Lane() = default;
    Lane(const Lane &) = delete;
    Lane &operator=(const Lane &) = delete;
    ~Lane() {
        for (auto &[from, copy] : hosts) {
            SSL_CTX_free(copy);
            SSL_CTX_free(from);
        }
        if (accept)
            SSL_CTX_free(accept);
        if (library)
            OSSL_LIB_CTX_free(library);
    }
};

namespace {

X509 *copyCertificate(X509 *from, OSSL_LIB_CTX *library) {
    unsigned char *encoded = nullptr;
    int length = i2d_X509(from, &encoded);
    if (length <= 0)
        return nullptr;
    X509 *copy = X509_new_ex(library, nullptr);
    const unsigned char *p = encoded;
    if (copy && !d2i_X509(&copy, &p, length)) {
        X509_free(copy);
        copy = nullptr;
    }
    OPENSSL_free(encoded);
    return copy;
}

EVP_PKEY *copyKey(EVP_PKEY *from, OSSL_LIB_CTX *library) {
    unsigned char *encoded = nullptr;
    int length = i2d_PrivateKey(from, &encoded);
    if (length <= 0)
        return nullptr;
    const unsigned char *p = encoded;
    EVP_PKEY *copy = d2i_AutoPrivateKey_ex(nullptr, &p, length, library, nullptr);
    OPENSSL_cleanse(encoded, (size_t)length);
    OPENSSL_free(encoded);
    return copy;
}

// The same certificate, chain and key as the host's context, in the lane's library; null when any of them
// cannot be copied (the host's own context then serves).
SSL_CTX *copyHostContext(SSL_CTX *from, OSSL_LIB_CTX *library) {
    X509 *certificate = SSL_CTX_get0_certificate(from);
    EVP_PKEY *key = SSL_CTX_get0_privatekey(from);
    STACK_OF(X509) *chain = nullptr;
    if (!certificate || !key || SSL_CTX_get0_chain_certs(from, &chain) != 1)
        return nullptr;
    SSL_CTX *ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    if (!ctx)
        return nullptr;
    X509 *leaf = copyCertificate(certificate, library);
    EVP_PKEY *secret = copyKey(key, library);
    bool ok = leaf && secret && SSL_CTX_use_certificate(ctx, leaf) == 1 && SSL_CTX_use_PrivateKey(ctx, secret) == 1;
    X509_free(leaf);
    EVP_PKEY_free(secret);
    for (int i = 0; ok && i < sk_X509_num(chain); i++) {
        X509 *link = copyCertificate(sk_X509_value(chain, i), library);
        ok = link && SSL_CTX_add0_chain_cert(ctx, link) == 1;
        if (!ok)
            X509_free(link);
    }
    if (ok) {
        // A chain left to the library is built from the host's trust store, as the host's context does.
        if (SSL_CTX_get_mode(from) & SSL_MODE_NO_AUTO_CHAIN)
            SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
        else
            SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(from));
        configureHostContext(ctx);
        return ctx;
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
}

std::atomic<uint64_t> serials{0};

} // namespace

SSLServer::Lane *SSLServer::lane_() {
    // Per thread, by server: a server's serial is never used again, so a server made where an earlier
    // one was finds nothing of that one here.
    thread_local std::vector<std::pair<uint64_t, Lane *>> mine;
    for (auto &[serial, lane] : mine)
        if (serial == serial_)
            return lane;
    std::lock_guard lock(mutex_);
    auto lane = std::make_unique<Lane>();
    lane->library = OSSL_LIB_CTX_new();
    VREL_ASSERT(lane->library);
    if (mine.size() >= 64)
        mine.clear();
    mine.emplace_back(serial_, lane.get());
    lanes_.push_back(std::move(lane));
    return lanes_.back().get();
}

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
    static SSL_CTX *acceptContext(SSLServer &server, OSSL_LIB_CTX *library);
};

SSL_CTX *SSLCallbacks::hostContext(SSLConnection *connection, SSL_CTX *host) {
    SSLServer::Lane *lane = connection ? connection->lane_ : nullptr;
    if (!lane)
        return host;
    auto found = lane->hosts.find(host);
    if (found != lane->hosts.end())
        return found->second;
    SSL_CTX *copy = copyHostContext(host, lane->library);
    if (!copy)
        return host;
    SSL_CTX_up_ref(host);
    lane->hosts.emplace(host, copy);
    return copy;
}

// Only TLS 1.2 sessions go to the shared cache: a TLS 1.3 client resumes with its ticket alone.
int SSLCallbacks::newSession(SSL *ssl, SSL_SESSION *session) noexcept {
    try {
        auto *connection = static_cast<SSLConnection *>(SSL_get_app_data(ssl));
        SSLServer *server = connection ? connection->server_ : nullptr;
        unsigned length = 0;
        const unsigned char *id = SSL_SESSION_get_id(session, &length);
        if (!server || !server->sessions_ || SSL_version(ssl) >= TLS1_3_VERSION || length == 0)
            return 0;
        int size = i2d_SSL_SESSION(session, nullptr);
        if (size <= 0)
            return 0;
        std::string encoded((size_t)size, '\0');
        unsigned char *p = reinterpret_cast<unsigned char *>(encoded.data());
        if (i2d_SSL_SESSION(session, &p) == size)
            server->sessions_->add(std::string(reinterpret_cast<const char *>(id), length), std::move(encoded));
    } catch (...) {
    }
    return 0; // the library keeps its reference
}

SSL_SESSION *SSLCallbacks::getSession(SSL *ssl, const unsigned char *id, int length, int *copy) noexcept {
    *copy = 0; // the session made here is the library's
    try {
        auto *connection = static_cast<SSLConnection *>(SSL_get_app_data(ssl));
        SSLServer *server = connection ? connection->server_ : nullptr;
        if (!server || !server->sessions_ || length <= 0)
            return nullptr;
        std::string encoded = server->sessions_->find(std::string(reinterpret_cast<const char *>(id), (size_t)length));
        if (encoded.empty())
            return nullptr;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(encoded.data());
        return d2i_SSL_SESSION(nullptr, &p, (long)encoded.size());
    } catch (...) {
        return nullptr;
    }
}

void SSLCallbacks::removeSession(SSL_CTX *ctx, SSL_SESSION *session) noexcept {
    try {
        auto *server = serverIndex >= 0 ? static_cast<SSLServer *>(SSL_CTX_get_ex_data(ctx, serverIndex)) : nullptr;
        unsigned length = 0;
        const unsigned char *id = SSL_SESSION_get_id(session, &length);
        if (server && server->sessions_ && length > 0)
            server->sessions_->remove(std::string(reinterpret_cast<const char *>(id), length));
    } catch (...) {
    }
}

// Switches the handshake to the context of the host the client asked for, or of the default host. It runs
// on the ClientHello before the library looks for a session to resume, so the session id context it
// compares is the chosen host's.
int SSLCallbacks::selectHost(SSL *ssl, int *alert, void *arg) noexcept {
    auto *server = static_cast<SSLServer *>(arg);
    auto *connection = static_cast<SSLConnection *>(SSL_get_app_data(ssl));
    try {
        std::string name = requestedName(ssl);
        SSLServer::Host host;
        bool named = !name.empty() && server->findHost(name.c_str(), host);
        if (!named)
            host = server->getDefaultHost();
        if (host.ssl && host.ssl->ctx_) {
            SSL_set_SSL_CTX(ssl, hostContext(connection, host.ssl->ctx_));
            return SSL_CLIENT_HELLO_SUCCESS;
        }
        if (named)
            Error::error("TLS: No certificate defined for host '%s'\n", name.c_str());
        else
            Error::debug("TLS: No certificate defined for the default host '%s'\n", host.name ? host.name : "");
        *alert = SSL_AD_UNKNOWN_CA;
    } catch (...) {
        if (connection)
            connection->error_ = std::current_exception();
        *alert = SSL_AD_INTERNAL_ERROR;
    }
    return SSL_CLIENT_HELLO_ERROR;
}

// The host was chosen on the ClientHello; the name is acknowledged, and kept with a new session.
int SSLCallbacks::acknowledgeName(SSL *, int *, void *) noexcept { return SSL_TLSEXT_ERR_OK; }

// Encrypts a new ticket with the current key (1), or finds the key of a ticket a client offers: 1 for the
// current key, 2 for the previous one (the client gets a new ticket), 0 for none (a full handshake).
int SSLCallbacks::ticketKey(SSL *ssl, unsigned char *name, unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac,
                            int encrypt) noexcept {
    auto *connection = static_cast<SSLConnection *>(SSL_get_app_data(ssl));
    SSLServer::TicketKeys *keys = connection && connection->server_ ? connection->server_->keys_.get() : nullptr;
    if (!keys)
        return 0;
    SSLServer::TicketKeys::Key key;
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(keys->mutex);
        if (SSLServer::TicketKeys::Clock::now() - keys->current.made >= SSLServer::TicketKeys::Lifetime)
            keys->rotate();
        if (encrypt) {
            key = keys->current;
        } else {
            bool renew;
            const SSLServer::TicketKeys::Key *found = keys->find(name, renew);
            if (!found)
                return 0;
            key = *found;
            // A TLS 1.3 client uses a ticket once: without a new one its next connection is a full
            // handshake again.
            result = renew || SSL_version(ssl) >= TLS1_3_VERSION ? 2 : 1;
        }
    }
    int ok = 1;
    if (encrypt) {
        memcpy(name, key.name, sizeof key.name);
        ok = RAND_bytes(iv, 16);
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (ok == 1)
        ok = encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv)
                     : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv);
    if (ok == 1)
        ok = EVP_MAC_CTX_set_params(mac, params);
    OPENSSL_cleanse(&key, sizeof key);
    return ok == 1 ? result : -1;
}

int SSLCallbacks::verifyServerCertificate(int preverified, X509_STORE_CTX *store) noexcept {
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl)
        return 0;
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
    if (!config->hostnameVerification()) {
        Error::verbose("TLS: Hostname verification disabled as per configuration\n");
        return 1;
    }
    const char *name = connection->serverName_.c_str();
    if (!*name) {
        Error::debug("TLS: Hostname not provided via SNI\n");
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CALL);
        return 0;
    }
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

SSLServer::SSLServer() : serial_(++serials) {}

SSLServer::~SSLServer() = default;

void SSLConnection::start() {
    static std::once_flag once;
    std::call_once(once, [] {
        Entropy::start();
        if (sodium_init() < 0)
            THROW_PLAIN(AssertException, "Could not initialise libsodium\n");
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                         nullptr);
        int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (index < 0)
            THROW(IOException, "TLS: Error getting SSL_CTX store index for config -- %s", errorText().c_str());
        configIndex = index;
        index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (index < 0)
            THROW(IOException, "TLS: Error getting SSL_CTX store index for the server -- %s", errorText().c_str());
        serverIndex = index;
    });
}

void SSLConnection::stop() noexcept { Entropy::stop(); }

void SSLConnection::setDefaultSSLClientConfig(const SSLClientConfig *config) noexcept { defaultConfig = config; }

void SSLConnection::setConfigLookup(ConfigLookup lookup) noexcept { configLookup = lookup; }

SSLConnection::SSLConnection(int descriptor, PeerName peer) : socket_(descriptor), peerName_(std::move(peer)) {}

const char *SSLConnection::peer() {
    if (peer_.empty() && peerName_)
        return peerName_();
    return peer_.c_str();
}

SSLConnection::~SSLConnection() {
    if (ssl_) {
        // Our close_notify goes out; the peer's is not waited for, since the socket closes next.
        if (SSL_is_init_finished(ssl_))
            SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
    }
    if (ctx_)
        SSL_CTX_free(ctx_);
}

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
    if (SSL_CTX_load_verify_locations(ctx, certificate, nullptr) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1)
        THROW(IOException, "TLS: Error loading CA file '%s' -- %s", certificate, errorText().c_str());
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate) != 1)
        THROW(IOException, "TLS: Error loading certificate '%s' -- %s", certificate, errorText().c_str());
    const char *keyFile = key && *key ? key : certificate;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        THROW(IOException, "TLS: Error loading private key from file '%s' -- %s", keyFile, errorText().c_str());
    // A certificate file without its chain: the chain is looked up in the trust store once, here, and
    // not again by every full handshake.
    STACK_OF(X509) *chain = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1 && sk_X509_num(chain) <= 0 &&
        SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR) > 0)
        SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    ERR_clear_error();
    configureHostContext(ctx);
    return holder;
}

// A lane's accept context: the handshake begins here and moves to the chosen host's context.
SSL_CTX *SSLCallbacks::acceptContext(SSLServer &server, OSSL_LIB_CTX *library) {
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    VREL_ASSERT(ctx);
    configureServerContext(ctx);
    SSL_CTX_set_ex_data(ctx, serverIndex, &server);
    SSL_CTX_set_client_hello_cb(ctx, selectHost, &server);
    SSL_CTX_set_tlsext_servername_callback(ctx, acknowledgeName);
    if (server.getResumption()) {
        {
            std::lock_guard<std::mutex> lock(server.mutex_);
            if (!server.keys_)
                server.keys_ = std::make_unique<SSLServer::TicketKeys>();
            if (!server.sessions_)
                server.sessions_ = std::make_unique<SSLServer::Sessions>();
        }
        // Sessions live as long as a ticket key encrypts; the server's cache, shared by its lanes, serves
        // clients that resume by id.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_sess_set_new_cb(ctx, newSession);
        SSL_CTX_sess_set_get_cb(ctx, getSession);
        SSL_CTX_sess_set_remove_cb(ctx, removeSession);
        SSL_CTX_set_timeout(ctx, SSLServer::TicketKeyLifetime);
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKey);
    } else {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    const char *ciphers = server.getCiphers();
    bool ok = SSL_CTX_set_min_proto_version(ctx, server.getMinTLSVersion()) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, server.getMaxTLSVersion()) == 1;
    if (!ok || (ciphers && *ciphers && SSL_CTX_set_cipher_list(ctx, ciphers) != 1)) {
        std::string text = errorText();
        SSL_CTX_free(ctx);
        THROW(IOException, "TLS: Error setting protocols or ciphers '%s' -- %s", ciphers ? ciphers : "", text.c_str());
    }
    return ctx;
}

int SSLConnection::accept(SSLServer &server) {
    SSLServer::Lane *lane = server.lane_();
    if (!lane->accept)
        lane->accept = SSLCallbacks::acceptContext(server, lane->library);
    SSL_CTX *ctx = lane->accept;
    lane_ = lane;
    server_ = &server;
    ssl_ = SSL_new(ctx);
    VREL_ASSERT(ssl_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, socket_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
    return acceptRetry();
}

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
    default:
        std::string text = errorText();
        Error::debug("TLS: Cannot accept secure connection from [%s] -- %s\n", peer(), text.c_str());
        return Failed;
    }
}

void SSLConnection::connect(const char *serverName) {
    serverName_ = serverName ? serverName : "";
    peer_ = !serverName_.empty() ? serverName_ : peerName_ ? peerName_() : "";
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
    SSL_CTX_set_min_proto_version(ctx_, config->minTLSVersion());
    SSL_CTX_set_max_proto_version(ctx_, config->maxTLSVersion());
    if (SSL_CTX_set_cipher_list(ctx_, config->cipherSuites()) != 1)
        THROW(IOException, "Error setting cipher suits '%s' -- %s", config->cipherSuites(), errorText().c_str());
    const char *ca = config->caCertificatePath();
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
        std::string text = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? strerror(ETIMEDOUT) : errorText();
        THROW(IOException, "TLS: connect error [%s] %s", peer(), text.c_str());
    }
}

namespace {

// One SSL_read or SSL_write, waiting up to timeout ms whenever the library needs the socket ready.
template <typename Peer, typename Call>
ssize_t transfer(SSL *ssl, int socket, Peer peer, bool reading, int timeout, Call call) {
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
        if (offset == 0 && i + 1 < count && length + vector[i + 1].iov_len <= Record) {
            length = 0;
            for (int j = i; j < count && length + vector[j].iov_len <= Record; j++) {
                memcpy(gathered + length, vector[j].iov_base, vector[j].iov_len);
                length += vector[j].iov_len;
            }
            data = gathered;
        }
        ssize_t n = write(data, length, timeout);
        if (n < 0)
            return -1;
        if (n == 0)
            return total;
        total += n;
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

int SSLConnection::pending() const noexcept { return ssl_ ? SSL_pending(ssl_) : 0; }

} // namespace vrel
