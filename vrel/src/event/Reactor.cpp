#include "event/Reactor.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ev.h>
#include <mutex>
#include <sys/wait.h>
#include <vector>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

// Records behind the public handles: the libev watchers stay out of the header. Their callbacks run
// inside libev's frames, so each one goes through guarded(), which logs an exception there and lets the
// loop go on.

namespace {

struct Slot final : EventHandler {
    ev_io io;
    // A one-shot watcher that has fired stays with the kernel, parked: registered again for the same
    // events it only wakes up, so a kept connection costs no epoll_ctl per request. An event that comes
    // while it is parked stops it for real.
    bool parked = false;
    ev_timer timer; // the inactivity time-out; repeat equals the time-out so it can be restarted
    ev_cleanup cleanup;

    Slot() {
        ev_init(&io, ioCallback);
        ev_init(&timer, timeoutCallback);
        ev_init(&cleanup, cleanupCallback);
        io.data = timer.data = cleanup.data = this;
    }
    void stopWatchers(struct ev_loop *loop) noexcept {
        ev_io_stop(loop, &io);
        ev_timer_stop(loop, &timer);
        ev_cleanup_stop(loop, &cleanup);
        parked = false;
    }
    void park(struct ev_loop *loop) noexcept {
        ev_timer_stop(loop, &timer);
        ev_cleanup_stop(loop, &cleanup);
        parked = true;
    }
    void clear() noexcept {
        persistent_ = false;
        state_ = 0;
        data_ = nullptr;
        timeout_ = -1;
    }
    void reset(int descriptor) noexcept {
        clear();
        handle_ = descriptor;
        priority_ = 0;
        handle_event_ = nullptr;
    }
    static void ioCallback(struct ev_loop *loop, ev_io *w, int revents) noexcept;
    static void timeoutCallback(struct ev_loop *loop, ev_timer *w, int revents) noexcept;
    static void cleanupCallback(struct ev_loop *loop, ev_cleanup *w, int revents) noexcept;
};

// The pooled records: taken with take(), handed back to the pool when done.
template <class Base>
struct Pooled : Base {
    typename Base::Handler handler() const noexcept { return this->handler_; }
    bool isDone() const noexcept { return this->done_; }
    void setDone(bool done) noexcept { this->done_ = done; }
    void take(int id) noexcept {
        this->id_ = id;
        this->done_ = false;
        this->data_ = nullptr;
        this->handler_ = nullptr;
    }
};

struct TimerRecord final : Pooled<Timer> {
    ev_timer w;
    TimerRecord() {
        ev_init(&w, callback);
        w.data = this;
    }
    static void callback(struct ev_loop *loop, ev_timer *w, int revents) noexcept;
};

struct ChildRecord final : Pooled<Child> {
    ev_child w;
    ChildRecord() {
        ev_init(&w, callback);
        w.data = this;
    }
    static void callback(struct ev_loop *loop, ev_child *w, int revents) noexcept;
};

struct PeriodicRecord final : Pooled<Periodic> {
    ev_periodic w;
    PeriodicRecord() {
        ev_init(&w, callback);
        ev_periodic_set(&w, 0., 0., nullptr);
        w.data = this;
    }
    static void callback(struct ev_loop *loop, ev_periodic *w, int revents) noexcept;
};

struct SignalRecord final : SignalHandler {
    ev_signal w;
    SignalRecord() {
        ev_init(&w, callback);
        w.data = this;
    }
    void setRemoved(bool removed) noexcept { removed_ = removed; }
    static void callback(struct ev_loop *loop, ev_signal *w, int revents) noexcept;
};

template <class R>
using Pool = std::vector<std::unique_ptr<R>>;

// Caller holds the reactor's mutex. A record's id is its position, fixed for the life of the pool.
template <class R>
R *acquire(Pool<R> &pool) {
    for (auto &r : pool) {
        if (r->isDone()) {
            r->take(r->getId());
            return r.get();
        }
    }
    R *r = pool.emplace_back(std::make_unique<R>()).get();
    r->take((int)pool.size() - 1);
    return r;
}


const char *backendName(unsigned backend) noexcept {
    switch (backend) {
    case EVBACKEND_SELECT: return "select";
    case EVBACKEND_POLL: return "poll";
    case EVBACKEND_EPOLL: return "epoll";
    case EVBACKEND_KQUEUE: return "kqueue";
    case EVBACKEND_DEVPOLL: return "devpoll";
    case EVBACKEND_PORT: return "port";
    case 64: return "linuxaio";
    case 128: return "iouring";
    default: return "unknown";
    }
}

// A child's exit reaches the loop only as SIGCHLD, which the kernel gives to one thread of the process,
// by preference the one that forked the child. A signal that never reaches libev's handler (the thread
// sanitizer drops one taken by a thread that is ending) would leave the exit unseen until the next
// child's signal, for ever for the last child. So while children are watched the loop looks this often
// for an exited child and, when one is there, goes on as if the signal had come.
constexpr double ChildCheckSeconds = 1.0;

std::mutex creationMutex;
std::atomic<Reactor *> instance{nullptr};

} // namespace

