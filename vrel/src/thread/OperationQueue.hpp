#pragma once
// The process's write-behind queue of database jobs: operations added by request threads, the collector
// and scheduler workers run one after another, in the order added, on one background thread, in batches
// (after the time-out, at the length threshold, or on a flush). Operations of one batch job that follow
// each other in a batch go to that job together (Operation::Batch), so it can write them in one transaction.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace vrel {

class CacheQueue;
class Operation;

class OperationQueue {
public:
    /** Runs the body once, around it what the operations of one frame share (the engine: one database
     *  transaction). */
    using Frame = std::function<void(const std::function<void()> &body)>;
    /** Framed operations run in one frame at most. */
    static constexpr size_t MaxFramed = 1000;
    /** A frame ends after the operation that ran past this: what it holds (a database's write lock,
     *  on SQLite the only one) goes to whoever waits before the next frame takes it again. */
    static constexpr std::chrono::milliseconds MaxFrameTime{250};

    /** timeout in seconds, length threshold; the server uses 3 and 5. */
    OperationQueue(int timeout, int length);
    /** Runs every operation still queued before it returns. */
    ~OperationQueue();
    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    /** The queue owns the operation from here on. */
    void add(std::unique_ptr<Operation> operation);
    /** Runs what is queued now. */
    void invoke();
    int size();
    /** Operations run since the queue was made: a waiter sees from it whether the queue moves. */
    uint64_t executed() const noexcept { return executed_.load(std::memory_order_relaxed); }
    /** Set before the first add: framed operations (Operation::setFramed) that follow each other in a
     *  batch run inside one call of the frame, up to MaxFramed. */
    void setFrame(Frame frame);

private:
    void run_(std::deque<void *> &work);

    Frame frame_;
    std::atomic<uint64_t> executed_{0};
    std::unique_ptr<CacheQueue> queue_;
};

} // namespace vrel
