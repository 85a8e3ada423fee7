#include "corvan/Corvan.hpp"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

#include "base/Error.hpp"
#include "container/Build.hpp"
#include "container/Container.hpp"
#include "corvan/CommandLine.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "collector/CollectorServlet.hpp"
#include "cron/CheckUpdatesTask.hpp"
#include "cron/MemoryTrimTask.hpp"
#include "db/Columns.hpp"
#include "db/Indexes.hpp"
#include "db/Sequence.hpp"
#include "events/Event.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "interface/admin/AdminServlet.hpp"
#include "interface/admin/AlertMessagesServlet.hpp"
#include "interface/admin/AlertServersServlet.hpp"
#include "interface/admin/AlertServiceServlet.hpp"
#include "interface/admin/AlertServlet.hpp"
#include "interface/admin/HostServlet.hpp"
#include "interface/map/MapServlet.hpp"
#include "interface/admin/HostGroupServlet.hpp"
#include "interface/admin/HostServlet.hpp"
#include "interface/admin/ProgramTest.hpp"
#include "interface/admin/RolesServlet.hpp"
#include "interface/admin/UserServlet.hpp"
#include "interface/status/DashboardServlet.hpp"
#include "interface/reports/AnalyticsServlet.hpp"
#include "interface/reports/EventsServlet.hpp"
#include "interface/session/SessionServlet.hpp"
#include "interface/admin/SettingsServlet.hpp"
#include "interface/welcome/WelcomeServlet.hpp"
#include "interface/reports/UptimeServlet.hpp"
#include "interface/status/StatusHostServlet.hpp"
#include "io/File.hpp"
#include "kernel/Context.hpp"
#include "kernel/Engine.hpp"
#include "kernel/Filter.hpp"
#include "kernel/Host.hpp"
#include "kernel/Logger.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "system/System.hpp"
#include "store/Realm.hpp"

using namespace vrel;

