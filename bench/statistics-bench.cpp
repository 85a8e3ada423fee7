// The statistics store of 10,000 hosts x 20 statistics, one closed minute each, as the store of a level
// writes it (prepared once; one transaction per host, and as the store task writes it, many hosts per
// transaction with multi-row inserts) beside a plain batched INSERT of the same rows
// through the native client in one transaction. SQLite always; PostgreSQL when CORVAN_TEST_PG_URL names
// a server (scripts/db-servers.sh). Prints the figures and the ratio; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <libpq-fe.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "statistics/Statistics.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "statistics/StatisticsStore.hpp"
#include "cron/StatisticsManager.hpp"

namespace {

using corvan::Statistics;
using corvan::StatisticsData;

constexpr int Hosts = 10000, PerHost = 20, Batch = 1000;
constexpr int64_t Minute = 1700000040; // a minute boundary

using Host = std::vector<std::unique_ptr<Statistics>>;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void makeTables(marlo::Connection &db, const char *real) {
    db.execute("DROP TABLE IF EXISTS statistics");
    db.execute("DROP TABLE IF EXISTS statistics_aggregate_1m");
    db.execute("DROP TABLE IF EXISTS statistics_string");
    db.execute("CREATE TABLE statistics_string (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, value TEXT)");
    db.execute("CREATE TABLE statistics (id BIGINT NOT NULL PRIMARY KEY, serviceid BIGINT, type INTEGER, datatype "
               "INTEGER, descriptor VARCHAR(255) NOT NULL DEFAULT '')");
    db.execute("CREATE TABLE statistics_aggregate_1m (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, "
               "value_avg %s, count BIGINT)",
               real);
    db.execute("CREATE INDEX statistics_aggregate_1m_statisticsid ON statistics_aggregate_1m (statisticsid, collectedsec)");
}

/** The hosts' statistics with their rows, each with one value in the minute before now. */
std::vector<Host> makeHosts(marlo::Connection &db) {
    std::vector<Host> hosts(Hosts);
    int64_t frames[corvan::StatisticsAggregate::Levels];
    for (int n = 0; n < corvan::StatisticsAggregate::Levels; n++)
        frames[n] = corvan::StatisticsAggregate::getCurrentTimeframe(Minute + 5, n);
    db.beginTransaction();
    marlo::PreparedStatement &save = Statistics::prepareSave(db);
    long long id = 0;
    for (int h = 0; h < Hosts; h++)
        for (int s = 0; s < PerHost; s++) {
            auto S = std::make_unique<Statistics>(s % 24, StatisticsData::Aggregate, nullptr);
            S->setId(++id);
            S->setServiceId(h + 1);
            S->executeSave(save);
            S->setAggregate(frames, (double)(id % 100));
            hosts[h].push_back(std::move(S));
        }
    db.commit();
    return hosts;
}

/** The hosts' rows as a store run writes them: each host's steps through the run's record, which
 *  writes hostsPerTransaction hosts in one transaction. */
/** One more value in the minute after the last, so that each statistic has a closed minute again. */
void addMinute(std::vector<Host> &hosts) {
    int64_t frames[corvan::StatisticsAggregate::Levels];
    for (int n = 0; n < corvan::StatisticsAggregate::Levels; n++)
        frames[n] = corvan::StatisticsAggregate::getCurrentTimeframe(Minute + 65, n);
    for (Host &host : hosts)
        for (auto &S : host)
            S->setAggregate(frames, (double)(S->getId() % 100));
}

double storeThroughStatistics(marlo::Connection &db, std::vector<Host> &hosts, int hostsPerTransaction, int64_t now) {
    db.execute("DELETE FROM statistics_aggregate_1m");
    auto start = std::chrono::steady_clock::now();
    corvan::StatisticsStore R;
    R.prepare(db, 1);
    R.now = now;
    R.hostsPerTransaction = hostsPerTransaction;
    long long hostid = 0;
    for (Host &host : hosts) {
        R.beginHost(++hostid);
        for (auto &S : host)
            R.store(*S);
        R.endHost(true);
    }
    R.finish();
    double elapsed = seconds(start);
    if (R.count.values != (uint64_t)Hosts * PerHost)
        fprintf(stderr, "statistics-bench: stored %llu rows, expected %d\n", (unsigned long long)R.count.values,
                Hosts * PerHost);
    return elapsed;
}

double nativeSqlite(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM statistics_aggregate_1m", nullptr, nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO statistics_aggregate_1m (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, ?, ?)",
                       -1, &insert, nullptr);
    for (long long id = 1; id <= (long long)Hosts * PerHost; id++) {
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int64(insert, 2, Minute);
        sqlite3_bind_double(insert, 3, (double)(id % 100));
        sqlite3_bind_int64(insert, 4, 1);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double elapsed = seconds(start);
    sqlite3_close(db);
    return elapsed;
}

/** postgresql://user:password@host:port/database to libpq's key=value form. */
std::string conninfo(const std::string &url) {
    std::string rest = url.substr(url.find("://") + 3), user, password, host, port = "5432", dbname;
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = credentials.find(':');
        user = credentials.substr(0, colon);
        if (colon != std::string::npos)
            password = credentials.substr(colon + 1);
    }
    size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    dbname = slash == std::string::npos ? "" : rest.substr(slash + 1);
    dbname = dbname.substr(0, dbname.find('?'));
    size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string::npos)
        port = hostport.substr(colon + 1);
    std::string info = "host=" + host + " port=" + port + " dbname=" + dbname;
    if (!user.empty())
        info += " user=" + user;
    if (!password.empty())
        info += " password=" + password;
    return info;
}

