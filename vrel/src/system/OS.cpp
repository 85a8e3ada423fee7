#include "system/OS.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "system/System.hpp"

namespace vrel::OS {

namespace {

constexpr const char *Path = "/bin:/usr/bin:/sbin:/usr/sbin";
constexpr int DefaultDescriptors = 4096;

} // namespace

void initialize() {
    clearenv();
    if (setenv("PATH", Path, 1) != 0)
        THROW(AssertException, "Cannot set the PATH variable -- %s", System::getLastError());
}

void daemonize() {
    umask(027); // nothing the daemon writes (logs, pid file, temporary files, uploads) is world-writable
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        THROW(AssertException, "Cannot fork a new Container process -- %s", System::getLastError());
    if (pid > 0)
        _exit(0);
    setsid();
    ::signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0)
        THROW(AssertException, "Cannot fork a new Container process -- %s", System::getLastError());
    if (pid > 0)
        _exit(0);
    if (chdir("/") != 0)
        THROW(AssertException, "Cannot chdir to -- %s", System::getLastError());
    close(0);
    close(1);
    close(2);
    for (int fd = 0; fd < 3; fd++) {
        if (open("/dev/null", O_RDWR) != fd)
            THROW(AssertException, "Cannot open /dev/null -- %s", System::getLastError());
    }
}

