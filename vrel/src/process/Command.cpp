#include "process/Command.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <new>
#include <pwd.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "event/Reactor.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "base/Error.hpp"
#include "process/Process.hpp"
#include "system/System.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

constexpr int MaxGroups = 1023;

// ---- The child between fork and exec. Another thread of the parent may have held any lock at the
// fork (the allocator's, the logger's, stdio's), so the child makes only async-signal-safe calls: no
// allocation, no logger, no stdio. A failure is written to its standard error with write(2).

struct ChildPlan {
    const char *path;
    char *const *args;
    char *const *env;
    const char *dir;
    bool pipes;
    int ends[3]; // the child's ends of the pipes for descriptors 0, 1 and 2
    int gid;
    int uid;
    const gid_t *groups;
    int ngroups;
    int maxDescriptors; // for kernels without close_range
};

class ChildMessage {
public:
    ChildMessage &operator<<(const char *s) noexcept {
        while (s && *s && length_ < sizeof text_)
            text_[length_++] = *s++;
        return *this;
    }
    ChildMessage &operator<<(long n) noexcept {
        char digits[24];
        int i = 0;
        unsigned long u = n < 0 ? 0UL - (unsigned long)n : (unsigned long)n;
        do {
            digits[i++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (n < 0 && length_ < sizeof text_)
            text_[length_++] = '-';
        while (i > 0 && length_ < sizeof text_)
            text_[length_++] = digits[--i];
        return *this;
    }
    void write() noexcept {
        size_t done = 0;
        while (done < length_) {
            ssize_t n = ::write(STDERR_FILENO, text_ + done, length_ - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    }

private:
    char text_[1024];
    size_t length_ = 0;
};

const char *errorText(int error) noexcept {
    const char *text = strerrordesc_np(error); // a constant text: no locale, no allocation
    return text ? text : "Unknown error";
}

[[noreturn]] void childExit(ChildMessage &message, int error) noexcept {
    message.write();
    _exit(error & 0xff);
}

void closeFrom(int lowest, int maxDescriptors) noexcept {
    if (close_range((unsigned)lowest, UINT_MAX, 0) == 0)
        return;
    for (int fd = lowest; fd < maxDescriptors; fd++)
        close(fd);
}

[[noreturn]] void runChild(const ChildPlan &p) noexcept {
    if (p.dir && chdir(p.dir) != 0) {
        int error = errno;
        ChildMessage m;
        m << "Command: subprocess cannot change working directory to '" << p.dir << "' -- " << errorText(error);
        childExit(m, error);
    }
    setsid();
    if (!p.pipes) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) {
            int error = errno;
            ChildMessage m;
            m << "Command: Cannot open /dev/null -- " << errorText(error);
            childExit(m, error);
        }
        for (int i = 0; i < 3; i++)
            if (fd != i)
                dup2(fd, i);
    } else {
        // An end that landed on 0, 1 or 2 (the parent had one of those closed) moves up first, so that
        // no dup2 below overwrites an end still to be placed.
        int ends[3];
        for (int i = 0; i < 3; i++)
            ends[i] = p.ends[i] < 3 ? fcntl(p.ends[i], F_DUPFD, 3) : p.ends[i];
        static const char *const names[] = {"stdin", "stdout", "stderr"};
        for (int i = 0; i < 3; i++) {
            if (dup2(ends[i], i) < 0) {
                ChildMessage m;
                m << "Command: dup2(" << names[i] << ") -- " << errorText(errno);
                m.write();
            }
        }
    }
    closeFrom(3, p.maxDescriptors);
    // A child asked to run with less privilege never runs with more: any failed step ends it.
    if (p.gid && setgid((gid_t)p.gid) != 0) {
        int error = errno;
        ChildMessage m;
        m << "Command: Cannot change process gid to '" << (long)p.gid << "' -- " << errorText(error) << "\n";
        childExit(m, error);
    }
    if (p.uid) {
        if (setgroups((size_t)p.ngroups, p.groups) != 0) {
            int error = errno;
            ChildMessage m;
            m << "Command: setgroups for user failed -- " << errorText(error) << "\n";
            childExit(m, error);
        }
        if (setuid((uid_t)p.uid) != 0) {
            int error = errno;
            ChildMessage m;
            m << "Command: Cannot change process uid to '" << (long)p.uid << "' -- " << errorText(error) << "\n";
            childExit(m, error);
        }
    }
    // The parent blocked every signal for the fork. Its handlers go back to the default before the
    // signals are unblocked, so that a signal meant for the child never runs the server's handlers here.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (int signum = 1; signum < NSIG; signum++) {
        struct sigaction current;
        if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            sigaction(signum, &action, nullptr);
    }
    for (int signum : {SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGPIPE, SIGCHLD})
        sigaction(signum, &action, nullptr);
    action.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.path, p.args, p.env);
    int error = errno;
    ChildMessage m;
    m << "Command: failed to execute '" << p.path << "' -- " << errorText(error) << "\n";
    childExit(m, error);
}

