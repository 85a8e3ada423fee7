#pragma once
// The one thread pool of the system: a FIFO queue of opaque items served by worker threads that start
// on demand up to a maximum and leave after an idle time-out. The HTTP connector, the scheduler and the
// command module each run one. The pool never frees items: the engine owns each item it is given.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vrel {

class Dispatcher {
public:
    using Engine = std::function<void(void *item)>;

    /** At most threads workers, each leaving after timeout seconds idle. No thread starts here. */
    Dispatcher(int threads, int timeout, Engine engine);
    /** Runs everything queued, then waits for every worker to end. */
    ~Dispatcher();
    /** What the destructor does, while the pool's owner still holds it: workers that read their owner's
     *  pointer to the pool find it unchanged until the last one has ended. */
    void drain();
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    /** Queues data and wakes an idle worker or starts one; false only when it could not be queued. */
    bool add(void *data);
    /** Workers alive now. */
    int threadCount();
    /** Whether an item added now would be taken at once: a worker idle or polling for each item queued
     *  and one more, or room for another worker. */
    bool vacant();
    /** Items queued and not yet taken by a worker, read without the lock: a hint to a worker that holds
     *  on to something of its own that it should let go. */
    size_t pending() const noexcept { return pending_.load(std::memory_order_relaxed); }

    /** Idle workers that poll for work before they sleep, and for how long: a worker that finds the next
     *  item while polling spares the producer a wake-up. */
    static constexpr int MaxSpinners = 2;
    static constexpr int SpinMicroseconds = 100;

private:
    using Workers = std::list<std::thread>;
    bool spin_();
    void server_(Workers::iterator self);
    void runFront_(std::unique_lock<std::mutex> &lock);
    void leave_(Workers::iterator self);

    int idle_ = 0;
    int spinning_ = 0;
    std::atomic<size_t> pending_{0}; // the queue's length, read without the lock by spinning workers
    bool stop_ = false;
    int live_ = 0;
    int timeout_;
    std::deque<void *> queue_;
    int maxThreads_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::mutex mutex_;
    Engine engine_;
    Workers workers_;  // running workers
    Workers finished_; // workers that left, joined by the next add or by the destructor
};

} // namespace vrel
