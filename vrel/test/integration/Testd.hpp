#pragma once
// Runs vrel-testd on free loopback ports with a temporary home, and talks to it as clients do: raw
// sockets for what a client library would not send, curl and openssl for the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../support/Clients.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Wait.hpp"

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

/** vrel-testd running on a temporary home. */
class Testd {
public:
    /** prepare lays out more of the home before the server starts. */
    explicit Testd(const std::string &extraConf = "", const std::function<void(const TempDir &)> &prepare = {}) {
        for (const char *d : {"logs", "conf", "docroot"})
            mkdir(home.file(d).c_str(), 0755);
        if (prepare)
            prepare(home);
        for (const char *f : {"localhost.crt", "localhost.key", "vrel.test.crt", "vrel.test.key"})
            writeFile(home.file(std::string("conf/") + f), readFile(certificates() + "/" + f));
        writeFile(home.file("conf/testd.conf"),
                  "http " + std::to_string(http) + "\nhttps " + std::to_string(https) + "\n" + extraConf);
        start();
    }
    ~Testd() { stop(); }

    void start() {
        server = std::make_unique<Child>(std::vector<std::string>{VREL_TESTD, home.path()}, home.file("output"));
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
        if (!server)
            return 0;
        kill(pid, SIGTERM);
        bool ended = waitUntil(
            [&] {
                siginfo_t info{};
                return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
            },
            limitSeconds);
        if (!ended)
            return -1;
        int status = server->wait();
        server.reset();
        return status;
    }
    std::string pidFile() const { return home.file("logs/vrel-testd.pid"); }
    std::string output() const { return readFile(home.file("output")); }
    std::string errorLog() const { return readFile(home.file("logs/error.log")); }
    std::string url(const std::string &path, bool secure = false) const {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(secure ? https : http) + path;
    }

    /** A raw exchange: sends bytes, reads until the server closes. */
    std::string exchange(const std::string &bytes, bool *closed = nullptr) const {
        int s = connectTo(http);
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

    TempDir home;
    int http = freePort();
    int https = freePort();
    std::unique_ptr<Child> server;
    pid_t pid = -1;
};

} // namespace vrel::test
