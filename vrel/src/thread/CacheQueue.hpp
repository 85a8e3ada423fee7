#pragma once
// A batching queue served by one on-demand background thread (the write-behind thread). The thread waits
// up to the time-out, or until the length threshold of items is queued, or until a flush, then hands the
// whole batch to the engine. The operation queue is built on it.
#include <cstdint>
#include <deque>
#include <functional>

#include "thread/AtomicThread.hpp"

namespace vrel {

class CacheQueue {
public:
    using Items = std::deque<void *>;
    /** Handed the whole batch; it must take every item out of the list. */
    using Engine = std::function<void(Items &work)>;

    /** timeout in seconds (0: none), length threshold (0: none); one of them must be set. */
    CacheQueue(int timeout, int length, Engine engine);
    /** Runs everything still queued, then returns. Adding while or after it runs is a caller fault. */
    ~CacheQueue();
    CacheQueue(const CacheQueue &) = delete;
    CacheQueue &operator=(const CacheQueue &) = delete;

    void add(void *data);
    /** Runs what is queued now, without waiting for the time-out or the threshold. */
    void flush();
    /** Items queued or in the batch being run. */
    int size();

private:
    static void processor_(void *queue);
    void process_();
    void wake_();
    bool due_() const noexcept;

    int waiting_ = 0;
    size_t working_ = 0; // items of the batch in the engine's hands
    Items queue_;
    bool stop_ = false;
    bool flush_ = false;
    size_t length_;
    int64_t timeout_; // microseconds
    AtomicThread thread_;
    Engine engine_;
};

} // namespace vrel
