#pragma once
// A job for the write-behind thread: a function and its object. The monitoring engine saves events,
// hosts, host groups and names through it, behind the request that caused the change. Records are
// recycled through a small free list, since the collector makes one per report.
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace vrel {

class Operation {
public:
    using Job = void (*)(void *object);
    /** Handed the objects of operations that follow each other in a run of the queue, in order; it owns
     *  them and must take every one out of the list. */
    using Batch = void (*)(std::vector<void *> &objects);
    /** Spare records kept at most. */
    static constexpr size_t MaxSpares = 65;
    /** Objects handed to one call of a batch job at most, so that one call's database transaction stays
     *  bounded. */
    static constexpr size_t MaxBatch = 1000;

    /** The job owns its object: it frees or releases it itself. */
    Operation(Job execute, void *object);
    /** An operation whose runs next to others of the same batch job go to that job together; alone, or
     *  run by a caller that does not batch, it is execute's. */
    Operation(Job execute, Batch batch, void *object);
    /** Run after a successful execute. */
    void setCompleted(Job completed);
    /** The job may run inside the queue's frame (OperationQueue::setFrame) with its neighbours. */
    void setFramed() noexcept { framed_ = true; }
    static bool isFramed(const void *operation) noexcept {
        return static_cast<const Operation *>(operation)->framed_;
    }

    /** Runs the job and then its completion; a failure is logged and skips the completion. The record is
     *  released in every case. */
    static void execute(std::unique_ptr<Operation> operation) noexcept;
    /** Runs the operations at the front of work that share the first one's batch job (at most MaxBatch)
     *  as one call of it, or the first one alone when it has none; a failure is logged. The records are
     *  released in every case. */
    static void executeNext(std::deque<void *> &work) noexcept;

    /** Spare records waiting for reuse. */
    static size_t spareCount() noexcept;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;

private:
    void *object_;
    Job execute_;
    Job completed_ = nullptr;
    Batch batch_ = nullptr;
    bool framed_ = false;
};

} // namespace vrel
