#include "thread/Gate.hpp"

#include <chrono>

namespace vrel {

Gate::Pass::Pass(Gate &gate) : gate_(gate) {
    std::unique_lock lock(gate.mutex_);
    if (gate.inside_ >= gate.width_) {
        if (gate.waiting_ >= gate.queue_)
            return;
        gate.waiting_++;
        bool free = gate.free_.wait_for(lock, std::chrono::milliseconds(gate.wait_),
                                        [&gate] { return gate.inside_ < gate.width_; });
        gate.waiting_--;
        if (!free)
            return;
    }
    gate.inside_++;
    held_ = true;
}

Gate::Pass::~Pass() {
    if (!held_)
        return;
    {
        std::lock_guard lock(gate_.mutex_);
        gate_.inside_--;
    }
    gate_.free_.notify_one();
}

int Gate::inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
}

int Gate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace vrel
