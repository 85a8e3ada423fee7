// Containers and the arena against their standard-library counterparts: Table vs unordered_map,
// Set vs std::set, Str::hash and string-keyed tables vs std::hash and unordered_map<string>, arena
// blocks vs malloc. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/StringKey.hpp"
#include "util/Set.hpp"
#include "util/Table.hpp"

using namespace vrel;

namespace {

// Every benchmark here runs over this many keys. The put-and-get benchmarks count two items per
// key for each iteration, so one iteration reports 200,000 items.
constexpr int Keys = 100000;

// Returns 0 for equal ids and 1 otherwise. It tells only equal from unequal and gives no order.
int idCmp(uint64_t a, uint64_t b) { return a == b ? 0 : 1; }
// Multiplies into a wrapped 64-bit product and keeps bits 32 to 63. For example, id 1 gives
// 0x9E3779B9.
uint64_t idHash(uint64_t id) { return id * 0x9E3779B97F4A7C15u >> 32; }

// Scattered ids, as a database hands them out over time.
const std::vector<uint64_t> &ids() {
    // Built once, on the first call, from a fixed seed. Every run and every benchmark therefore
    // sees the same ids in the same order.
    static std::vector<uint64_t> v = [] {
        std::vector<uint64_t> out(Keys);
        uint64_t x = 88172645463325252u;
        // Each id is the next state of a shift-and-xor generator. Consecutive ids share no visible
        // pattern.
        for (auto &id : out) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            id = x;
        }
        return out;
    }();
    return v;
}

void TablePutGet(benchmark::State &state) {
    // Static, so every entry points at the same address for the whole run.
    static int value;
    for (auto _ : state) {
        // The table is made inside the loop, so its construction and sizing are part of each
        // measured iteration.
        Table<uint64_t, int *> table(Keys, &idCmp, &idHash);
        for (uint64_t id : ids())
            table.put(id, &value);
        for (uint64_t id : ids())
            benchmark::DoNotOptimize(table.get(id));
    }
    state.SetItemsProcessed(state.iterations() * Keys * 2);
}
BENCHMARK(TablePutGet)->Unit(benchmark::kMillisecond);

void UnorderedMapPutGet(benchmark::State &state) {
    static int value;
    for (auto _ : state) {
        // Unlike StringUnorderedMapPutGet, this map reserves nothing. Its growth during the puts
        // is measured.
        std::unordered_map<uint64_t, int *> map;
        for (uint64_t id : ids())
            map[id] = &value;
        for (uint64_t id : ids())
            benchmark::DoNotOptimize(map.find(id));
    }
    state.SetItemsProcessed(state.iterations() * Keys * 2);
}
BENCHMARK(UnorderedMapPutGet)->Unit(benchmark::kMillisecond);

void SetPutMember(benchmark::State &state) {
    for (auto _ : state) {
        // Built per iteration with the same equality and hash functions as the Table benchmark, so
        // the two compare like for like.
        Set<uint64_t> set(Keys, &idCmp, &idHash);
        for (uint64_t id : ids())
            set.put(id);
        for (uint64_t id : ids())
            benchmark::DoNotOptimize(set.member(id));
    }
    state.SetItemsProcessed(state.iterations() * Keys * 2);
}
BENCHMARK(SetPutMember)->Unit(benchmark::kMillisecond);

void StdSetInsertFind(benchmark::State &state) {
    for (auto _ : state) {
        std::set<uint64_t> set;
        for (uint64_t id : ids())
            set.insert(id);
        for (uint64_t id : ids())
            benchmark::DoNotOptimize(set.count(id));
    }
    state.SetItemsProcessed(state.iterations() * Keys * 2);
}
BENCHMARK(StdSetInsertFind)->Unit(benchmark::kMillisecond);

// A request's worth of small blocks (headers, parameters, cookies), then all released at once.
constexpr int Blocks = 2000;

// The arena lives across iterations. Each iteration makes 2,000 blocks and releases them together
// with one free.
void ArenaSmallBlocks(benchmark::State &state) {
    Arena arena;
    for (auto _ : state) {
        for (int i = 0; i < Blocks; i++)
            benchmark::DoNotOptimize(arena.alloc(16 + i % 64, __func__, __FILE__, __LINE__));
        arena.free();
    }
    state.SetItemsProcessed(state.iterations() * Blocks);
}
BENCHMARK(ArenaSmallBlocks);

void MallocSmallBlocks(benchmark::State &state) {
    // The pointer vector is sized once, outside the loop. Only the mallocs and the frees, done one
    // by one, are timed.
    std::vector<void *> blocks(Blocks);
    for (auto _ : state) {
        for (int i = 0; i < Blocks; i++)
            benchmark::DoNotOptimize(blocks[i] = malloc(16 + i % 64));
        for (void *p : blocks)
            free(p);
    }
    state.SetItemsProcessed(state.iterations() * Blocks);
}
BENCHMARK(MallocSmallBlocks);

// Host and service names as the server keys them.
const std::vector<std::string> &names() {
    // Host numbers are i * 7919 % 100000. Since 7919 shares no factor with 100000, each host
    // number appears once and every name is distinct. For example, i = 13 gives
    // "host-2947.example.net/service-13".
    static std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (int i = 0; i < Keys; i++)
            out.push_back("host-" + std::to_string(i * 7919 % Keys) + ".example.net/service-" + std::to_string(i % 97));
        return out;
    }();
    return v;
}

void StrHash(benchmark::State &state) {
    for (auto _ : state)
        for (const auto &n : names())
            benchmark::DoNotOptimize(Str::hash(n.c_str()));
    state.SetItemsProcessed(state.iterations() * Keys);
}
BENCHMARK(StrHash)->Unit(benchmark::kMillisecond);

void StdHash(benchmark::State &state) {
    std::hash<std::string_view> hash;
    for (auto _ : state)
        for (const auto &n : names())
            benchmark::DoNotOptimize(hash(std::string_view(n)));
    state.SetItemsProcessed(state.iterations() * Keys);
}
BENCHMARK(StdHash)->Unit(benchmark::kMillisecond);

void StringTablePutGet(benchmark::State &state) {
    static int value;
    for (auto _ : state) {
        // Keys are pointers into the static names vector, so they stay valid for every later get.
        Table<const char *, int *> table(Keys, &StringKey::cmp, &StringKey::hash);
        for (const auto &n : names())
            table.put(n.c_str(), &value);
        for (const auto &n : names())
            benchmark::DoNotOptimize(table.get(n.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * Keys * 2);
}
BENCHMARK(StringTablePutGet)->Unit(benchmark::kMillisecond);

void StringUnorderedMapPutGet(benchmark::State &state) {
    static int value;
    for (auto _ : state) {
        // The string_view keys borrow from the same static strings.
        std::unordered_map<std::string_view, int *> map;
        // Reserving up front leaves rehashing out of the figures.
        map.reserve(Keys);
        for (const auto &n : names())
            map[n] = &value;
        for (const auto &n : names())
            benchmark::DoNotOptimize(map.find(n));
    }
    state.SetItemsProcessed(state.iterations() * Keys * 2);
}
BENCHMARK(StringUnorderedMapPutGet)->Unit(benchmark::kMillisecond);

} // namespace
