// The server's command line as a user meets it: the built corvan run with options on a temporary home.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/CorvanHome.hpp"
#include "support/HeldLock.hpp"

namespace corvan::test {
namespace {

const char *const Help = "Usage: corvan [options] {arguments}\n"
                         "Options are as follows:\n"
                         "  -c file   Alternate server.xml control file\n"
                         "  -r dir    Alternate corvan home directory\n"
                         "  -p dir    Alternate directory for the corvan.pid lock file\n"
                         "  -w dir    Alternate temporary working directory. Default is /tmp\n"
                         "  -n number Maximum concurrent connections [256...65536]\n"
                         "  -d        Diagnostic mode, work noisy (dump core on error)\n"
                         "  -dd       Verbose diagnostic mode, also include internal debug info\n"
                         "  -i        Do not start corvan in daemon mode. (Run in foreground)\n"
                         "  -t        Run syntax check for configuration files\n"
                         "  -v        Print version number\n"
                         "  -h        Print this text\n"
                         "Arguments are as follows:\n"
                         "  start     Start corvan (default)\n"
                         "  stop      Stop corvan\n";

class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { home = new CorvanHome(); }
    static void TearDownTestSuite() {
        delete home;
        home = nullptr;
    }
    static CorvanHome *home;
};
CorvanHome *CommandLine::home = nullptr;

TEST_F(CommandLine, HelpPrintsSixteenLines) {
    std::string out;
    EXPECT_EQ(home->corvan({"-h"}, &out), 0);
    EXPECT_EQ(out, Help);
    // Options are served in the order given: help first ends before the unknown option is looked at.
    EXPECT_EQ(home->corvan({"--help", "-x"}, &out), 0);
    EXPECT_EQ(out, Help);
}

TEST_F(CommandLine, VersionLine) {
    std::string out;
    EXPECT_EQ(home->corvan({"-v"}, &out), 0);
    EXPECT_EQ(out.rfind("Corvan 4.3.4", 0), 0u) << out;
    EXPECT_EQ(home->corvan({"--version"}, &out), 0);
    EXPECT_EQ(out.rfind("Corvan 4.3.4", 0), 0u) << out;
}

TEST_F(CommandLine, SyntaxCheckOfTheShippedHome) {
    std::string out;
    EXPECT_EQ(home->corvan({"-t"}, &out), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 10), "Syntax OK\n") << out;
    EXPECT_FALSE(vrel::test::fileExists(home->pidFile()));
}

// Each row: the arguments, the exit status, a text the output must hold.
struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string text;
};

