#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/ErrorCapture.hpp"
#include "../support/HeldLock.hpp"
#include "../support/Raises.hpp"
#include "../support/TempDir.hpp"
#include "exceptions/Exception.hpp"
#include "system/OS.hpp"
#include "system/System.hpp"

using namespace vrel;

extern char **environ;

namespace {

// Reads everything from fd until every writer has closed it, or fails after a generous time.
std::string readAll(int fd) {
    std::string text;
    char buf[512];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            ADD_FAILURE() << "no end of output from the child";
            break;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    return text;
}

struct ChildResult {
    int status;
    std::string failures; // what the child's checks reported
};

// Runs body in a forked child, so that what it changes in the process (environment, limits, signal
// dispositions, identity) stays there. body reports failed checks by writing to the given descriptor;
// the child ends with status 0 after body returns.
ChildResult inChild(const std::function<void(int report)> &body) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        try {
            body(pipefd[1]);
        } catch (const std::exception &e) {
            dprintf(pipefd[1], "raised: %s\n", e.what());
        }
        _exit(0);
    }
    close(pipefd[1]);
    ChildResult result{};
    result.failures = readAll(pipefd[0]);
    close(pipefd[0]);
    EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
    return result;
}

#define CHILD_CHECK(report, cond)                                                                       \
    do {                                                                                                \
        if (!(cond))                                                                                    \
            dprintf(report, "line %d: %s\n", __LINE__, #cond);                                          \
    } while (0)

void expectClean(const ChildResult &r) {
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_EQ(r.failures, "");
}

// A fixture with a fresh directory for pid files.
class PidFile : public ::testing::Test {
protected:
    test::TempDir temp;
    const std::string dir = temp.path();
    std::string write(const char *name, const std::string &content) const { return temp.write(name, content); }
};

} // namespace

TEST(OS, InitializeLeavesOnlyTheFixedPath) {
    expectClean(inChild([](int report) {
        setenv("CORVAN_SECRET", "x", 1);
        OS::initialize();
        CHILD_CHECK(report, environ[0] && std::string(environ[0]) == "PATH=/bin:/usr/bin:/sbin:/usr/sbin");
        CHILD_CHECK(report, environ[0] && !environ[1]);
    }));
}

TEST(OS, DaemonizeDetachesWithAPrivateFileMask) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t testSession = getsid(0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        OS::daemonize(); // the forked child exits 0 here; its grandchild goes on as the daemon
        mode_t mask = umask(0);
        char cwd[PATH_MAX] = "";
        getcwd(cwd, sizeof cwd);
        struct stat null, fd0, fd1, fd2;
        stat("/dev/null", &null);
        fstat(0, &fd0), fstat(1, &fd1), fstat(2, &fd2);
        bool onNull = fd0.st_rdev == null.st_rdev && fd1.st_rdev == null.st_rdev && fd2.st_rdev == null.st_rdev;
        dprintf(pipefd[1], "mask=%03o cwd=%s null=%d leader=%d session=%d\n", (unsigned)mask, cwd, onNull,
                getsid(0) == getpid(), getsid(0) != testSession);
        _exit(0);
    }
    close(pipefd[1]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readAll(pipefd[0]), "mask=027 cwd=/ null=1 leader=0 session=1\n");
    close(pipefd[0]);
}

