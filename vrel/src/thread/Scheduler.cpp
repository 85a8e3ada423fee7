/*
 * Runs timed tasks. One thread drives a libev loop while holding lock_, letting it go only while
 * the loop waits, and a Dispatcher pool runs the tasks' workers. Task methods change the timing
 * under lock_, arm an ev_timer or ev_periodic, and wake the loop through an async watcher. A
 * firing watcher calls fire_, which claims running_ and hands the task to the dispatcher; worker_
 * runs it and clears running_. cancel marks a record available, and task() reuses an available
 * record whose run has ended before making a new one; the scheduler keeps every record until it is
 * destroyed.
 */
#include "thread/Scheduler.hpp"

#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <ev.h>
#include <system_error>

#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "thread/Dispatcher.hpp"

namespace vrel {

namespace {
// Seconds an idle dispatcher worker waits before it leaves.
constexpr int IdleTimeout = 60;
}

// Loop callbacks run inside ev_run: nothing may be thrown through libev's frames.

struct Scheduler::Loop {
    struct ev_loop *loop = nullptr;
    ev_async wakeup;

    // The constructor stores the Scheduler as the loop's userdata.
    static Scheduler *of(struct ev_loop *loop) noexcept { return static_cast<Scheduler *>(ev_userdata(loop)); }
    // The lock is released while the loop waits for events, so task operations of other threads get in.
    static void release(struct ev_loop *loop) noexcept { of(loop)->lock_.unlock(); }
    // libev calls release before it blocks and acquire after it wakes; run_ already holds lock_
    // when ev_run starts.
    static void acquire(struct ev_loop *loop) noexcept { of(loop)->lock_.lock(); }
    static void wakeupCallback(struct ev_loop *loop, ev_async *, int) noexcept {
        // A wake-up only interrupts the wait so the loop sees re-armed watchers; only stop_ ends
        // the loop.
        if (of(loop)->stop_)
            ev_break(loop, EVBREAK_ALL);
    }
};

struct Task::Watcher {
    ev_timer timer;       // Task_Once
    ev_periodic periodic; // Task_At, Task_Periodic

