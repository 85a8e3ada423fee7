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
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/ErrorCapture.hpp"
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
    OS::createPidFile(path.c_str());
    FILE *f = fopen(path.c_str(), "r");
    char line[32] = "";
    fgets(line, sizeof line, f);
    fclose(f);
    EXPECT_EQ(std::string(line), std::to_string(getpid()) + "\n");
    EXPECT_EQ(OS::isRunning(path.c_str()), getpid());

    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    EXPECT_EQ(OS::isRunning(write("dead.pid", (std::to_string(dead) + "\n").c_str()).c_str()), 0);

    EXPECT_EQ(raised<AssertException>([&] { OS::createPidFile((dir + "/missing/corvan.pid").c_str()); }),
              "Error creating the pidfile '" + dir + "/missing/corvan.pid' -- No such file or directory");
    EXPECT_EQ(raised<AssertException>([] { OS::createPidFile(nullptr); }).rfind("Error creating the pidfile 'null' -- ", 0), 0u);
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
    pid_t server = fork();
    if (server == 0) {
        pause();
        _exit(1);
    }
    std::string path = write("corvan.pid", (std::to_string(server) + "\n").c_str());
    {
        ErrorCapture errors;
        OS::finalize("corvan", path.c_str());
        EXPECT_EQ(errors.text(), "corvan server process with pid [" + std::to_string(server) + "] killed\n");
    }
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    testing::internal::CaptureStderr();
    OS::finalize("corvan", path.c_str()); // that process has gone
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvan is not running\n");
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
