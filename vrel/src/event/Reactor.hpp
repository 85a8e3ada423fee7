#pragma once
// The process's event loop, on libev's default loop, and the extra loops that an HTTP connector runs on
// threads of its own (create/destroy: descriptors and timers only). Each watches descriptors for readiness (one
// EventHandler slot per descriptor), runs one-shot and repeating timers, wall-clock periodic watchers,
// child-process watchers and signal watchers, and calls the owners' callbacks on the loop thread. The
// HTTP connector, the loggers, external commands and the stop signals use the main one; the server's
// main thread runs it.
//
// Threads: descriptor handlers and signal watchers belong to the loop thread. Timers, child watchers
// and periodic watchers may be made, scheduled and cancelled from any thread: the loop holds the
// reactor's recursive mutex except while it waits in the kernel, and a watcher started from another
// thread wakes the loop so it takes effect at once.
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace vrel {

class Reactor;
struct ReactorState;

/** A descriptor's slot in the reactor. Never made or freed on its own: Reactor::createHandler hands it out. */
class EventHandler {
public:
    /** Event bits handed to the callback. */
    static constexpr int Read = 0x1;
    static constexpr int Write = 0x2;
    static constexpr int Timeout = 0x100;
    static constexpr int Stop = 0x40000; // the loop is being destroyed

    using Handler = void (*)(EventHandler *handler, int events);

    int getHandle() const noexcept { return handle_; }
    void setState(int state) noexcept { state_ = state; }
    int getState() const noexcept { return state_; }
    /** A one-shot handler (the default) hears one event and then nothing until registered again. Until
     *  then its descriptor stays with the kernel (see Reactor::reuseHandler); one that is closed must be
     *  removed first, or its slot made anew. */
    void setPersistent(bool persistent) noexcept { persistent_ = persistent; }
    bool getPersistent() const noexcept { return persistent_; }
    void setData(void *data) noexcept { data_ = data; }
    void *getData() const noexcept { return data_; }
    void setPriority(int priority) noexcept { priority_ = priority; }
    int getPriority() const noexcept { return priority_; }
    void setHandler(Handler handler) noexcept { handle_event_ = handler; }
    /** Inactivity time-out in milliseconds, taken into account at registration; 0 or less means none. */
    void setTimeout(long milliseconds) noexcept { timeout_ = milliseconds > 0 ? milliseconds / 1000. : -1; }
    /** The time-out in milliseconds, or -1 when none. */
    long getTimeout() const noexcept { return timeout_ > 0 ? (long)(timeout_ * 1000) : -1; }

protected:
    EventHandler() = default;
    ~EventHandler() = default;
    friend class Reactor;
    double timeout_ = -1; // seconds
    bool persistent_ = false;
    int state_ = 0;
    void *data_ = nullptr;
    int handle_ = -1;
    int priority_ = 0;
    Handler handle_event_ = nullptr;
};

/** The common part of the pooled watchers: an id fixed for the life of the reactor, the owner's data and
 *  the owner's handler. */
template <class HandlerType>
class PooledWatcher {
public:
    using Handler = HandlerType;
    int getId() const noexcept { return id_; }
    void setData(void *data) noexcept { data_ = data; }
    void *getData() const noexcept { return data_; }
    void setHandler(Handler handler) noexcept { handler_ = handler; }

protected:
    PooledWatcher() = default;
    ~PooledWatcher() = default;
    int id_ = 0;
    void *data_ = nullptr;
    bool done_ = false; // the pool may hand the record out again
    Handler handler_ = nullptr;
};

class Timer : public PooledWatcher<void (*)(Timer *timer)> {
protected:
    Timer() = default;
};

/** The handler's status is the child's wait status. */
class Child : public PooledWatcher<void (*)(Child *child, int status)> {
protected:
    Child() = default;
};

class Periodic : public PooledWatcher<void (*)(Periodic *periodic)> {
public:
    /** The next firing time, whole seconds since the epoch. */
    long nextRun() const noexcept;

protected:
    Periodic() = default;
};

class SignalHandler {
public:
    using Handler = void (*)(SignalHandler *signalHandler, int signum);
    void setPriority(int priority) noexcept { priority_ = priority; }
    int getPriority() const noexcept { return priority_; }
    void setData(void *data) noexcept { data_ = data; }
    void *getData() const noexcept { return data_; }
    void setHandler(Handler handler) noexcept { handler_ = handler; }

protected:
    SignalHandler() = default;
    ~SignalHandler() = default;
    friend class Reactor;
    void *data_ = nullptr;
    bool removed_ = false;
    int priority_ = 0;
    Handler handler_ = nullptr;
};

class Reactor {
public:
    /** The reactor, made on first use with ContainerGlobals::Concurrency descriptor slots. */
    static Reactor *getInstance();
    /** Stops the reactor and destroys its loop: every handler still registered hears Stop. Call it once
     *  the loop thread has left start(). */
    static void free();
    /** A loop of its own, beside the main one, for a thread that runs start() on it: descriptors and
     *  timers only (signals and children stay with the main loop). */
    static Reactor *create();
    /** Destroys a loop made by create() once its thread has left start(): handlers still registered hear Stop. */
    static void destroy(Reactor *reactor) noexcept;

    /** Runs the loop on the calling thread until stop(); does nothing when the loop already runs. A
     *  callback that raises is logged at level error, and the loop goes on serving the others. */
    void start();
    /** Stops every descriptor watcher, frees every pooled and signal watcher and ends the loop. */
    void stop();
    bool isRunning() const noexcept;

    /** The reactor's recursive mutex, which the loop holds while it runs callbacks: a caller that must
     *  make several calls with no callback in between (a fork and the watch of that child) holds it
     *  across them. Reactor is BasicLockable: std::lock_guard lock(*reactor). */
    void lock();
    void unlock() noexcept;

    /** The descriptor's slot, reset; null with errno EMFILE or EINVAL for a descriptor out of range. */
    EventHandler *createHandler(int descriptor);
    /**
     * The descriptor's slot, reset, for an owner that goes on watching the same open descriptor: a
     * one-shot handler that has fired stays with the kernel, so registering it again for the same events
     * costs no system call. Otherwise as createHandler. An owner that closes the descriptor removes the
     * handler first.
     */
    EventHandler *reuseHandler(int descriptor);
    /** Watches the handler's descriptor for events (Read, Write) and arms its time-out. */
    bool registerHandler(EventHandler *handler, int events);
    void removeHandler(EventHandler *handler);
    /** Stops whatever watches the descriptor, parked or not: its owner is about to close it. */
    void forget(int descriptor) noexcept;

    /** A record of the pool, reusing one that is done (fired once, finished or cancelled). */
    Timer *createTimer();
    /** Milliseconds; a repeat of 0 fires once. Returns the id, -1 without a handler. */
    int scheduleTimer(Timer *timer, uint64_t delay, uint64_t repeat);
    /** Stops the timer and gives its record back to the pool: the owner must not use it again. */
    void cancelTimer(int id);
    Child *createChild();
    /** Calls the handler when the child pid exits; the record then goes back to the pool. An exit whose
     *  SIGCHLD never reached the loop is still seen, about a second later. */
    int watchChild(Child *child, pid_t pid);
    void cancelChild(int id);
    Periodic *createPeriodic();
    /** Milliseconds since the epoch: fires at offset + k * interval; an interval of 0 fires once at offset. */
    int schedulePeriodic(Periodic *periodic, uint64_t offset, uint64_t interval);
    void cancelPeriodic(int id);
    /** Records in the timer and child pools, in use or free: what a long run must keep bounded. */
    int countTimers();
    int countChildren();

    SignalHandler *createSignalHandler();
    bool registerSignalHandler(SignalHandler *signalHandler, int signum);
    void removeSignalHandler(SignalHandler *signalHandler);

private:
    explicit Reactor(bool main);
    ~Reactor();
    void destroyLoop_() noexcept;
    std::unique_ptr<ReactorState> s_;
};

} // namespace vrel
