#pragma once
// One on-demand background thread with its own mutex and condition, embedded in its owner; the cache
// queue's write-behind thread is one. Timed waits here run on the monotonic clock, so a change of the
// wall clock neither cuts them short nor stretches them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vrel {

namespace Sem {
/** Waits on cond (the caller holds lock) until signalled or microseconds have passed: 0 or ETIMEDOUT. */
int timeWait(std::condition_variable &cond, std::unique_lock<std::mutex> &lock, int64_t microseconds);
} // namespace Sem

class AtomicThread {
public:
    using Function = void (*)(void *arg);

    AtomicThread() noexcept = default;
    /** Reaps the thread; an owner stops its thread function before letting the record go. */
    ~AtomicThread();
    AtomicThread(const AtomicThread &) = delete;
    AtomicThread &operator=(const AtomicThread &) = delete;

    /** Starts threadFunc(arg). The thread must not be active; a previous, finished one is reaped first. */
    void create(Function threadFunc, void *arg);
    /** True from create until the thread function returns or calls finish(). */
    bool isActive() const noexcept { return active_.load(); }
    /** The thread function declares itself done while holding mutex(), so that an owner deciding under
     *  the same mutex whether to start a thread never counts on one that is already on its way out. */
    void finish() noexcept { active_.store(false); }
    /** Waits for the thread to end. */
    void join();
    /** The caller holds mutex() through lock: 0 when signalled, ETIMEDOUT when the time passed. */
    int wait(std::unique_lock<std::mutex> &lock, int64_t microseconds);

    std::mutex &mutex() noexcept { return mutex_; }
    std::condition_variable &sem() noexcept { return sem_; }

private:
    std::condition_variable sem_;
    std::mutex mutex_;
    std::thread value_;
    std::atomic<bool> active_{false};
};

} // namespace vrel
