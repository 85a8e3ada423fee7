#pragma once
// Helpers shared by the test programs: child programs (openssl, curl) whose output goes to a file and
// which are stopped and reaped when the test ends, with the temporary directory they work in; and
// SIGPIPE ignored for the whole program.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TempDir.hpp"

#include "Wait.hpp"

namespace vrel::test {

/** A child program with stdin from /dev/null and stdout and stderr into one file; stopped by the destructor. */
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &outputFile) : output_(outputFile) {
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() {
        if (pid_ <= 0)
            return;
        // A peer that ignores or hangs in its SIGTERM handling must not hang the test: ten seconds, then KILL.
        kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    /** Exit status of the program, waiting for it to end. */
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string output() const { return readFile(output_); }
    pid_t pid() const noexcept { return pid_; }
    /** Waits (up to a generous limit, only to avoid hanging) until the output contains text. */
    bool waitForOutput(const std::string &text) const {
        for (int i = 0; i < 1000; i++) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::string output_;
};

/** Runs a program to its end; its exit status and output. */
inline int run(const std::vector<std::string> &argv, const std::string &outputFile, std::string *output = nullptr) {
    Child child(argv, outputFile);
    int status = child.wait();
    if (output)
        *output = child.output();
    return status;
}

/** Writes to a closed peer must be results, not a signal; the container ignores SIGPIPE the same way. */
inline const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

/**
 * Stops a server started as server, whose own pid (from its pid file) is pid: SIGTERM, then its exit
 * status; -1 when it had not ended within limitSeconds. A server that never wrote its pid is stopped
 * through its child handle: never kill(-1) or kill(0), which would signal every process of the user or
 * the test's whole process group.
 */
inline int stopServer(std::unique_ptr<Child> &server, pid_t pid, double limitSeconds) {
    if (!server)
        return 0;
    if (pid <= 0) {
        server.reset();
        return -1;
    }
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

} // namespace vrel::test
