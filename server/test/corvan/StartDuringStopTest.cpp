// A start while the server before it is still stopping. With its database held busy by another client
// (a backup, a long query), a stopped server goes on writing what it answered for as long as that takes;
// meanwhile the usual start must be refused, and so must the admin tool, since either would write the
// same rows beside it. `corvan stop` still finds the stopping server and does not cut it short, nothing
// that it answered 200 is lost, and once it has ended a start works again. On all three databases.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "support/AgentFleet.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {
namespace {

constexpr int Agents = 100;
constexpr int Services = 5;

/** Another client of the database holding what the server's writes behind need, until release: on
 *  SQLite a write transaction, on PostgreSQL a lock on table event that lets readers by, on MariaDB a
 *  read lock on it (others read, nobody writes). */
class BusyDatabase {
public:
    BusyDatabase(const std::string &dialect, const std::string &url) : dialect_(dialect), pool_(url) {
        pool_.start();
        connection_ = pool_.getConnectionOrException();
        if (dialect_ == "mysql") {
            connection_.execute("LOCK TABLES event READ");
            return;
        }
        connection_.beginTransaction(); // on SQLite an immediate one: the write lock from here
        if (dialect_ == "postgresql")
            connection_.execute("LOCK TABLE event IN EXCLUSIVE MODE");
        else
            connection_.execute("UPDATE corvan SET welcome = welcome");
    }
    ~BusyDatabase() { release(); }
    void release() {
        if (!connection_)
            return;
        if (dialect_ == "mysql")
            connection_.execute("UNLOCK TABLES");
        else
            connection_.rollback();
        connection_.close();
    }

private:
    std::string dialect_;
    marlo::ConnectionPool pool_;
    marlo::Connection connection_;
};

/** Whether the child has ended, without reaping it. */
bool exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class StartDuringStop : public ReportingServer {
protected:
    void SetUp() override {
        ReportingServer::SetUp();
        if (!home)
            return;
        // Each report carries an event, four a second for one service of a host: above the collector's
        // default bound on events a minute, which would drop (rightly) what the test counts as kept.
        home->collectorParameter("eventsPerMinute", "1000");
        // The stop waits for its writes as long as the test holds the database, however slow the
        // machine: giving up would be a loss of its own, not the one looked for here.
        setenv("CORVAN_STOP_WRITE_TIMEOUT", "600", 1);
        mkdir(home->home.file("bin").c_str(), 0755);
        std::string out;
        ASSERT_EQ(run(home->home, {"install", "-m", "755", CORVAN_ADMIN, home->home.file("bin/corvan-admin")}, &out), 0) << out;
    }
    void TearDown() override {
        unsetenv("CORVAN_STOP_WRITE_TIMEOUT");
        ReportingServer::TearDown();
    }
};

TEST_P(StartDuringStop, IsRefusedUntilTheServerBeforeHasWrittenEverythingItAnswered) {
    home->start();
    const pid_t first = home->pid;
    const std::string pid = std::to_string(first);
    auto busy = std::make_unique<BusyDatabase>(GetParam(), url);
    AgentFleet agents("restarted-", Agents, Services);
    agents.start(home->port, 1700000000);
    ASSERT_TRUE(waitUntil([&] { return agents.agentsAnswered() == static_cast<size_t>(Agents); }, 120))
        << agents.agentsAnswered() << " agents answered\n" << home->errorLog().substr(0, 4000);

    // The stop, with the writes behind waiting for the busy database; the usual start 2 s after
    // the server stopped answering.
    ASSERT_EQ(kill(first, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return !home->answers(); }, 60)) << home->output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
        // Bounded: a second server that did start would run until it is stopped.
        vrel::test::Child second(home->command({"-i"}), home->home.file("second.out"));
        const bool ended = waitUntil([&] { return exited(second.pid()); }, 60);
        EXPECT_TRUE(ended) << "a second server runs beside the first:\n" << second.output();
        if (ended) {
            EXPECT_EQ(second.wait(), 1);
            EXPECT_EQ(second.output(), "corvan is already running with pid " + pid + "\n");
        }
    }
    std::string out;
    EXPECT_EQ(run(home->home, {"sh", "-c", "printf 'secret pw\\n' | \"$0\" password admin", home->home.file("bin/corvan-admin")}, &out), 1);
    EXPECT_EQ(out, "Corvan is running with pid (" + pid + ")\nPlease stop Corvan first before updating user password\n");
    // The operator's stop again: it finds the stopping server, which goes on with its writes.
    EXPECT_EQ(home->corvan({"stop"}, &out), 0);
    EXPECT_EQ(out, "corvan server process with pid [" + pid + "] killed\n");
    ASSERT_FALSE(exited(first)) << "the server stopped before the database was free: nothing was waiting\n"
                                << home->output();

    busy->release();
    ASSERT_TRUE(waitUntil([&] { return exited(first); }, LoadedStopSeconds)) << home->output();
    EXPECT_EQ(home->server->wait(), 0) << home->output();
    home->server.reset();
    agents.join();
    agents.expectKept(url);
    const std::string logs = home->output() + home->errorLog();
    for (const char *loss : {"its rows are not written", "UNIQUE constraint", "Duplicate entry", "duplicate key"})
        EXPECT_EQ(logs.find(loss), std::string::npos) << loss << "\n" << logs.substr(0, 4000);

    // Once it has ended, the start works, on what it wrote.
    home->start();
    EXPECT_NE(home->pid, first);
    EXPECT_EQ(home->status("/collector/", {"-u", "vigil:vigil"}), 405);
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'restarted-%'"), static_cast<long long>(Agents));
    EXPECT_EQ(home->stop(), 0) << home->output();
}

INSTANTIATE_TEST_SUITE_P(Dialects, StartDuringStop, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
