#pragma once
// The connector service: the HTTP connectors of the server, started after the hosts and stopped before
// them. The newest connector comes first.
#include <list>
#include <memory>
#include <string>

#include "kernel/Engine.hpp"

namespace vrel {

class HttpConnector;

class Service final : public EngineService {
public:
    Service();
    ~Service() override;
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    void setName(const char *name);
    const char *getName() const noexcept { return name_.empty() ? nullptr : name_.c_str(); }
    void setEngine(Engine *engine);
    Engine *getEngine() const noexcept { return engine_; }
    /** Takes the connector, gives it the engine and puts it at the front; the connector. */
    HttpConnector *addConnector(std::unique_ptr<HttpConnector> connector);
    const std::list<std::unique_ptr<HttpConnector>> &getConnectors() const noexcept { return connectors_; }

    void start() override;
    /** Stops every connector: no more accepts, processors drained, open connections closed. */
    void stop() override;

private:
    std::string name_;
    Engine *engine_ = nullptr;
    std::list<std::unique_ptr<HttpConnector>> connectors_;
};

} // namespace vrel
