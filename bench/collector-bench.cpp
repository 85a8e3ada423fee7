// The collector's own cost: a 60-service agent report (the test tree's generator) parsed and applied to
// a known agent's cached host, as each report after an agent's first one is, on a SQLite database of
// the shipped schema; no HTTP and no login. Reports per second on one thread, of one agent and of 1,000
// agents in turn (whose hosts no longer fit the processor's caches), and the first reports of new agents
// (host and services created, not yet written); beside them libxml2's SAX pass over the same
// report, the floor of a parse, and the ratio of the known agent's report to it. Prints the figures;
// asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libxml/parser.h>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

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

/** The agent's first report: it makes the agent's host, unless the agent is known already. */
void makeKnown(const std::string &xml) {
    corvan::CollectorContext C;
    C.userid = 8;
    corvan::CollectorParser::parse(C, xml.c_str());
    if (C.made)
        corvan::HostObject::save(std::move(C.made));
}

void KnownAgentReport(benchmark::State &state) {
    engine();
    corvan::test::AgentReportOptions o;
    o.vigilid = "bench-known";
    std::string xml = corvan::test::agentReport(o);
    // The harness calls this function more than once, and from the second call on the host is known already.
    makeKnown(xml);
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

// Known agents in turn, as a live server hears them: each report finds its host's services and statistics
// out of the processor's caches, which one agent alone never shows. The agents' first reports are made
// once, apart from the measured loop.
// Not inlined, so that a profiler can leave the setup out (callgrind --toggle-collect).
[[gnu::noinline]] const std::vector<std::string> &agentsInTurn() {
    static std::vector<std::string> reports;
    if (reports.empty()) {
        for (int agent = 0; agent < 1000; agent++) {
            corvan::test::AgentReportOptions o;
            o.vigilid = "bench-turn-" + std::to_string(agent);
            o.localhostname = "turn-" + std::to_string(agent) + ".example.org";
            o.seed = static_cast<unsigned>(agent + 1);
            reports.push_back(corvan::test::agentReport(o));
            makeKnown(reports.back());
        }
    }
    return reports;
}

void KnownAgentsInTurn(benchmark::State &state) {
    engine();
    const std::vector<std::string> &reports = agentsInTurn();
    // Across repetitions too: an agent comes again only after the 999 others.
    static size_t next = 0;
    for (auto _ : state) {
        apply(reports[next]);
        next = (next + 1) % reports.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu_s_per_1000"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1000,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(KnownAgentsInTurn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// libxml2's SAX pass over the known agent's report: element and text callbacks, nothing kept.
void LibXml2Sax(benchmark::State &state) {
    corvan::test::AgentReportOptions o;
    o.vigilid = "bench-known";
    std::string xml = corvan::test::agentReport(o);
    xmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = [](void *u, const xmlChar *, const xmlChar *, const xmlChar *, int, const xmlChar **, int, int,
                            const xmlChar **) { ++*static_cast<long *>(u); };
    sax.endElementNs = [](void *, const xmlChar *, const xmlChar *, const xmlChar *) {};
    sax.characters = [](void *u, const xmlChar *, int) { ++*static_cast<long *>(u); };
    sax.cdataBlock = sax.characters;
    for (auto _ : state) {
        long events = 0;
        if (xmlSAXUserParseMemory(&sax, &events, xml.data(), static_cast<int>(xml.size())) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(LibXml2Sax)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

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

/** The machine's load over the last minute, for beside the figures. */
double load() {
    double one = -1;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &one) != 1)
            one = -1;
        fclose(f);
    }
    return one;
}

/** The console's report, keeping the median CPU time of each benchmark for the ratio. */
class Medians : public benchmark::ConsoleReporter {
public:
    Medians() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.aggregate_name == "median")
                cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu;
};

} // namespace

// The engine is made before the runs and freed after them, before the process's own statics go.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new Engine();
    Medians medians;
    benchmark::RunSpecifiedBenchmarks(&medians);
    auto known = medians.cpu.find("KnownAgentReport"), sax = medians.cpu.find("LibXml2Sax");
    if (known != medians.cpu.end() && sax != medians.cpu.end() && sax->second > 0)
        printf("known agent's report: %.1f us CPU, libxml2's SAX pass over it: %.1f us, ratio %.2f (load %.2f)\n",
               known->second, sax->second, known->second / sax->second, load());
    delete E;
    benchmark::Shutdown();
    return 0;
}