    static void timerCallback(struct ev_loop *loop, ev_timer *w, int) noexcept {
        // arm_ also sets the repeat to offset_, so without this stop the timer would keep firing.
        ev_timer_stop(loop, w); // a one-shot fires once per arming
        Task::fire_(static_cast<Task *>(w->data));
    }
    static void periodicCallback(struct ev_loop *, ev_periodic *w, int) noexcept {
        Task::fire_(static_cast<Task *>(w->data));
    }
};

/* ------------------------------------------------------------------ Task */

Task::Task(Scheduler *scheduler) : watcher_(std::make_unique<Watcher>()), scheduler_(scheduler) {
    ev_timer_init(&watcher_->timer, Watcher::timerCallback, 0., 0.);
    ev_periodic_init(&watcher_->periodic, Watcher::periodicCallback, 0., 0., nullptr);
    watcher_->timer.data = this;
    watcher_->periodic.data = this;
}

Task::~Task() = default;

void Task::reset_() noexcept {
    name_.clear();
    type_ = Task_None;
    data_ = nullptr;
    offset_ = 0;
    interval_ = 0;
    state_ = Task_Initial;
    isavailable_ = false;
    worker_ = nullptr;
    // running_ is left as it is: task() only reuses records whose running_ is already false.
    lastRun_.store(0);
}

void Task::fire_(Task *t) {
    bool idle = false;
    // running_ goes from false to true in one step. For a 1-second periodic whose run goes from
    // t=1 to t=3.5, the firings at 2 and 3 are dropped and the one at 4 runs.
    if (!t->running_.compare_exchange_strong(idle, true))
        return; // the previous run has not ended: this firing is dropped
    bool added = false;
    try {
        added = t->scheduler_->dispatcher_->add(t);
    } catch (...) {
    }
    // A false result and a throw from add are treated alike: the flag is cleared so a later firing
    // can try again.
    if (!added) {
        t->running_.store(false);
        Error::error("Scheduler: could not add task '%s' to the dispatcher\n", t->name_.c_str());
    }
}

// The timing fields are read by the loop thread when it arms the task: they change under the lock.
void Task::once(double seconds) {
    std::lock_guard lock(scheduler_->lock_);
    // A task's type is fixed by its first timing call; calling a different one after that is an
    // assertion failure.
    VREL_ASSERT(type_ == Task_None || type_ == Task_Once);
    type_ = Task_Once;
    offset_ = seconds;
}

void Task::at(double time) {
    std::lock_guard lock(scheduler_->lock_);
    VREL_ASSERT(type_ == Task_None || type_ == Task_At);
    type_ = Task_At;
    offset_ = time;
}

void Task::periodic(double offset, double interval) {
    VREL_ASSERT(interval > 0);
    std::lock_guard lock(scheduler_->lock_);
    VREL_ASSERT(type_ == Task_None || type_ == Task_Periodic);
    type_ = Task_Periodic;
    offset_ = offset;
    interval_ = interval;
}

void Task::setWorker(Worker worker) {
    VREL_ASSERT(worker);
    worker_ = worker;
}

// Caller holds the scheduler's lock.
void Task::arm_() {
    struct ev_loop *loop = scheduler_->loop_->loop;
    // The loop time may be stale after a long sleep, and a timer's offset counts from it.
    ev_now_update(loop);
    switch (type_) {
    case Task_Once:
        ev_timer_stop(loop, &watcher_->timer);
        ev_timer_set(&watcher_->timer, offset_, offset_);
        ev_timer_start(loop, &watcher_->timer);
        break;
    case Task_At:
    case Task_Periodic:
        ev_periodic_stop(loop, &watcher_->periodic);
        // With an interval of 0, a libev periodic fires once at the absolute time offset_.
        ev_periodic_set(&watcher_->periodic, offset_, type_ == Task_At ? 0. : interval_, nullptr);
        ev_periodic_start(loop, &watcher_->periodic);
        break;
    case Task_None:
        break;
    }
    // Without the wake-up, the loop could keep sleeping past the new time it has not seen.
    scheduler_->wake_();
}

void Task::start() {
    VREL_ASSERT(isavailable_ == false);
    VREL_ASSERT(worker_);
    VREL_ASSERT(type_ != Task_None);
    VREL_ASSERT(state_ == Task_Initial);
    std::lock_guard lock(scheduler_->lock_);
    // After shut-down has begun, start does nothing and the state stays Task_Initial.
    if (scheduler_->stop_)
        return;
    arm_();
    state_ = Task_Started;
}

void Task::restart() {
    VREL_ASSERT(worker_);
    std::lock_guard lock(scheduler_->lock_);
    // A run that re-arms its own task while shut-down cancels it leaves it cancelled.
    if (scheduler_->stop_ || state_ == Task_Canceled)
        return;
    VREL_ASSERT(isavailable_ == false);
    VREL_ASSERT(state_ == Task_Started);
    arm_();
}

bool Task::runWithin(double seconds) {
    VREL_ASSERT(worker_);
    std::lock_guard lock(scheduler_->lock_);
    VREL_ASSERT(type_ == Task_Once);
    if (scheduler_->stop_ || state_ != Task_Started)
        return false;
    struct ev_loop *loop = scheduler_->loop_->loop;
    ev_now_update(loop);
    // Whoever moves the task, and in whatever order, the earliest time asked for stands.
    if (ev_is_active(&watcher_->timer) && ev_timer_remaining(loop, &watcher_->timer) <= seconds)
        return false;
    offset_ = seconds;
    arm_();
    return true;
}

void Task::cancel() {
    VREL_ASSERT(state_ != Task_Canceled);
    VREL_ASSERT(isavailable_ == false);
    std::lock_guard lock(scheduler_->lock_);
    struct ev_loop *loop = scheduler_->loop_->loop;
    // Stopping a watcher that is not active does nothing in libev. A run already handed to the
    // dispatcher still proceeds; cancelAndWait waits for it.
    ev_timer_stop(loop, &watcher_->timer);
    ev_periodic_stop(loop, &watcher_->periodic);
    isavailable_ = true;
    state_ = Task_Canceled;
    name_.clear();
    scheduler_->wake_();
}

void Task::cancelAndWait() {
    cancel();
    // running_ is cleared only after the worker returns, so called from the task's own run this
    // loop would not end.
    while (running_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double Task::nextRun() {
    std::lock_guard lock(scheduler_->lock_);
    struct ev_loop *loop = scheduler_->loop_->loop;
    if (type_ == Task_Once && ev_is_active(&watcher_->timer))
        return ev_now(loop) + ev_timer_remaining(loop, &watcher_->timer);
    if ((type_ == Task_At || type_ == Task_Periodic) && ev_is_active(&watcher_->periodic))
        return ev_periodic_at(&watcher_->periodic);
    return 0;
}

/* ------------------------------------------------------------- Scheduler */

Scheduler::Scheduler(int threads) : loop_(std::make_unique<Loop>()) {
    loop_->loop = ev_loop_new(EVFLAG_AUTO);
    if (!loop_->loop)
        THROW_PLAIN(AssertException, "Scheduler: cannot create the event loop\n");
    struct ev_loop *loop = loop_->loop;
    try {
        // A constructor that throws runs no destructor, so the loop is destroyed here before
        // rethrowing.
        dispatcher_ = std::make_unique<Dispatcher>(threads, IdleTimeout, &Scheduler::worker_);
    } catch (...) {
        ev_loop_destroy(loop);
        throw;
    }
    ev_set_userdata(loop, this);
    ev_set_loop_release_cb(loop, &Loop::release, &Loop::acquire);
    ev_async_init(&loop_->wakeup, &Loop::wakeupCallback);
    ev_async_start(loop, &loop_->wakeup);
    Error::debug("Starting Scheduler\n");
    try {
        // Started last, once everything run_ and the callbacks use has been set.
        thread_ = std::thread(&Scheduler::run_, this);
    } catch (const std::system_error &e) {
        ev_loop_destroy(loop);
        THROW(AssertException, "%s -- %s", "std::thread(&Scheduler::run_, this)", e.what());
    }
}

Scheduler::~Scheduler() {
    {
        std::lock_guard lock(lock_);
        // stop_ is set under the lock and the loop is woken; the callback then reads stop_ on the
        // loop thread, which holds the lock.
        stop_ = true;
        wake_();
    }
    thread_.join();
    // A run in progress, or a task already handed to the workers, ends before its record goes; once the
    // flag is taken no further run can start.
    for (auto &t : tasks_) {
        // exchange(true) waits for a current run and also makes fire_'s compare_exchange fail
        // afterwards, so no new run can start.
        while (t->running_.exchange(true))
            std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    tasks_.clear();
    Error::debug("Scheduler stopped\n");
    dispatcher_.reset();
    ev_loop_destroy(loop_->loop);
}

void Scheduler::run_() {
    // The thread's one top-level catch: what escapes the loop reaches the abort handler, logged.
    try {
        // Held for the loop's whole life, except between release and acquire.
        std::lock_guard lock(lock_);
        ev_run(loop_->loop, 0);
    } catch (...) {
        Exception::abortCurrent();
    }
}

void Scheduler::wake_() noexcept { ev_async_send(loop_->loop, &loop_->wakeup); }

Task *Scheduler::task(const char *name, ...) {
    VREL_ASSERT(name);
    char text[256];
    va_list ap;
    va_start(ap, name);
    // vsnprintf returns the full length it needs. A 300-character name gives n=300, so the string
    // is resized to 300 and formatted again with room for 301 bytes, which includes the
    // terminator.
    int n = vsnprintf(text, sizeof text, name, ap);
    va_end(ap);
    std::string formatted;
    if (n < (int)sizeof text) {
        formatted = text;
    } else {
        formatted.resize((size_t)n);
        va_start(ap, name);
        vsnprintf(formatted.data(), (size_t)n + 1, name, ap);
        va_end(ap);
    }
    std::lock_guard lock(lock_);
    if (stop_)
        return nullptr;
    Task *t = nullptr;
    for (auto &candidate : tasks_) {
        // A cancelled record is reused only once its last run has ended.
        if (candidate->isavailable_ && !candidate->running_.load()) {
            t = candidate.get();
            t->reset_();
            break;
        }
    }
    if (!t)
        t = tasks_.emplace_back(new Task(this)).get();
    t->name_ = std::move(formatted);
    return t;
}

void Scheduler::worker_(void *item) {
    Task *t = static_cast<Task *>(item);
    try {
        t->lastRun_.store(ev_time());
        t->worker_(*t);
    } catch (...) {
        Caught c = Caught::current();
        Error::error("Scheduler: task %s: %s: %s\n", t->name_.c_str(), c.name, c.message);
    }
    // Cleared even when the worker threw, so the next firing can run.
    t->running_.store(false);
}

} // namespace vrel
