#pragma once
// Named background jobs of the monitoring engine: one-shot jobs after a delay, jobs at an absolute time
// and periodic jobs aligned to the wall clock. The scheduler's own event loop, on a thread of its own,
// only times the tasks; a due task is handed to a dispatcher whose workers run it. A task never runs
// twice at once: a firing that comes while the previous run is still going is dropped.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vrel {

class Dispatcher;
class Scheduler;

class Task {
public:
    using Worker = void (*)(Task &task);
    enum Type { Task_None = 0, Task_Once, Task_At, Task_Periodic };
    enum State { Task_Initial = 0, Task_Started, Task_Canceled };

    ~Task();
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    /** Fires once, seconds after start or restart; on a started task it changes the next restart's delay. */
    void once(double seconds);
    /** Fires once at time (seconds since the epoch); a time already past fires at once. */
    void at(double time);
    /** Fires at every offset + k * interval seconds since the epoch. */
    void periodic(double offset, double interval);
    void setWorker(Worker worker);
    void setData(void *data) noexcept { data_ = data; }
    void *getData() const noexcept { return data_; }
    const char *getName() const noexcept { return name_.c_str(); }
    double getOffset() const noexcept { return offset_; }
    double getInterval() const noexcept { return interval_; }
    bool isStarted() const noexcept { return state_ == Task_Started; }
    /** A run is going or handed to the workers; after cancel, the owner waits for this to end before
     *  it frees the task's data. */
    bool isRunning() const noexcept { return running_.load(); }
    /** When the last run began, seconds since the epoch; 0 before the first. */
    double lastRun() const noexcept { return lastRun_.load(); }
    /** The next firing time of an armed task, seconds since the epoch; 0 when not armed. */
    double nextRun();

    void start();
    /** Re-arms a started task: a one-shot fires offset seconds from now, whether or not it fired. A
     *  cancelled task stays cancelled. */
    void restart();
    /** Makes a started one-shot task fire within seconds from now: re-armed to fire then (and that
     *  delay kept for later restarts) unless it is armed to fire sooner already. Callers on several
     *  threads may move one task at once; the earliest time wins. False when it stays as it was. */
    bool runWithin(double seconds);
    /** Disarms the task; a run in progress is not waited for. The record is reused by a later task. */
    void cancel();
    /** Cancels the task, then waits until a run that had begun or was handed to a worker has ended: what
     *  the worker uses may be freed afterwards. Never called from the task's own worker. */
    void cancelAndWait();

private:
    friend class Scheduler;
    struct Watcher;
    explicit Task(Scheduler *scheduler);
    void arm_();
    void reset_() noexcept;
    static void fire_(Task *task);

    std::unique_ptr<Watcher> watcher_;
    std::string name_;
    Type type_ = Task_None;
    void *data_ = nullptr;
    double offset_ = 0;
    double interval_ = 0;
    State state_ = Task_Initial;
    bool isavailable_ = false;
    Worker worker_ = nullptr;
    std::atomic<double> lastRun_{0};
    std::atomic<bool> running_{false};
    Scheduler *scheduler_;
};

class Scheduler {
public:
    /** Starts the loop thread; at most threads workers run tasks, each leaving after 60 s idle. */
    explicit Scheduler(int threads);
    /** Stops the loop, lets runs in progress and runs already handed to the workers end, then frees. */
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    /** A new task named by the format (type none, state initial), or null while stopping. The scheduler
     *  owns it; a cancelled record that is not running is reused. */
    Task *task(const char *name, ...) __attribute__((format(printf, 2, 3)));

private:
    friend class Task;
    struct Loop;
    void run_();
    void wake_() noexcept;
    static void worker_(void *task);

    std::unique_ptr<Loop> loop_;
    bool stop_ = false;
    std::mutex lock_; // held by the loop thread except while it waits for events
    std::thread thread_;
    std::deque<std::unique_ptr<Task>> tasks_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

} // namespace vrel
