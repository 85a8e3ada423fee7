// Figures for the concurrency core: how long an operation waits between its add and its run on the
// write-behind thread, and how many borrows per second the object cache serves to 8 threads (one in ten
// for writing) next to a plain std::shared_mutex around a std::unordered_map. Prints; asserts nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "thread/Cache.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Arrival {
    std::mutex mutex;
    std::condition_variable cond;
    int ran = 0;
    Clock::time_point last;
};

void arrive(void *object) {
    auto *a = static_cast<Arrival *>(object);
    std::lock_guard lock(a->mutex);
    a->ran++;
    a->last = Clock::now();
    a->cond.notify_all();
}

// From the first add of a batch to the run of its last operation; the batch reaches the length threshold,
// as the server's queue does with its fifth operation (3 s, 5).
void OperationQueueAddToRun(benchmark::State &state) {
    const int batch = (int)state.range(0);
    OperationQueue queue(3, batch);
    Arrival arrival;
    for (auto _ : state) {
        {
            std::lock_guard lock(arrival.mutex);
            arrival.ran = 0;
        }
        auto start = Clock::now();
        for (int i = 0; i < batch; i++)
            queue.add(std::make_unique<Operation>(&arrive, &arrival));
        std::unique_lock lock(arrival.mutex);
        arrival.cond.wait(lock, [&] { return arrival.ran == batch; });
        state.SetIterationTime(std::chrono::duration<double>(arrival.last - start).count());
    }
    state.SetLabel("operations per batch: " + std::to_string(batch));
}
BENCHMARK(OperationQueueAddToRun)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct Object {
    int64_t id;
    int64_t value;
};

constexpr int64_t Keys = 1024;

std::vector<Object> &objects() {
    static std::vector<Object> all = [] {
        std::vector<Object> v((size_t)Keys);
        for (int64_t i = 0; i < Keys; i++)
            v[(size_t)i] = {i, 0};
        return v;
    }();
    return all;
}

Cache<int64_t, Object> &cache() {
    static Cache<int64_t, Object> c(Keys);
    return c;
}

void CacheBorrow(benchmark::State &state) {
    static std::once_flag filled;
    std::call_once(filled, [] {
        for (auto &o : objects())
            cache().put(o.id, &o);
    });
    std::mt19937_64 random((uint64_t)state.thread_index() + 1);
    for (auto _ : state) {
        int64_t key = (int64_t)(random() % Keys);
        if (random() % 10 == 0) {
            Object *o = cache().getForWrite(key);
            o->value++;
        } else {
            benchmark::DoNotOptimize(cache().getForRead(key)->value);
        }
        cache().returnBorrowed(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CacheBorrow)->Threads(8)->UseRealTime();

void SharedMutexMap(benchmark::State &state) {
    static std::shared_mutex lock;
    static std::unordered_map<int64_t, Object *> map = [] {
        std::unordered_map<int64_t, Object *> m;
        for (auto &o : objects())
            m[o.id] = &o;
        return m;
    }();
    std::mt19937_64 random((uint64_t)state.thread_index() + 1);
    for (auto _ : state) {
        int64_t key = (int64_t)(random() % Keys);
        if (random() % 10 == 0) {
            std::unique_lock w(lock);
            map[key]->value++;
        } else {
            std::shared_lock r(lock);
            benchmark::DoNotOptimize(map[key]->value);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SharedMutexMap)->Threads(8)->UseRealTime();

} // namespace
