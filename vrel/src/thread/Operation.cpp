/*
 * Recycles Operation records through a process-wide free list and runs them. Operation's operator
 * new takes a kept spare of exactly sizeof(Operation) when there is one, and operator delete keeps
 * released records up to MaxSpares; anything else uses the global heap. execute runs one record's
 * job and then its completion. executeNext takes the front of a queue and either runs it alone or
 * gathers the objects of the operations right behind it that share its batch job into one call of
 * that job; both free the records whatever the job does.
 */
#include "thread/Operation.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {

// Shared by all threads: spares is guarded by mutex, and length mirrors its size so that new and
// delete can skip the lock when the list is empty or full.
struct FreeList {
    std::mutex mutex;
    std::vector<void *> spares;
    std::atomic<size_t> length{0}; // read without the lock as a fast path
    // With MaxSpares reserved up front, push_back in the noexcept operator delete never
    // reallocates.
    FreeList() { spares.reserve(Operation::MaxSpares); }
    ~FreeList() {
        for (void *p : spares)
            ::operator delete(p);
    }
};

FreeList &freeList() {
    // A function-local static is built on first use, so records made while other statics are
    // initialised still find it.
    static FreeList list;
    return list;
}

} // namespace

void *Operation::operator new(size_t size) {
    FreeList &f = freeList();
    // Only exact-size records are pooled. The relaxed read may be stale; the check under the lock
    // decides.
    if (size == sizeof(Operation) && f.length.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(f.mutex);
        if (!f.spares.empty()) {
            void *p = f.spares.back();
            f.spares.pop_back();
            f.length.store(f.spares.size(), std::memory_order_relaxed);
            return p;
        }
    }
    return ::operator new(size);
}

void Operation::operator delete(void *p, size_t size) noexcept {
    FreeList &f = freeList();
    // When 65 spares are already kept, the 66th record released goes back to the heap.
    if (size == sizeof(Operation) && f.length.load(std::memory_order_relaxed) < MaxSpares) {
        std::lock_guard lock(f.mutex);
        if (f.spares.size() < MaxSpares) {
            f.spares.push_back(p); // capacity reserved: cannot throw
            f.length.store(f.spares.size(), std::memory_order_relaxed);
            return;
        }
    }
    ::operator delete(p);
}

size_t Operation::spareCount() noexcept { return freeList().length.load(); }

Operation::Operation(Job execute, void *object) : object_(object), execute_(execute) {
    VREL_ASSERT(execute);
}

Operation::Operation(Job execute, Batch batch, void *object) : Operation(execute, object) { batch_ = batch; }

void Operation::setCompleted(Job completed) {
    VREL_ASSERT(completed);
    completed_ = completed;
}

void Operation::execute(std::unique_ptr<Operation> operation) noexcept {
    if (!operation)
        return;
    try {
        operation->execute_(operation->object_);
        // Reached only when execute_ returned normally; a throw skips the completion.
        if (operation->completed_)
            operation->completed_(operation->object_);
    } catch (...) {
        Caught c = Caught::current();
        Error::error("Operation: execute failed -- %s: %s\n", c.name, c.message);
    }
}

void Operation::executeNext(std::deque<void *> &work) noexcept {
    if (work.empty())
        return;
    std::unique_ptr<Operation> first(static_cast<Operation *>(work.front()));
    work.pop_front();
    Batch batch = first->batch_;
    auto joins = [&work, batch] {
        auto *next = work.empty() ? nullptr : static_cast<Operation *>(work.front());
        return next && next->batch_ == batch && !next->completed_;
    };
    // For a queue [A(b), B(b), C(c)], A and B go to one call of b, and C stays queued. For [A(b),
    // C(c)], A runs alone through its own execute_.
    if (!batch || first->completed_ || !joins()) {
        execute(std::move(first));
        return;
    }
    std::vector<void *> objects{first->object_};
    first.reset();
    // With 1500 joinable operations queued, this call hands over 1000 objects and the next call
    // hands over 500.
    while (objects.size() < MaxBatch && joins()) {
        auto *next = static_cast<Operation *>(work.front());
        work.pop_front();
        // Only the object is kept, and the batch job takes it over; each record is freed as soon
        // as it is read.
        objects.push_back(next->object_);
        delete next;
    }
    try {
        batch(objects);
    } catch (...) {
        Caught c = Caught::current();
        Error::error("Operation: execute failed -- %s: %s\n", c.name, c.message);
    }
}

} // namespace vrel
