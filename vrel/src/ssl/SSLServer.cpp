#include "ssl/SSLServer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "ssl/SSLCallbacks.hpp"
#include "ssl/SSLConnection.hpp"
#include "util/Random.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vrel {

using tls::errorText;

namespace {

constexpr long ServerOptions = SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;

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

} // namespace

// A host's context keeps no session itself: sessions live in the cache of the connector's accept context,
// where the handshake began. Its mode only lets a new session have an id for that cache.
void SSLCallbacks::configureHostContext(SSL_CTX *ctx) {
    configureServerContext(ctx);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    setSessionContext(ctx);
}

namespace {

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
        SSLCallbacks::configureHostContext(ctx);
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

SSLServer::SSLServer() : serial_(++serials) {}

SSLServer::~SSLServer() = default;

SSL_CTX *SSLCallbacks::acceptContext(SSLServer &server, SSLServer::Lane *lane) {
    if (!lane->accept)
        lane->accept = newAcceptContext(server, lane->library);
    return lane->accept;
}

// A lane's accept context: the handshake begins here and moves to the chosen host's context.
SSL_CTX *SSLCallbacks::newAcceptContext(SSLServer &server, OSSL_LIB_CTX *library) {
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

} // namespace vrel
