#pragma once
// A bound on costly work running at once: at most `width` holders pass, at most `queue` more wait, each
// at most `wait` milliseconds; the rest are turned away at once. Those who wait stand in one of three
// lines, served in their order: a place that comes free goes to the eldest of the first line that has
// anyone, so within a line a burst is served in arrival order and nobody starves behind later arrivals.
// A line passed over Patience times in a row while it waited gets the next place, so no line starves the
// ones behind it without bound either. A newcomer that finds the queue full takes the place of the latest
// arrival of a line behind its own, who is turned away; with nobody behind it, the newcomer is turned
// away. The realm runs its password hashes through one, so a flood of logins costs a few cores and their
// memory, never the whole machine, and the logins of addresses that never failed go before a flood's.
#include <condition_variable>
#include <list>
#include <mutex>

namespace vrel {

class Gate {
public:
    /** The lines, in the order they are served. */
    enum class Line { First, Second, Third };
    /** Places handed to lines in front of one that waits before it gets one itself. */
    static constexpr int Patience = 3;

    Gate(int width, int queue, int wait) noexcept : width_(width < 1 ? 1 : width), queue_(queue), wait_(wait) {}
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    /** Holds a place while it lives; false when the gate turned it away. */
    class Pass {
    public:
        explicit Pass(Gate &gate, Line line = Line::Third);
        ~Pass();
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        explicit operator bool() const noexcept { return held_; }

    private:
        Gate &gate_;
        bool held_ = false;
    };

    int inside() const;
    /** In every line. */
    int waiting() const;
    /** In the line. */
    int waiting(Line line) const;

private:
    static constexpr int Lines = 3;
    /** One in line, on its own stack: given its place by the holder that leaves, or turned away by a
     *  newcomer of a line in front. */
    struct Waiter {
        enum { Waiting, Admitted, TurnedAway } state = Waiting;
        std::condition_variable ready;
    };

    /** The line whose eldest gets a place that came free; -1 when nobody waits. The mutex is held. */
    int next();
    /** Turns away the latest arrival of the hindmost line behind line that has anyone; false when none
     *  has. The mutex is held. */
    bool turnAwayBehind(int line);
    int waitingNow() const noexcept;

    const int width_, queue_, wait_;
    mutable std::mutex mutex_;
    std::list<Waiter *> lines_[Lines];
    int skipped_[Lines] = {}; // places handed to lines in front while this one waited
    int inside_ = 0;
};

} // namespace vrel
