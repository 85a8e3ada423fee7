// The events cleaner at scale: 1,000,000 events older than the keep range in a SQLite database of the
// shipped schema, purged while a writer stores one event every 10 ms the way the event save does (its own
// connection, one row per statement), as reports keep arriving. Prints the purge's time and the longest
// wait of a write during it; asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "BenchDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cron/PurgeEventsTask.hpp"
#include "db/Sequence.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "services/Services.hpp"
#include "thread/Observable.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Time.hpp"

namespace {

constexpr int Events = 1000000, Hosts = 100;
constexpr long long Day = 86400;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void fill(const std::string &path, long long now) {
    sqlite3 *db;
    sqlite3_open(path.c_str(), &db);
    bench::exec("purge-bench", db, "BEGIN");
    bench::exec("purge-bench", db, "INSERT INTO corvan (schemaversion, purgeevents) VALUES (26, 5);");
    sqlite3_stmt *host, *event;
    sqlite3_prepare_v2(db, "INSERT INTO host (id, created_at, updated_at, nameid, vigilid, poll) VALUES (?, 0, 0, 1, ?, 60)", -1,
                       &host, nullptr);
    for (int h = 1; h <= Hosts; h++) {
        sqlite3_bind_int64(host, 1, h);
        std::string vigilid = "agent-" + std::to_string(h);
        sqlite3_bind_text(host, 2, vigilid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(host);
        sqlite3_reset(host);
    }
    sqlite3_prepare_v2(db,
                       "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, "
                       "event, state, action, message, active) VALUES (?, ?, 0, ?, 0, 2, 0, 1, 1, 1, 'Connection failed', 0)",
                       -1, &event, nullptr);
    for (int e = 0; e < Events; e++) {
        sqlite3_bind_int64(event, 1, 1000 + e);
        sqlite3_bind_int64(event, 2, 1 + e % Hosts);
        sqlite3_bind_int64(event, 3, now - 40 * Day - e % 1000);
        sqlite3_step(event);
        sqlite3_reset(event);
    }
    sqlite3_finalize(host);
    sqlite3_finalize(event);
    bench::exec("purge-bench", db, "COMMIT");
    sqlite3_close(db);
}

} // namespace

int main() {
    bench::ShippedDatabase database("purge-bench");
    long long now = vrel::Time::now();
    auto start = std::chrono::steady_clock::now();
    fill(database.path, now);
    printf("purge-bench: %d events of %d hosts written in %.1f s\n", Events, Hosts, seconds(start));

    marlo::ConnectionPool pool("sqlite://" + database.path);
    pool.setMaxConnections(8);
    pool.start();
    corvan::Connection_Pool = &pool;
    corvan::Sequence::init(pool);
    vrel::Observable observable;
    corvan::Observable = &observable;
    // Host writes go behind, as in the server.
    auto queue = std::make_unique<vrel::OperationQueue>(3, 5);
    corvan::Operation_Queue = queue.get();
    auto manager = std::make_unique<corvan::CacheManager>(pool, queue.get(), corvan::EngineServices::cacheKinds());

    std::atomic<bool> purging{true};
    std::vector<double> waits;
    std::thread writer([&] {
        long long id = 100000000;
        while (purging.load()) {
            auto t = std::chrono::steady_clock::now();
            marlo::Connection con = pool.getConnectionOrException();
            marlo::PreparedStatement &p = con.prepareStatement(
                "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, "
                "state, action, message, active) VALUES (?, 1, 0, ?, 0, 2, 0, 1, 1, 1, 'new', 1);");
            p.setLLong(1, id++);
            p.setLLong(2, vrel::Time::now());
            p.execute();
            con.close();
            waits.push_back(seconds(t));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    start = std::chrono::steady_clock::now();
    long long deleted = corvan::PurgeEventsTask::purge(now - 31 * Day);
    double took = seconds(start);
    purging.store(false);
    writer.join();
    std::sort(waits.begin(), waits.end());
    printf("purge-bench: %lld events purged in %.1f s (%.0f events/s)\n", deleted, took, deleted / took);
    printf("purge-bench: %zu event writes during the purge: median %.1f ms, p99 %.1f ms, longest wait %.1f ms\n",
           waits.size(), waits.empty() ? 0 : waits[waits.size() / 2] * 1000,
           waits.empty() ? 0 : waits[waits.size() * 99 / 100] * 1000, waits.empty() ? 0 : waits.back() * 1000);

    queue.reset();
    corvan::Operation_Queue = nullptr;
    corvan::CacheManager::free(manager);
    corvan::Observable = nullptr;
    corvan::Connection_Pool = nullptr;
    corvan::Sequence::stop();
}
