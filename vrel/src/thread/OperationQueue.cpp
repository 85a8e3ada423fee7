/*
 * Feeds operations into a CacheQueue, which hands each batch to run_ on its background thread.
 * run_ drains the batch in order: unframed operations run one executeNext at a time, and
 * consecutive framed ones run inside one call of the frame, bounded by MaxFramed and MaxFrameTime.
 * executed_ counts every record consumed.
 */
#include "thread/OperationQueue.hpp"

#include <chrono>

#include "base/Error.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "thread/CacheQueue.hpp"
#include "thread/Operation.hpp"

namespace vrel {

OperationQueue::OperationQueue(int timeout, int length)
    : queue_(std::make_unique<CacheQueue>(timeout, length, [this](CacheQueue::Items &work) { run_(work); })) {}

void OperationQueue::setFrame(Frame frame) { frame_ = std::move(frame); }

// Members are declared frame_, executed_, queue_, so queue_ is destroyed first and its final run_
// still finds both alive.
void OperationQueue::run_(std::deque<void *> &work) {
    while (!work.empty()) {
        // Without a frame, the framed flag is ignored.
        if (!frame_ || !Operation::isFramed(work.front())) {
            size_t before = work.size();
            Operation::executeNext(work);
            // One executeNext may consume many records; the size difference counts all of them.
            executed_ += before - work.size();
            continue;
        }
        bool ran = false;
        auto body = [this, &work, &ran] {
            ran = true;
            size_t done = 0;
            auto end = std::chrono::steady_clock::now() + MaxFrameTime;
            // The time is checked before each call, so a frame ends after the operation that ran
            // past 250 ms, and a 1000-object batch alone fills MaxFramed.
            while (!work.empty() && Operation::isFramed(work.front()) && done < MaxFramed &&
                   std::chrono::steady_clock::now() < end) {
                size_t before = work.size();
                Operation::executeNext(work);
                done += before - work.size();
                executed_ += before - work.size();
            }
        };
        try {
            frame_(body);
        } catch (...) {
            Caught c = Caught::current();
            Error::error("OperationQueue: frame failed -- %s: %s\n", c.name, c.message);
        }
        // If the frame throws after its body ran, the outer loop picks up what is left in a new
        // frame. If the frame returns without calling the body, ran stays false as well.
        if (!ran) // the frame failed before its body: the operations run on their own
            body();
    }
}

OperationQueue::~OperationQueue() = default;

void OperationQueue::add(std::unique_ptr<Operation> operation) {
    VREL_ASSERT(operation);
    // The pointer is handed over before release, so if add throws the unique_ptr still frees the
    // operation.
    queue_->add(operation.get());
    operation.release();
}

void OperationQueue::invoke() { queue_->flush(); }

int OperationQueue::size() { return queue_->size(); }

} // namespace vrel
