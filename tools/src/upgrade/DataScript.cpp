#include "upgrade/DataScript.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "io/InputStream.hpp"
#include "process/Command.hpp"
#include "process/Process.hpp"

using namespace vrel;

namespace corvan::DataScript {

namespace {

// Changed only by exchange from Running: the first of the exit and the time-out tells what happened.
std::atomic<int> rv{Running};

bool settle(Outcome outcome) noexcept {
    int running = Running;
    return rv.compare_exchange_strong(running, outcome);
}

void onExit(Process *process, void *) { settle(process->exitStatus() == 0 ? Done : Failed); }

void onTimeout(Process *process, void *) {
    // The script leads a session of its own, so its group holds whatever it started too. Once its
    // exit was seen first, the group may be gone and its number taken again: nothing is killed then.
    if (settle(TimedOut))
        ::kill(-process->getPid(), SIGKILL);
}

// Both pipes are read as data comes, so a script that fills one while we wait on the other never
// stalls. A descendant that keeps a pipe open past the script's end is not waited for.
void echo(Process *process, void *) {
    struct pollfd fds[2] = {{process->getInputStream()->getDescriptor(), POLLIN, 0},
                            {process->getErrorStream()->getDescriptor(), POLLIN, 0}};
    int open = 2;
    static char buffer[65536];
    while (open > 0) {
        int ready = poll(fds, 2, 250);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && rv.load() != Running)
            break;
        for (struct pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                fwrite(buffer, 1, (size_t)n, stdout);
                fflush(stdout);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                p.fd = -1;
                open--;
            }
        }
    }
}

} // namespace

Outcome run(const char *path, const char *protocol, const char *oldHome, const char *newHome, int timeout) {
    rv.store(Running);
    {
        Command command;
        command.setCommand(path, "-t", protocol, "-o", oldHome, "-n", newHome);
        command.setOnExit(onExit, nullptr);
        command.setOnTimeout(timeout, onTimeout, nullptr);
        command.setOnExec(echo, nullptr);
        command.execute();
    }
    while (rv.load() == Running)
        usleep(500);
    return (Outcome)rv.load();
}

} // namespace corvan::DataScript