struct ReactorState {
    std::atomic<bool> idle{true};
    int max = 0;
    Pool<ChildRecord> children;
    Pool<PeriodicRecord> periodics;
    Pool<SignalRecord> signals;
    Pool<TimerRecord> timers;
    std::recursive_mutex mutex; // held by the loop thread except while it waits in the kernel
    struct ev_loop *loop = nullptr;
    ev_async wakeup;
    ev_timer childCheck; // repeats while a child watcher is active
    bool breakRequested = false;
    std::unique_ptr<Slot[]> slots;

    void wake() noexcept { ev_async_send(loop, &wakeup); }

    static ReactorState *of(struct ev_loop *loop) noexcept { return static_cast<ReactorState *>(ev_userdata(loop)); }
    static void release(struct ev_loop *loop) noexcept { of(loop)->mutex.unlock(); }
    static void acquire(struct ev_loop *loop) noexcept { of(loop)->mutex.lock(); }
    // Wakes the loop for watchers started by other threads, and ends it for a stop from another thread.
    static void wakeupCallback(struct ev_loop *loop, ev_async *, int) noexcept {
        ReactorState *s = of(loop);
        if (s->breakRequested) {
            s->breakRequested = false;
            ev_break(loop, EVBREAK_ALL);
        }
    }

    // Runs every ChildCheckSeconds while children are watched (see there).
    static void childCheckCallback(struct ev_loop *loop, ev_timer *w, int) noexcept {
        ReactorState *s = of(loop);
        bool watching = false;
        for (auto &r : s->children)
            watching = watching || ev_is_active(&r->w);
        if (!watching) {
            ev_timer_stop(loop, w);
            return;
        }
        // WNOWAIT leaves the child a zombie: libev reaps it and reports it to its watcher as it does for
        // the signal itself.
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            ev_feed_signal_event(loop, SIGCHLD);
    }
};