double nativePostgres(const std::string &url) {
    PGconn *db = PQconnectdb(conninfo(url).c_str());
    if (PQstatus(db) != CONNECTION_OK) {
        fprintf(stderr, "statistics-bench: %s", PQerrorMessage(db));
        PQfinish(db);
        return -1;
    }
    PQclear(PQexec(db, "DELETE FROM statistics_aggregate_1m"));
    auto start = std::chrono::steady_clock::now();
    PQclear(PQexec(db, "BEGIN"));
    std::string sql;
    long long total = (long long)Hosts * PerHost;
    for (long long first = 1; first <= total; first += Batch) {
        sql = "INSERT INTO statistics_aggregate_1m (statisticsid, collectedsec, value_avg, count) VALUES ";
        for (long long id = first; id < first + Batch && id <= total; id++) {
            char row[96];
            snprintf(row, sizeof row, "%s(%lld, %lld, %lld, 1)", id == first ? "" : ", ", id, (long long)Minute, id % 100);
            sql += row;
        }
        PGresult *r = PQexec(db, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            fprintf(stderr, "statistics-bench: %s", PQerrorMessage(db));
        PQclear(r);
    }
    PQclear(PQexec(db, "COMMIT"));
    double elapsed = seconds(start);
    PQfinish(db);
    return elapsed;
}

void run(const char *dialect, const std::string &url, const char *real, double (*native)(const std::string &),
         const std::string &nativeArgument) {
    marlo::ConnectionPool pool(url);
    pool.setInitialConnections(1);
    pool.start();
    marlo::Connection db = pool.getConnectionOrException();
    makeTables(db, real);
    // Two closed minutes: one for each way of writing them.
    std::vector<Host> hosts = makeHosts(db);
    double perHost = storeThroughStatistics(db, hosts, 1, Minute + 65);
    addMinute(hosts);
    double ours = storeThroughStatistics(db, hosts, corvan::StatisticsManager::HostsPerTransaction, Minute + 125);
    db.close();
    double theirs = native(nativeArgument);
    double rows = (double)Hosts * PerHost;
    printf("%-10s statistics store, one host per transaction: %8.3f s (%9.0f rows/s); ratio %.2f\n", dialect, perHost,
           rows / perHost, theirs > 0 ? theirs / perHost : 0.0);
    printf("%-10s statistics store, %d hosts per transaction: %8.3f s (%9.0f rows/s); native batched INSERT: %8.3f s "
           "(%9.0f rows/s); ratio %.2f (target >= 0.5)\n",
           dialect, corvan::StatisticsManager::HostsPerTransaction, ours, rows / ours, theirs,
           theirs > 0 ? rows / theirs : 0.0, theirs > 0 ? theirs / ours : 0.0);
}

} // namespace

int main() {
    try {
        std::string dir = std::filesystem::temp_directory_path() / ("statistics-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string path = dir + "/bench.db";
        printf("statistics-bench: %d hosts x %d statistics, one closed minute each\n", Hosts, PerHost);
        run("sqlite", "sqlite://" + path, "REAL", nativeSqlite, path);
        std::filesystem::remove_all(dir);
        const char *pg = getenv("CORVAN_TEST_PG_URL");
        if (pg && *pg)
            run("postgresql", pg, "DOUBLE PRECISION", nativePostgres, pg);
        else
            printf("postgresql: skipped (CORVAN_TEST_PG_URL not set)\n");
    } catch (const std::exception &e) {
        fprintf(stderr, "statistics-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
