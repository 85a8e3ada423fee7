#pragma once
// Runs vrel-testd on free loopback ports with a temporary home, and talks to it as clients do: raw
// sockets for what a client library would not send, curl and openssl for the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Clients.hpp"
#include "TestSupport.hpp"
#include "Wait.hpp"

namespace vrel::test {

/** Certificates for the test hosts, made once per test program with openssl. */
inline const std::string &certificates() {
    static TempDir dir;
    static const std::string path = [] {
        for (const char *name : {"localhost", "vrel.test"}) {
            std::string base = dir.file(name);
            int rc = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", std::string("/CN=") + name, "-addext",
                          std::string("subjectAltName=DNS:") + name, "-keyout", base + ".key", "-out", base + ".crt"},
                         dir.file("openssl.out"));
            EXPECT_EQ(rc, 0) << readFile(dir.file("openssl.out"));
        }
        return dir.path();
    }();
    return path;
}

/** A head and a body as curl -D - prints them. */
struct Reply {
    std::string head, body;
    int status = 0;
    explicit Reply(const std::string &out) {
        size_t end = out.find("\r\n\r\n");
        head = out.substr(0, end == std::string::npos ? out.size() : end + 4);
        body = end == std::string::npos ? "" : out.substr(end + 4);
        size_t space = head.find(' ');
        status = space == std::string::npos ? 0 : atoi(head.c_str() + space + 1);
    }
    /** The value of the first header of that name (case ignored), or "<none>". */
    std::string header(const std::string &name) const {
        std::smatch m;
        std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
        return std::regex_search(head, m, line) ? m[1].str() : "<none>";
    }
    /** The value of the session cookie this reply sets, or "". */
    std::string sessionCookie() const {
        std::smatch m;
        return std::regex_search(head, m, std::regex("Set-Cookie: vsessionid=([0-9a-f]+)")) ? m[1].str() : "";
    }
};

/** What a test home's server.xml holds beyond the fixed tree. */
struct TestdConfig {
    /** Seconds; 0 keeps the connectors' default. */
    int connectionTimeout = 0;
    /** A <Realm> element, or nothing. */
    std::string realm;
    /** More elements inside the host "localhost": contexts, mostly. */
    std::string localhost;
    /** More attributes of the context "/app" of "localhost", such as its sessions'. */
    std::string app;
    /** More attributes of both connectors, such as processors="2". */
    std::string connector;
    /** The server's descriptor limit (RLIMIT_NOFILE); 0 keeps the test's own. */
    int descriptorLimit = 0;
    /** Its hard limit, when above descriptorLimit (the server raises its own limit to it). */
    int descriptorHardLimit = 0;
};

/**
 * vrel-testd running on a temporary home. Its server.xml has an HTTP and an HTTPS connector on
 * loopback, an error log, and two hosts with certificates, "localhost" (the default, with a log and an
 * access log) and "vrel.test", each with the contexts "" and "/app" (document directories docroot,
 * localhost-app, vrel.test and vrel.test-app). A host name must resolve, so the server runs in a mount
 * namespace of its own whose /etc/hosts also names vrel.test.
 */
class Testd {
public:
    /** prepare lays out more of the home before the server starts. */
    explicit Testd(const TestdConfig &config = {}, const std::function<void(const TempDir &)> &prepare = {}) {
        for (const char *d : {"logs", "conf", "docroot", "localhost-app", "vrel.test", "vrel.test-app"})
            mkdir(home.file(d).c_str(), 0755);
        if (prepare)
            prepare(home);
        for (const char *f : {"localhost.crt", "localhost.key", "vrel.test.crt", "vrel.test.key"})
            writeFile(home.file(std::string("conf/") + f), readFile(certificates() + "/" + f));
        writeFile(home.file("conf/server.xml"), serverXml(config));
        writeFile(home.file("hosts"), "127.0.0.1 localhost vrel.test\n");
        descriptorLimit = config.descriptorLimit;
        descriptorHardLimit = std::max(config.descriptorLimit, config.descriptorHardLimit);
        start();
    }
    ~Testd() { stop(); }

