#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <semaphore>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Wait.hpp"
#include "../support/Raises.hpp"
#include "base/ContainerGlobals.hpp"
#include "event/Reactor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "process/Command.hpp"
#include "process/Process.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> strings(const List<char> *list) {
    std::vector<std::string> out;
    for (const char *s : *list)
        out.emplace_back(s);
    return out;
}

// Everything left in a child's output once it has ended, line by line.
std::vector<std::string> linesOf(InputStream *in) {
    std::vector<std::string> lines;
    char line[4096];
    while (in && in->readLine(line, sizeof line)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        lines.push_back(s);
    }
    return lines;
}

// What the callbacks of one run saw. The exit count moves last, so a test that sees it sees the rest.
struct Outcome {
    Clock::time_point start = Clock::now();
    std::atomic<int> pid{0};
    std::atomic<int> status{INT_MIN};
    std::atomic<int> timeouts{0};
    std::atomic<bool> runningAtTimeout{false};
    double timeoutAfter = 0, exitAfter = 0;
    std::vector<std::string> out, err;
    std::atomic<int> exits{0};

    static void onExit(Process *p, void *data) {
        auto *o = static_cast<Outcome *>(data);
        o->exitAfter = secondsSince(o->start);
        EXPECT_FALSE(p->isRunning());
        o->pid = p->getPid();
        o->status = p->exitStatus();
        o->out = linesOf(p->getInputStream());
        o->err = linesOf(p->getErrorStream());
        o->exits++;
    }
    static void onTimeout(Process *p, void *data) {
        auto *o = static_cast<Outcome *>(data);
        o->timeoutAfter = secondsSince(o->start);
        o->runningAtTimeout = p->isRunning();
        o->timeouts++;
    }
    bool exited(double seconds = 30) const {
        return waitUntil([this] { return exits.load() > 0; }, seconds);
    }
};

// Descriptors the test process holds open without close-on-exec, one of them far above 511: none may
// reach a child.
struct HeldDescriptors {
    int low = -1, high = -1;
    HeldDescriptors() {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1024 && rl.rlim_max >= 1024) {
            rl.rlim_cur = 1024;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        low = open("/dev/null", O_RDONLY);
        high = fcntl(low, F_DUPFD, 700);
        EXPECT_GE(low, 3);
        EXPECT_GE(high, 700);
    }
    ~HeldDescriptors() {
        close(low);
        close(high);
    }
};

// The reactor loop on a thread of its own, as the server runs it on its main thread.
class CommandTest : public ::testing::Test {
protected:
    Reactor *reactor = nullptr;
    std::thread loop;

    void SetUp() override {
        ContainerGlobals::Concurrency = 256;
        reactor = Reactor::getInstance();
        loop = std::thread([this] { reactor->start(); });
        ASSERT_TRUE(waitUntil([this] { return reactor->isRunning(); }));
    }
    void TearDown() override {
        reactor->stop();
        if (loop.joinable())
            loop.join();
        Reactor::free();
    }
    /** As the server's stop: the loop ends, and with it the watch of every child. */
    void stopLoop() {
        reactor->stop();
        loop.join();
    }
};

} // namespace

/* ------------------------------------------------------------ building a command */

