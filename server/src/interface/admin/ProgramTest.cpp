#include "interface/admin/ProgramTest.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "process/Command.hpp"
#include "process/Process.hpp"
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

struct Run {
    Lines output;
    Lines error;
};

// Both streams in one poll: a program that fills its error pipe while nobody reads it would wait for
// ever, so neither stream is left unread while the other is.
void read(vrel::Process *process, void *data) {
    Run &run = *static_cast<Run *>(data);
    vrel::InputStream *out = process->getInputStream();
    vrel::InputStream *err = process->getErrorStream();
    if (!out || !err)
        return;
    struct pollfd fds[2] = {{out->getDescriptor(), POLLIN, 0}, {err->getDescriptor(), POLLIN, 0}};
    Lines *lines[2] = {&run.output, &run.error};
    int open = 2;
    int64_t deadline = vrel::Time::monotonicMilli() + Deadline * 1000LL;
    while (open > 0 && !run.output.full()) {
        int64_t left = deadline - vrel::Time::monotonicMilli();
        if (left <= 0) {
            process->killGroup();
            return;
        }
        int wait = (int)std::min<int64_t>(left, ReadTimeout * 1000LL);
        int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            if (wait < ReadTimeout * 1000)
                continue; // the deadline: the group goes at the top of the loop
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

void onDeadline(vrel::Process *process, void *) { process->killGroup(); }

} // namespace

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
    command.setOnExec(read, &run);
    // Also when reading ended early: a program still running at the deadline goes with its group.
    command.setOnTimeout(Deadline, onDeadline, nullptr);
    command.setCommand("/bin/sh", "-c", script ? script : "");
    command.execute();
    if (!run.output.empty())
        run.output.print(out);
    else if (!run.error.empty())
        run.error.print(out);
    else
        out.print("[No output]\r\n");
}

} // namespace corvan::ProgramTest
