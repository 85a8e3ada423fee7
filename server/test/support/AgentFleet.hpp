#pragma once
// Test support: a fleet of agents posting reports to the collector on a cycle until told to stop, as a
// real fleet does, each report with an event of its own text; and the check that what was answered 200
// is kept: every such agent's host with its services, every such event stored once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descriptions/Codes.hpp"
#include "support/AgentReport.hpp"
#include "support/ReportingServer.hpp"

namespace corvan::test {

class AgentFleet {
public:
    /** Agents whose ids begin with prefix, each with this many services and one service group. At most
     *  one report per agent in a cycle: unpaced, agents would post as fast as the server answers, each
     *  report with an event, and no database keeps up with an event stream that a fleet never sends. */
    AgentFleet(std::string prefix, int agents, int services, std::chrono::milliseconds cycle = std::chrono::milliseconds(250))
        : prefix_(std::move(prefix)), agents_(agents), services_(services), cycle_(cycle) {}
    ~AgentFleet() { join(); }
    AgentFleet(const AgentFleet &) = delete;
    AgentFleet &operator=(const AgentFleet &) = delete;

    void start(int port, long long incarnation) {
        for (int a = 0; a < agents_; a++)
            threads_.emplace_back([this, port, a, incarnation] {
                AgentReportOptions o;
                o.vigilid = prefix_ + std::to_string(a);
                o.services = services_;
                o.servicegroups = 1;
                o.incarnation = incarnation;
                for (int n = 0; !stop_; n++) {
                    auto next = std::chrono::steady_clock::now() + cycle_;
                    std::string text = o.vigilid + " report " + std::to_string(n);
                    // Failed, then succeeded: every report carries an event.
                    o.events = {AgentEvent{agentServiceName(o, 1), EventKind_Existence, n % 2, Action_Alert,
                                           ServiceType_Process, text, incarnation + n}};
                    o.seed = static_cast<unsigned>(n + 1);
                    if (ReportingServer::postOnConnection(port, agentReport(o)) == 200) {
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
        stop_ = true;
        for (auto &t : threads_)
            t.join();
        threads_.clear();
    }
    /** How many agents have had a report answered 200. */
    size_t agentsAnswered() {
        std::lock_guard<std::mutex> guard(mutex);
        return agents.size();
    }

    /** Every agent answered 200 has its host and services; every event answered 200 is stored once. */
    void expectKept(const std::string &url) {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        std::map<std::string, long long> services;
        marlo::ResultSet &hosts = con.executeQuery(
            "SELECT h.vigilid, COUNT(s.id) FROM host h LEFT JOIN service s ON s.hostid=h.id GROUP BY h.vigilid");
        while (hosts.next())
            services[hosts.getString(1)] = hosts.getLLong(2);
        int wrong = 0;
        for (const std::string &agent : agents)
            if ((services.count(agent) ? services[agent] : -1) != services_ + 1 && ++wrong < 5)
                ADD_FAILURE() << agent << " was answered 200; services stored: " << (services.count(agent) ? services[agent] : -1);
        std::map<std::string, int> events;
        // The agents' own events: the server adds heartbeat events of its own once they fall silent.
        marlo::ResultSet &rows = con.executeQuery("SELECT message FROM event WHERE message LIKE '%s%%'", prefix_.c_str());
        while (rows.next())
            events[rows.getString(1)]++;
        for (const auto &[text, count] : events)
            if (count != 1 && ++wrong < 5)
                ADD_FAILURE() << "event stored " << count << " times: " << text;
        for (const std::string &text : stored)
            if (!events.count(text) && ++wrong < 5)
                ADD_FAILURE() << "event of a report answered 200 not stored: " << text;
        EXPECT_EQ(wrong, 0) << agents.size() << " agents and " << stored.size() << " events answered, " << events.size()
                            << " events stored";
    }

    std::atomic<int> answered{0};
    std::mutex mutex;
    /** Event texts of the reports answered 200, and their agents. */
    std::set<std::string> stored;
    std::set<std::string> agents;

private:
    const std::string prefix_;
    const int agents_;
    const int services_;
    const std::chrono::milliseconds cycle_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace corvan::test
