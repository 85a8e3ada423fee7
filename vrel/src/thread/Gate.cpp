#include "thread/Gate.hpp"

#include <chrono>

namespace vrel {

Gate::Pass::Pass(Gate &gate) : gate_(gate) {
    std::unique_lock lock(gate.mutex_);
    // With anyone in line, a newcomer queues behind them even when a place is free for a moment.
    if (gate.inside_ < gate.width_ && gate.line_.empty()) {
        gate.inside_++;
        held_ = true;
        return;
    }
    if ((int)gate.line_.size() >= gate.queue_)
        return;
    Waiter me;
    auto place = gate.line_.insert(gate.line_.end(), &me);
    if (!me.ready.wait_for(lock, std::chrono::milliseconds(gate.wait_), [&me] { return me.admitted; })) {
        gate.line_.erase(place);
        return;
    }
    held_ = true; // the leaver handed over its place: inside_ already counts it
}

Gate::Pass::~Pass() {
    if (!held_)
        return;
    std::lock_guard lock(gate_.mutex_);
    if (gate_.line_.empty()) {
        gate_.inside_--;
        return;
    }
    Waiter *next = gate_.line_.front();
    gate_.line_.pop_front();
    next->admitted = true;
    // Under the lock: once it sees admitted, the waiter returns and its Waiter is gone.
    next->ready.notify_one();
}

int Gate::inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
}

int Gate::waiting() const {
    std::lock_guard lock(mutex_);
    return (int)line_.size();
}

} // namespace vrel