int descriptorLimit() noexcept {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < INT_MAX)
        return (int)rl.rlim_cur;
    return 65536;
}

// The user's home, primary group and group list, read before the fork; false (logged) when the command
// must not start.
bool lookUpUser(int uid, int gid, std::string &home, int &primary, std::vector<gid_t> &groups) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (suggested <= 0) {
        Error::error("Command: cannot get passwd entry buffer size -- %s\n", System::getLastError());
        return false;
    }
    std::vector<char> buffer((size_t)suggested);
    struct passwd pw;
    struct passwd *result = nullptr;
    int rc;
    while ((rc = getpwuid_r((uid_t)uid, &pw, buffer.data(), buffer.size(), &result)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!result) {
        Error::error("Command: uid %d not found on the system -- %s\n", uid, System::getError(rc ? rc : ENOENT));
        return false;
    }
    home = pw.pw_dir ? pw.pw_dir : "";
    primary = (int)pw.pw_gid;
    groups.resize(MaxGroups);
    int n = MaxGroups;
    errno = 0;
    if (getgrouplist(pw.pw_name, gid ? (gid_t)gid : pw.pw_gid, groups.data(), &n) < 0) {
        Error::error("Command: getgrouplist for uid %d -- %s\n", uid, System::getError(errno ? errno : ERANGE));
        return false;
    }
    groups.resize((size_t)n);
    return true;
}

} // namespace

/* ------------------------------------------------------------ Command */

Command::Command() : Command(nullptr) {}

Command::Command(Arena *arena) : environment_(arena), arguments_(arena), arena_(arena) {
    environment_.append(copy_(Path));
}

Command *Command::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(Command), alignof(Command))) Command(arena);
}

Command::~Command() {
    if (arena_)
        return; // everything is in the arena
    dropArray_(env_);
    dropArray_(args_);
    for (char *s : environment_)
        release_(s);
    for (char *s : arguments_)
        release_(s);
    release_(dir_);
}

char *Command::copy_(const char *s) const { return arena_ ? Str::dup(arena_, s) : Str::dup(s); }

void Command::release_(char *s) const noexcept {
    if (!arena_ && s)
        FREE(s);
}

char **Command::toArray_(const List<char> &list) const {
    size_t n = (size_t)list.length() + 1;
    char **array = static_cast<char **>(arena_ ? ARENA_ALLOC(arena_, (int64_t)(n * sizeof(char *)))
                                               : ALLOC((int64_t)(n * sizeof(char *))));
    size_t i = 0;
    for (char *s : list)
        array[i++] = s;
    array[i] = nullptr;
    return array;
}

void Command::dropArray_(char **&array) const noexcept {
    if (!arena_ && array)
        FREE(array);
    array = nullptr;
}

void Command::setCommandArray(const char *path, const char *const arguments[]) {
    if (!path || !File::existFile(path))
        THROW(AssertException, "File '%s' does not exist", path ? path : "null");
    dropArray_(args_);
    while (char *s = arguments_.pop())
        release_(s);
    arguments_.append(copy_(path));
    for (size_t i = 0; arguments && arguments[i]; i++)
        arguments_.append(copy_(arguments[i]));
}

void Command::removeEnv_(const char *name) noexcept {
    size_t n = strlen(name);
    char *found = environment_.find([&](char *e) { return strncmp(e, name, n) == 0 && e[n] == '='; });
    if (found) {
        environment_.remove(found);
        release_(found);
    }
}

void Command::setEnv(const char *name, const char *value) {
    VREL_ASSERT(name);
    // Drop the cached array even when the command ran before: a later run must see the change.
    dropArray_(env_);
    removeEnv_(name);
    char *entry = arena_ ? Str::cat(arena_, "%s=%s", name, value ? value : "")
                         : Str::cat("%s=%s", name, value ? value : "");
    environment_.append(entry);
}

