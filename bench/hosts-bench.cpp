// The host cache at scale: 10,000 hosts x 50 services in a SQLite database of the shipped schema,
// loaded by the cache manager as start-up loads them (load time and resident memory per host), then
// the sorted host walk in each order and direction, and the write-back of every host at shut-down.
// Prints the figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

#include "BenchDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "db/Sequence.hpp"
#include "marlo/ConnectionPool.hpp"
#include "values/Sort.hpp"

namespace {

constexpr int Hosts = 10000, Services = 50, Runs = 5;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

/** Resident memory of this process in KB, from /proc. */
long residentKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

void exec(sqlite3 *db, const char *sql) { bench::exec("hosts-bench", db, sql); }

/** The hosts with their names and services through the native client. */
void fill(const std::string &path) {
    sqlite3 *db;
    sqlite3_open(path.c_str(), &db);
    exec(db, "BEGIN");
    sqlite3_stmt *name, *host, *service;
    sqlite3_prepare_v2(db, "INSERT INTO name (id, name) VALUES (?, ?)", -1, &name, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO host (id, created_at, updated_at, nameid, vigilid, ipaddrin, portin, poll, "
                       "serviceup, servicedown, statusheartbeat, platformcpu) VALUES (?, 0, 0, ?, ?, '10.0.0.1', 2812, "
                       "60, ?, ?, 1, 4)",
                       -1, &host, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO service (id, created_at, updated_at, nameid, hostid, type, status, "
                       "monitoringstate, monitoringmode, onreboot, statusmodified) VALUES (?, 0, 0, ?, ?, 3, 0, 1, 0, 0, 0)",
                       -1, &service, nullptr);
    long long id = 1;
    auto insertName = [&](long long nameId, const std::string &text) {
        sqlite3_bind_int64(name, 1, nameId);
        sqlite3_bind_text(name, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(name);
        sqlite3_reset(name);
    };
    long long serviceNames = id;
    for (int s = 0; s < Services; s++)
        insertName(id++, "service-" + std::to_string(s));
    srand(1);
    for (int h = 0; h < Hosts; h++) {
        long long nameId = id++, hostId = id++;
        insertName(nameId, "host-" + std::to_string(rand() % 100000));
        std::string vigilid = "agent-" + std::to_string(h);
        sqlite3_bind_int64(host, 1, hostId);
        sqlite3_bind_int64(host, 2, nameId);
        sqlite3_bind_text(host, 3, vigilid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(host, 4, Services - h % 3);
        sqlite3_bind_int(host, 5, h % 3);
        sqlite3_step(host);
        sqlite3_reset(host);
        for (int s = 0; s < Services; s++) {
            sqlite3_bind_int64(service, 1, id++);
            sqlite3_bind_int64(service, 2, serviceNames + s);
            sqlite3_bind_int64(service, 3, hostId);
            sqlite3_step(service);
            sqlite3_reset(service);
        }
    }
    sqlite3_finalize(name);
    sqlite3_finalize(host);
    sqlite3_finalize(service);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

} // namespace

int main() {
    bench::ShippedDatabase database("hosts-bench");
    const std::string &path = database.path;
    fill(path);
    {
        marlo::ConnectionPool pool("sqlite://" + path);
        pool.setInitialConnections(1);
        pool.start();
        corvan::Sequence::init(pool);
        long before = residentKB();
        auto start = std::chrono::steady_clock::now();
        auto manager = std::make_unique<corvan::CacheManager>(pool, nullptr, corvan::EngineServices::cacheKinds());
        double load = seconds(start);
        long after = residentKB();
        printf("hosts-bench: %d hosts x %d services loaded in %.2f s, resident %ld KB more (%.1f KB per host)\n",
               corvan::HostObject::number(), Services, load, after - before, double(after - before) / Hosts);

        const char *orders[] = {"led", "name", "events", "cpu", "memory", "status"};
        for (int index = corvan::HostObjectIndex_First; index <= corvan::HostObjectIndex_Last; index++)
            for (int direction : {corvan::SortDirection_Ascending, corvan::SortDirection_Descending}) {
                double best = 1e9;
                for (int run = 0; run < Runs; run++) {
                    long visited = 0;
                    auto t = std::chrono::steady_clock::now();
                    corvan::HostObject::mapSort(index, direction, [&](corvan::HostObject &) { visited++; });
                    best = std::min(best, seconds(t));
                }
                printf("hosts-bench: sort %d hosts by %-6s %s: %.2f ms (best of %d)\n", Hosts, orders[index],
                       corvan::Sort::directionDescription(direction), best * 1000, Runs);
            }

        start = std::chrono::steady_clock::now();
        corvan::CacheManager::free(manager);
        printf("hosts-bench: write-back of every host at shut-down in %.2f s\n", seconds(start));
        corvan::Sequence::stop();
    }
    return 0;
}
