/*
 * Keeps one virtual host's settings, its contexts indexed by path, its logs and its TLS state.
 * Names, addresses and aliases are folded to lower case. addContext keeps the owning vector and
 * the path index in step. map walks a request path back one segment at a time until it finds a
 * registered context. Client TLS settings are published through an atomic pointer, so readers need
 * no lock once the settings exist.
 */
#include "kernel/Host.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/Logger.hpp"
#include "kernel/SessionManager.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {
// Each char is cast to unsigned char first, because tolower on a negative char value is undefined.
std::string lower(const char *s) {
    std::string t(s);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return (char)tolower(c); });
    return t;
}
} // namespace

Host::Host() = default;

Host::~Host() {
    // Contexts log through the host's logs while they go: they go first.
    defaultContext_ = nullptr;
    byPath_.clear();
    contexts_.clear();
    logger_.reset();
    accessLogger_.reset();
    ssl_.reset();
    sslClientConfig_ = nullptr;
    sslClientConfigOwned_.reset();
}

void Host::setName(const char *name) {
    VREL_ASSERT(name);
    name_ = lower(name);
}

void Host::setAddress(const char *address) {
    VREL_ASSERT(address);
    address_ = lower(address);
}

void Host::setAppBase(const char *appBase) {
    VREL_ASSERT(appBase);
    if (!File::isDirectory(appBase))
        THROW(AssertException, "Host appbase '%s' is not a directory", appBase);
    appBase_ = appBase;
}

void Host::addAlias(const char *alias) {
    VREL_ASSERT(alias);
    aliases_.push_back(lower(alias));
}

// A context whose path is already registered replaces the old one, which is freed. If the old one
// was the default, the new one takes that role, so defaultContext_ never points at a freed
// context.
Context *Host::addContext(std::unique_ptr<Context> added) {
    VREL_ASSERT(added);
    Context *context = added.get();
    std::string path = context->getContextPath();
    auto it = byPath_.find(path);
    if (it != byPath_.end()) {
        Context *replaced = it->second;
        if (defaultContext_ == replaced)
            defaultContext_ = context;
        auto owned = std::find_if(contexts_.begin(), contexts_.end(), [&](auto &c) { return c.get() == replaced; });
        if (owned != contexts_.end())
            contexts_.erase(owned);
    }
    contexts_.push_back(std::move(added));
    byPath_[path] = context;
    context->setHost(this);
    return context;
}

Context *Host::setDefaultContext(std::unique_ptr<Context> context) {
    VREL_ASSERT(context);
    defaultContext_ = addContext(std::move(context));
    return defaultContext_;
}

Context *Host::getContext(const char *path) const {
    VREL_ASSERT(path);
    auto it = byPath_.find(path);
    return it == byPath_.end() ? nullptr : it->second;
}

void Host::setLogger(std::unique_ptr<Logger> logger) {
    VREL_ASSERT(logger);
    logger->setUnbuffered();
    logger_ = std::move(logger);
}

void Host::setAccessLogger(std::unique_ptr<Logger> logger) {
    VREL_ASSERT(logger);
    logger->setTimestamp(false);
    accessLogger_ = std::move(logger);
}

void Host::setSSLClientConfig(std::unique_ptr<SSLClientConfig> config) {
    VREL_ASSERT(config);
    std::lock_guard lock(sslClientConfigMutex_);
    sslClientConfig_.store(config.get(), std::memory_order_release);
    sslClientConfigOwned_ = std::move(config);
}

// Double-checked: after the first call, the lock-free load serves every caller. Under the lock the
// pointer is read again, so two first callers racing here make only one default config.
SSLClientConfig *Host::getSSLClientConfig() {
    SSLClientConfig *config = sslClientConfig_.load(std::memory_order_acquire);
    if (config)
        return config;
    std::lock_guard lock(sslClientConfigMutex_);
    config = sslClientConfig_.load();
    if (!config) {
        sslClientConfigOwned_ = std::make_unique<SSLClientConfig>();
        config = sslClientConfigOwned_.get();
        sslClientConfig_.store(config, std::memory_order_release);
    }
    return config;
}

void Host::setCertificate(const char *path) {
    VREL_ASSERT(path);
    certificate_ = path;
}

void Host::setCertificateKey(const char *path) {
    VREL_ASSERT(path);
    certificateKey_ = path;
}

// Example: for "/shop/cart/item", map tries that path, then "/shop/cart", then "/shop". With only
// "/shop" registered, that one wins; with no match, the default context answers.
Context *Host::map(const char *uri) const {
    if (!uri || !*uri)
        return defaultContext_;
    char path[URIMax + 1];
    // A longer path is cut to its first URIMax characters before matching.
    size_t n = strnlen(uri, URIMax);
    memcpy(path, uri, n);
    path[n] = 0;
    for (;;) {
        auto it = byPath_.find(std::string_view(path, n));
        if (it != byPath_.end())
            return it->second;
        while (n > 0 && path[n - 1] != '/')
            n--;
        if (n == 0)
            return defaultContext_;
        // Cutting at the slash turns "/shop/" into "/shop". When the slash was the first
        // character, nothing is left and the default context answers without an empty-path lookup.
        path[--n] = 0; // cut at the '/'
        if (n == 0)
            return defaultContext_;
    }
}

// The key path is optional and is passed as null when unset. The TLS context exists before any
// context starts.
void Host::start() {
    if (!certificate_.empty())
        ssl_ = SSLConnection::newHost(certificate_.c_str(), certificateKey_.empty() ? nullptr : certificateKey_.c_str());
    Error::debug("Host '%s' started\n", name_.c_str());
    for (auto &context : contexts_)
        context->start();
}

// The reverse of start: contexts stop before the TLS context is freed.
void Host::stop() {
    for (auto &context : contexts_)
        context->stop();
    ssl_.reset();
    Error::debug("Host '%s' stopped\n", name_.c_str());
}

} // namespace vrel
