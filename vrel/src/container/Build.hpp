#pragma once
// The server tree of a container, read from server.xml: the engine with its hosts, contexts and
// loggers, the service with its connectors, the realm's database pool, the error log, the file cache
// size and the hosts' client TLS settings; then the home's default web.xml. The container bootstraps
// it and runs it (start runs the reactor until stop); the tools parse one only to reach the realm.
#include <list>
#include <memory>

namespace vrel {

class Context;
class Engine;
class Host;
class HttpConnector;
class Realm;
class Service;

class Build {
public:
    /** The process-wide once-initialisation: arenas, the descriptor limit, TLS, the exit routine. */
    static void init();

    /**
     * Builds the tree from the server.xml at serverXml, relative paths taken below containerHome (both
     * must be given). ConfigException on any error in the file; one met while reading the file carries the file and
     * line: "... -- in '%s' near line %d".
     */
    static std::unique_ptr<Build> parse(const char *containerHome, const char *serverXml);

    /** The default descriptor's state, an engine and a service linked to each other, the realm and the file cache. */
    Build();
    /** Frees the default descriptor's state and the tree, then the file cache, the realm, the error log and the reactor. */
    ~Build();
    Build(const Build &) = delete;
    Build &operator=(const Build &) = delete;

    Engine *getEngine() const noexcept { return engine_.get(); }
    Service *getService() const noexcept { return service_; }
    /** The realm singleton. */
    Realm *realm() const;
    /** The service's connectors, newest first. */
    const std::list<std::unique_ptr<HttpConnector>> &connectors() const;
    /** The engine's default host; ConfigException when there is none. */
    Host *defaultHost() const;
    /** By name or alias (lower case). */
    Host *findHost(const char *name) const;

    /** Checks the defaults, starts the engine and runs the reactor until stop. */
    void start();
    /** On the reactor thread: stops the engine, then the reactor. */
    void stop();

private:
    std::unique_ptr<Engine> engine_;
    Service *service_; // owned by the engine
};

} // namespace vrel
