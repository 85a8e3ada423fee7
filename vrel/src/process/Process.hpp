#pragma once
// A running child of Command::execute. The reactor sees its exit and its time-out on the loop thread and
// hands the command's callbacks to the command threads; each callback holds a reference (a Ref while
// it runs), so the process stays valid inside it, and the last one to finish frees it. Its users are
// the command callbacks.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "process/Command.hpp"
#include "util/Counted.hpp"

namespace vrel {

class Child;
class InputStream;
class OutputStream;
class Timer;

class Process : public Counted {
public:
    /** A callback bound to this process: what the command threads run. id is the reactor watch or
     *  timer of the callback, -1 when none. */
    struct Handler {
        int id = -1;
        Process *process = nullptr;
        void *data = nullptr;
        Command::Handler function = nullptr;
    };

    int getPid() const noexcept { return pid_; }
    int getTimeout() const noexcept { return timeout_; }
    /** The child's working directory, null for the server's. */
    const char *getDir() const noexcept { return dir_ ? dir_->c_str() : nullptr; }
    int getUid() const noexcept { return uid_; }
    int getGid() const noexcept { return gid_; }

    /** True from the fork until the exit is seen. */
    bool isRunning() const noexcept { return running_.load(); }
    /** Waits until the exit is seen, then gives the exit status: the exit code, or the number of the
     *  signal that ended the child. Never call it from the reactor thread. */
    int waitFor() const noexcept;
    int exitStatus() const noexcept { return waitFor(); }

    /** Streams on the child's standard input, output and error, made on first request. They exist only
     *  when the command had a callback (null otherwise); the descriptors are non-blocking, so a read waits
     *  up to the stream's time-out. A child that fills its output pipe waits until someone reads it. */
    OutputStream *getOutputStream();
    InputStream *getInputStream();
    InputStream *getErrorStream();

    /** SIGTERM to the child. */
    void terminate() const noexcept;
    /** SIGKILL to the child. */
    void kill() const noexcept;
    /** SIGKILL to the child's process group: the child leads a session of its own, so this takes the
     *  programs it started too. */
    void killGroup() const noexcept;

    /** The engine of the command threads: calls the handler's function, then drops its reference. */
    static void invokeHandler(Handler *handler);

    /** For the stop, once the reactor no longer runs (nobody else reaps a child then): waits up to
     *  seconds for the children still running, ends the process group of each that outlasts it, sees
     *  every exit as the reactor would (the exit callbacks run) and waits for the command threads, so
     *  that no process is left unfreed. Gives the number of children it had to end. */
    static int endAll(int seconds);
    /** Children forked whose exit has not been seen yet. */
    static int countRunning();

private:
    friend class Command;
    friend class Ref<Process>;
    friend struct std::default_delete<Process>;
    Process(const char *dir, int timeout, const Command::Callback callbacks[3], bool pipes);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    /** In the parent after the fork: closes the child's ends, makes the parent's non-blocking. */
    void closeChildEnds_() noexcept;
    void closePipes_() noexcept;
    void increment() noexcept { incrementCount(); }
    /** Drops one reference; the last frees the process. */
    void decrement() noexcept;
    static void onExit_(Child *child, int status) noexcept;
    /** Records the exit status and hands the exit callback on; the caller holds the exit watch's
     *  reference, which goes with it. */
    void exited_(int status) noexcept;
    /** Between the fork and the exit, under the reactor's lock. */
    static void enlist_(Process *process);
    static void delist_(Process *process) noexcept;
    static void onTimeout_(Timer *timer) noexcept;

    enum { OnExec, OnExit, OnTimeout };
    enum { Stdin, Stdout, Stderr };

    int pid_ = -1;
    int uid_ = -1;
    int gid_ = -1;
    std::atomic<int> status_{-1};
    int timeout_ = 0;
    /** [stream][0 read end, 1 write end]; -1 when no pipes were made or an end is closed. */
    int pipes_[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Made once even when two callbacks ask at the same time.
    std::once_flag inOnce_, outOnce_, errOnce_;
    std::unique_ptr<OutputStream> in_;
    std::unique_ptr<InputStream> out_;
    std::unique_ptr<InputStream> err_;
    std::atomic<bool> running_{false};
    std::optional<std::string> dir_;
    Handler handlers_[3];
};

} // namespace vrel
