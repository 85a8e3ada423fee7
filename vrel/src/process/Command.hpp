#pragma once
// An external program to run: path and arguments, a clean environment, optional user, group, working
// directory and time-out, and three callbacks. execute() starts it as a child Process and returns at
// once; the reactor watches the child and the exit and time-out callbacks run on a small pool of
// command threads. The alert programs and the administration's program tests run through it, and the
// upgrade tool runs the release's data-copy script with it.
#include "util/List.hpp"

namespace vrel {

class Arena;
class Process;

class Command {
public:
    /** A callback's signature: the running or ended process and the data given with the callback. */
    using Handler = void (*)(Process *process, void *data);

    /** The first entry of every command's environment; the child gets nothing of the server's own. */
    static constexpr const char *Path = "PATH=/bin:/usr/bin:/usr/local/bin:/opt/local/bin:/opt/csw/bin:/usr/sfw/bin";

    /** No program yet; the environment holds only Path. */
    Command();
    ~Command();
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    /** A command whose strings and lists live in the arena and die with it; it is never deleted. */
    static Command *alloc(Arena *arena);

    /** The program file (which must exist) followed by its arguments, up to the first null. */
    template <class... Arguments>
    void setCommand(const char *path, Arguments... arguments) {
        const char *const array[] = {static_cast<const char *>(arguments)..., nullptr};
        setCommandArray(path, array);
    }
    void setCommandArray(const char *path, const char *const arguments[]);
    /** The program path followed by its arguments. */
    const List<char> *getCommand() const noexcept { return &arguments_; }

    /** Sets name=value (a null value is empty), replacing an entry of that name. */
    void setEnv(const char *name, const char *value);
    /** Sets every "name=value" pair of the formatted text; pairs are separated by ";" and trimmed. */
    void vSetEnv(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /** The value of the first entry of that name, or null. */
    const char *getEnv(const char *name) const;
    const List<char> *getEnvironment() const noexcept { return &environment_; }

    /** The child's working directory: it must be a directory that can be entered. */
    void setDir(const char *directory);
    const char *getDir() const noexcept { return dir_; }
    /** 0 keeps the server's. */
    void setUid(int uid) noexcept { uid_ = uid; }
    int getUid() const noexcept { return uid_; }
    void setGid(int gid) noexcept { gid_ = gid; }
    int getGid() const noexcept { return gid_; }
    /** Seconds, 0 when no time-out callback is set. */
    int getTimeout() const noexcept { return timeout_; }

    /** Called on the starting thread right after the fork: the place to write to the child's input or
     *  to start reading its output. */
    void setOnExec(Handler onExec, void *data);
    /** Called on a command thread once the child has ended and its exit status is known. */
    void setOnExit(Handler onExit, void *data);
    /** Called on a command thread when the child still runs after that many seconds; the child is not
     *  stopped (the callback may kill it) and onExit still follows when it ends. */
    void setOnTimeout(int seconds, Handler onTimeout, void *data);

    /** Starts the program as a child process and returns at once; the process is reached only through
     *  the callbacks. A failed user look-up is logged and starts nothing. */
    void execute();

    /** A callback slot of the command. */
    struct Callback {
        void *data = nullptr;
        Handler function = nullptr;
    };

private:
    explicit Command(Arena *arena);
    char *copy_(const char *s) const;
    void release_(char *s) const noexcept;
    char **toArray_(const List<char> &list) const;
    void dropArray_(char **&array) const noexcept;
    void removeEnv_(const char *name) noexcept;

    int uid_ = 0;
    int gid_ = 0;
    int timeout_ = 0;
    // In the command's arena, or on the heap for a command without one.
    List<char> environment_;
    List<char> arguments_;
    char **env_ = nullptr;
    char **args_ = nullptr;
    Arena *arena_ = nullptr;
    char *dir_ = nullptr;
    Callback onExec_;
    Callback onExit_;
    Callback onTimeout_;
};

} // namespace vrel
