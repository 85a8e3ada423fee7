#include "thread/CacheQueue.hpp"

#include <chrono>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

CacheQueue::CacheQueue(int timeout, int length, Engine engine)
    : length_((size_t)length), timeout_((int64_t)timeout * 1000000), engine_(std::move(engine)) {
    VREL_ASSERT(engine_);
    VREL_ASSERT(timeout >= 0);
    VREL_ASSERT(length >= 0);
    VREL_ASSERT(timeout > 0 || length > 0);
}

CacheQueue::~CacheQueue() {
    std::unique_lock lock(thread_.mutex());
    timeout_ = 0; // the processor no longer waits
    if (thread_.isActive()) {
        stop_ = true;
        thread_.sem().notify_all();
        while (thread_.isActive())
            thread_.wait(lock, 10000);
    } else if (!queue_.empty()) {
        thread_.create(&CacheQueue::processor_, this);
        lock.unlock();
        thread_.join();
        lock.lock();
    }
    if (!queue_.empty() || working_ != 0)
        Exception::abort(AssertException("queue_.empty() && working_ == 0", __func__, __FILE__, __LINE__));
}

bool CacheQueue::due_() const noexcept {
    return flush_ || stop_ || (length_ > 0 && queue_.size() >= length_);
}

// Caller holds the mutex.
void CacheQueue::wake_() {
    if (!thread_.isActive())
        thread_.create(&CacheQueue::processor_, this);
    else if (waiting_ > 0)
        thread_.sem().notify_one();
}

void CacheQueue::add(void *data) {
    VREL_ASSERT(data);
    std::lock_guard lock(thread_.mutex());
    queue_.push_back(data);
    if ((timeout_ > 0 && !thread_.isActive()) || (length_ > 0 && queue_.size() >= length_))
        wake_();
}

void CacheQueue::flush() {
    std::lock_guard lock(thread_.mutex());
    if (queue_.empty())
        return;
    flush_ = true;
    wake_();
}

int CacheQueue::size() {
    std::lock_guard lock(thread_.mutex());
    return (int)(working_ + queue_.size());
}

void CacheQueue::processor_(void *queue) { static_cast<CacheQueue *>(queue)->process_(); }

void CacheQueue::process_() {
    std::unique_lock lock(thread_.mutex());
    for (;;) {
        // The threshold counts however the items came, also while a batch ran and nobody was waiting.
        if (timeout_ > 0 && !due_()) {
            waiting_++;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_);
            thread_.sem().wait_until(lock, deadline, [this] { return due_(); });
            waiting_--;
        }
        if (queue_.empty())
            break;
        Items work;
        work.swap(queue_);
        working_ = work.size();
        // A flush asked for while this batch runs applies to what is queued meanwhile.
        flush_ = false;
        lock.unlock();
        try {
            engine_(work);
        } catch (...) {
            Caught c = Caught::current();
            Error::error("CacheQueue: engine failed -- %s: %s\n", c.name, c.message);
        }
        lock.lock();
        working_ = 0;
        queue_.insert(queue_.begin(), work.begin(), work.end()); // left by the engine, kept first
        if (queue_.empty())
            break;
    }
    if (stop_)
        thread_.sem().notify_all();
    // Decided under the mutex: an add that follows starts a new thread instead of counting on this one.
    thread_.finish();
}

} // namespace vrel
