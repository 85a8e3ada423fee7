/*
 * Bootstraps and runs a container's server tree. init does the process-wide set-up once, however
 * many threads call it, and parse hands tree building to the installed InCode reader. A Build
 * creates and links an engine and a service. start fills in a ROOT default context when the
 * default host has none, starts the engine, then runs the reactor. stop shuts the engine down
 * before the reactor.
 */
#include "kernel/Build.hpp"

#include <cstdlib>
#include <mutex>

#include "Container/Container.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Host.hpp"
#include "kernel/Service.hpp"
#include "ssl/SSLConnection.hpp"
#include "system/Error.hpp"
#include "system/OS.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"

namespace vrel {

namespace {

void fini() { SSLConnection::stop(); }

// Arenas are set up first and the concurrency figure is taken before TLS starts; a failed atexit
// registration is only logged, so TLS is then not stopped at exit.
void once() {
    Arena::init();
    Container::Concurrency = OS::concurrency(0);
    SSLConnection::start();
    if (atexit(fini) != 0)
        Error::error("%s: Cannot push cleanup routine to atexit() -- %s\n", Container::Name, System::getLastError());
}

} // namespace

void Build::init() {
    static std::once_flag flag;
    std::call_once(flag, once);
}

Build *Build::parse(const char *containerHome, const char *serverXml) {
    VREL_ASSERT(containerHome);
    VREL_ASSERT(serverXml);
    // Without an installed reader there is no way to build a tree, so this is an error rather than
    // a null result.
    if (!InCode)
        THROW(AssertException, "Cannot read '%s' -- no reader for the server configuration", serverXml);
    return InCode(containerHome, serverXml);
}

// The engine and service are linked both ways before anything else is added, and the file cache
// singleton is created here so it exists before any context starts.
Build::Build() : engine_(new Engine()), service_(new Service()) {
    engine_->setService(service_);
    service_->setEngine(engine_);
    FileCache::getInstance();
}

// Deleting the engine also frees the service it owns. An exception from freeing the reactor is
// caught and logged so that the final stopped line is still written.
Build::~Build() {
    delete engine_;
    FileCache::free();
    Error::destroy();
    try {
        Reactor::free();
    } catch (...) {
        Caught c = Caught::current();
        Error::error("%s: %s raised in the reactor\n", c.name, c.message);
    }
    Error::info("%s %s stopped\n", Container::Name, Container::Version);
}

Host *Build::defaultHost() const {
    Host *host = engine_->getDefaultHost();
    if (!host)
        THROW_PLAIN(AssertException, "The Default Host is not defined");
    return host;
}

Host *Build::findHost(const char *name) const { return engine_->findHost(name); }

void Build::start() {
    Host *host = engine_->getDefaultHost();
    if (!host)
        THROW_PLAIN(AssertException, "Default host is not defined");
    // Without a default context one is made from appBase plus "/ROOT", e.g. "/srv/www" gives
    // "/srv/www/ROOT" and a null appBase gives "/ROOT"; the directory must already exist.
    if (!host->getDefaultContext()) {
        char root[256];
        snprintf(root, sizeof root, "%s%sROOT", host->getAppBase() ? host->getAppBase() : "", "/");
        if (!File::isDirectory(root))
            THROW(AssertException, "Default ROOT appBase '%s' for the default Context does not exist", root);
        auto context = std::make_unique<Context>();
        context->setContextPath("");
        context->setDocBase(root);
        host->setDefaultContext(context.release());
    }
    // The engine starts its hosts and connectors before the reactor runs, and the reactor's start
    // returns only when stop ends it.
    engine_->start();
    if (Container::Standalone)
        Error::info("%s %s started\n", Container::Name, Container::Version);
    Reactor::getInstance()->start();
}

void Build::stop() {
    Error::info("%s %s is shutting down.. (please wait)\n", Container::Name, Container::Version);
    engine_->stop();
    Reactor::getInstance()->stop();
}

} // namespace vrel
