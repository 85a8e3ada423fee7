#pragma once
// The engine: the virtual hosts by name, alias and address, the default host, and the connector
// service. It maps each request to a host and through it to a context, and starts and stops the tree:
// hosts with their contexts, then the connectors; at stop the connectors drain first.
#include <memory>
#include <string>
#include <vector>

#include "kernel/Host.hpp"

namespace vrel {

class Context;
class Host;
class HttpRequest;

/** What the engine starts after its hosts and stops before them: the container's connector service. */
class EngineService {
public:
    virtual ~EngineService() = default;
    virtual void start() = 0;
    /** No more accepts; every request running has ended when it returns. */
    virtual void stop() = 0;
};

class Engine {
public:
    Engine();
    /** Frees every host and the service. */
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    /** Takes the host; its name, address and aliases must be new to the engine. The host. */
    Host *addHost(std::unique_ptr<Host> host);
    void setDefaultHost(Host *host);
    Host *getDefaultHost() const noexcept { return defaultHost_; }
    const char *getDefaultHostName() const noexcept { return defaultHostName_.c_str(); }
    /** Takes the service. */
    void setService(std::unique_ptr<EngineService> service);
    EngineService *getService() const noexcept { return service_.get(); }
    /** Hosts in the order they were added. */
    const std::vector<std::unique_ptr<Host>> &getHosts() const noexcept { return hosts_; }

    /** By name, else by alias (both lower case); null when none. */
    Host *findHost(const char *name) const;
    Host *findHostWithAddress(const char *address) const;
    /** The host for a server name: by name, by alias, else the default host. */
    Host *selectHost(const char *serverName) const;
    /** The context for a request; a request without a server name gets the default host's. Reactor thread. */
    Context *map(HttpRequest *request) const;

    /** Starts the hosts, then the connectors. */
    void start();
    /** Stops accepting and drains the connectors' processors, then stops the hosts. Reactor thread. */
    void stop();
    bool isStopped() const noexcept { return stopped_; }

private:
    bool stopped_ = false;
    TextMap<Host *> byName_;
    TextMap<Host *> byAlias_;
    TextMap<Host *> byAddress_;
    std::unique_ptr<EngineService> service_;
    Host *defaultHost_ = nullptr;
    std::string defaultHostName_;
    std::vector<std::unique_ptr<Host>> hosts_;
};

} // namespace vrel