namespace {

// The last resort around every callback: no exception crosses libev's frames, and one owner's failure
// never stops the loop for the others. Owners catch what they expect themselves; this only logs.
template <class F>
void guarded(F &&f) noexcept {
    try {
        f();
    } catch (...) {
        Caught c = Caught::current();
        Error::error("Reactor: %s raised in a callback -- %s\n", c.name, c.message);
    }
}

void Slot::ioCallback(struct ev_loop *loop, ev_io *w, int revents) noexcept {
    guarded([&] {
        Slot *h = static_cast<Slot *>(w->data);
        VREL_ASSERT(w->fd == h->handle_);
        if (h->parked) { // nobody waits for this event now
            h->stopWatchers(loop);
            return;
        }
        if (!h->persistent_) {
            h->park(loop);
        } else if (h->timeout_ > 0) {
            ev_now_update(loop);
            ev_timer_again(loop, &h->timer); // inactivity: every event pushes the time-out back
        }
        h->handle_event_(h, revents & (EV_READ | EV_WRITE));
    });
}

void Slot::timeoutCallback(struct ev_loop *loop, ev_timer *w, int) noexcept {
    guarded([&] {
        Slot *h = static_cast<Slot *>(w->data);
        h->stopWatchers(loop);
        h->handle_event_(h, EventHandler::Timeout);
    });
}

void Slot::cleanupCallback(struct ev_loop *loop, ev_cleanup *w, int) noexcept {
    guarded([&] {
        Slot *h = static_cast<Slot *>(w->data);
        ev_cleanup_stop(loop, w);
        if (h->handle_event_)
            h->handle_event_(h, EventHandler::Stop);
    });
}

// A handler may stop the reactor, which frees every record: nothing touches the record after the call.

void TimerRecord::callback(struct ev_loop *, ev_timer *w, int) noexcept {
    guarded([&] {
        TimerRecord *r = static_cast<TimerRecord *>(w->data);
        Timer::Handler handler = r->handler();
        if (w->repeat == 0)
            r->setDone(true);
        if (handler)
            handler(r);
    });
}

void ChildRecord::callback(struct ev_loop *loop, ev_child *w, int) noexcept {
    guarded([&] {
        ChildRecord *r = static_cast<ChildRecord *>(w->data);
        Child::Handler handler = r->handler();
        int status = w->rstatus;
        if (w->pid != 0) { // that child has gone: the record is free again
            ev_child_stop(loop, w);
            r->setDone(true);
        }
        if (handler)
            handler(r, status);
    });
}

void PeriodicRecord::callback(struct ev_loop *, ev_periodic *w, int) noexcept {
    guarded([&] {
        PeriodicRecord *r = static_cast<PeriodicRecord *>(w->data);
        Periodic::Handler handler = r->handler();
        if (w->interval == 0)
            r->setDone(true);
        if (handler)
            handler(r);
    });
}

void SignalRecord::callback(struct ev_loop *, ev_signal *w, int) noexcept {
    guarded([&] {
        SignalRecord *r = static_cast<SignalRecord *>(w->data);
        if (r->handler_)
            r->handler_(r, w->signum);
    });
}

// Starts a pooled watcher under the mutex, from any thread, and wakes the loop for it.
template <class R, class Start>
int arm(ReactorState *s, R *r, const char *kind, Start start) {
    if (!r->handler()) {
        Error::debug("No handle_event method set in %s - 0x%p\n", kind, (void *)r);
        return -1;
    }
    std::lock_guard lock(s->mutex);
    r->setDone(false);
    start(s->loop, &r->w);
    s->wake();
    return r->getId();
}

// Stops the watcher of that id and gives its record back to the pool; an unknown id does nothing.
template <class R, class Stop>
void disarm(ReactorState *s, Pool<R> &pool, int id, Stop stop) {
    std::lock_guard lock(s->mutex);
    if (id >= 0 && (size_t)id < pool.size()) {
        R *r = pool[(size_t)id].get();
        stop(s->loop, &r->w);
        r->setDone(true);
    }
}

} // namespace

long Periodic::nextRun() const noexcept {
    return (long)ev_periodic_at(&static_cast<const PeriodicRecord *>(this)->w);
}

/* -------------------------------------------------------------- Reactor */

Reactor::Reactor(bool main) : s_(std::make_unique<ReactorState>()) {
    ReactorState *s = s_.get();
    s->max = ContainerGlobals::Concurrency > 0 ? ContainerGlobals::Concurrency : 0;
    s->loop = main ? ev_default_loop(EVFLAG_AUTO) : ev_loop_new(EVFLAG_AUTO | EVFLAG_NOSIGMASK);
    if (!s->loop)
        THROW_PLAIN(AssertException, "Cannot create the event loop\n");
    s->slots = std::make_unique<Slot[]>((size_t)s->max);
    for (int i = 0; i < s->max; i++)
        s->slots[(size_t)i].reset(i);
    ev_set_userdata(s->loop, s);
    ev_set_loop_release_cb(s->loop, &ReactorState::release, &ReactorState::acquire);
    ev_async_init(&s->wakeup, &ReactorState::wakeupCallback);
    ev_async_start(s->loop, &s->wakeup);
    ev_init(&s->childCheck, &ReactorState::childCheckCallback);
    s->childCheck.repeat = ChildCheckSeconds;
}

Reactor::~Reactor() = default;

Reactor *Reactor::getInstance() {
    Reactor *r = instance.load();
    if (r)
        return r;
    std::lock_guard guard(creationMutex);
    r = instance.load();
    if (!r) {
        r = new Reactor(true);
        instance.store(r);
    }
    return r;
}

void Reactor::free() {
    std::lock_guard guard(creationMutex);
    Reactor *r = instance.load();
    if (!r)
        return;
    r->stop();
    r->destroyLoop_();
    instance.store(nullptr);
    delete r;
}

Reactor *Reactor::create() { return new Reactor(false); }

