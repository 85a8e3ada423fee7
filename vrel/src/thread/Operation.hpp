#pragma once
// A job for the write-behind thread: a function and its object. The monitoring engine saves events,
// hosts, host groups and names through it, behind the request that caused the change. Records are
// recycled through a small free list, since the collector makes one per report.
#include <cstddef>
#include <memory>

namespace vrel {

class Operation {
public:
    using Job = void (*)(void *object);
    /** Spare records kept at most. */
    static constexpr size_t MaxSpares = 65;

    /** The job owns its object: it frees or releases it itself. */
    Operation(Job execute, void *object);
    /** Run after a successful execute. */
    void setCompleted(Job completed);

    /** Runs the job and then its completion; a failure is logged and skips the completion. The record is
     *  released in every case. */
    static void execute(std::unique_ptr<Operation> operation) noexcept;

    /** Spare records waiting for reuse. */
    static size_t spareCount() noexcept;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;

private:
    void *object_;
    Job execute_;
    Job completed_ = nullptr;
};

} // namespace vrel
