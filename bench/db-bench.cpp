// Database pool figures: lending and giving back a connection from 8 threads, and an insert/select
// loop through the pool beside the same statements on the raw sqlite3 C API. PostgreSQL and MariaDB
// are measured too when CORVAN_TEST_PG_URL / CORVAN_TEST_MYSQL_URL name servers (scripts/db-servers.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"

namespace {

// Temporary folder made by mkdtemp in main. Both SQLite files live there, and it is removed after
// the runs.
std::string scratch;
// Filled in main before the benchmarks are registered. poolFor's urls.at throws for a dialect
// missing here.
std::map<std::string, std::string> urls; // dialect -> URL
// One pool per dialect, made on first use. main clears them after the runs, before removing the
// scratch folder.
std::map<std::string, std::unique_ptr<marlo::ConnectionPool>> pools;
// getAndReturn runs on 8 threads that each call poolFor, so the first creation of a pool must
// happen under this lock.
std::mutex poolsMutex;

marlo::ConnectionPool &poolFor(const std::string &dialect) {
    std::lock_guard lock(poolsMutex);
    // operator[] inserts an empty pointer on the first lookup. That empty pointer is what selects
    // the creation branch below.
    auto &pool = pools[dialect];
    if (!pool) {
        pool = std::make_unique<marlo::ConnectionPool>(urls.at(dialect));
        // Eight initial and at most eight connections, matching the 8 threads of getAndReturn.
        pool->setInitialConnections(8);
        pool->setMaxConnections(8);
        pool->start();
    }
    return *pool;
}

void getAndReturn(benchmark::State &state, std::string dialect) {
    marlo::ConnectionPool &pool = poolFor(dialect);
    long misses = 0;
    for (auto _ : state) {
        // db lives for one iteration only, so each turn both takes a connection and drops it.
        marlo::Connection db = pool.getConnection();
        // An empty connection is counted, not treated as an error. The figure shows how often the
        // pool had none to lend.
        if (!db)
            misses++;
        benchmark::DoNotOptimize(db);
    }
    state.counters["misses"] = (double)misses;
}

const char *blobType(const std::string &dialect) {
    // For example, "postgresql" gives BYTEA, "mysql" gives LONGBLOB, and any other dialect, here
    // sqlite, gives BLOB.
    return dialect == "postgresql" ? "BYTEA" : dialect == "mysql" ? "LONGBLOB" : "BLOB";
}

void insertSelect(benchmark::State &state, std::string dialect) {
    marlo::Connection db = poolFor(dialect).getConnectionOrException();
    // Dropping first means a table left by an earlier, interrupted run cannot make the CREATE
    // fail.
    db.execute("DROP TABLE IF EXISTS marlo_bench");
    db.execute("CREATE TABLE marlo_bench (k BIGINT PRIMARY KEY, v VARCHAR(64), b %s)", blobType(dialect));
    marlo::PreparedStatement &insert = db.prepareStatement("INSERT INTO marlo_bench (k, v, b) VALUES (?, ?, ?)");
    marlo::PreparedStatement &select = db.prepareStatement("SELECT v, b FROM marlo_bench WHERE k = ?");
    // sizeof blob is 32, so all 32 bytes are bound: the embedded NULs and the zero fill. This
    // exercises binary handling rather than C strings.
    const char blob[32] = "bytes\0with\0nul";
    // Starts at 0 and is incremented before each insert. Every row gets a new primary key within
    // this run.
    long long k = 0;
    // All inserts share one transaction, committed after the loop.
    db.beginTransaction(); // the figures are the library's, not the disk's
    for (auto _ : state) {
        insert.setLLong(1, ++k);
        insert.setString(2, "a value of some length");
        insert.setBlob(3, blob, sizeof blob);
        insert.execute();
        select.setLLong(1, k);
        marlo::ResultSet &r = select.executeQuery();
        r.next();
        int size;
        benchmark::DoNotOptimize(r.getString(1));
        benchmark::DoNotOptimize(r.getBlob(2, &size));
    }
    db.commit();
    db.execute("DROP TABLE marlo_bench");
    state.SetItemsProcessed(state.iterations() * 2);
}

void rawSQLite(benchmark::State &state) {
    sqlite3 *db = nullptr;
    std::string path = scratch + "/raw.db";
    // Same schema and statements as insertSelect, but on a separate file. NOMUTEX drops SQLite's
    // per-connection locking, since only this thread uses the handle.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; DROP TABLE IF EXISTS marlo_bench;"
                     "CREATE TABLE marlo_bench (k BIGINT PRIMARY KEY, v VARCHAR(64), b BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert, *select;
    sqlite3_prepare_v2(db, "INSERT INTO marlo_bench (k, v, b) VALUES (?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT v, b FROM marlo_bench WHERE k = ?", -1, &select, nullptr);
    const char blob[32] = "bytes\0with\0nul";
    long long k = 0;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(insert, 1, ++k);
        // SQLITE_TRANSIENT makes SQLite copy the bound values, the costlier binding choice.
        sqlite3_bind_text(insert, 2, "a value of some length", -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 3, blob, sizeof blob, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            state.SkipWithError(sqlite3_errmsg(db));
        // Reset is required before the statement can be stepped again in the next iteration.
        sqlite3_reset(insert);
        sqlite3_bind_int64(select, 1, k);
        if (sqlite3_step(select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
            benchmark::DoNotOptimize(sqlite3_column_blob(select, 1));
        }
        sqlite3_reset(select);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
    state.SetItemsProcessed(state.iterations() * 2);
}

} // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/db-bench-XXXXXX";
    // mkdtemp rewrites the template in place, and scratch keeps the resulting path.
    scratch = mkdtemp(dir);
    urls["sqlite"] = "sqlite://" + scratch + "/pool.db";
    // An empty variable counts as unset.
    if (const char *pg = getenv("CORVAN_TEST_PG_URL"); pg && *pg)
        urls["postgresql"] = pg;
    if (const char *my = getenv("CORVAN_TEST_MYSQL_URL"); my && *my)
        urls["mysql"] = my;
    // The benchmarks are registered per configured dialect, giving names such as "pool
    // get/return/sqlite".
    for (const auto &[dialect, url] : urls) {
        benchmark::RegisterBenchmark(("pool get/return/" + dialect).c_str(), getAndReturn, dialect)->Threads(8);
        benchmark::RegisterBenchmark(("insert+select via pool/" + dialect).c_str(), insertSelect, dialect);
    }
    benchmark::RegisterBenchmark("insert+select raw sqlite3 C API/sqlite", rawSQLite);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The pools are released while the scratch folder still exists, and their database files are
    // removed only afterwards.
    pools.clear();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