TEST(CommandSetup, ProgramArgumentsAndRefusals) {
    Command c;
    EXPECT_EQ(c.getCommand()->length(), 0);
    EXPECT_EQ(raised<AssertException>([&] { c.execute(); }), "Command does not contain a program to execute");
    EXPECT_EQ(raised<AssertException>([&] { c.setCommand("/no/such/program"); }), "File '/no/such/program' does not exist");
    EXPECT_EQ(raised<AssertException>([&] { c.setCommand(nullptr); }), "File 'null' does not exist");
    c.setCommand("/bin/sh", "-c", "exit 0");
    EXPECT_EQ(strings(c.getCommand()), (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
    c.setCommand("/bin/true", nullptr, "after the end");
    EXPECT_EQ(strings(c.getCommand()), (std::vector<std::string>{"/bin/true"}));

    EXPECT_EQ(raised<AssertException>([&] { c.setOnTimeout(0, Outcome::onTimeout, nullptr); }), "timeout > 0");
    EXPECT_EQ(raised<AssertException>([&] { c.setOnTimeout(5, nullptr, nullptr); }), "onTimeout");
    EXPECT_EQ(raised<AssertException>([&] { c.setOnExit(nullptr, nullptr); }), "onExit");
    EXPECT_EQ(raised<AssertException>([&] { c.setOnExec(nullptr, nullptr); }), "onExec");
    EXPECT_EQ(c.getTimeout(), 0);
    c.setOnTimeout(7, Outcome::onTimeout, nullptr);
    EXPECT_EQ(c.getTimeout(), 7);
}

TEST(CommandSetup, WorkingDirectory) {
    test::TempDir dir;
    test::writeFile(dir.file("plain"), "x");
    Command c;
    c.setDir((dir.path() + "//").c_str());
    EXPECT_EQ(std::string(c.getDir()), dir.path());
    std::string file = dir.file("plain");
    EXPECT_EQ(raised<AssertException>([&] { c.setDir(file.c_str()); }), "The working directory '" + file + "' is not a directory");
    ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0), 0);
    if (geteuid() != 0) { // root enters any directory
        std::string closed = dir.file("closed");
        EXPECT_EQ(raised<AssertException>([&] { c.setDir(closed.c_str()); }),
                  "The working directory '" + closed + "' is not accessible");
    }
}

TEST(CommandSetup, EnvironmentEntries) {
    Arena arena;
    Command heap;
    Command *inArena = Command::alloc(&arena);
    for (Command *c : {&heap, inArena}) {
        EXPECT_EQ(strings(c->getEnvironment()), (std::vector<std::string>{Command::Path}));
        c->setEnv("A", "1");
        c->setEnv("AB", nullptr);
        c->setEnv("A", "2"); // replaces A only, and goes to the end
        c->setEnv("PATH", "/bin");
        EXPECT_EQ(strings(c->getEnvironment()), (std::vector<std::string>{"AB=", "A=2", "PATH=/bin"}));
        EXPECT_STREQ(c->getEnv("A"), "2");
        EXPECT_STREQ(c->getEnv("AB"), "");
        EXPECT_EQ(c->getEnv("B"), nullptr);
        c->vSetEnv(" X = %d ;broken; =nameless;Y=a b;;Z=%s", 42, "c=d");
        EXPECT_EQ(strings(c->getEnvironment()),
                  (std::vector<std::string>{"AB=", "A=2", "PATH=/bin", "X=42", "Y=a b", "Z=c=d"}));
        c->vSetEnv("%s", "");
        c->vSetEnv(nullptr);
        EXPECT_EQ(c->getEnvironment()->length(), 6);
        EXPECT_EQ(raised<AssertException>([&] { c->setEnv(nullptr, "x"); }), "name");
    }
}

/* ------------------------------------------------------------ running it */

// The child's exit is reported after the time-out, with the real status, and the time-out comes while
// it still runs: at about 1 s, before the 3 s child ends.
TEST_F(CommandTest, TimeoutThenTheRealExitStatus) {
    Outcome o;
    Command c;
    c.setCommand("/bin/sh", "-c", "sleep 3; exit 3");
    c.setOnTimeout(1, Outcome::onTimeout, &o);
    c.setOnExit(Outcome::onExit, &o);
    c.execute();
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.timeouts.load(), 1);
    EXPECT_TRUE(o.runningAtTimeout.load());
    EXPECT_EQ(o.status.load(), 3);
    EXPECT_GE(o.timeoutAfter, 0.9);
    EXPECT_LT(o.timeoutAfter, o.exitAfter);
    EXPECT_GE(o.exitAfter, 2.9);
}

TEST_F(CommandTest, ExitStatusIsTheCodeOrTheSignal) {
    struct Case {
        const char *script;
        Command::Handler onExec;
        int status;
    } cases[] = {
        {"exit 0", nullptr, 0},
        {"exit 3", nullptr, 3},
        {"kill -9 $$", nullptr, 9},
        {"sleep 30", [](Process *p, void *) { p->kill(); }, 9},
        {"sleep 30", [](Process *p, void *) { p->terminate(); }, 15},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        Outcome o;
        Command c;
        c.setCommand("/bin/sh", "-c", k.script);
        c.setOnExit(Outcome::onExit, &o);
        if (k.onExec)
            c.setOnExec(k.onExec, nullptr);
        c.execute();
        ASSERT_TRUE(o.exited());
        EXPECT_EQ(o.status.load(), k.status);
        EXPECT_EQ(o.timeouts.load(), 0);
    }
}