    void start() {
        std::vector<std::string> argv = command({VREL_TESTD, home.path()});
        if (descriptorLimit > 0) {
            argv.insert(argv.begin(), {"prlimit", "--nofile=" + std::to_string(descriptorLimit) + ":" +
                                                      std::to_string(descriptorHardLimit)});
        }
        server = std::make_unique<Child>(argv, home.file("output"));
        bool up = waitUntil([&] {
            for (int port : {http, https}) {
                int s = connectTo(port);
                if (s < 0)
                    return false;
                close(s);
            }
            return true;
        });
        ASSERT_TRUE(up) << output();
        ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile()).empty(); }));
        pid = std::stoi(readFile(pidFile()));
    }
    /** SIGTERM and the exit status; -1 when the process had not ended within limitSeconds. */
    int stop(double limitSeconds = 30) {
        return stopServer(server, pid, limitSeconds);
    }
    /** argv run in a mount namespace whose /etc/hosts is the home's file "hosts"; the same process. */
    std::vector<std::string> command(const std::vector<std::string> &argv) const {
        // An ordinary user gets the mount namespace inside a user namespace of its own, as its root there.
        std::vector<std::string> all = {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                        home.file("hosts")};
        if (geteuid() != 0)
            all.insert(all.begin() + 1, "-r");
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    std::string serverXml(const TestdConfig &config) const {
        std::string timeout =
            config.connectionTimeout > 0 ? " connectionTimeout=\"" + std::to_string(config.connectionTimeout) + "\"" : "";
        timeout += config.connector.empty() ? "" : " " + config.connector;
        auto host = [](const std::string &name, const std::string &docBase, const std::string &more, const std::string &app) {
            return "   <Host name=\"" + name + "\" appBase=\".\" certificate=\"conf/" + name + ".crt\" certificateKey=\"conf/" +
                   name + ".key\">\n" + more + "    <Context path=\"\" docBase=\"" + docBase +
                   "\" reloadable=\"true\"/>\n    <Context path=\"/app\" docBase=\"" + name + "-app\" reloadable=\"true\"" + app +
                   "/>\n   </Host>\n";
        };
        return "<Server>\n <Service>\n"
               "  <Connector address=\"127.0.0.1\" port=\"" + std::to_string(http) + "\" redirectPort=\"" +
               std::to_string(https) + "\"" + timeout + "/>\n"
               "  <Connector address=\"127.0.0.1\" port=\"" + std::to_string(https) + "\" Secure=\"true\"" + timeout + "/>\n"
               "  <Engine defaultHost=\"localhost\">\n"
               "   <Errorlogger directory=\"logs\" fileName=\"error.log\"/>\n" +
               config.realm +
               host("localhost", "docroot",
                    "    <Logger directory=\"logs\" fileName=\"localhost.log\" timestamp=\"true\"/>\n"
                    "    <Accesslogger directory=\"logs\" fileName=\"access.log\"/>\n" + config.localhost,
                    config.app) +
               host("vrel.test", "vrel.test", "", "") + "  </Engine>\n </Service>\n</Server>\n";
    }

    std::string pidFile() const { return home.file("logs/vrel-testd.pid"); }
    std::string output() const { return readFile(home.file("output")); }
    std::string errorLog() const { return readFile(home.file("logs/error.log")); }
    std::string url(const std::string &path, bool secure = false) const {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(secure ? https : http) + path;
    }

    /** A raw exchange: sends bytes, reads until the server closes. */
    std::string exchange(const std::string &bytes, bool *closed = nullptr, const std::string &from = "") const {
        int s = connectTo(http, 0, from.empty() ? nullptr : from.c_str());
        EXPECT_GE(s, 0);
        sendBytes(s, bytes);
        std::string answer = readToEnd(s, closed);
        close(s);
        return answer;
    }

    /** curl with the arguments; its standard output and error together. */
    std::string curl(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        run(argv, home.file("curl.out"), &out);
        return out;
    }

    /** CPU seconds the server has used so far (user and system), from /proc. */
    double cpuSeconds() const {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        std::istringstream fields(end == std::string::npos ? "" : stat.substr(end + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; i++) { // fields 14 and 15 of proc(5)
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15)
                stime = std::stoll(field);
        }
        return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }

    TempDir home;
    int descriptorLimit = 0;
    int descriptorHardLimit = 0;
    int http = freePort();
    int https = freePort();
    std::unique_ptr<Child> server;
    pid_t pid = -1;
};

} // namespace vrel::test
