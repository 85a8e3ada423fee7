#pragma once
// The process's write-behind queue of database jobs: operations added by request threads, the collector
// and scheduler workers run one after another, in the order added, on one background thread, in batches
// (after the time-out, at the length threshold, or on a flush). Operations of one batch job that follow
// each other in a batch go to that job together (Operation::Batch), so it can write them in one transaction.
#include <memory>

namespace vrel {

class CacheQueue;
class Operation;

class OperationQueue {
public:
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

private:
    std::unique_ptr<CacheQueue> queue_;
};

} // namespace vrel