// A child that cannot start ends with the error number as its status.
TEST_F(CommandTest, AFailingChildExitsWithTheErrorNumber) {
    test::TempDir dir;
    std::string script = dir.file("not-executable");
    test::writeFile(script, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0644), 0);
    std::string gone = dir.file("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    {
        Outcome o;
        Command c;
        c.setCommand(script.c_str());
        c.setOnExit(Outcome::onExit, &o);
        c.execute();
        ASSERT_TRUE(o.exited());
        EXPECT_EQ(o.status.load(), EACCES);
        EXPECT_EQ(o.err, (std::vector<std::string>{"Command: failed to execute '" + script + "' -- Permission denied"}));
        EXPECT_TRUE(o.out.empty());
    }
    {
        Outcome o;
        Command c;
        c.setCommand("/bin/true");
        c.setDir(gone.c_str());
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        c.setOnExit(Outcome::onExit, &o);
        c.execute();
        ASSERT_TRUE(o.exited());
        EXPECT_EQ(o.status.load(), ENOENT);
    }
}

TEST_F(CommandTest, TheChildRunsInTheWorkingDirectory) {
    test::TempDir dir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    Outcome o;
    Command c;
    std::string script = std::string("test \"$(pwd -P)\" = '") + real + "'";
    c.setCommand("/bin/sh", "-c", script.c_str());
    c.setDir(dir.path().c_str());
    c.setOnExit(Outcome::onExit, &o);
    c.execute();
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status.load(), 0);
}

// Without callbacks nobody waits for the child: it runs on /dev/null and the reactor still reaps it.
TEST_F(CommandTest, ACommandWithoutCallbacksRunsOnDevNullAndIsReaped) {
    test::TempDir dir;
    std::string pidFile = dir.file("pid");
    HeldDescriptors held;
    std::string script = "echo $$ > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" + pidFile + "'; exec sleep 1";
    Command c;
    c.setCommand("/bin/sh", "-c", script.c_str());
    c.execute();
    ASSERT_TRUE(waitUntil([&] { return !test::readFile(pidFile).empty(); }));
    std::string proc = "/proc/" + std::to_string(atoi(test::readFile(pidFile).c_str()));
    auto descriptors = [&] {
        std::set<std::string> links;
        DIR *d = opendir((proc + "/fd").c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            char target[PATH_MAX];
            ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0)
                links.insert(std::string(e->d_name) + " " + std::string(target, (size_t)n));
        }
        if (d)
            closedir(d);
        return links;
    };
    std::set<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    EXPECT_TRUE(waitUntil([&] { return descriptors() == expected; }));
    EXPECT_TRUE(waitUntil([&] { return access(proc.c_str(), F_OK) != 0; })) << proc << " was not reaped";
}

// Many runs in one process: every exit is reported, and the reactor's records are reused instead of
// piling up.
TEST_F(CommandTest, AThousandRunsReportAThousandExits) {
    constexpr int Runs = 1000, InFlight = 16;
    std::counting_semaphore<InFlight> slots(InFlight);
    struct Count {
        std::atomic<int> exits{0}, failures{0};
        std::counting_semaphore<InFlight> *slots;
    } count{{}, {}, &slots};
    Command c;
    c.setCommand("/bin/true");
    c.setOnExit(
        [](Process *p, void *data) {
            auto *n = static_cast<Count *>(data);
            if (p->exitStatus() != 0)
                n->failures++;
            n->exits++;
            n->slots->release();
        },
        &count);
    c.setOnTimeout(60, [](Process *, void *) { ADD_FAILURE() << "time-out"; }, nullptr);
    for (int i = 0; i < Runs; i++) {
        ASSERT_TRUE(slots.try_acquire_for(std::chrono::seconds(30))) << "no exit seen after run " << i;
        c.execute();
    }
    EXPECT_TRUE(waitUntil([&] { return count.exits.load() == Runs; }, 60)) << count.exits.load() << " exits";
    EXPECT_EQ(count.failures.load(), 0);
    EXPECT_LE(reactor->countChildren(), 2 * InFlight);
    EXPECT_LE(reactor->countTimers(), 2 * InFlight);
}