TEST_F(CommandLine, RefusedOptionsAndArguments) {
    std::string longPath = "/no/such/" + std::string(80, 'x');
    const Refusal cases[] = {
        {{"-n", "255"}, 1, "AssertException: Invalid concurrency. Number must be in the range [256...65536]\n"},
        {{"-n", "65537"}, 1, "AssertException: Invalid concurrency. Number must be in the range [256...65536]\n"},
        // A number with trailing text counts by its number; one beyond long's range is no number.
        {{"-n", "12x"}, 1, "AssertException: Invalid concurrency. Number must be in the range [256...65536]\n"},
        {{"-n", "many"}, 1, "AssertException: Invalid concurrency, 'many' is not a number\n"},
        {{"-n", "99999999999999999999"}, 1, "AssertException: Invalid concurrency, '99999999999999999999' is not a number\n"},
        {{"-x"}, 1, "corvan: invalid option -- x (-h will show valid options)\n"},
        {{"-x", "-h"}, 1, "corvan: invalid option -- x (-h will show valid options)\n"},
        {{"--bogus"}, 1, "corvan: invalid option -- --bogus (-h will show valid options)\n"},
        {{"-c"}, 1, "corvan: option c -- requires an argument\n"},
        {{"--pidfile"}, 1, "corvan: option p -- requires an argument\n"},
        {{"restart"}, 1, "corvan: invalid argument -- restart (-h will show valid arguments)\n"},
        {{"-r", "/no/such/home"}, 1, "AssertException: The Corvan home '/no/such/home' is not a directory\n"},
        {{"-c", "/etc"}, 1, "AssertException: The control file '/etc' is not a file\n"},
        {{"-p", "/etc/passwd"}, 1, "AssertException: The specified pid file directory '/etc/passwd' is not a directory\n"},
        {{"-w", "/no/such/tmp"}, 1, "AssertException: Temporary working directory '/no/such/tmp' is not a directory\n"},
        // Arguments in messages are cut to 56 characters, the last three "...".
        {{"-c", longPath}, 1, "The control file '" + longPath.substr(0, 53) + "...' is not a file\n"},
    };
    for (const Refusal &c : cases) {
        std::string out;
        std::string shown;
        for (auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(home->corvan(c.args, &out), c.status) << shown << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << shown << "\n" << out;
    }
}

TEST_F(CommandLine, ConcurrencyBoundsAreAccepted) {
    for (const char *n : {"256", "65536"}) {
        std::string out;
        EXPECT_EQ(home->corvan({"-n", n, "-t"}, &out), 0) << n << out;
        EXPECT_NE(out.find("Syntax OK\n"), std::string::npos) << out;
    }
}

TEST_F(CommandLine, ControlFileFromTheOption) {
    TempDir other;
    writeFile(other.file("broken.xml"), "<Server><Service>\n<Nonsense/>\n</Service></Server>\n");
    std::string out;
    EXPECT_EQ(home->corvan({"-c", other.file("broken.xml"), "-t"}, &out), 1) << out;
    EXPECT_NE(out.find(other.file("broken.xml")), std::string::npos) << out;
    EXPECT_EQ(out.find("Syntax OK"), std::string::npos) << out;
}

TEST_F(CommandLine, StopWithoutServer) {
    std::string out;
    EXPECT_EQ(home->corvan({"stop"}, &out), 0);
    EXPECT_EQ(out, "corvan is not running\n");
}

// A server holds its pid file's lock: stop sends the process that holds it SIGTERM, whatever case the
// word is in and wherever -p puts the pid file (a trailing separator is dropped). A pid file that nobody
// holds (its number given since to another program) names no server: that program gets no signal.
TEST_F(CommandLine, StopSignalsTheProcessOfThePidFile) {
    TempDir run;
    struct Case {
        std::vector<std::string> options;
        std::string pidFile;
    };
    const Case cases[] = {{{}, home->pidFile()}, {{"-p", run.path() + "/"}, run.file("corvan.pid")}};
    for (const Case &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back("STOP");
        std::string out;
        {
            vrel::test::LockHolder server(c.pidFile, true);
            EXPECT_EQ(home->corvan(args, &out), 0) << out;
            EXPECT_EQ(out, "corvan server process with pid [" + std::to_string(server.pid()) + "] killed\n");
            int status = server.wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        }
        vrel::test::Child other({"sleep", "60"}, run.file("sleep.out"));
        writeFile(c.pidFile, std::to_string(other.pid()) + "\n");
        EXPECT_EQ(home->corvan(args, &out), 0) << out;
        EXPECT_EQ(out, "corvan is not running\n");
        EXPECT_EQ(waitpid(other.pid(), nullptr, WNOHANG), 0) << "the other program was signalled";
        unlink(c.pidFile.c_str());
    }
}

TEST_F(CommandLine, HomeFromTheProgramPath) {
    // The program in HOME/bin: its home is HOME without -r.
    TempDir install;
    for (const char *d : {"bin", "logs", "conf"})
        mkdir(install.file(d).c_str(), 0755);
    std::string out;
    ASSERT_EQ(vrel::test::run({"cp", CORVAN_PROGRAM, install.file("bin/corvan")}, install.file("cp.out"), &out), 0) << out;
    EXPECT_EQ(vrel::test::run({install.file("bin/corvan"), "stop"}, install.file("run.out"), &out), 0) << out;
    EXPECT_EQ(out, "corvan is not running\n");
    // Without a conf directory the home check names the computed home.
    rmdir(install.file("conf").c_str());
    EXPECT_EQ(vrel::test::run({install.file("bin/corvan"), "stop"}, install.file("run.out"), &out), 1) << out;
    EXPECT_NE(out.find("home directory '" + install.path() + "'"), std::string::npos) << out;
}

} // namespace
} // namespace corvan::test
