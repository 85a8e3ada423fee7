// The collector's own cost: a 60-service agent report (the test tree's generator) parsed and applied to
// a known agent's cached host, as each report after an agent's first one is, on a SQLite database of
// the shipped schema; no HTTP and no login. Reports per second on one thread, and the first reports of
// new agents (host and services created, not yet written). Prints the figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "collector/CollectorContext.hpp"
#include "db/Sequence.hpp"
#include "marlo/ConnectionPool.hpp"
#include "roles/AccessManager.hpp"
#include "support/AgentReport.hpp"
#include "util/Time.hpp"

namespace {

struct Engine {
    std::string path = "/tmp/collector-bench-" + std::to_string(getpid()) + ".db";
    std::unique_ptr<marlo::ConnectionPool> pool;
    std::unique_ptr<corvan::CacheManager> cache;
    std::unique_ptr<corvan::AccessManager> access;

    Engine() {
        // Beside this source, or under the current folder (make bench runs in the tree's root).
        std::filesystem::path schema = std::filesystem::path(__FILE__).parent_path().parent_path() / "home/db/sqlite.sql";
        if (!std::filesystem::exists(schema))
            schema = "home/db/sqlite.sql";
        std::ifstream in(schema);
        if (!in) {
            fprintf(stderr, "collector-bench: cannot read %s\n", schema.c_str());
            exit(1);
        }
        std::stringstream text;
        text << in.rdbuf();
        sqlite3 *db;
        sqlite3_open(path.c_str(), &db);
        char *error = nullptr;
        if (sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            fprintf(stderr, "collector-bench: %s\n", error ? error : "cannot make the schema");
            exit(1);
        }
        sqlite3_close(db);
        pool = std::make_unique<marlo::ConnectionPool>("sqlite://" + path);
        pool->start();
        corvan::Sequence::init(*pool);
        cache = std::make_unique<corvan::CacheManager>(*pool, nullptr, corvan::EngineServices::cacheKinds());
        access = std::make_unique<corvan::AccessManager>(*pool, nullptr);
        corvan::Access_Manager = access.get();
    }
    ~Engine() {
        corvan::Access_Manager = nullptr;
        access.reset();
        corvan::CacheManager::free(cache);
        corvan::Sequence::stop();
        pool.reset();
        for (const char *suffix : {"", "-wal", "-shm"})
            unlink((path + suffix).c_str());
    }
};

Engine *E = nullptr;

Engine &engine() { return *E; }

/** Parses the report as the collector does for the agents' user (id 8 in the shipped database). */
void apply(const std::string &xml) {
    corvan::CollectorContext C;
    C.userid = 8;
    int64_t now = vrel::Time::now();
    for (int level = 0; level < corvan::StatisticsAggregate::Levels; level++)
        C.timeframes[level] = level == 0 ? now : corvan::StatisticsAggregate::getCurrentTimeframe(now, level);
    corvan::CollectorParser::parse(C, xml.c_str());
}

void KnownAgentReport(benchmark::State &state) {
    engine();
    corvan::test::AgentReportOptions o;
    o.vigilid = "bench-known";
    std::string xml = corvan::test::agentReport(o);
    {
        // The agent's first report makes its host; the harness calls this function more than once, and
        // from the second call on the host is known already.
        corvan::CollectorContext C;
        C.userid = 8;
        corvan::CollectorParser::parse(C, xml.c_str());
        if (C.made)
            corvan::HostObject::save(std::move(C.made));
    }
    for (auto _ : state)
        apply(xml);
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu_s_per_1000"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
// CPU time rather than wall time, and the median of repetitions: the figure that a loaded machine
// disturbs least. The counter is the CPU seconds that 1,000 reports take.
BENCHMARK(KnownAgentReport)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void NewAgentReport(benchmark::State &state) {
    engine();
    corvan::test::AgentReportOptions o;
    o.vigilid = "bench-new";
    std::string xml = corvan::test::agentReport(o);
    for (auto _ : state)
        apply(xml);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NewAgentReport)->Unit(benchmark::kMicrosecond);

} // namespace

// The engine is made before the runs and freed after them, before the process's own statics go.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new Engine();
    benchmark::RunSpecifiedBenchmarks();
    delete E;
    benchmark::Shutdown();
    return 0;
}