// An unknown user starts nothing: the failure is logged and no callback runs.
TEST_F(CommandTest, AnUnknownUidStartsNothing) {
    uid_t unknown = 54321;
    while (getpwuid(unknown))
        unknown++;
    ErrorCapture errors;
    Outcome o;
    Command c;
    c.setCommand("/bin/true");
    c.setUid((int)unknown);
    c.setOnExit(Outcome::onExit, &o);
    c.setOnExec([](Process *, void *) { ADD_FAILURE() << "started"; }, nullptr);
    c.execute();
    EXPECT_TRUE(errors.contains("Command: uid " + std::to_string(unknown) + " not found on the system -- "));
    EXPECT_EQ(reactor->countChildren(), 0); // nothing was forked
    EXPECT_EQ(o.exits.load(), 0);
}

// The child takes the user's id, groups and home, and the group given to the command.
TEST_F(CommandTest, TheChildRunsAsTheUserAndGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a command as another user";
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid), home = nobody->pw_dir;
    struct Case {
        int uid, gid;
        std::string script;
    } cases[] = {
        {(int)nobody->pw_uid, 0,
         "test \"$(id -u)\" = " + uid + " && test \"$(id -G)\" = " + gid + " && test \"$HOME\" = '" + home + "'"},
        {0, (int)nobody->pw_gid, "test \"$(id -u)\" = 0 && test \"$(id -g)\" = " + gid + " && test -z \"$HOME\""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.script);
        Outcome o;
        Command c;
        c.setCommand("/bin/sh", "-c", k.script.c_str());
        c.setUid(k.uid);
        c.setGid(k.gid);
        c.setOnExit(Outcome::onExit, &o);
        c.execute();
        ASSERT_TRUE(o.exited());
        EXPECT_EQ(o.status.load(), 0);
    }
}

// The child's environment is the command's list and nothing of the server's own.
TEST_F(CommandTest, TheEnvironmentIsExactlyPathAndWhatWasSet) {
    setenv("CORVAN_TEST_SERVER_ONLY", "1", 1);
    struct Case {
        const char *name;
        bool inArena;
        std::vector<std::pair<const char *, const char *>> set;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing set", false, {}, {Command::Path}},
        {"values set",
         false,
         {{"VIGIL_EVENT", "Service down"}, {"EMPTY", nullptr}},
         {Command::Path, "VIGIL_EVENT=Service down", "EMPTY="}},
        {"PATH replaced, in an arena", true, {{"PATH", "/bin"}, {"A", "1"}}, {"PATH=/bin", "A=1"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Outcome o;
        Arena arena;
        Command heap;
        Command &c = k.inArena ? *Command::alloc(&arena) : heap;
        c.setCommand("/usr/bin/env");
        for (auto &[name, value] : k.set)
            c.setEnv(name, value);
        c.setOnExit(Outcome::onExit, &o);
        c.execute();
        ASSERT_TRUE(o.exited());
        EXPECT_EQ(o.status.load(), 0);
        EXPECT_EQ(o.out, k.expected);
    }
    // A command run again sees what was set after its first run.
    Command again;
    again.setCommand("/usr/bin/env");
    std::vector<std::string> seen[2];
    for (auto &out : seen) {
        Outcome o;
        again.setOnExit(Outcome::onExit, &o);
        again.execute();
        ASSERT_TRUE(o.exited());
        out = o.out;
        again.setEnv("LATER", "yes");
    }
    EXPECT_EQ(seen[0], (std::vector<std::string>{Command::Path}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{Command::Path, "LATER=yes"}));
    unsetenv("CORVAN_TEST_SERVER_ONLY");
}

// Seen from inside the child: it holds descriptors 0, 1 and 2 and nothing the server had open.
TEST_F(CommandTest, TheChildHoldsOnlyItsStandardDescriptors) {
    HeldDescriptors held;
    Outcome o;
    Command c;
    c.setCommand("/bin/sh", "-c", "ls /proc/$$/fd");
    c.setOnExit(Outcome::onExit, &o);
    c.execute();
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status.load(), 0);
    EXPECT_EQ(o.out, (std::vector<std::string>{"0", "1", "2"}));
}

// onExec writes to the child's standard input; its output and errors come back on their own streams.
TEST_F(CommandTest, TheChildsStandardStreams) {
    Outcome o;
    Command c;
    c.setCommand("/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 4");
    c.setOnExec(
        [](Process *p, void *) {
            OutputStream *in = p->getOutputStream();
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(in, p->getOutputStream());
            in->print("%s\n", "hello");
            EXPECT_EQ(in->flush(), 6);
        },
        nullptr);
    c.setOnExit(Outcome::onExit, &o);
    c.execute();
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status.load(), 4);
    EXPECT_EQ(o.out, (std::vector<std::string>{"got hello"}));
    EXPECT_EQ(o.err, (std::vector<std::string>{"oops"}));
}

