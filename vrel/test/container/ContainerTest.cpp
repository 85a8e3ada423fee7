// The container changes the process (it empties the environment): its tests have a program of their own.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/ErrorCapture.hpp"
#include "../support/TestSupport.hpp"
#include "../util/Raises.hpp"
#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "container/Build.hpp"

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
    // The parent process of the test: a live process that is not this one.
    std::string content = std::to_string(getppid()) + "\n";
    test::writeFile(pid, content);
    Container container;
    container.setIsDaemon(false);
    container.setHome(home.path().c_str());
    EXPECT_EQ(container.isRunning(), (int)getppid());
    container.start();
    EXPECT_EQ(container.getBuild(), nullptr);
    EXPECT_EQ(readFile(pid), content);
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

} // namespace
