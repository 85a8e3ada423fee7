#include "process/Process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "event/Reactor.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "base/Error.hpp"
#include "system/System.hpp"
#include "thread/Dispatcher.hpp"

namespace vrel {

namespace {

// The command threads: exit and time-out callbacks never run on the reactor thread.
Dispatcher &commandThreads() {
    static Dispatcher dispatcher(5, 5, [](void *item) { Process::invokeHandler(static_cast<Process::Handler *>(item)); });
    return dispatcher;
}

// Runs on the reactor thread, inside libev: nothing may escape. False when the handler is not queued.
bool queue(Process::Handler *handler) noexcept {
    try {
        return commandThreads().add(handler);
    } catch (...) {
        Caught c = Caught::current();
        Error::error("Command: cannot queue a callback -- %s: %s\n", c.name, c.message);
        return false;
    }
}

// A stream on a pipe end, made once even when two callbacks ask at the same time.
template <class Stream>
Stream *streamOn(std::once_flag &once, std::unique_ptr<Stream> &slot, int descriptor) {
    std::call_once(once, [&] {
        if (descriptor >= 0)
            slot = std::make_unique<Stream>(descriptor);
    });
    return slot.get();
}

// Children between the fork and the exit. Its lock is taken inside the reactor's, never around it.
struct Running {
    std::mutex mutex;
    std::unordered_set<Process *> processes;
};

Running &running() {
    static Running r;
    return r;
}

/** After the group was killed: how long a child that does not die is waited for before it is left. */
constexpr auto KilledGrace = std::chrono::seconds(5);
constexpr auto ReapPoll = std::chrono::milliseconds(20);

int exitStatusOf(int status) noexcept {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    if (WIFSTOPPED(status))
        return WSTOPSIG(status);
    return status;
}

} // namespace

Process::Process(const char *dir, int timeout, const Command::Callback callbacks[3], bool pipes) : timeout_(timeout) {
    for (int i = 0; i < 3; i++)
        handlers_[i] = Handler{-1, this, callbacks[i].data, callbacks[i].function};
    // One reference for the exit watch and one for each callback that holds the process on its own.
    setCount(1 + (callbacks[OnExec].function ? 1 : 0) + (callbacks[OnTimeout].function ? 1 : 0));
    if (pipes) {
        for (auto &p : pipes_) {
            if (pipe2(p, O_CLOEXEC) != 0) {
                int error = errno;
                closePipes_();
                THROW(AssertException, "Bad file descriptors -- %s", System::getError(error));
            }
        }
    }
    if (dir)
        dir_ = dir;
}

Process::~Process() {
    in_.reset();
    out_.reset();
    err_.reset();
    closePipes_();
}

void Process::closePipes_() noexcept {
    for (auto &p : pipes_)
        for (int &fd : p)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
}

void Process::closeChildEnds_() noexcept {
    // [0] is the child's standard input: it reads; [1] and [2] are its output: it writes.
    int childEnd[3] = {0, 1, 1};
    for (int i = 0; i < 3; i++) {
        int &mine = pipes_[i][1 - childEnd[i]];
        int &theirs = pipes_[i][childEnd[i]];
        if (theirs >= 0) {
            close(theirs);
            theirs = -1;
        }
        if (mine >= 0)
            fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    }
}

void Process::decrement() noexcept {
    if (decrementCount())
        delete this;
}

int Process::waitFor() const noexcept {
    running_.wait(true);
    return status_.load();
}

OutputStream *Process::getOutputStream() { return streamOn(inOnce_, in_, pipes_[Stdin][1]); }

InputStream *Process::getInputStream() { return streamOn(outOnce_, out_, pipes_[Stdout][0]); }

InputStream *Process::getErrorStream() { return streamOn(errOnce_, err_, pipes_[Stderr][0]); }

void Process::terminate() const noexcept { ::kill(pid_, SIGTERM); }

void Process::kill() const noexcept { ::kill(pid_, SIGKILL); }

void Process::killGroup() const noexcept {
    if (pid_ > 0) // never kill(-1) or the caller's own group
        ::kill(-pid_, SIGKILL);
}

void Process::invokeHandler(Handler *handler) {
    VREL_ASSERT(handler);
    Process *P = handler->process;
    VREL_ASSERT(P);
    Ref<Process> reference = Ref<Process>::adopt(P); // the handler's, given back when it returns
    handler->function(P, handler->data);
}

// The reactor calls both on its thread with its lock held, so they never run at the same time as each
// other or as Command::execute's registration.

void Process::onExit_(Child *child, int status) noexcept {
    Process *P = static_cast<Process *>(child->getData());
    P->handlers_[OnExit].id = -1; // the reactor has taken the record back
    delist_(P);
    P->exited_(exitStatusOf(status));
}

void Process::exited_(int status) noexcept {
    status_.store(status);
    running_.store(false);
    running_.notify_all();
    Handler &timeout = handlers_[OnTimeout];
    if (timeout.id >= 0) {
        Reactor::getInstance()->cancelTimer(timeout.id);
        timeout.id = -1;
        decrement(); // onTimeout will not run: the exit watch's reference keeps this alive here
    }
    Handler &exit = handlers_[OnExit];
    if (!exit.function || !queue(&exit))
        decrement();
}

void Process::enlist_(Process *process) {
    Running &r = running();
    std::lock_guard lock(r.mutex);
    r.processes.insert(process);
}

void Process::delist_(Process *process) noexcept {
    Running &r = running();
    std::lock_guard lock(r.mutex);
    r.processes.erase(process);
}

int Process::countRunning() {
    Running &r = running();
    std::lock_guard lock(r.mutex);
    return (int)r.processes.size();
}

int Process::endAll(int seconds) {
    VREL_ASSERT(seconds >= 0);
    // Taken from the reactor: their exits are this function's to see. A loop that still ran could reap
    // one of them before waitpid below does; that exit is then seen without its status.
    std::vector<Process *> left;
    if (countRunning() > 0) {
        Reactor *reactor = Reactor::getInstance();
        std::lock_guard lock(*reactor);
        Running &r = running();
        std::lock_guard guard(r.mutex);
        for (Process *P : r.processes) {
            reactor->cancelChild(P->handlers_[OnExit].id);
            P->handlers_[OnExit].id = -1;
            left.push_back(P);
        }
        r.processes.clear();
    }
    int ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool killed = false;
    while (!left.empty()) {
        for (auto it = left.begin(); it != left.end();) {
            Process *P = *it;
            int status = 0;
            pid_t pid = waitpid(P->pid_, &status, WNOHANG);
            if (pid == 0 || (pid < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            it = left.erase(it);
            P->exited_(pid > 0 ? exitStatusOf(status) : -1);
        }
        if (left.empty())
            break;
        auto now = std::chrono::steady_clock::now();
        if (!killed && now >= deadline) {
            // The whole group goes, the programs it started included.
            for (Process *P : left) {
                Error::error("Command: pid=%d still runs at the stop after %d s -- killing its process group\n",
                             P->pid_, seconds);
                P->killGroup();
                ended++;
            }
            killed = true;
            deadline = now + KilledGrace;
        } else if (killed && now >= deadline) {
            for (Process *P : left)
                Error::error("Command: pid=%d does not end after SIGKILL -- left behind\n", P->pid_);
            break;
        }
        std::this_thread::sleep_for(ReapPoll);
    }
    // The exit callbacks run to their end: the last of them frees its process.
    commandThreads().drain();
    return ended;
}

void Process::onTimeout_(Timer *timer) noexcept {
    Process *P = static_cast<Process *>(timer->getData());
    Handler &timeout = P->handlers_[OnTimeout];
    timeout.id = -1; // fired once: the reactor has taken the record back
    if (!queue(&timeout))
        P->decrement();
}

} // namespace vrel
