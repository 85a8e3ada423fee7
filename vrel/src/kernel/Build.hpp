#pragma once
// The server tree of a container: the engine with its hosts, contexts and loggers, and the service with
// its connectors. The container bootstraps it and runs it: start runs the reactor until stop.
namespace vrel {

class Engine;
class Host;
class Service;

class Build {
public:
    /** The process-wide once-initialisation: arenas, the descriptor limit, TLS, the exit routine. */
    static void init();

    /**
     * Reads a tree. Until server.xml can be read, a program that runs a container builds its tree in code
     * and installs the function that does so here; parse calls it with the same arguments.
     */
    using Reader = Build *(*)(const char *containerHome, const char *serverXml);
    static inline Reader InCode = nullptr;
    static Build *parse(const char *containerHome, const char *serverXml);

    /** An engine and a service linked to each other. */
    Build();
    /** Frees the tree, then the error log and the reactor. */
    ~Build();
    Build(const Build &) = delete;
    Build &operator=(const Build &) = delete;

    Engine *getEngine() const noexcept { return engine_; }
    Service *getService() const noexcept { return service_; }
    /** The engine's default host; AssertException when there is none. */
    Host *defaultHost() const;
    Host *findHost(const char *name) const;

    /** Checks the defaults, starts the engine and runs the reactor until stop. */
    void start();
    /** On the reactor thread: stops the engine, then the reactor. */
    void stop();

private:
    Engine *engine_;
    Service *service_; // owned by the engine
};

} // namespace vrel
