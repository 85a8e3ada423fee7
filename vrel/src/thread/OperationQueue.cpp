#include "thread/OperationQueue.hpp"

#include "exceptions/Exception.hpp"
#include "thread/CacheQueue.hpp"
#include "thread/Operation.hpp"

namespace vrel {

namespace {
void runBatch(CacheQueue::Items &work) {
    while (!work.empty())
        Operation::executeNext(work);
}
} // namespace

OperationQueue::OperationQueue(int timeout, int length)
    : queue_(std::make_unique<CacheQueue>(timeout, length, &runBatch)) {}

OperationQueue::~OperationQueue() = default;

void OperationQueue::add(std::unique_ptr<Operation> operation) {
    VREL_ASSERT(operation);
    queue_->add(operation.get());
    operation.release();
}

void OperationQueue::invoke() { queue_->flush(); }

int OperationQueue::size() { return queue_->size(); }

} // namespace vrel