void Reactor::destroy(Reactor *r) noexcept {
    if (!r)
        return;
    r->stop();
    r->destroyLoop_();
    delete r;
}

void Reactor::destroyLoop_() noexcept {
    ReactorState *s = s_.get();
    std::lock_guard lock(s->mutex);
    ev_async_stop(s->loop, &s->wakeup);
    ev_loop_destroy(s->loop); // handlers still registered hear Stop now
}

void Reactor::start() {
    ReactorState *s = s_.get();
    bool idle = true;
    if (!s->idle.compare_exchange_strong(idle, false))
        return;
    Error::debug("Starting Reactor using %s (max concurrent connections = %d)\n", backendName(ev_backend(s->loop)),
                 s->max);
    {
        std::lock_guard lock(s->mutex);
        ev_run(s->loop, 0);
    }
    s->idle.store(true);
}

void Reactor::stop() {
    ReactorState *s = s_.get();
    if (s->idle.load())
        return;
    std::lock_guard lock(s->mutex);
    // Cleanup watchers stay, so the owners hear Stop when the loop is destroyed.
    for (int i = 0; i < s->max; i++) {
        Slot &h = s->slots[(size_t)i];
        if (ev_is_active(&h.io)) {
            ev_io_stop(s->loop, &h.io);
            ev_timer_stop(s->loop, &h.timer);
        }
        h.parked = false;
    }
    for (auto &r : s->children)
        ev_child_stop(s->loop, &r->w);
    s->children.clear();
    ev_timer_stop(s->loop, &s->childCheck);
    for (auto &r : s->timers)
        ev_timer_stop(s->loop, &r->w);
    s->timers.clear();
    for (auto &r : s->periodics)
        ev_periodic_stop(s->loop, &r->w);
    s->periodics.clear();
    for (auto &r : s->signals)
        ev_signal_stop(s->loop, &r->w);
    s->signals.clear();
    s->breakRequested = true;
    ev_break(s->loop, EVBREAK_ALL);
    s->wake();
    s->idle.store(true);
    Error::debug("Reactor stopped\n");
}

bool Reactor::isRunning() const noexcept { return !s_->idle.load(); }

void Reactor::lock() { s_->mutex.lock(); }

void Reactor::unlock() noexcept { s_->mutex.unlock(); }

EventHandler *Reactor::createHandler(int descriptor) {
    ReactorState *s = s_.get();
    if (descriptor >= s->max) {
        Error::error("Error: Reached max concurrent connection\n");
        errno = EMFILE;
        return nullptr;
    }
    if (descriptor < 0) {
        Error::error("Error: Invalid value for handle - %d\n", descriptor);
        errno = EINVAL;
        return nullptr;
    }
    Slot &h = s->slots[(size_t)descriptor];
    h.stopWatchers(s->loop); // an owner that closed its descriptor without removing the handler
    h.reset(descriptor);
    return &h;
}

void Reactor::forget(int descriptor) noexcept {
    ReactorState *s = s_.get();
    if (descriptor >= 0 && descriptor < s->max) {
        Slot &h = s->slots[(size_t)descriptor];
        h.stopWatchers(s->loop);
        h.clear();
    }
}

EventHandler *Reactor::reuseHandler(int descriptor) {
    ReactorState *s = s_.get();
    if (descriptor < 0 || descriptor >= s->max)
        return createHandler(descriptor);
    Slot &h = s->slots[(size_t)descriptor];
    if (!h.parked || !ev_is_active(&h.io))
        return createHandler(descriptor);
    h.clear();
    return &h;
}

bool Reactor::registerHandler(EventHandler *handler, int events) {
    VREL_ASSERT(handler);
    VREL_ASSERT(handler->handle_event_);
    struct ev_loop *loop = s_->loop;
    Slot *h = static_cast<Slot *>(handler);
    int wanted = events & (EV_READ | EV_WRITE);
    if (h->parked && ev_is_active(&h->io) && (h->io.events & (EV_READ | EV_WRITE)) == wanted && h->io.fd == h->handle_ &&
        ev_priority(&h->io) == h->priority_) {
        h->parked = false; // the kernel still watches it for just these events
    } else {
        ev_io_stop(loop, &h->io);
        h->parked = false;
        ev_io_set(&h->io, h->handle_, wanted);
        ev_set_priority(&h->io, h->priority_);
        ev_io_start(loop, &h->io);
    }
    ev_cleanup_start(loop, &h->cleanup);
    if (h->timeout_ > 0) {
        ev_now_update(loop);
        ev_timer_stop(loop, &h->timer);
        ev_timer_set(&h->timer, h->timeout_, h->timeout_);
        ev_timer_start(loop, &h->timer);
    }
    return true;
}

