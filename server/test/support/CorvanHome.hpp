#pragma once
// The built corvan program on a temporary home, as a user runs it: the shipped home (conf/server.xml
// with the connector moved to a free loopback port, conf/web.xml, docroot, collector), logs/, and a
// database made by scripts/create-db.sh (a SQLite file in db/, or a PostgreSQL or MySQL URL).
// Needs CORVAN_PROGRAM, CORVAN_PWHASH and CORVAN_SOURCE_DIR.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "support/Clients.hpp"
#include "support/TestSupport.hpp"
#include "support/Wait.hpp"

namespace corvan::test {

using vrel::test::Child;
using vrel::test::TempDir;
using vrel::test::readFile;
using vrel::test::writeFile;

inline std::string source(const std::string &path) { return std::string(CORVAN_SOURCE_DIR) + "/" + path; }

/** Text with every from replaced by to. */
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

/** Runs a program to its end: its exit status; its standard output and error together in *output. */
inline int run(const TempDir &dir, const std::vector<std::string> &argv, std::string *output = nullptr) {
    return vrel::test::run(argv, dir.file("run.out"), output);
}

class CorvanHome {
public:
    /** The shipped home on a free port; url is the realm's database URL, "" for db/corvan.db made here. */
    explicit CorvanHome(const std::string &url = "") {
        for (const char *d : {"conf", "logs", "db", "collector", "collector/WEB-INF"})
            mkdir(home.file(d).c_str(), 0755);
        for (const char *f : {"conf/web.xml", "collector/WEB-INF/web.xml"})
            writeFile(home.file(f), readFile(source(std::string("home/") + f)));
        // The whole docroot: its web.xml names error pages that must exist.
        std::string out;
        EXPECT_EQ(run(home, {"cp", "-R", source("home/docroot"), home.path()}, &out), 0) << out;
        std::string xml = replaced(readFile(source("home/conf/server.xml")), "port=\"8080\"", "port=\"" + std::to_string(port) + "\"");
        if (!url.empty())
            xml = replaced(xml, "<Realm url=\"sqlite:///db/corvan.db\"/>", "<Realm url=\"" + url + "\"/>");
        setServerXml(xml);
        if (url.empty())
            createDatabase("sqlite", home.file("db/corvan.db"));
    }
    ~CorvanHome() { stop(); }

    /** scripts/create-db.sh for the dialect and target; the built-in passwords are the defaults. */
    void createDatabase(const std::string &dialect, const std::string &target) const {
        setenv("CORVAN_PWHASH", CORVAN_PWHASH, 1);
        std::string out;
        int rc = run(home, {"bash", source("scripts/create-db.sh"), dialect, target}, &out);
        ASSERT_EQ(rc, 0) << out;
    }
    /** SQL run on the SQLite database of the home. */
    void sql(const std::string &statements) const {
        std::string out;
        int rc = run(home, {"sqlite3", "-bail", home.file("db/corvan.db"), statements}, &out);
        ASSERT_EQ(rc, 0) << out;
    }

    std::string serverXml() const { return readFile(home.file("conf/server.xml")); }
    void setServerXml(const std::string &xml) const { writeFile(home.file("conf/server.xml"), xml); }

    /** corvan with the home and the arguments, as a command line. */
    std::vector<std::string> command(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {CORVAN_PROGRAM, "-r", home.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    /** corvan run to its end: the exit status, its output in *output. */
    int corvan(const std::vector<std::string> &args, std::string *output = nullptr) const {
        return run(home, command(args), output);
    }

    /** Starts the server in the foreground and waits until it answers and has written its pid file. */
    void start(const std::vector<std::string> &options = {}) {
        std::vector<std::string> args = options;
        args.push_back("-i");
        server = std::make_unique<Child>(command(args), home.file("output"));
        ASSERT_TRUE(waitUntil([&] { return answers() && !readFile(pidFile()).empty(); }, 60)) << output();
        pid = std::stoi(readFile(pidFile()));
    }
    /** Sends SIGTERM and waits: the exit status, -1 when it did not end within the seconds. */
    int stop(double seconds = 60) {
        return vrel::test::stopServer(server, pid, seconds);
    }
    /** True when something accepts connections on the port. */
    bool answers() const {
        int s = vrel::test::connectTo(port);
        if (s < 0)
            return false;
        close(s);
        return true;
    }

    /** curl's status code for the path, with more curl arguments before the URL. */
    int status(const std::string &path, const std::vector<std::string> &more = {}) const {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(url(path));
        std::string out;
        run(home, argv, &out);
        return atoi(out.c_str());
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    std::string pidFile() const { return home.file("logs/corvan.pid"); }
    std::string output() const { return readFile(home.file("output")); }
    std::string errorLog() const { return readFile(home.file("logs/error.log")); }
    /** Sets an init-param of the collector servlet in the home's collector/WEB-INF/web.xml (before start). */
    void collectorParameter(const std::string &name, const std::string &value) {
        std::string webXml = home.file("collector/WEB-INF/web.xml");
        writeFile(webXml, replaced(readFile(webXml), "</web-app>",
                                   "<servlet><servlet-name>CollectorServlet</servlet-name><init-param><param-name>" + name +
                                       "</param-name><param-value>" + value + "</param-value></init-param></servlet></web-app>"));
    }

    TempDir home;
    int port = vrel::test::freePort();
    std::unique_ptr<Child> server;
    pid_t pid = -1;
};

/** How long a test waits for a stop that writes what a load left behind: under the sanitizers on a busy
 *  machine that takes minutes while it gets on (it gives up only after a time without progress). */
inline constexpr double LoadedStopSeconds = 300;

// Shut-down steps as `-d` shows them, in the order they must come.
inline const char *const ShutdownOrder[] = {
    "corvan 4.3.4 is shutting down.. (please wait)",
    "Stopping the duplicate-agent task",
    "Stopping the update-check task",
    "Stopping the purge-events task",
    "Stopping the heartbeat task",
    "Freeing the operation queue",
    "Freeing the rule manager",
    "Freeing the access manager",
    "Freeing the alert manager",
    "Freeing the statistics manager",
    "Freeing the scheduler",
    "Freeing the cache manager",
    "Freeing the observable",
    "Freeing the system messages",
    "corvan 4.3.4 stopped",
};

/** Fails unless every step of ShutdownOrder is in the output, each after the one before. */
inline void expectShutdownOrder(const std::string &output) {
    size_t at = 0;
    for (const char *line : ShutdownOrder) {
        size_t found = output.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << output;
        at = found;
    }
}

} // namespace corvan::test