pid_t isRunning(const char *pidfile) {
    VREL_ASSERT(pidfile && *pidfile);
    struct stat st;
    if (stat(pidfile, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    FILE *f = fopen(pidfile, "re");
    if (!f)
        THROW(AssertException, "Error opening the pidfile '%s' -- %s", pidfile, System::getLastError());
    long pid = 0;
    errno = 0;
    int n = fscanf(f, "%ld", &pid);
    int error = errno;
    fclose(f);
    if (n != 1 || pid < INT_MIN || pid > INT_MAX)
        THROW(AssertException, "Failed to read pid from '%s' -- %s", pidfile, System::getError(error));
    if (pid == -1)
        THROW(AssertException, "Pidfile '%s' does not contain a valid pid number", pidfile);
    if (pid <= 0)
        return 0;
    if (getpgid((pid_t)pid) > 0 || errno == EPERM)
        return (pid_t)pid;
    return 0;
}

namespace {

/** The pid that the pid file's descriptor holds: its first number; 0 when it holds none. */
pid_t readPid(int fd) {
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = 0;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(text, &end, 10);
    if (end == text || errno != 0 || pid <= 0 || pid > INT_MAX)
        return 0;
    return (pid_t)pid;
}

/** Whether the path still names the file that fd has open. */
bool sameFile(int fd, const char *path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/** The pid that the lock's holder wrote. It writes it right after it takes the lock: a file that names
 *  none yet is read again for up to a second; -1 when it still names none. */
pid_t holderPid(int fd) {
    for (int i = 0; i < 100; i++) {
        if (pid_t pid = readPid(fd))
            return pid;
        usleep(10000);
    }
    return -1;
}

/** Tries a lock that a checker (lockHolder) holds for a moment is given this long to go away. */
constexpr int LockTries = 20;
constexpr useconds_t LockRetryMicroseconds = 25000;

} // namespace

int lockPidFile(const char *pidfile, pid_t *holder) {
    VREL_ASSERT(holder);
    *holder = 0;
    for (int tries = 0;; tries++) {
        // Not readable by everyone: whoever can open the file can hold a lock on it, and a lock held
        // keeps every start out.
        int fd = pidfile ? open(pidfile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640) : -1;
        if (fd < 0)
            THROW(AssertException, "Error creating the pidfile '%s' -- %s", pidfile ? pidfile : "null", System::getLastError());
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            if (error == EWOULDBLOCK && tries < LockTries) {
                close(fd);
                usleep(LockRetryMicroseconds);
                continue;
            }
            if (error == EWOULDBLOCK)
                *holder = holderPid(fd);
            close(fd);
            if (error != EWOULDBLOCK)
                THROW(AssertException, "Cannot lock the pidfile '%s' -- %s", pidfile, System::getError(error));
            return -1;
        }
        // The process before may have removed its file between this open and this lock: a lock on a
        // file that nobody else can find any more holds nothing back.
        if (!sameFile(fd, pidfile)) {
            close(fd);
            if (tries < LockTries)
                continue;
            THROW(AssertException, "Cannot lock the pidfile '%s' -- it is being replaced", pidfile);
        }
        // A file left by an earlier release may be readable by everyone.
        if (fchmod(fd, 0640) != 0)
            Error::warn("Cannot make the pidfile '%s' unreadable by others -- %s\n", pidfile, System::getLastError());
        try {
            writePid(fd, pidfile);
        } catch (...) {
            close(fd);
            throw;
        }
        return fd;
    }
}

void writePid(int fd, const char *pidfile) {
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
    // Written over the old text before it is cut to length: a reader never finds the file empty, and the
    // first number it reads is already this one.
    if (pwrite(fd, text, (size_t)n, 0) != n || ftruncate(fd, n) != 0)
        THROW(AssertException, "Error writing the pidfile '%s' -- %s", pidfile, System::getLastError());
}

void removePidFile(int fd, const char *pidfile) noexcept {
    if (fd >= 0 && pidfile && sameFile(fd, pidfile))
        unlink(pidfile);
}

pid_t lockHolder(const char *pidfile) {
    VREL_ASSERT(pidfile && *pidfile);
    // O_NONBLOCK: a FIFO in its place must not hang the check.
    int fd = open(pidfile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No file, or a link that no server writes through.
        if (errno == ENOENT || errno == ELOOP)
            return 0;
        THROW(AssertException, "Error opening the pidfile '%s' -- %s", pidfile, System::getLastError());
    }
    struct stat st;
    pid_t pid = 0;
    // A shared lock, let go at once (the close): checks do not stand in each other's way.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int error = errno;
        if (error != EWOULDBLOCK) {
            close(fd);
            THROW(AssertException, "Cannot lock the pidfile '%s' -- %s", pidfile, System::getError(error));
        }
        pid = holderPid(fd);
    }
    close(fd);
    return pid;
}

void finalize(const char *name, const char *pidfile) {
    pid_t pid = lockHolder(pidfile);
    if (pid == 0) {
        Error::warn("%s is not running\n", name);
        return;
    }
    if (pid < 0)
        THROW(AssertException, "Cannot stop the %s process -- its pidfile '%s' names no process", name, pidfile);
    if (kill(pid, SIGTERM) != 0)
        THROW(AssertException, "Cannot stop the %s process (%d) -- %s", name, (int)pid, System::getLastError());
    Error::error("%s server process with pid [%d] killed\n", name, (int)pid);
}

int concurrency(int request) {
    if (request < 1)
        request = DefaultDescriptors;
    VREL_ASSERT(request > SPARE_DESCRIPTORS);
    long nfiles;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        nfiles = getdtablesize();
    } else {
        rlim_t old = rl.rlim_cur;
        // Every descriptor the hard limit allows, so that what connections do not take stays for files,
        // logs and the database; the reactor still watches no more than the request.
        if (rl.rlim_max != RLIM_INFINITY)
            rl.rlim_cur = rl.rlim_max;
        else if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < (rlim_t)request)
            rl.rlim_cur = (rlim_t)request;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            Error::error("Error: Failed to set resource limits\n");
            nfiles = old == RLIM_INFINITY || old > INT_MAX ? INT_MAX : (long)old;
        } else {
            nfiles = rl.rlim_cur > INT_MAX ? INT_MAX : (long)rl.rlim_cur;
            if (nfiles < request)
                Error::error("Warning: Failed to set the requested file descriptor limit\n");
            else
                nfiles = request;
        }
    }
    VREL_ASSERT((nfiles - SPARE_DESCRIPTORS) > 0);
    return (int)nfiles;
}

int descriptors(int n) {
    long fileDescriptors = sysconf(_SC_OPEN_MAX);
    if (fileDescriptors < 2)
        fileDescriptors = getdtablesize();
    if (fileDescriptors > INT_MAX)
        fileDescriptors = INT_MAX;
    VREL_ASSERT(fileDescriptors > 2);
    if (n > 0 && n < fileDescriptors)
        return n;
    return (int)fileDescriptors;
}

} // namespace vrel::OS
