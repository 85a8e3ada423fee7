#pragma once
// Test support: the lock of a pid file held as a server holds it, without the server: here, with the
// file's text left as the test wrote it (a number that names an ended process, say), or by a child
// process. Taken on a descriptor of its own, so that a program the test runs checks it as it would
// another process's; the descriptor closes on exec, so that program does not keep it either.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrel::test {

class HeldLock {
public:
    explicit HeldLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("cannot hold the lock of " + path);
    }
    ~HeldLock() { close(fd_); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    int fd_;
};

/** A child process that holds the lock of a pid file as a server does, on its own open of the file, and
 *  waits; with writesPid it writes its pid there first, else the text is left as it was. Killed (if it
 *  still runs) and reaped with the object. */
class LockHolder {
public:
    LockHolder(const std::string &path, bool writesPid) {
        int ready[2];
        if (pipe(ready) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            bool held = fd >= 0 && flock(fd, LOCK_EX) == 0;
            if (held && writesPid) {
                char text[32];
                int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
                held = ftruncate(fd, 0) == 0 && pwrite(fd, text, (size_t)n, 0) == n;
            }
            if (write(ready[1], held ? "1" : "0", 1) == 1)
                pause();
            _exit(1);
        }
        close(ready[1]);
        char held = 0;
        bool told = pid_ > 0 && read(ready[0], &held, 1) == 1;
        close(ready[0]);
        if (!told || held != '1')
            throw std::runtime_error("the child could not hold the lock of " + path);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    pid_t pid() const noexcept { return pid_; }
    /** Waits for the child to end: its wait status. */
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

/** The pid of a process that has ended (and been reaped): a number that names no process now. */
inline pid_t endedPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace vrel::test
