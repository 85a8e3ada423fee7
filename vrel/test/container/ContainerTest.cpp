// The container changes the process (it empties the environment): its tests have a program of their own.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/ErrorCapture.hpp"
#include "../support/HeldLock.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "system/OS.hpp"
#include "container/Build.hpp"
#include "event/Reactor.hpp"

using namespace vrel;
using vrel::test::readFile;
using vrel::test::TempDir;

namespace {

struct ContainerTest : ::testing::Test {
    TempDir home;
    void SetUp() override {
        Container::Name = "corvan";
    }
    void TearDown() override { Container::Name = "Vrel"; }
    void make(const char *dir) { ASSERT_EQ(mkdir(home.file(dir).c_str(), 0755), 0); }
};

// The reactor's table is sized by it: before the container's set-up asks the system, it holds the
// size a server gets by default, not an empty table.
TEST(ContainerGlobals, ConcurrencyStartsAt4096) { EXPECT_EQ(Container::Concurrency, 4096); }

TEST_F(ContainerTest, TheHomeIsKeptWithoutTrailingSeparators) {
    Container container;
    container.setHome((home.path() + "///").c_str());
    EXPECT_STREQ(container.getHome(), home.path().c_str());
    EXPECT_STREQ(Container::Home, home.path().c_str());
    container.setHome("/");
    EXPECT_STREQ(container.getHome(), "/");
}

TEST_F(ContainerTest, PathsAreChecked) {
    Container container;
    std::string missing = home.file("missing");
    EXPECT_TRUE(raises<ConfigException>([&] { container.setHome(missing.c_str()); },
                                        ("Container Home '" + missing + "' does not exist").c_str()));
    test::writeFile(home.file("file"), "x");
    std::string file = home.file("file");
    EXPECT_TRUE(raises<ConfigException>([&] { container.setHome(file.c_str()); },
                                        ("Container Home '" + file + "' is not a directory").c_str()));
    EXPECT_TRUE(raises<ConfigException>([&] { container.setControlFile(missing.c_str()); },
                                        ("The control file '" + missing + "' does not exist").c_str()));
    EXPECT_TRUE(raises<ConfigException>([&] { container.setControlFile(home.path().c_str()); },
                                        ("The control file '" + home.path() + "' is not a regular file").c_str()));
    EXPECT_TRUE(raises<ConfigException>([&] { container.setWorkDir(file.c_str()); },
                                        ("Temporary working directory '" + file + "' is not a directory").c_str()));
    EXPECT_TRUE(raises<AssertException>([&] { container.setHome(nullptr); }, "containerHome"));
    EXPECT_STREQ(container.getWorkDir(), "/tmp");
    container.setWorkDir((home.path() + "/").c_str());
    EXPECT_STREQ(container.getWorkDir(), home.path().c_str());
    EXPECT_STREQ(Container::WorkDir, home.path().c_str());
}

TEST_F(ContainerTest, TheLogsDirectoryIsCheckedBeforeConf) {
    Container container;
    EXPECT_TRUE(raises<ConfigException>([&] { container.bootstrap(); }, "Container Home not set"));
    container.setHome(home.path().c_str());
    std::string expected = "The directory 'logs' does not exist in the corvan home directory '" + home.path() + "'";
    EXPECT_TRUE(raises<ConfigException>([&] { container.bootstrap(); }, expected.c_str()));
    make("logs");
    expected = "The directory 'conf' does not exist in the corvan home directory '" + home.path() + "'";
    EXPECT_TRUE(raises<ConfigException>([&] { container.isRunning(); }, expected.c_str()));
}

TEST_F(ContainerTest, BootstrapNeedsServerXmlAndRunsOnce) {
    make("logs");
    make("conf");
    Container container;
    container.setIsDaemon(false);
    container.setHome(home.path().c_str());
    std::string xml = home.file("conf/server.xml");
    EXPECT_TRUE(raises<ConfigException>([&] { container.bootstrap(); },
                                        ("The control file '" + xml + "' does not exist").c_str()));
    test::writeFile(xml, "<Server/>");
    Build *build = container.bootstrap();
    EXPECT_NE(build, nullptr);
    EXPECT_EQ(container.getBuild(), build);
    EXPECT_STREQ(container.getControlFile(), xml.c_str());
    EXPECT_STREQ(container.getPidFile(), home.file("logs/corvan.pid").c_str());
    EXPECT_TRUE(raises<AssertException>([&] { container.bootstrap(); }, "! isbootstrapped_"));
    EXPECT_EQ(container.getBuild(), build);
}

TEST_F(ContainerTest, StartWhileAnotherServerRunsWarnsAndLeavesItsPidFile) {
    make("logs");
    make("conf");
    std::string pid = home.file("logs/corvan.pid");
    // A server that holds the pid file's lock: a child of the test's own, so that no mistake can signal
    // the process that runs the tests.
    auto other = std::make_unique<test::LockHolder>(pid, true);
    std::string content = std::to_string(other->pid()) + "\n";
    EXPECT_EQ(readFile(pid), content);
    Container container;
    container.setIsDaemon(false);
    container.setHome(home.path().c_str());
    EXPECT_EQ(container.isRunning(), (int)other->pid());
    container.start();
    EXPECT_EQ(container.getBuild(), nullptr);
    EXPECT_EQ(readFile(pid), content);
    other.reset();
    // Gone with its process, the lock no longer counts, whatever the file says.
    EXPECT_EQ(container.isRunning(), 0);
}

TEST_F(ContainerTest, AGivenPidFileIsKept) {
    make("logs");
    make("conf");
    Container container;
    container.setHome(home.path().c_str());
    container.setPidFile(home.file("elsewhere.pid").c_str());
    EXPECT_EQ(container.isRunning(), 0);
    EXPECT_STREQ(container.getPidFile(), home.file("elsewhere.pid").c_str());
}

// What a started container did when it sent itself signum (from its reactor, once started), in a child
// process so that the signal dispositions stay there. The child's exit status: 0 when start returned
// with the pid file still locked (what the program writes after its stop comes before a second start)
// and the file went with the container, 1 when the lock was let go at the stop, 2 when SIGPIPE is not
// ignored, 3 when something raised, 4 when only the watchdog ended the run, 5 when the pid file is left.
int startedThenSignalled(int signum, int debug) {
    TempDir home;
    for (const char *dir : {"logs", "conf", "apps", "apps/ROOT"})
        EXPECT_EQ(mkdir(home.file(dir).c_str(), 0755), 0);
    test::writeFile(home.file("conf/server.xml"), "<Server><Service><Engine defaultHost=\"localhost\"><Host name=\"localhost\" "
                                                  "appBase=\"" + home.file("apps") + "\"/></Engine></Service></Server>");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        try {
            Container::Debug = debug;
            auto container = std::make_unique<Container>();
            container->setIsDaemon(false);
            container->setHome(home.path().c_str());
            Reactor *r = Reactor::getInstance();
            static int sent;
            static bool watchdogFired;
            sent = signum;
            Timer *send = r->createTimer();
            send->setHandler([](Timer *) { kill(getpid(), sent); });
            r->scheduleTimer(send, 10, 0);
            Timer *watchdog = r->createTimer();
            watchdog->setHandler([](Timer *) {
                watchdogFired = true;
                Reactor::getInstance()->stop();
            });
            r->scheduleTimer(watchdog, 20000, 0);
            container->start();
            if (watchdogFired)
                _exit(4);
            const std::string pidFile = container->getPidFile();
            if (OS::lockHolder(pidFile.c_str()) != getpid())
                _exit(1);
            container.reset();
            if (access(pidFile.c_str(), F_OK) == 0)
                _exit(5);
            struct sigaction pipeAction;
            sigaction(SIGPIPE, nullptr, &pipeAction);
            _exit(pipeAction.sa_handler == SIG_IGN ? 0 : 2);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST_F(ContainerTest, ShutDownSignalsStopTheContainer) {
    for (int signum : {SIGINT, SIGTERM, SIGQUIT, SIGABRT}) {
        SCOPED_TRACE(strsignal(signum));
        int status = startedThenSignalled(signum, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(ContainerTest, SigabrtAbortsAtDebugLevel) {
    int status = startedThenSignalled(SIGABRT, 1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

} // namespace
