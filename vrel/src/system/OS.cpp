#include "system/OS.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

void createPidFile(const char *pidfile) {
    int fd = pidfile ? open(pidfile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        THROW(AssertException, "Error creating the pidfile '%s' -- %s", pidfile ? pidfile : "null",
              System::getError(error));
    }
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
}

void finalize(const char *name, const char *pidfile) {
    pid_t pid = isRunning(pidfile);
    if (pid == 0) {
        Error::warn("%s is not running\n", name);
        return;
    }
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