TEST_F(PidFile, HoldsThePidAndTellsWhetherThatProcessRuns) {
    std::string path = dir + "/corvan.pid";
    EXPECT_EQ(OS::isRunning(path.c_str()), 0); // no pid file
    EXPECT_EQ(OS::lockHolder(path.c_str()), 0);
    pid_t holder = 1;
    int fd = OS::lockPidFile(path.c_str(), &holder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(test::readFile(path), std::to_string(getpid()) + "\n");
    EXPECT_EQ(OS::isRunning(path.c_str()), getpid());
    EXPECT_EQ(OS::lockHolder(path.c_str()), getpid());
    close(fd);
    EXPECT_EQ(OS::lockHolder(path.c_str()), 0) << "the lock goes with its descriptor";
    // Whoever can open the file can hold its lock: others may not, also where an earlier file let them.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    fd = OS::lockPidFile(path.c_str(), &holder);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    close(fd);

    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    EXPECT_EQ(OS::isRunning(write("dead.pid", (std::to_string(dead) + "\n").c_str()).c_str()), 0);

    EXPECT_EQ(raised<AssertException>([&] { OS::lockPidFile((dir + "/missing/corvan.pid").c_str(), &holder); }),
              "Error creating the pidfile '" + dir + "/missing/corvan.pid' -- No such file or directory");
    EXPECT_EQ(raised<AssertException>([&] { OS::lockPidFile(nullptr, &holder); }).rfind("Error creating the pidfile 'null' -- ", 0), 0u);
}

// The lock, not the pid the file names, says whether a server runs: each row is a pid file's text and
// whether another process holds its lock; lockHolder and a start (lockPidFile) must agree with it.
TEST_F(PidFile, TheLockNotThePidSaysWhoRuns) {
    // A live process that is not a server: a pid file left behind whose number was given again.
    pid_t unrelated = fork();
    if (unrelated == 0) {
        pause();
        _exit(0);
    }
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    const struct Case {
        const char *what;
        std::string text;
        bool locked;
        pid_t holder; // what lockHolder and a refused start give
    } cases[] = {
        {"stale, naming a live process of another program", std::to_string(unrelated) + "\n", false, 0},
        {"stale, naming an ended process", std::to_string(dead) + "\n", false, 0},
        {"stale, not a pid", "corvan\n", false, 0},
        {"locked, naming an ended process", std::to_string(dead) + "\n", true, dead},
        {"locked, naming none", "", true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write("server.pid", c.text);
        auto other = c.locked ? std::make_unique<test::LockHolder>(path, false) : nullptr;
        EXPECT_EQ(OS::lockHolder(path.c_str()), c.holder);
        pid_t holder = 0;
        int fd = OS::lockPidFile(path.c_str(), &holder);
        EXPECT_EQ(fd >= 0, !c.locked);
        EXPECT_EQ(holder, c.locked ? c.holder : 0);
        // A refused start leaves the file as it was; a start that took the lock names itself.
        EXPECT_EQ(test::readFile(path), c.locked ? c.text : std::to_string(getpid()) + "\n");
        if (fd >= 0) {
            OS::removePidFile(fd, path.c_str());
            EXPECT_EQ(access(path.c_str(), F_OK), -1);
            close(fd);
        }
        other.reset();
        EXPECT_EQ(OS::lockHolder(path.c_str()), 0) << "the lock goes with its process";
    }
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

// The daemon's forks pass the lock on (it belongs to the open file, which a child shares), and no
// program that the server runs keeps it: the descriptor is closed on exec.
TEST_F(PidFile, TheLockPassesToAForkedChildButNotToAProgram) {
    std::string path = dir + "/corvan.pid";
    pid_t holder = 0;
    int fd = OS::lockPidFile(path.c_str(), &holder);
    ASSERT_GE(fd, 0);
    // A program started while the lock is held, that outlives the holder's descriptor. The end of the
    // pipe closes on exec: once it reads the end, the program runs.
    int execd[2];
    ASSERT_EQ(pipe2(execd, O_CLOEXEC), 0);
    pid_t program = fork();
    if (program == 0) {
        execl("/bin/sleep", "sleep", "600", (char *)nullptr);
        _exit(127);
    }
    close(execd[1]);
    char none;
    ASSERT_EQ(read(execd[0], &none, 1), 0);
    close(execd[0]);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        OS::writePid(fd, path.c_str()); // as the daemon does once it is the one that runs
        ssize_t n = ::write(ready[1], "1", 1);
        (void)n;
        pause();
        _exit(0);
    }
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    close(fd); // the parent goes, as the daemon's first process does
    EXPECT_EQ(OS::lockHolder(path.c_str()), child);
    EXPECT_EQ(OS::lockPidFile(path.c_str(), &holder), -1);
    EXPECT_EQ(holder, child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Only the program is left: it holds nothing.
    EXPECT_EQ(kill(program, 0), 0);
    EXPECT_EQ(OS::lockHolder(path.c_str()), 0);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
}

// A pid file that another start replaced (the file was removed and made again) is not removed by the
// process whose file it was.
TEST_F(PidFile, RemovesOnlyItsOwnFile) {
    std::string path = dir + "/corvan.pid";
    pid_t holder = 0;
    int fd = OS::lockPidFile(path.c_str(), &holder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    write("corvan.pid", "12345\n");
    OS::removePidFile(fd, path.c_str());
    EXPECT_EQ(test::readFile(path), "12345\n");
    close(fd);
}

TEST_F(PidFile, ContentThatIsNoPidRaises) {
    std::string minusOne = write("a.pid", "-1\n");
    EXPECT_EQ(raised<AssertException>([&] { OS::isRunning(minusOne.c_str()); }),
              "Pidfile '" + minusOne + "' does not contain a valid pid number");
    std::string text = write("b.pid", "corvan\n");
    EXPECT_EQ(raised<AssertException>([&] { OS::isRunning(text.c_str()); }).rfind("Failed to read pid from '" + text + "' -- ", 0),
              0u);
    EXPECT_EQ(raised<AssertException>([] { OS::isRunning(""); }), "pidfile && *pidfile");
    EXPECT_EQ(OS::isRunning(dir.c_str()), 0); // not a regular file
}

TEST_F(PidFile, AProcessOfAnotherUserCountsAsRunning) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to start a process under another user";
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(nobody->pw_uid) == 0)
            pause();
        _exit(1);
    }
    std::string path = write("other.pid", (std::to_string(pid) + "\n").c_str());
    EXPECT_EQ(OS::isRunning(path.c_str()), pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(PidFile, FinalizeSendsSigtermToTheServer) {
    std::string path = dir + "/corvan.pid";
    test::LockHolder server(path, true);
    {
        ErrorCapture errors;
        OS::finalize("corvan", path.c_str());
        EXPECT_EQ(errors.text(), "corvan server process with pid [" + std::to_string(server.pid()) + "] killed\n");
    }
    int status = server.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    testing::internal::CaptureStderr();
    OS::finalize("corvan", path.c_str()); // that process has gone
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvan is not running\n");

    // A pid file left behind whose number now belongs to another program: that program is no server
    // and gets no signal.
    pid_t unrelated = fork();
    if (unrelated == 0) {
        pause();
        _exit(0);
    }
    write("corvan.pid", std::to_string(unrelated) + "\n");
    testing::internal::CaptureStderr();
    OS::finalize("corvan", path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvan is not running\n");
    EXPECT_EQ(waitpid(unrelated, &status, WNOHANG), 0) << "the other program was signalled";
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

TEST(OS, ConcurrencyRaisesTheSoftLimitToTheHardOne) {
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_max > 8192) { // unlimited, or high enough: the request is granted
        expectClean(inChild([](int report) {
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = 1024;
            CHILD_CHECK(report, setrlimit(RLIMIT_NOFILE, &rl) == 0);
            CHILD_CHECK(report, OS::concurrency(0) == 4096);
            getrlimit(RLIMIT_NOFILE, &rl);
            // Raised to the hard limit, beyond the connections (to the request where there is none).
            CHILD_CHECK(report, rl.rlim_cur == (rl.rlim_max == RLIM_INFINITY ? 4096 : rl.rlim_max));
            CHILD_CHECK(report, OS::concurrency(8192) == 8192); // raised again on request
        }));
    }
    expectClean(inChild([](int report) {
        struct rlimit rl = {512, 1000};
        CHILD_CHECK(report, setrlimit(RLIMIT_NOFILE, &rl) == 0);
        ErrorCapture errors;
        CHILD_CHECK(report, OS::concurrency(0) == 1000);
        getrlimit(RLIMIT_NOFILE, &rl);
        CHILD_CHECK(report, rl.rlim_cur == 1000);
        CHILD_CHECK(report, errors.text() == "Warning: Failed to set the requested file descriptor limit\n");
    }));
    expectClean(inChild([](int report) {
        struct rlimit rl = {100, 100};
        CHILD_CHECK(report, setrlimit(RLIMIT_NOFILE, &rl) == 0);
        CHILD_CHECK(report, raised<AssertException>([] { OS::concurrency(0); }) == "(nfiles - SPARE_DESCRIPTORS) > 0");
    }));
    EXPECT_EQ(raised<AssertException>([] { OS::concurrency(100); }), "request > SPARE_DESCRIPTORS");
}

TEST(OS, DescriptorsAreBoundedByTheSystem) {
    int max = (int)sysconf(_SC_OPEN_MAX);
    EXPECT_EQ(OS::descriptors(0), max);
    EXPECT_EQ(OS::descriptors(-3), max);
    EXPECT_EQ(OS::descriptors(max + 10), max);
    EXPECT_EQ(OS::descriptors(512), std::min(512, max));
}

TEST(System, ChangeIdentityDropsRootWithItsGroups) {
    if (getuid() != 0) {
        EXPECT_FALSE(System::changeIdentity("nobody", "nogroup"));
        return;
    }
    struct passwd *nobody = getpwnam("nobody");
    struct group *nogroup = getgrnam("nogroup");
    ASSERT_TRUE(nobody && nogroup);
    uid_t uid = nobody->pw_uid;
    gid_t gid = nogroup->gr_gid;
    expectClean(inChild([=](int report) {
        gid_t rootGroup = 0;
        CHILD_CHECK(report, setgroups(1, &rootGroup) == 0); // root with root's group as a supplementary one
        CHILD_CHECK(report, !System::changeIdentity("no-such-user-corvan", "nogroup"));
        CHILD_CHECK(report, !System::changeIdentity("nobody", "no-such-group-corvan"));
        CHILD_CHECK(report, getuid() == 0);
        CHILD_CHECK(report, System::changeIdentity("nobody", "nogroup"));
        CHILD_CHECK(report, getuid() == uid && geteuid() == uid);
        CHILD_CHECK(report, getgid() == gid && getegid() == gid);
        gid_t groups[64];
        int n = getgroups(64, groups);
        for (int i = 0; i < n; i++)
            CHILD_CHECK(report, groups[i] != 0); // root's groups are gone
        CHILD_CHECK(report, !System::changeIdentity("root", "root")); // no way back
    }));
}

TEST(System, ErrorTexts) {
    EXPECT_STREQ(System::getError(ENOENT), "No such file or directory");
    errno = EACCES;
    EXPECT_STREQ(System::getLastError(), "Permission denied");
}
