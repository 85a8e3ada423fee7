// The rule manager's apply at scale: 1,000 alert rules of 5 rows each (rows over hosts, host groups,
// services, service groups, states and event kinds) in a SQLite database of the shipped schema, with
// 200 cached hosts in 20 host groups, and one apply per event on the event's connection as the event
// save calls it (queue rows inserted without a transaction). Prints the time per event and the queue
// rows an event left; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "BenchDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "db/Sequence.hpp"
#include "events/Event.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "rules/RuleManager.hpp"
#include "services/Services.hpp"
#include "thread/Scheduler.hpp"

namespace {

constexpr int Rules = 1000, RowsPerRule = 5, Hosts = 200, Groups = 20, Services = 20, ServiceGroups = 4, Events = 2000;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void exec(sqlite3 *db, const char *sql) { bench::exec("rules-bench", db, sql); }

struct World {
    std::vector<long long> hosts, groups, services, serviceGroups;
};

/** Hosts with every service, each host's services in the service groups by their number, and the host
 *  groups by host number; written at once (no write-behind queue). */
World cache() {
    World w;
    for (int s = 0; s < Services; s++)
        w.services.push_back(corvan::Name::id(("service-" + std::to_string(s)).c_str()));
    for (int g = 0; g < ServiceGroups; g++)
        w.serviceGroups.push_back(corvan::Name::id(("servicegroup-" + std::to_string(g)).c_str()));
    for (int h = 0; h < Hosts; h++) {
        auto H = std::make_unique<corvan::HostObject>(corvan::Sequence::next());
        H->vigilid = "agent-" + std::to_string(h);
        H->nameid = corvan::Name::id(("host-" + std::to_string(h)).c_str());
        for (long long s : w.services)
            H->addService(s);
        for (int g = 0; g < ServiceGroups; g++) {
            auto &group = *H->servicegroups.emplace_back(std::make_unique<corvan::ServiceGroupObject>());
            group.nameid = w.serviceGroups[g];
            for (int s = g; s < Services; s += ServiceGroups)
                group.members.put(w.services[s]);
        }
        w.hosts.push_back(H->id);
        corvan::HostObject::save(std::move(H));
    }
    for (int g = 0; g < Groups; g++) {
        auto G = std::make_unique<corvan::HostGroupObject>();
        G->id = corvan::Sequence::next();
        G->nameid = corvan::Name::id(("group-" + std::to_string(g)).c_str());
        for (int h = g; h < Hosts; h += Groups)
            G->addHost(w.hosts[h], corvan::GroupedHostObject::Administration);
        w.groups.push_back(G->id);
        corvan::HostGroupObject::save(std::move(G));
    }
    return w;
}

/** The rules through the native client: every fiftieth has operator 1, every rule one mail action. */
void rules(const std::string &path, const World &w) {
    sqlite3 *db;
    sqlite3_open(path.c_str(), &db);
    exec(db, "BEGIN");
    long long id = 1LL << 40; // above the cached objects' ids
    auto run = [&](const std::string &sql) { exec(db, sql.c_str()); };
    auto limit = [&](const char *table, const char *column, long long row, long long value) {
        run(std::string("INSERT INTO ") + table + " (rulerowid, " + column + ") VALUES (" + std::to_string(row) + ", " +
            std::to_string(value) + ")");
    };
    for (int r = 0; r < Rules; r++) {
        long long rule = id++;
        run("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (" + std::to_string(rule) +
            ", 0, 0, 'rule-" + std::to_string(r) + "', 1, " + (r % 50 == 0 ? "1" : "0") + ")");
        for (int k = 0; k < RowsPerRule; k++) {
            long long row = id++;
            run("INSERT INTO rulerow (id, ruleid) VALUES (" + std::to_string(row) + ", " + std::to_string(rule) + ")");
            switch (k) {
            case 0:
                limit("rulerowhost", "hostid", row, w.hosts[r % Hosts]);
                limit("rulerowstate", "eventstate", row, 1);
                break;
            case 1:
                limit("rulerowservice", "service_nameid", row, w.services[r % Services]);
                limit("rulerowhost", "hostid", row, w.hosts[(r * 7) % Hosts]);
                limit("rulerowevent", "eventid", row, 0x1);
                limit("rulerowevent", "eventid", row, 0x2);
                break;
            case 2:
                limit("rulerowhostgroup", "hostgroupid", row, w.groups[r % Groups]);
                limit("rulerowstate", "eventstate", row, 1);
                limit("rulerowevent", "eventid", row, 0x20);
                break;
            case 3:
                limit("rulerowservicegroup", "servicegroup_nameid", row, w.serviceGroups[r % ServiceGroups]);
                limit("rulerowhost", "hostid", row, w.hosts[(r * 13) % Hosts]);
                break;
            default:
                limit("rulerowhost", "hostid", row, w.hosts[(r * 17) % Hosts]);
                limit("rulerowservice", "service_nameid", row, w.services[(r * 3) % Services]);
                limit("rulerowstate", "eventstate", row, 0);
                limit("rulerowstate", "eventstate", row, 1);
            }
        }
        long long action = id++;
        run("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + std::to_string(action) + ", " +
            std::to_string(rule) + ", 1, 0, 0)");
        run("INSERT INTO actionrowtarget (actionrowid, target) VALUES (" + std::to_string(action) + ", 'ops@example.com')");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
}

} // namespace

int main() {
    bench::ShippedDatabase database("rules-bench");
    const std::string &path = database.path;
    {
        marlo::ConnectionPool pool("sqlite://" + path);
        pool.setInitialConnections(2);
        pool.start();
        corvan::Sequence::init(pool);
        corvan::Connection_Pool = &pool;
        auto scheduler = std::make_unique<vrel::Scheduler>(2);
        corvan::Scheduler = scheduler.get();
        auto manager = std::make_unique<corvan::CacheManager>(pool, nullptr, corvan::EngineServices::cacheKinds());
        World w = cache();
        rules(path, w);

        auto start = std::chrono::steady_clock::now();
        auto rulesManager = std::make_unique<corvan::RuleManager>();
        printf("rules-bench: %d rules of %d rows loaded in %.2f s\n", Rules, RowsPerRule, seconds(start));

        srand(1);
        std::vector<corvan::Event> events(Events);
        const int kinds[] = {0x1, 0x2, 0x20, 0x40};
        for (int e = 0; e < Events; e++) {
            corvan::Event &E = events[e];
            E.id = e + 1;
            E.hostid = w.hosts[rand() % Hosts];
            E.service_nameid = w.services[rand() % Services];
            E.state = rand() % 4 == 0 ? 0 : 1;
            E.event = kinds[rand() % 4];
        }
        auto report = [](const char *what, std::vector<double> &times) {
            std::sort(times.begin(), times.end());
            double sum = 0;
            for (double t : times)
                sum += t;
            printf("rules-bench: %s: %.3f ms per event (median %.3f ms, 95th percentile %.3f ms)\n", what,
                   sum / times.size() * 1000, times[times.size() / 2] * 1000, times[times.size() * 95 / 100] * 1000);
        };
        auto queueRows = [&pool] {
            marlo::Connection con = pool.getConnectionOrException();
            marlo::ResultSet &queued = con.executeQuery("SELECT COUNT(*) FROM actionqueue;");
            return queued.next() ? queued.getLLong(1) : 0;
        };
        std::vector<double> times;
        // Matching alone: the refresh's mode queues only repeating actions, and these repeat never.
        {
            marlo::Connection con = pool.getConnectionOrException();
            marlo::PreparedStatement &statement = corvan::RuleManager::prepare(con);
            for (const corvan::Event &E : events) {
                auto t = std::chrono::steady_clock::now();
                rulesManager->apply(statement, E, 0, 1);
                times.push_back(seconds(t));
            }
        }
        report("matching alone against 1,000 rules x 5 rows", times);
        long long before = queueRows();
        times.clear();
        for (const corvan::Event &E : events) {
            marlo::Connection con = pool.getConnectionOrException(); // one per event, as the event save takes it
            auto t = std::chrono::steady_clock::now();
            rulesManager->apply(con, E);
            times.push_back(seconds(t));
        }
        char what[128];
        snprintf(what, sizeof what, "apply as the event save calls it, %.1f queue rows per event",
                 double(queueRows() - before) / Events);
        report(what, times);

        rulesManager.reset();
        corvan::CacheManager::free(manager);
        corvan::Scheduler = nullptr;
        scheduler.reset();
        corvan::Connection_Pool = nullptr;
        corvan::Sequence::stop();
    }
}