void Reactor::removeHandler(EventHandler *handler) {
    VREL_ASSERT(handler);
    Slot *h = static_cast<Slot *>(handler);
    h->stopWatchers(s_->loop);
    h->clear();
}

Timer *Reactor::createTimer() {
    std::lock_guard lock(s_->mutex);
    return acquire(s_->timers);
}

int Reactor::scheduleTimer(Timer *timer, uint64_t delay, uint64_t repeat) {
    VREL_ASSERT(timer);
    return arm(s_.get(), static_cast<TimerRecord *>(timer), "timer", [=](struct ev_loop *loop, ev_timer *w) {
        ev_now_update(loop);
        ev_timer_stop(loop, w);
        ev_timer_set(w, (double)delay / 1000., (double)repeat / 1000.);
        ev_timer_start(loop, w);
    });
}

void Reactor::cancelTimer(int id) { disarm(s_.get(), s_->timers, id, ev_timer_stop); }

Child *Reactor::createChild() {
    std::lock_guard lock(s_->mutex);
    return acquire(s_->children);
}

int Reactor::watchChild(Child *child, pid_t pid) {
    VREL_ASSERT(child);
    VREL_ASSERT(pid >= 0);
    return arm(s_.get(), static_cast<ChildRecord *>(child), "child", [=](struct ev_loop *loop, ev_child *w) {
        ev_child_stop(loop, w);
        ev_child_set(w, pid, 0);
        ev_child_start(loop, w);
        ev_timer *check = &ReactorState::of(loop)->childCheck;
        if (!ev_is_active(check))
            ev_timer_again(loop, check);
    });
}

void Reactor::cancelChild(int id) { disarm(s_.get(), s_->children, id, ev_child_stop); }

Periodic *Reactor::createPeriodic() {
    std::lock_guard lock(s_->mutex);
    return acquire(s_->periodics);
}

int Reactor::schedulePeriodic(Periodic *periodic, uint64_t offset, uint64_t interval) {
    VREL_ASSERT(periodic);
    return arm(s_.get(), static_cast<PeriodicRecord *>(periodic), "periodic",
               [=](struct ev_loop *loop, ev_periodic *w) {
                   ev_periodic_stop(loop, w);
                   ev_periodic_set(w, (double)offset / 1000., (double)interval / 1000., nullptr);
                   ev_periodic_start(loop, w);
               });
}

void Reactor::cancelPeriodic(int id) { disarm(s_.get(), s_->periodics, id, ev_periodic_stop); }

int Reactor::countTimers() {
    std::lock_guard lock(s_->mutex);
    return (int)s_->timers.size();
}

int Reactor::countChildren() {
    std::lock_guard lock(s_->mutex);
    return (int)s_->children.size();
}

SignalHandler *Reactor::createSignalHandler() {
    std::lock_guard lock(s_->mutex);
    return s_->signals.emplace_back(std::make_unique<SignalRecord>()).get();
}

bool Reactor::registerSignalHandler(SignalHandler *signalHandler, int signum) {
    VREL_ASSERT(signalHandler);
    if (!signalHandler->handler_) {
        Error::debug("No handle_event method set in handler - 0x%p\n", (void *)signalHandler);
        return false;
    }
    auto *r = static_cast<SignalRecord *>(signalHandler);
    std::lock_guard lock(s_->mutex);
    ev_signal_stop(s_->loop, &r->w);
    ev_set_priority(&r->w, r->getPriority());
    r->setRemoved(false);
    ev_signal_set(&r->w, signum);
    ev_signal_start(s_->loop, &r->w);
    s_->wake();
    return true;
}

void Reactor::removeSignalHandler(SignalHandler *signalHandler) {
    VREL_ASSERT(signalHandler);
    auto *r = static_cast<SignalRecord *>(signalHandler);
    std::lock_guard lock(s_->mutex);
    ev_signal_stop(s_->loop, &r->w);
    r->setRemoved(true);
}

} // namespace vrel
