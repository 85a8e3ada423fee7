// What an agent was told is kept, is kept: 200 agents post reports (each with an event of its own text)
// while the server is stopped with SIGTERM, or while PostgreSQL is down for 30 s; every report answered
// 200 has its host, its services and its event in the database afterwards, and no event is stored twice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "descriptions/Codes.hpp"
#include "support/AgentReport.hpp"
#include "support/CorvanHome.hpp"
#include "support/ReportingServer.hpp"
#include "support/ScratchDatabase.hpp"

namespace corvan::test {
namespace {

constexpr int Agents = 200;
constexpr int Services = 5;
/** Agents report on a cycle, as real ones do: at most one report per agent in this time. Unpaced, 200
 *  agents would post as fast as the server answers, each report with an event, and no database keeps
 *  up with an event stream that an agent fleet never sends. */
constexpr auto ReportCycle = std::chrono::milliseconds(250);

class CollectorDurability : public ReportingServer {
protected:
    /** Every report carries an event, four a second for one service of a host: above the collector's
     *  default bound on events a minute, which would drop (rightly) what the test counts as kept. */
    void SetUp() override {
        ReportingServer::SetUp();
        if (home)
            home->collectorParameter("eventsPerMinute", "1000");
    }

    /** Agents posting until told to stop; each report's event text is unique. */
    struct Load {
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::mutex mutex;
        /** Event texts of the reports answered 200, and their agents. */
        std::set<std::string> stored;
        std::set<std::string> agents;
        std::vector<std::thread> threads;

        void start(int port, long long incarnation) {
            for (int a = 0; a < Agents; a++)
                threads.emplace_back([this, port, a, incarnation] {
                    AgentReportOptions o;
                    o.vigilid = "durable-" + std::to_string(a);
                    o.services = Services;
                    o.servicegroups = 1;
                    o.incarnation = incarnation;
                    for (int n = 0; !stop; n++) {
                        auto next = std::chrono::steady_clock::now() + ReportCycle;
                        std::string text = o.vigilid + " report " + std::to_string(n);
                        // Failed, then succeeded: every report carries an event.
                        o.events = {AgentEvent{agentServiceName(o, 1), EventKind_Existence, n % 2, Action_Alert,
                                               ServiceType_Process, text, incarnation + n}};
                        o.seed = static_cast<unsigned>(n + 1);
                        int status = postOnConnection(port, agentReport(o));
                        if (status == 200) {
                            std::lock_guard<std::mutex> guard(mutex);
                            stored.insert(text);
                            agents.insert(o.vigilid);
                            answered++;
                        }
                        std::this_thread::sleep_until(next);
                    }
                });
        }
        void join() {
            stop = true;
            for (auto &t : threads)
                t.join();
        }
    };

    /** Every agent answered 200 has its host and services; every event answered 200 is stored once. */
    void expectStored(Load &load) {
        std::map<std::string, long long> services = servicesByAgent();
        for (const std::string &agent : load.agents)
            EXPECT_EQ(services.count(agent) ? services[agent] : -1, Services + 1) << agent;
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        std::map<std::string, int> events;
        // The agents' own events: the server adds heartbeat events of its own once they fall silent.
        marlo::ResultSet &rows = con.executeQuery("SELECT message FROM event WHERE message LIKE 'durable-%%'");
        while (rows.next())
            events[rows.getString(1)]++;
        int wrong = 0;
        for (const auto &[text, count] : events)
            if (count != 1 && ++wrong < 5)
                ADD_FAILURE() << "event stored " << count << " times: " << text;
        for (const std::string &text : load.stored)
            if (!events.count(text) && ++wrong < 5)
                ADD_FAILURE() << "event of a report answered 200 not stored: " << text;
        EXPECT_EQ(wrong, 0) << load.stored.size() << " answered, " << events.size() << " stored";
    }
};

TEST_P(CollectorDurability, SigtermUnderLoadKeepsEveryAnsweredReport) {
    home->start();
    Load load;
    load.start(home->port, 1700000000);
    ASSERT_TRUE(waitUntil([&] { return load.answered >= Agents; }, 60)) << load.answered << "\n" << home->errorLog();
    // Stopped while the agents still post.
    EXPECT_EQ(home->stop(LoadedStopSeconds), 0) << home->output();
    load.join();
    expectStored(load);
    // And after a restart, nothing of it went missing (the hosts were loaded from the database).
    home->start();
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE vigilid LIKE 'durable-%'"), static_cast<long long>(load.agents.size()));
}

// The database goes away for 30 s under load and comes back: what was answered 200 meanwhile is written
// once it is back (the write-behind queue and the hosts' failed-write marks keep it), nothing twice.
TEST_P(CollectorDurability, DatabaseDownFor30sUnderLoad) {
    if (std::string(GetParam()) != "postgresql")
        GTEST_SKIP() << "a database server that can be stopped";
    const char *servers = getenv("CORVAN_TEST_DB_DIR");
    ASSERT_TRUE(servers);
    home->start();
    Load load;
    load.start(home->port, 1700000000);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> guard(load.mutex);
        return load.agents.size() == static_cast<size_t>(Agents);
    }, 60)) << home->errorLog();
    int before = load.answered;
    std::string out;
    EXPECT_EQ(run(home->home, {"bash", source("scripts/db-servers.sh"), "restart", servers, "pg", "30"}, &out), 0) << out;
    int during = load.answered - before;
    // The agents stop; the server catches up with what it answered while the database was away (its
    // write-behind queue drains at its own pace), then the stop writes the rest.
    load.join();
    EXPECT_TRUE(waitUntil([&] {
        return value("SELECT COUNT(*) FROM event WHERE message LIKE 'durable-%'") >= static_cast<long long>(load.stored.size());
    }, 180))
        << load.stored.size() << " events answered\n" << home->errorLog().substr(0, 4000);
    EXPECT_EQ(home->stop(), 0) << home->output();
    EXPECT_GT(during, 0) << "no report was answered 200 while the database was down";
    expectStored(load);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CollectorDurability, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
