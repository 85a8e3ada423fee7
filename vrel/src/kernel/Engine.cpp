#include "kernel/Engine.hpp"

#include <cctype>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "base/Error.hpp"

namespace vrel {

Engine::Engine() = default;

Engine::~Engine() {
    // Connectors refer to the hosts: they go first.
    service_.reset();
    byName_.clear();
    byAlias_.clear();
    byAddress_.clear();
    defaultHost_ = nullptr;
    hosts_.clear();
}

Host *Engine::addHost(std::unique_ptr<Host> owned) {
    VREL_ASSERT(owned);
    Host *host = owned.get();
    if (byName_.count(host->getName()))
        THROW(AssertException, "A host with the name '%s' has already been added", host->getName());
    const char *address = host->getAddress();
    if (address && byAddress_.count(address))
        THROW(AssertException, "A host with the address '%s' has already been added", address);
    for (auto &alias : host->getAliases())
        if (byAlias_.count(alias))
            THROW(AssertException, "A host with the alias '%s' has already been added", alias.c_str());
    byName_.emplace(host->getName(), host);
    if (address)
        byAddress_.emplace(address, host);
    for (auto &alias : host->getAliases())
        byAlias_.emplace(alias, host);
    hosts_.push_back(std::move(owned));
    return host;
}

void Engine::setDefaultHost(Host *host) {
    VREL_ASSERT(host);
    defaultHost_ = host;
    defaultHostName_ = host->getName();
}

void Engine::setService(std::unique_ptr<EngineService> service) {
    VREL_ASSERT(service);
    service_ = std::move(service);
}

Host *Engine::findHost(const char *name) const {
    if (!name)
        return nullptr;
    // Names are kept in lower case; a TLS server name may come in any case.
    char key[256];
    size_t n = strnlen(name, sizeof key);
    if (n == sizeof key)
        return nullptr;
    for (size_t i = 0; i <= n; i++)
        key[i] = (char)tolower((unsigned char)name[i]);
    std::string_view k(key, n);
    if (auto it = byName_.find(k); it != byName_.end())
        return it->second;
    if (auto it = byAlias_.find(k); it != byAlias_.end())
        return it->second;
    return nullptr;
}

Host *Engine::findHostWithAddress(const char *address) const {
    if (!address)
        return nullptr;
    auto it = byAddress_.find(std::string_view(address));
    return it == byAddress_.end() ? nullptr : it->second;
}

Host *Engine::selectHost(const char *serverName) const {
    Host *host = findHost(serverName);
    return host ? host : defaultHost_;
}

Context *Engine::map(HttpRequest *request) const {
    VREL_ASSERT(request);
    // Without a Host header the request is the default host's, under its name (not the local address,
    // which would put a bare address into redirects).
    if (!request->hasServerName())
        request->setServerName(defaultHostName_.c_str());
    const char *name = request->getServerName();
    Host *host = selectHost(name);
    return host ? host->map(request->getRequestURI()) : nullptr;
}

void Engine::start() {
    if (!defaultHost_)
        THROW_PLAIN(AssertException, "Default host not defined");
    Error::debug("Engine started\n");
    for (auto &host : hosts_)
        host->start();
    if (service_)
        service_->start();
    stopped_ = false;
}

// Contexts stop only once no processor runs a request: a servlet must never meet a stopped context,
// a stored session or a destroyed servlet.
void Engine::stop() {
    stopped_ = true;
    if (service_)
        service_->stop();
    for (auto &host : hosts_)
        host->stop();
    Error::debug("Engine stopped\n");
}

} // namespace vrel
