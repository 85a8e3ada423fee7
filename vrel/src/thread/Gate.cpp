#include "thread/Gate.hpp"

#include <chrono>

namespace vrel {

Gate::Pass::Pass(Gate &gate, Line line) : gate_(gate) {
    std::unique_lock lock(gate.mutex_);
    // With anyone in line, a newcomer queues behind them even when a place is free for a moment.
    if (gate.inside_ < gate.width_ && gate.waitingNow() == 0) {
        gate.inside_++;
        held_ = true;
        return;
    }
    int own = (int)line;
    if (gate.waitingNow() >= gate.queue_ && !gate.turnAwayBehind(own))
        return;
    std::list<Waiter *> &mine = gate.lines_[own];
    Waiter me;
    auto place = mine.insert(mine.end(), &me);
    bool answered = me.ready.wait_for(lock, std::chrono::milliseconds(gate.wait_), [&me] { return me.state != Waiter::Waiting; });
    if (!answered) {
        mine.erase(place);
        return;
    }
    // Admitted: the leaver handed over its place, and inside_ already counts it. Turned away: whoever
    // did it took it out of the line.
    held_ = me.state == Waiter::Admitted;
}

Gate::Pass::~Pass() {
    if (!held_)
        return;
    std::lock_guard lock(gate_.mutex_);
    int line = gate_.next();
    if (line < 0) {
        gate_.inside_--;
        return;
    }
    Waiter *next = gate_.lines_[line].front();
    gate_.lines_[line].pop_front();
    next->state = Waiter::Admitted;
    // Under the lock: once it sees its state, the waiter returns and its Waiter is gone.
    next->ready.notify_one();
}

int Gate::next() {
    int chosen = -1;
    for (int i = 0; i < Lines && chosen < 0; i++)
        if (!lines_[i].empty() && skipped_[i] >= Patience)
            chosen = i;
    for (int i = 0; i < Lines && chosen < 0; i++)
        if (!lines_[i].empty())
            chosen = i;
    if (chosen < 0)
        return -1;
    for (int i = 0; i < Lines; i++)
        if (i == chosen || lines_[i].empty())
            skipped_[i] = 0;
        else
            skipped_[i]++;
    return chosen;
}

bool Gate::turnAwayBehind(int line) {
    for (int i = Lines - 1; i > line; i--) {
        if (lines_[i].empty())
            continue;
        Waiter *latest = lines_[i].back();
        lines_[i].pop_back();
        latest->state = Waiter::TurnedAway;
        latest->ready.notify_one();
        return true;
    }
    return false;
}

int Gate::waitingNow() const noexcept {
    int n = 0;
    for (const auto &line : lines_)
        n += (int)line.size();
    return n;
}

int Gate::inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
}

int Gate::waiting() const {
    std::lock_guard lock(mutex_);
    return waitingNow();
}

int Gate::waiting(Line line) const {
    std::lock_guard lock(mutex_);
    return (int)lines_[(int)line].size();
}

} // namespace vrel
