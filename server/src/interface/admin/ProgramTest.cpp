#include "interface/admin/ProgramTest.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "event/Reactor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "process/Command.hpp"
#include "process/Process.hpp"
#include "system/System.hpp"
#include "util/Time.hpp"

namespace corvan::ProgramTest {

namespace {

/** The lines of one stream as a 256-byte line reader gives them: up to a newline (kept) or 255 bytes. */
class Lines {
public:
    void add(const char *data, size_t length) {
        for (size_t i = 0; i < length; i++) {
            partial_ += data[i];
            if (data[i] == '\n' || partial_.size() == 255)
                end();
        }
    }
    /** The stream closed: what it left without a newline is a line too. */
    void finish() {
        if (!partial_.empty())
            end();
    }
    /** More lines than are printed: nothing read later changes the answer. */
    bool full() const noexcept { return lines_.size() > (size_t)MaxLines; }
    bool empty() const noexcept { return lines_.empty(); }

    void print(vrel::OutputStream &out) const {
        for (size_t i = 0; i < lines_.size() && i < (size_t)MaxLines; i++)
            out.write(lines_[i].data(), lines_[i].size());
        if (full())
            out.print("\r\n[Output truncated after %d lines]\r\n", MaxLines);
    }

private:
    void end() {
        if (!full()) // one past the limit is kept, to know that there was more
            lines_.push_back(partial_);
        partial_.clear();
    }
    std::vector<std::string> lines_;
    std::string partial_;
};

// ---- The deadline of a program's process group, which outlives the shell

/** A try-out whose deadline has not come. */
struct Group {
    pid_t leader = 0;
    /** The shell until its exit callback runs: the process stays valid until that callback returns,
     *  and the callback takes the groups' lock. */
    vrel::Process *shell = nullptr;
    bool ended = false;
};

std::mutex groupsMutex;
std::unordered_map<uintptr_t, Group> groups;
uintptr_t lastGroup = 0;

void *asData(uintptr_t key) { return reinterpret_cast<void *>(key); }
uintptr_t asKey(void *data) { return reinterpret_cast<uintptr_t>(data); }

uintptr_t openGroup() {
    std::lock_guard lock(groupsMutex);
    groups[++lastGroup];
    return lastGroup;
}

void closeGroup(uintptr_t key) {
    std::lock_guard lock(groupsMutex);
    groups.erase(key);
}

void started(uintptr_t key, vrel::Process *shell) {
    std::lock_guard lock(groupsMutex);
    auto at = groups.find(key);
    if (at == groups.end())
        return;
    at->second.leader = shell->getPid();
    if (!at->second.ended)
        at->second.shell = shell;
}

void onExit(vrel::Process *, void *data) {
    std::lock_guard lock(groupsMutex);
    auto at = groups.find(asKey(data));
    if (at == groups.end())
        return;
    at->second.ended = true;
    at->second.shell = nullptr;
}

// On the reactor thread, which also sees the shell's exit: a shell still running there is not reaped.
void onDeadline(vrel::Timer *timer) {
    Group group;
    bool running = false;
    {
        std::lock_guard lock(groupsMutex);
        auto at = groups.find(asKey(timer->getData()));
        if (at == groups.end())
            return;
        group = at->second;
        running = group.shell && group.shell->isRunning();
        groups.erase(at);
    }
    if (group.leader <= 0)
        return;
    // The shell's number names its group until the shell is reaped, and after that for as long as any
    // process of the group lives: no new process gets a number in use as a group id. A process with
    // that number after the shell's end is someone else's, and so is its group.
    if (!running && (::kill(group.leader, 0) == 0 || errno != ESRCH))
        return;
    ::kill(-group.leader, SIGKILL);
}

void killAt(uintptr_t key, int64_t milliseconds) {
    vrel::Reactor *reactor = vrel::Reactor::getInstance();
    std::lock_guard lock(*reactor);
    vrel::Timer *timer = reactor->createTimer();
    timer->setData(asData(key));
    timer->setHandler(onDeadline);
    reactor->scheduleTimer(timer, static_cast<uint64_t>(std::max<int64_t>(0, milliseconds)), 0);
}

// ---- Reading

struct Run {
    uintptr_t group = 0;
    int64_t deadline = 0; // monotonic milliseconds
    Lines output;
    Lines error;
};

// Both streams in one poll: a program that fills its error pipe while nobody reads it would wait for
// ever, so neither stream is left unread while the other is.
void read(vrel::Process *process, void *data) {
    Run &run = *static_cast<Run *>(data);
    started(run.group, process);
    vrel::InputStream *out = process->getInputStream();
    vrel::InputStream *err = process->getErrorStream();
    if (!out || !err)
        return;
    struct pollfd fds[2] = {{out->getDescriptor(), POLLIN, 0}, {err->getDescriptor(), POLLIN, 0}};
    Lines *lines[2] = {&run.output, &run.error};
    int open = 2;
    while (open > 0 && !run.output.full()) {
        int64_t left = run.deadline - vrel::Time::monotonicMilli();
        if (left <= 0)
            return; // the group goes at once
        int wait = (int)std::min<int64_t>(left, ReadTimeout * 1000LL);
        int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            if (wait < ReadTimeout * 1000)
                continue; // the deadline: reading ends at the top of the loop
            return;       // the read time-out: what the program does later is its own until the deadline
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                lines[i]->add(buffer, (size_t)n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                lines[i]->finish();
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

} // namespace

int deadline() {
    static const int seconds = static_cast<int>(std::min(vrel::System::setting("CORVAN_PROGRAM_DEADLINE", 30), 86400LL));
    return seconds;
}

void setSampleEnvironment(vrel::Command &command) {
    long long now = vrel::Time::now();
    char date[64];
    vrel::Time::fmt(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", now);
    command.setEnv("VIGIL_EVENT", "A short string describing the event that occurred");
    command.setEnv("VIGIL_STATE", "1");
    command.setEnv("VIGIL_SERVICE", "The name of the service generating the event");
    command.setEnv("VIGIL_TIMESTAMP", std::to_string(now).c_str());
    command.setEnv("VIGIL_DATE", date);
    command.setEnv("VIGIL_HOST", "localhost");
    command.setEnv("VIGIL_ACTION", "The name of the action which was performed by Vigil");
    command.setEnv("VIGIL_DESCRIPTION", "A description of the event condition. I.e. why the event was sent");
}

void run(vrel::Command &command, const char *script, vrel::OutputStream &out) {
    Run run;
    run.deadline = vrel::Time::monotonicMilli() + deadline() * 1000LL;
    run.group = openGroup();
    try {
        command.setOnExec(read, &run);
        command.setOnExit(onExit, asData(run.group));
        command.setCommand("/bin/sh", "-c", script ? script : "");
        command.execute();
    } catch (...) {
        closeGroup(run.group);
        throw;
    }
    // Also when reading ended early, and when the shell has ended: what it started goes with its group.
    killAt(run.group, run.deadline - vrel::Time::monotonicMilli());
    if (!run.output.empty())
        run.output.print(out);
    else if (!run.error.empty())
        run.error.print(out);
    else
        out.print("[No output]\r\n");
}

} // namespace corvan::ProgramTest
