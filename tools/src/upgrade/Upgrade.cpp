// upgrade: brings a previous installation to the release it belongs to. Installed as upgrade/upgrade
// below the new release's home, it is given the old home: it refuses while the old server runs, finds
// the old database through the old server.xml, runs the release's data-copy script (which copies
// configuration and data from the old home to the new one) and applies the release's schema patch
// files one version at a time up to the server's, recording each step in the settings row.
//
//   upgrade -p <directory> [-d | -h | -v]
#include <cerrno>
#include <clocale>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "container/Build.hpp"
#include "corvan/CommandLine.hpp"
#include "corvan/Corvan.hpp"
#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/DatabaseURL.hpp"
#include "marlo/ResultSet.hpp"
#include "system/OS.hpp"
#include "upgrade/DataScript.hpp"
#include "upgrade/SchemaPatch.hpp"
#include "util/Str.hpp"
#include "xml/XMLParser.hpp"

using namespace vrel;

namespace corvan::Upgrade {

namespace {

constexpr const char *Program = "upgrade";

void help() {
    printf("%s %s\n", Program, Corvan::Version);
    printf("This program will upgrade a previous Corvan installation and copy necessary\n"
           "data and upgrade the database.\n"
           "Usage:\n"
           "  Specify the path to the previous Corvan installation you want to upgrade.\n");
    printf("    %s -p <directory> [-d | -h | -v]\n", Program);
    printf("  Example:\n");
    printf("    /usr/local/corvan-%s/upgrade/upgrade -p /usr/local/corvan-%s\n", Corvan::Version, "4.2.0");
    printf("\nOther available options:\n"
           " -d  Diagnostic mode, work noisy\n"
           " -h  Print this text\n"
           " -v  Print version number\n"
           "This program can upgrade Corvan version 2.3 and later.\n"
           "Please report problems to the Corvan support.\n");
}

struct Homes {
    char oldHome[PATH_MAX] = {};
    char newHome[PATH_MAX] = {};
};

// From the program's own executable, not from argv[0], which the caller chooses: the home is the parent
// of the upgrade directory that holds the program (upgrade/upgrade). A copy elsewhere has no home.
void setNewHome(Homes &homes) {
    char program[PATH_MAX];
    if (!File::getRealPath("/proc/self/exe", program))
        THROW_PLAIN(AssertException, "Cannot compute the corvan home directory");
    std::string home = program;
    home.erase(home.find_last_of('/'));
    size_t slash = home.find_last_of('/');
    if (home.compare(slash + 1, std::string::npos, "upgrade") != 0)
        THROW_PLAIN(AssertException, "Cannot compute the corvan home directory");
    home.erase(slash == 0 ? 1 : slash);
    if (home.size() >= sizeof homes.newHome || !File::isDirectory(home.c_str()))
        THROW_PLAIN(AssertException, "Cannot compute the corvan home directory");
    Str::copy(homes.newHome, home.c_str(), (int)sizeof homes.newHome - 1);
}

void setOldHome(Homes &homes, const char *argument) {
    char resolved[PATH_MAX];
    if (!File::getRealPath(argument, resolved)) {
        std::string shown = argument;
        THROW(AssertException, "Cannot resolve path to the old installation '%s'", Str::trunc(shown.data(), 56));
    }
    if (!File::isDirectory(resolved))
        THROW(AssertException, "The old Corvan home '%s' is not a directory", Str::trunc(resolved, 82));
    Str::copy(homes.oldHome, resolved, (int)sizeof homes.oldHome - 1);
}

[[noreturn]] void badOption(int letter, const char *word) {
    if (letter == 'p')
        Error::error("option 'p' -- requires an argument\n");
    else if (letter)
        Error::error("invalid option -- %c (-h will show valid options)\n", letter);
    else
        Error::error("invalid option -- %s (-h will show valid options)\n", word);
    CommandLine::finish(1);
}

void handleArguments(Homes &homes, int argc, char **argv) {
    static const struct option longOptions[] = {{"path", required_argument, nullptr, 'p'},
                                                {"debug", no_argument, nullptr, 'd'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {"version", no_argument, nullptr, 'v'},
                                                {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    bool path = false;
    for (int opt; (opt = getopt_long(argc, argv, "p:vdh", longOptions, nullptr)) != -1;) {
        switch (opt) {
        case 'p':
            setOldHome(homes, optarg);
            path = true;
            break;
        case 'd':
            ContainerGlobals::Debug = 1;
            marlo::Debug = true;
            break;
        case 'h':
            help();
            CommandLine::finish(0);
        case 'v':
            printf("%s %s\n", Program, Corvan::Version);
            CommandLine::finish(0);
        default: badOption(optopt, argv[optind - 1]);
        }
    }
    if (!path) {
        Error::error("Missing argument: please set the path to the previous Corvan installation directory (-p)\n");
        CommandLine::finish(1);
    }
    if (Str::isByteEqual(homes.oldHome, homes.newHome)) {
        Error::error("source and target directory must be different\n");
        CommandLine::finish(1);
    }
}

/** The pid of the home's server: the one that holds the lock of logs/corvan.pid (a server keeps it
 *  until its last write is done, whatever the file names then), else the one the file names while that
 *  process exists (a server of an earlier release takes no lock); 0 when neither. */
int runningServer(const char *home) {
    std::string pidFile = std::string(home) + "/logs/corvan.pid";
    if (pid_t holder = OS::lockHolder(pidFile.c_str()))
        return (int)holder;
    if (!File::isFile(pidFile.c_str()))
        return 0;
    FILE *file = fopen(pidFile.c_str(), "r");
    if (!file)
        THROW(AssertException, "Error opening the pidfile '%s' -- %s", pidFile.c_str(), strerror(errno));
    long pid = 0;
    int read = fscanf(file, "%ld", &pid);
    int error = ferror(file) ? errno : 0;
    fclose(file);
    // 0 and negative numbers name process groups, not a server: such a file is not trusted.
    if (read != 1 || pid <= 0 || pid > INT_MAX)
        THROW(AssertException, "Failed to read pid from '%s' -- %s", pidFile.c_str(),
              error ? strerror(error) : "not a process id");
    return getpgid((pid_t)pid) >= 0 || errno == EPERM ? (int)pid : 0;
}

// Both servers must be stopped: the old one's database would change under the patches, and the new
// one's database is where the data copy puts the old one's (SQLite) or the one being patched.
void refuseRunningServers(const Homes &homes) {
    if (int pid = runningServer(homes.oldHome)) {
        printf("Aborting upgrade: Corvan is running with pid (%d). Please stop Corvan first\nbefore running upgrade to "
               "ensure database consistency.\n",
               pid);
        CommandLine::finish(1);
    }
    if (int pid = runningServer(homes.newHome)) {
        printf("Aborting upgrade: the new installation's Corvan is running with pid (%d). Please stop it first\nbefore "
               "running upgrade to ensure database consistency.\n",
               pid);
        CommandLine::finish(1);
    }
}

struct OldConfiguration {
    std::string url;
};

void realmElement(const char *name, const char **attributes, const char *, void *data) {
    if (Str::isEqual(name, "Realm"))
        if (const char *url = XMLParser::getAttribute("url", attributes))
            static_cast<OldConfiguration *>(data)->url = url;
}

void configurationError(const char *message, void *) { THROW(AssertException, "XML parse error -- %s", message); }

/** The database URL of the old server.xml's realm, parsed, and as written in text. */
marlo::DatabaseURL readOldConfiguration(const Homes &homes, std::string &text) {
    std::string serverXml = std::string(homes.oldHome) + "/conf/server.xml";
    OldConfiguration configuration;
    std::unique_ptr<XMLParser> parser = XMLParser::createFromFile(serverXml.c_str(), &configuration);
    parser->setStartElementHandler(realmElement);
    parser->setErrorHandler(configurationError);
    parser->parse();
    marlo::DatabaseURL url;
    try {
        url = marlo::DatabaseURL::parse(configuration.url);
    } catch (const Exception &) {
        THROW_PLAIN(AssertException, "data->url");
    }
    if (configuration.url.empty() || !marlo::Connection::isSupported(url.protocol.c_str()))
        THROW_PLAIN(AssertException, "data->url");
    text = configuration.url;
    return url;
}

/**
 * The URL the patches run on. The SQLite file is the one the new installation's realm will use: an
 * absolute path naming an existing file as it is, otherwise the path below the new home, where the
 * script has copied it.
 */
std::string sqliteUrl(const Homes &homes, marlo::DatabaseURL &url) {
    if (url.path.empty() || url.path[0] != '/' || !File::isFile(url.path.c_str()))
        url.path = std::string(homes.newHome) + (url.path.empty() || url.path[0] != '/' ? "/" : "") + url.path;
    if (!File::isFile(url.path.c_str()))
        THROW(AssertException, "The SQLite database '%s' does not exist", url.path.c_str());
    printf("Patching the SQLite database '%s'\n", url.path.c_str());
    fflush(stdout);
    std::string text = "sqlite://" + marlo::DatabaseURL::escape(url.path);
    if (!url.query.empty())
        text.append("?").append(url.query);
    return text;
}

void nothing(SignalHandler *, int) {}

void startReactor() {
    Reactor *reactor = Reactor::getInstance();
    SignalHandler *usr1 = reactor->createSignalHandler();
    usr1->setHandler(nothing);
    reactor->registerSignalHandler(usr1, SIGUSR1);
    try {
        std::thread([reactor] {
            try {
                reactor->start();
            } catch (...) {
                Exception::abortCurrent();
            }
        }).detach();
    } catch (const std::system_error &e) {
        THROW(AssertException, "%s -- %s", "pthread_create(&reactorThread, NULL, _reactorThread, (void*)&data)", e.what());
    }
}

void runScript(const Homes &homes, const char *protocol) {
    std::string script = std::string(homes.newHome) + "/upgrade/script/data.sh";
    DataScript::Outcome outcome = DataScript::run(script.c_str(), protocol, homes.oldHome, homes.newHome);
    Reactor::getInstance()->stop();
    if (outcome == DataScript::Failed)
        THROW_PLAIN(AssertException, "The upgrade script failed. Please investigate any errors in the console");
    if (outcome == DataScript::TimedOut)
        THROW_PLAIN(AssertException, "The upgrade script timed out. Please investigate any errors in the console");
}

/** The schema steps up to the server's version; false after a failure, which is reported. */
bool patchSchema(const Homes &homes, marlo::Connection &connection, const marlo::DatabaseURL &url) {
    SchemaPatch patch(connection, url.protocol, url.protocol == "sqlite" ? "" : url.database());
    int step = 0;
    try {
        int version = 0;
        marlo::ResultSet &rows = connection.executeQuery("SELECT schemaversion FROM corvan;");
        while (rows.next())
            version = rows.getInt(1);
        connection.clear();
        if (version == Corvan::SchemaVersion) {
            printf("Latest schema version (%d) already installed\n", Corvan::SchemaVersion);
        } else if (version > Corvan::SchemaVersion) {
            THROW(AssertException, "The database's schema version %d is newer than this release's (%d)", version,
                  Corvan::SchemaVersion);
        }
        for (int v = version; v < Corvan::SchemaVersion; v++) {
            step = v + 1;
            // On SQLite and PostgreSQL schema changes are transactional too, so a failed step leaves
            // nothing; MySQL commits each one at once, which the failure report says.
            connection.beginTransaction();
            try {
                printf("Upgrading schema version %d to %d\n", v, v + 1);
                fflush(stdout);
                std::string file = std::string(homes.newHome) + "/upgrade/schema/" + std::to_string(v + 1) + ".xml";
                patch.apply(file.c_str());
                connection.execute("UPDATE corvan SET schemaversion=%d;", v + 1);
                connection.commit();
            } catch (...) {
                try {
                    connection.rollback();
                } catch (...) {
                    // the step's own error is the news
                }
                throw;
            }
        }
        printf("Upgrade successful\n");
        return true;
    } catch (const Exception &e) {
        Error::error("Upgrade failed: %s: %s (%s %s %d)\n\n", e.name(), e.message(), e.func(), e.file(), e.line());
    } catch (const std::exception &e) {
        Error::error("Upgrade failed: %s: %s (%s %s %d)\n\n", "std::exception", e.what(), "?", "?", 0);
    }
    if (step && url.protocol == "mysql" && !patch.lastStatement().empty())
        Error::error("The step from schema version %d to %d failed %s the statement:\n  %s\nmysql commits schema changes "
                     "at once: the statements of this step before it%s stayed applied.\n",
                     step - 1, step, patch.statementFailed() ? "at" : "after", patch.lastStatement().c_str(),
                     patch.statementFailed() ? "" : ", and it,");
    else if (step)
        Error::error("The step from schema version %d to %d was rolled back; the database stays at version %d.\n", step - 1,
                     step, step - 1);
    Error::error("Please report this problem to the Corvan support, with the output above.\n");
    return false;
}

[[noreturn]] void run(int argc, char **argv) {
    VREL_ASSERT(*argv);
    Homes homes;
    setNewHome(homes);
    handleArguments(homes, argc, argv);
    refuseRunningServers(homes);
    printf("Upgrading Corvan from %s to %s ...\n\n", homes.oldHome, homes.newHome);
    printf("***WARNING*** please wait and DO NOT INTERRUPT the process (the upgrade can take some time if your database is "
           "large)\n\n");
    fflush(stdout);
    std::string text;
    marlo::DatabaseURL url = readOldConfiguration(homes, text);
    startReactor();
    runScript(homes, url.protocol.c_str());

    std::string location = url.protocol == "sqlite" ? sqliteUrl(homes, url) : text;
    Error::debug("Connecting to %s\n", url.toSafeString().c_str());
    bool upgraded;
    {
        // Closed before the end: SQLite folds its write-ahead log back into the file then.
        marlo::ConnectionPool pool(location);
        pool.setInitialConnections(1);
        pool.start();
        marlo::Connection connection = pool.getConnection();
        if (!connection)
            THROW_PLAIN(AssertException, "data.connection");
        upgraded = patchSchema(homes, connection, url);
    }
    CommandLine::finish(upgraded ? 0 : 1);
}

} // namespace

int main(int argc, char **argv) {
    setlocale(LC_ALL, "C");
    // Lines reach a log or a pipe in the order they were made, beside standard error's.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Build::init();
    ContainerGlobals::Name = "corvan";
    // The reactor watches only the script's exit and time-out, never a descriptor: a small table is
    // made and walked at its start and stop in place of one sized for a server's connections.
    ContainerGlobals::Concurrency = 64;
    try {
        run(argc, argv);
    } catch (const std::exception &e) {
        Exception::abort(e);
    } catch (...) {
        Exception::abortCurrent();
    }
    return 1;
}

} // namespace corvan::Upgrade

int main(int argc, char **argv) { return corvan::Upgrade::main(argc, argv); }