namespace corvan::Corvan {

namespace {

// ---- Routes: every servlet of the interface and the collector, in registration order.

using CreateFunction = void (*)(vrel::Wrapper *wrapper);

struct Route {
    const char *name;
    const char *pattern;
    CreateFunction create;
};

// In the default context of the default host.
const Route InterfaceRoutes[] = {
    {"DashboardServlet", "/index.csp", CreateDashboardServlet},
    {"MapServlet", "/map/*", CreateMapServlet},
    {"SessionServlet", "/session/*", CreateSessionServlet},
    {"StatusHostServlet", "/status/hosts/*", CreateStatusServlet},
    {"AnalyticsServlet", "/reports/analytics/*", CreateReportsAnalyticsServlet},
    {"EventsServlet", "/reports/events/*", CreateReportsEventsServlet},
    {"UptimeServlet", "/reports/uptime/*", CreateReportsUptimeServlet},
    {"HostUptimeServlet", "/reports/uptime/host/*", CreateReportsUptimeServlet},
    {"AdminServlet", "/admin/general/*", CreateAdminGeneralServlet},
    {"HostServlet", "/admin/hosts/*", CreateAdminHostServlet},
    {"HostGroupServlet", "/admin/groups/*", CreateAdminHostGroupServlet},
    {"UserServlet", "/admin/users/*", CreateAdminUserServlet},
    {"RolesServlet", "/admin/roles/*", CreateAdminRolesServlet},
    {"SettingsServlet", "/admin/settings/*", CreateAdminSettingsServlet},
    {"AlertServlet", "/admin/alerts/*", CreateAdminAlertServlet},
    {"AlertServiceServlet", "/admin/alert/service/*", CreateAdminAlertServiceServlet},
    {"AlertMessagesServlet", "/admin/alert/messages/*", CreateAdminAlertMessagesServlet},
    {"AlertMailServlet", "/admin/alert/mail/*", CreateAdminAlertMailServlet},
    {"AlertJabberServlet", "/admin/alert/jabber/*", CreateAdminAlertJabberServlet},
    {"WelcomeServlet", "/welcome/2.html", CreateWelcomeServlet},
};

// Second patterns of servlets above: the welcome wizard's first and next pages and the JSON API's twins.
const Route SecondPatterns[] = {
    {"WelcomeServlet", "/welcome/", nullptr},
    {"WelcomeServlet", "/welcome/index.html", nullptr},
    {"WelcomeServlet", "/welcome/3.html", nullptr},
    {"StatusHostServlet", "/api/2/status/hosts/*", nullptr},
    {"UptimeServlet", "/api/2/reports/uptime/*", nullptr},
    {"HostUptimeServlet", "/api/2/reports/uptime/host/*", nullptr},
    {"EventsServlet", "/api/2/reports/events/*", nullptr},
    {"HostServlet", "/api/2/admin/hosts/*", nullptr},
    {"HostGroupServlet", "/api/2/admin/groups/*", nullptr},
    {"UserServlet", "/api/2/admin/users/*", nullptr},
    {"RolesServlet", "/api/2/admin/roles/*", nullptr},
    {"MapServlet", "/api/2/map/*", nullptr},
    {"SessionServlet", "/api/2/session/*", nullptr},
};

} // namespace

std::vector<std::string> interfacePatterns() {
    std::vector<std::string> patterns;
    for (const Route &route : InterfaceRoutes)
        patterns.emplace_back(route.pattern);
    for (const Route &route : SecondPatterns)
        patterns.emplace_back(route.pattern);
    return patterns;
}

namespace {

void registerServlets(vrel::Context *interface, vrel::Context *collector) {
    for (const Route &route : InterfaceRoutes)
        route.create(interface->createServlet(route.name, route.pattern));
    CreateCollectorServlet(collector->createServlet("CollectorServlet", "/"));
    for (const Route &route : SecondPatterns)
        if (!interface->addServletMapping(route.name, route.pattern))
            THROW(AssertException, "No servlet '%s' for the pattern '%s'", route.name, route.pattern);
}

// ---- A pause for tests

/** Milliseconds of CORVAN_TEST_HOST_WRITE_PAUSE_MS: tests that look at what a second report of a new
 *  agent does while its first one ends have it pause there. Unset (so no hook) outside tests. */
long long hostWritePauseMs = 0;

void pauseAfterHostWrite(long long id) {
    vrel::Error::warn("Test pause of %lld ms after the write of host %lld was queued\n", hostWritePauseMs, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(hostWritePauseMs));
}

void keepTestPause() {
    hostWritePauseMs = vrel::System::setting("CORVAN_TEST_HOST_WRITE_PAUSE_MS", 0);
    if (hostWritePauseMs > 0)
        HostObject::afterWriteQueued = pauseAfterHostWrite;
}

// ---- Start-up checks

void readOnboardingState() {
    marlo::Connection connection = Connection_Pool->getConnection();
    if (!connection)
        THROW_PLAIN(AssertException, "Cannot obtain a database connection");
    marlo::ResultSet &result = connection.executeQuery("SELECT welcome FROM corvan;");
    if (!result.next())
        THROW_PLAIN(AssertException, "Cannot get onboarding state");
    onBoardingCompleted = result.getInt(1) < 1;
}

// A start-up refusal met after threads exist ends the process from here: the hosts' buffered logs are
// written first, then the abort handler reports and ends it with _exit (never exit under running threads).
void flushLogs() noexcept {
    if (!Container::Build)
        return;
    try {
        for (auto &host : Container::Build->getEngine()->getHosts()) {
            if (vrel::Logger *log = vrel::Host::getLogger(host.get()))
                log->flush();
            if (vrel::Logger *log = vrel::Host::getAccessLogger(host.get()))
                log->flush();
        }
    } catch (...) {
        // the report that follows matters more than the logs
    }
}

// A refusal after the pid file was taken goes with the process, so its file names no stale server;
// the lock goes when the process ends.
void removeOwnPidFile(Container *container) noexcept {
    if (container)
        container->removePidFile();
}

/** The process's exit status. */
int run(int argc, char **argv, std::unique_ptr<Container> &container, std::unique_ptr<EngineServices> &services) {
    container = std::make_unique<Container>();
    CommandLine::setContainerHome(*container, argv[0]);
    if (CommandLine::handleArguments(*container, argc, argv) == CommandLine::Stop) {
        container->stop();
        return 0;
    }
    // Held from here until the last write is done and the process ends (the daemon's forks pass it on):
    // a server still writing what it answered before its stop keeps this start out, whatever its pid
    // file says, and a pid file that nobody holds lets it through.
    if (int pid = container->lockPidFile()) {
        Error::warn("%s is already running with pid %d\n", Container::Name, pid);
        return 1;
    }
    // No thread exists before this point: the daemon fork happens inside the bootstrap.
    Container::Build = container->bootstrap();
    Container::Realm = Container::Build->realm();
    Connection_Pool = Container::Realm->getDatabase();
    if (!Connection_Pool)
        THROW_PLAIN(AssertException, "Realm database not specified in server.xml");
    if (!vrel::File::existFile("/bin/sh"))
        THROW_PLAIN(AssertException, "Could not find /bin/sh on the system. /bin/sh is required by Corvan to\n"
                                     "execute alert programs. Please install sh or link your prefered shell to\n"
                                     "/bin/sh and then restart Corvan.\n");
    checkDatabaseSchema();
    Indexes::addMissing(*Connection_Pool);
    readOnboardingState();
    // Checked before any service starts, so a wrong server.xml stops nothing that runs.
    vrel::Host *host = Container::Build->defaultHost();
    vrel::Context *collector = host->getContext("/collector");
    if (!collector)
        THROW_PLAIN(AssertException, "Collector Context not specified in server.xml");
    vrel::Context *interface = host->getDefaultContext();
    if (!interface)
        THROW(AssertException, "The default Context of the Host '%s' is not specified in server.xml", host->getName());
    Sequence::init(*Connection_Pool);
    // After the sequence: the rows that a new column numbers take its ids.
    Columns::addMissing(*Connection_Pool);
    services = std::make_unique<EngineServices>(*Connection_Pool, EngineServices::Options{});
    services->start();
    if (!onBoardingCompleted) {
        Error::debug("The first-run wizard is pending: adding the onboarding filter\n");
        interface->addFilter(CreateOnBoardingFilter());
    }
    // Every change through the interface carries the session's token: no login may waive it.
    interface->setCSRFExemption(false);
    registerServlets(interface, collector);
    container->start();
    services->shutDown();
    // Its background raise of the mark uses the pool, which the container frees next.
    Sequence::stop();
    services.reset();
    Container::Realm = nullptr;
    Container::Build = nullptr;
    Connection_Pool = nullptr;
    // Last: the pid file and its lock go once every write above is done.
    container.reset();
    return 0;
}

} // namespace

void checkDatabaseSchema() {
    marlo::Connection connection = Connection_Pool ? Connection_Pool->getConnection() : marlo::Connection();
    if (!connection)
        THROW_PLAIN(marlo::SQLException, "Cannot verify database schema version -- database connection not available");
    int version = SchemaVersion;
    try {
        marlo::ResultSet &result = connection.executeQuery("SELECT schemaversion FROM corvan;");
        if (result.next())
            version = result.getInt(1);
    } catch (const marlo::SQLException &e) {
        THROW(AssertException,
              "Cannot verify database schema version, please investigate if you need to run database upgrade "
              "script(s) to update Corvan to %s (database schema version %d) -- %s",
              Version, SchemaVersion, e.message());
    }
    if (version != SchemaVersion)
        THROW(AssertException,
              "Unsupported database schema version: %d -- please run database upgrade script(s) to update Corvan "
              "to version %s (database schema version %d)",
              version, Version, SchemaVersion);
}

int main(int argc, char **argv) {
    setlocale(LC_ALL, "C");
    MemoryTrimTask::limitArenas();
    Container::Standalone = true;
    Container::Debug = 0;
    Container::Name = "corvan";
    Container::Version = Version;
    // Settings from the environment, read before the container clears it.
    Event::stopSeconds();
    Event::backlogLimit();
    CheckUpdatesTask::keepFeedSetting();
    ProgramTest::deadline();
    keepTestPause();
    // Owned out here: a refusal ends the process in the handler below without unwinding the container
    // or the services.
    std::unique_ptr<Container> container;
    std::unique_ptr<EngineServices> services;
    try {
        return run(argc, argv, container, services);
    } catch (const std::exception &e) {
        flushLogs();
        removeOwnPidFile(container.get());
        vrel::Exception::abort(e);
    } catch (...) {
        flushLogs();
        removeOwnPidFile(container.get());
        vrel::Caught c = vrel::Caught::current();
        Container::AbortHandler("%s: %s\n", c.name, c.message);
    }
    return 0;
}

} // namespace corvan::Corvan
