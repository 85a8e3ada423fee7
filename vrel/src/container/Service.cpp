#include "container/Service.hpp"

#include "exceptions/Exception.hpp"
#include "container/HttpConnector.hpp"
#include "base/Error.hpp"

#include <vector>

namespace vrel {

Service::Service() = default;

Service::~Service() = default;

void Service::setName(const char *name) {
    VREL_ASSERT(name);
    name_ = name;
}

void Service::setEngine(Engine *engine) {
    VREL_ASSERT(engine);
    engine_ = engine;
}

HttpConnector *Service::addConnector(std::unique_ptr<HttpConnector> connector) {
    VREL_ASSERT(connector);
    connector->setEngine(engine_);
    connectors_.push_front(std::move(connector));
    return connectors_.front().get();
}

void Service::start() {
    Error::debug("Service started\n");
    // Every connector makes its reactors and listeners before any loop accepts: a crowd of clients on
    // the first port must not take the descriptors that a later connector's reactors need.
    // One table of connections for all of them, once all have opened their descriptors.
    std::vector<HttpConnector *> prepared;
    for (auto &connector : connectors_) {
        connector->prepare();
        prepared.push_back(connector.get());
    }
    if (!prepared.empty())
        HttpConnector::account(prepared);
    for (auto &connector : connectors_)
        connector->run();
}

void Service::stop() {
    // Every listener closes before any connector waits for its processors.
    for (auto &connector : connectors_)
        connector->stopAccepting();
    for (auto &connector : connectors_)
        connector->stop();
    // Every connection is closed now, and with it every body it was reading: what is still counted is a
    // store some path forgot, a file left in the work directory.
    HttpConnector::BodyTotals held = HttpConnector::bodyTotals();
    if (held.waiting || held.spooled)
        Error::error("Request bodies held after the connectors stopped: %lld bytes in memory, %lld in temporary "
                     "files\n",
                     (long long)held.waiting, (long long)held.spooled);
    else
        Error::debug("Request bodies held after the connectors stopped: 0 bytes in memory, 0 in temporary files\n");
    Error::debug("Service stopped\n");
}

} // namespace vrel
