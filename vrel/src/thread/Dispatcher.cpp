/*
 * A pool of up to threads workers that hand queued items one at a time to the engine. add queues
 * an item and either leaves it to a polling worker, wakes a waiting one or starts a thread. A
 * worker empties the queue, polls briefly, then waits timeout seconds and leaves if nothing came.
 * Leaving workers park their threads in finished_ for the next add or drain to join; mutex_ guards
 * the queue and all counters, and pending_ mirrors the queue length for polling without the lock.
 */
#include "thread/Dispatcher.hpp"

#include <chrono>
#include <system_error>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

Dispatcher::Dispatcher(int threads, int timeout, Engine engine)
    : timeout_(timeout), maxThreads_(threads), engine_(std::move(engine)) {
    VREL_ASSERT(engine_);
    VREL_ASSERT(threads>0);
}

Dispatcher::~Dispatcher() { drain(); }

void Dispatcher::drain() {
    Workers ended;
    {
        std::unique_lock lock(mutex_);
        if (live_ > 0) {
            stop_ = true;
            if (idle_ > 0)
                work_.notify_all();
            done_.wait(lock, [this] { return live_ == 0; });
        }
        // Joined only after the lock is released: a worker is moved to finished_ while it still
        // holds mutex_, so joining it under the lock could wait forever.
        ended.splice(ended.end(), finished_);
    }
    for (auto &t : ended)
        t.join();
}

bool Dispatcher::add(void *data) {
    VREL_ASSERT(data);
    Workers ended;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(data);
        pending_.store(queue_.size(), std::memory_order_release);
        // Example: with 1 spinning and 1 idle worker, a queue of 1 is left to the spinner, a queue
        // of 2 wakes the idle one, and a queue of 3 starts a thread when live_ is below
        // maxThreads_.
        if ((size_t)spinning_ >= queue_.size()) {
            // a polling worker takes it
        } else if ((size_t)(idle_ + spinning_) >= queue_.size()) {
            wake = true;
        } else if (live_ < maxThreads_) {
            // The list node is made first so the worker gets an iterator to its own handle, which
            // stays valid until leave_ splices it away.
            auto self = workers_.emplace(workers_.end());
            try {
                // The worker takes the mutex first, so it sees its own handle stored.
                *self = std::thread(&Dispatcher::server_, this, self);
                live_++;
            } catch (const std::system_error &e) {
                workers_.erase(self);
                Error::error("Dispatcher: Error creating new dispatcher thread -- %s\n", e.what());
            }
        }
        ended.splice(ended.end(), finished_);
    }
    // Woken after the unlock, the worker finds the mutex free instead of blocking on it at once.
    if (wake)
        work_.notify_one();
    for (auto &t : ended)
        t.join();
    return true;
}

bool Dispatcher::vacant() {
    std::lock_guard lock(mutex_);
    return (size_t)(idle_ + spinning_) > queue_.size() || live_ < maxThreads_;
}

int Dispatcher::threadCount() {
    std::lock_guard lock(mutex_);
    return live_;
}

void Dispatcher::runFront_(std::unique_lock<std::mutex> &lock) {
    void *item = queue_.front();
    queue_.pop_front();
    // pending_ is only a hint for spinners, which look at the queue again under the lock before
    // acting.
    pending_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    try {
        // The engine runs unlocked so add and other workers go on meanwhile; a throw is logged and
        // the worker carries on.
        engine_(item);
    } catch (...) {
        Caught c = Caught::current();
        Error::error("Dispatcher: engine failed -- %s: %s\n", c.name, c.message);
    }
    lock.lock();
}

// Polls for work a short while without the lock; the caller looks at the queue under the lock after.
bool Dispatcher::spin_() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(SpinMicroseconds);
    for (int i = 1;; i++) {
        if (pending_.load(std::memory_order_acquire) > 0)
            return true;
        if (i % 16 == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

void Dispatcher::leave_(Workers::iterator self) {
    live_--;
    finished_.splice(finished_.end(), workers_, self);
    if (live_ == 0)
        done_.notify_all();
}

void Dispatcher::server_(Workers::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!queue_.empty())
            runFront_(lock);
        if (stop_)
            break;
        // At most MaxSpinners workers poll at once; the rest go straight to the timed wait.
        if (spinning_ < MaxSpinners) {
            spinning_++;
            lock.unlock();
            spin_();
            lock.lock();
            spinning_--;
            if (!queue_.empty() || stop_)
                continue;
        }
        idle_++;
        std::cv_status status = work_.wait_for(lock, std::chrono::seconds(timeout_));
        idle_--;
        // A spurious wakeup also reports no_timeout and only loops back to look at the queue.
        if (status == std::cv_status::no_timeout)
            continue;
        // Timed out: leave, unless work came in at the last moment; then take one item and leave if
        // that emptied the queue.
        if (!queue_.empty()) {
            runFront_(lock);
            if (!queue_.empty())
                continue;
        }
        if (stop_)
            break;
        // Reached after an idle time-out without stop; a later add starts a new thread when one is
        // needed.
        leave_(self);
        return;
    }
    Error::debug("Processor thread shutting down\n");
    leave_(self);
}

} // namespace vrel
