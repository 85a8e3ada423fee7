// A start while the server before it is still stopping. With its database held busy by another client
// (a backup, a long query), a stopped server goes on writing what it answered for as long as that takes;
// meanwhile the usual start must be refused, and so must the admin tool, since either would write the
// same rows beside it. `corvan stop` still finds the stopping server and does not cut it short, nothing
// that it answered 200 is lost, and once it has ended a start works again. On all three databases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "support/AgentReport.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {
namespace {

constexpr int Agents = 100;
constexpr int Services = 5;

/** Another client of the database holding what the server's writes of new hosts need, until release:
 *  on SQLite a write transaction, on PostgreSQL a lock on table host that lets readers by, on MariaDB
 *  a read lock on it (others read, nobody writes). */
class BusyDatabase {
public:
    BusyDatabase(const std::string &dialect, const std::string &url) : dialect_(dialect), pool_(url) {
        pool_.start();
        connection_ = pool_.getConnectionOrException();
        if (dialect_ == "mysql") {
            connection_.execute("LOCK TABLES host READ");
            return;
        }
        connection_.beginTransaction(); // on SQLite an immediate one: the write lock from here
        if (dialect_ == "postgresql")
            connection_.execute("LOCK TABLE host IN EXCLUSIVE MODE");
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
    /** New agents reporting on a cycle until told to stop; the agents whose reports were answered 200. */
    class NewAgents {
    public:
        explicit NewAgents(int port) {
            for (int a = 0; a < Agents; a++)
                threads_.emplace_back([this, port, a] {
                    AgentReportOptions o;
                    o.vigilid = "restarted-" + std::to_string(a);
                    o.services = Services;
                    o.servicegroups = 1;
                    for (unsigned n = 1; !stop_; n++) {
                        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
                        o.seed = n;
                        if (postOnConnection(port, agentReport(o), "vigil:vigil", "text/xml", nullptr, 20000) == 200) {
                            std::lock_guard<std::mutex> guard(mutex_);
                            answered_.insert(o.vigilid);
                        }
                        std::this_thread::sleep_until(next);
                    }
                });
        }
        ~NewAgents() { join(); }
        void join() {
            stop_ = true;
            for (auto &t : threads_)
                t.join();
            threads_.clear();
        }
        std::set<std::string> answered() {
            std::lock_guard<std::mutex> guard(mutex_);
            return answered_;
        }

    private:
        std::atomic<bool> stop_{false};
        std::mutex mutex_;
        std::set<std::string> answered_;
        std::vector<std::thread> threads_;
    };

    void SetUp() override {
        ReportingServer::SetUp();
        if (!home)
            return;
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

    /** Every agent answered 200 has its host and its services stored. */
    void expectStored(const std::set<std::string> &agents) {
        std::map<std::string, long long> services = servicesByAgent();
        int missing = 0;
        for (const std::string &agent : agents) {
            long long stored = services.count(agent) ? services[agent] : -1;
            if (stored != Services + 1 && ++missing <= 5)
                ADD_FAILURE() << agent << " was answered 200; services stored: " << stored;
        }
        EXPECT_EQ(missing, 0) << agents.size() << " agents answered 200";
    }
};

TEST_P(StartDuringStop, IsRefusedUntilTheServerBeforeHasWrittenEverythingItAnswered) {
    home->start();
    const pid_t first = home->pid;
    const std::string pid = std::to_string(first);
    auto busy = std::make_unique<BusyDatabase>(GetParam(), url);
    NewAgents agents(home->port);
    ASSERT_TRUE(waitUntil([&] { return agents.answered().size() == static_cast<size_t>(Agents); }, 120))
        << agents.answered().size() << " agents answered\n" << home->errorLog().substr(0, 4000);

    // The stop, with the new hosts' writes waiting behind the busy database; the usual start 2 s after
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
    expectStored(agents.answered());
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
