#include "thread/Gate.hpp"

#include <chrono>

namespace vrel {

Gate::Pass::Pass(Gate &gate, bool ahead) : gate_(gate) {
    std::unique_lock lock(gate.mutex_);
    // With anyone in line, a newcomer queues behind them even when a place is free for a moment.
    if (gate.inside_ < gate.width_ && gate.line_.empty() && gate.ahead_.empty()) {
        gate.inside_++;
        held_ = true;
        return;
    }
    std::list<Waiter *> &line = ahead ? gate.ahead_ : gate.line_;
    if ((int)line.size() >= gate.queue_)
        return;
    Waiter me;
    auto place = line.insert(line.end(), &me);
    if (!me.ready.wait_for(lock, std::chrono::milliseconds(gate.wait_), [&me] { return me.admitted; })) {
        line.erase(place);
        return;
    }
    held_ = true; // the leaver handed over its place: inside_ already counts it
}

Gate::Pass::~Pass() {
    if (!held_)
        return;
    std::lock_guard lock(gate_.mutex_);
    std::list<Waiter *> &line = gate_.ahead_.empty() ? gate_.line_ : gate_.ahead_;
    if (line.empty()) {
        gate_.inside_--;
        return;
    }
    Waiter *next = line.front();
    line.pop_front();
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
    return (int)(ahead_.size() + line_.size());
}

} // namespace vrel
