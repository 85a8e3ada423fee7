#pragma once
// A bound on costly work running at once: at most `width` holders pass, at most `queue` more wait in
// line, each at most `wait` milliseconds; the rest are turned away at once. A place that comes free goes
// to the eldest in line, so a burst larger than the width is served in arrival order, in rounds of the
// width, and nobody starves behind later arrivals. A holder may be let ahead: it waits in a line of its
// own, as long and as bounded, that is served first, so that a flood filling the other line never turns
// it away. The realm runs its password hashes through one, so a flood of logins costs a few cores and
// their memory, never the whole machine; the logins of addresses without recent failures go ahead.
#include <condition_variable>
#include <list>
#include <mutex>

namespace vrel {

class Gate {
public:
    Gate(int width, int queue, int wait) noexcept : width_(width < 1 ? 1 : width), queue_(queue), wait_(wait) {}
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    /** Holds a place while it lives; false when the gate turned it away. */
    class Pass {
    public:
        /** ahead: in the line served first. */
        explicit Pass(Gate &gate, bool ahead = false);
        ~Pass();
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;
        explicit operator bool() const noexcept { return held_; }

    private:
        Gate &gate_;
        bool held_ = false;
    };

    int inside() const;
    /** In both lines. */
    int waiting() const;

private:
    /** One in line, on its own stack: given its place by the holder that leaves. */
    struct Waiter {
        bool admitted = false;
        std::condition_variable ready;
    };

    const int width_, queue_, wait_;
    mutable std::mutex mutex_;
    std::list<Waiter *> ahead_, line_;
    int inside_ = 0;
};

} // namespace vrel