void Command::vSetEnv(const char *format, ...) {
    if (!format || !*format)
        return;
    va_list ap;
    va_start(ap, format);
    char *text = Str::vcat(format, ap);
    va_end(ap);
    struct Free {
        char *s;
        ~Free() { FREE(s); }
    } guard{text};
    char *save = nullptr;
    for (char *pair = strtok_r(text, ";", &save); pair; pair = strtok_r(nullptr, ";", &save)) {
        char *eq = strchr(pair, '=');
        if (!eq)
            continue;
        *eq = 0;
        char *name = Str::trim(pair);
        if (*name)
            setEnv(name, Str::trim(eq + 1));
    }
}

const char *Command::getEnv(const char *name) const {
    VREL_ASSERT(name);
    size_t n = strlen(name);
    char *found = environment_.find([&](char *e) { return strncmp(e, name, n) == 0 && e[n] == '='; });
    return found ? found + n + 1 : nullptr;
}

void Command::setDir(const char *directory) {
    VREL_ASSERT(directory);
    if (!File::isDirectory(directory))
        THROW(AssertException, "The working directory '%s' is not a directory", directory);
    if (access(directory, X_OK) != 0)
        THROW(AssertException, "The working directory '%s' is not accessible", directory);
    release_(dir_);
    dir_ = copy_(directory);
    File::removeTrailingSeparator(dir_);
}

void Command::setOnExec(Handler onExec, void *data) {
    VREL_ASSERT(onExec);
    onExec_ = {data, onExec};
}

void Command::setOnExit(Handler onExit, void *data) {
    VREL_ASSERT(onExit);
    onExit_ = {data, onExit};
}

void Command::setOnTimeout(int seconds, Handler onTimeout, void *data) {
    int timeout = seconds;
    VREL_ASSERT(timeout > 0);
    VREL_ASSERT(onTimeout);
    timeout_ = seconds;
    onTimeout_ = {data, onTimeout};
}

void Command::execute() {
    if (arguments_.length() == 0)
        THROW_PLAIN(AssertException, "Command does not contain a program to execute");
    std::vector<gid_t> groups;
    int gid = gid_;
    if (uid_) {
        // Before the arrays are built, so that HOME reaches the child.
        std::string home;
        int primary = 0;
        if (!lookUpUser(uid_, gid_, home, primary, groups))
            return;
        setEnv("HOME", home.c_str());
        // A child that runs as a user never keeps the server's group: without a group of its own it
        // takes the user's.
        if (!gid)
            gid = primary;
    }
    if (!env_)
        env_ = toArray_(environment_);
    if (!args_)
        args_ = toArray_(arguments_);
    const Callback callbacks[3] = {onExec_, onExit_, onTimeout_};
    bool pipes = onExec_.function || onExit_.function || onTimeout_.function;
    // Until the fork the process is this function's; from then on its counted references own it.
    std::unique_ptr<Process> unstarted(new Process(dir_, timeout_, callbacks, pipes));
    Process *P = unstarted.get();
    P->uid_ = uid_;
    P->gid_ = gid;
    ChildPlan plan{args_[0], args_, env_, dir_, pipes, {P->pipes_[Process::Stdin][0], P->pipes_[Process::Stdout][1],
                   P->pipes_[Process::Stderr][1]}, gid, uid_, groups.data(), (int)groups.size(), descriptorLimit()};
    Reactor *reactor = Reactor::getInstance();
    {
        // The loop reaps every child as soon as it sees SIGCHLD and forgets an exit that nobody watches.
        // It reaps only while it holds this lock, so the watch is in place before it can see this child.
        std::lock_guard lock(*reactor);
        Child *child = reactor->createChild();
        child->setData(P);
        child->setHandler(&Process::onExit_);
        Timer *timer = nullptr;
        if (onTimeout_.function) {
            timer = reactor->createTimer();
            timer->setData(P);
            timer->setHandler(&Process::onTimeout_);
        }
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        pid_t pid = fork();
        if (pid == 0)
            runChild(plan);
        int error = errno;
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (pid < 0) {
            reactor->cancelChild(child->getId());
            if (timer)
                reactor->cancelTimer(timer->getId());
            THROW(AssertException, "Cannot create a new subprocess -- %s", System::getError(error));
        }
        P->pid_ = pid;
        P->running_.store(true);
        P->closeChildEnds_();
        unstarted.release();
        P->handlers_[Process::OnExit].id = reactor->watchChild(child, pid);
        Process::enlist_(P);
        if (timer)
            P->handlers_[Process::OnTimeout].id = reactor->scheduleTimer(timer, (uint64_t)timeout_ * 1000, 0);
    }
    if (onExec_.function)
        Process::invokeHandler(&P->handlers_[Process::OnExec]);
}

} // namespace vrel