/* ------------------------------------------------------------ the stop */

namespace {

// A process is ended (no /proc entry, or a zombie nobody reaps yet).
bool gone(int pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
}

} // namespace

// Once the loop has stopped nobody watches the children any more. endAll waits for those still running
// up to its bound, then ends the group of each that outlasts it (with a program it started in the
// background), sees every exit as the loop would (the exit callback runs, with the real status) and
// frees every process: LeakSanitizer names one that stays, with its streams, at the end of the run.
TEST_F(CommandTest, AtTheStopChildrenGetABoundedTimeThenTheirGroupsEnd) {
    test::TempDir dir;
    std::string background = dir.file("background.pid"), go = dir.file("go");
    struct Case {
        const char *name;
        std::string script;
        bool withTimeout;
        int status;
    };
    const Case cases[] = {
        {"ends within the bound", "while [ ! -e '" + go + "' ]; do sleep 0.1; done; exit 4", true, 4},
        {"outlasts it", "exec sleep 60", false, SIGKILL},
        {"outlasts it with a program of its own", "sleep 60 & echo $! > '" + background + "'; wait", true, SIGKILL},
        {"ignores SIGTERM", "trap '' TERM; sleep 60", true, SIGKILL},
    };
    constexpr int Bound = 6;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (const Case &c : cases) {
        outcomes.push_back(std::make_unique<Outcome>());
        Command command;
        command.setCommand("/bin/sh", "-c", c.script.c_str());
        command.setOnExit(Outcome::onExit, outcomes.back().get());
        // Its timer goes with the loop too, and with it the reference that it holds.
        if (c.withTimeout)
            command.setOnTimeout(120, Outcome::onTimeout, outcomes.back().get());
        command.execute();
    }
    ASSERT_TRUE(waitUntil([&] { return !test::readFile(background).empty(); }));
    int grandchild = atoi(test::readFile(background).c_str());
    ASSERT_GT(grandchild, 0);
    stopLoop();
    EXPECT_EQ(Process::countRunning(), 4);
    test::writeFile(go, "");
    ErrorCapture errors;
    EXPECT_EQ(Process::endAll(Bound), 3);
    EXPECT_EQ(Process::countRunning(), 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        // The exit callbacks have run when endAll returns.
        EXPECT_EQ(outcomes[i]->exits.load(), 1);
        EXPECT_EQ(outcomes[i]->status.load(), cases[i].status);
        EXPECT_EQ(outcomes[i]->timeouts.load(), 0);
        EXPECT_EQ(errors.text().find("pid=" + std::to_string(outcomes[i]->pid.load()) + " still runs at the stop") !=
                      std::string::npos,
                  cases[i].status == SIGKILL)
            << errors.text();
    }
    EXPECT_TRUE(waitUntil([&] { return gone(grandchild); }, 10)) << "the background program outlived the stop";
    // Nothing left: a second call returns at once.
    EXPECT_EQ(Process::endAll(Bound), 0);
}
