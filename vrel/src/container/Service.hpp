#pragma once
// The connector service: the HTTP connectors of the server, started after the hosts and stopped before
// them. The newest connector comes first.
#include <list>
#include <memory>
#include <string>

namespace vrel {

class Engine;
class HttpConnector;

class Service {
public:
    Service();
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    void setName(const char *name);
    const char *getName() const noexcept { return name_.empty() ? nullptr : name_.c_str(); }
    void setEngine(Engine *engine);
    Engine *getEngine() const noexcept { return engine_; }
    /** Takes the connector, gives it the engine and puts it at the front. */
    void addConnector(HttpConnector *connector);
    const std::list<std::unique_ptr<HttpConnector>> &getConnectors() const noexcept { return connectors_; }

    void start();
    /** Stops every connector: no more accepts, processors drained, open connections closed. */
    void stop();

private:
    std::string name_;
    Engine *engine_ = nullptr;
    std::list<std::unique_ptr<HttpConnector>> connectors_;
};

} // namespace vrel
