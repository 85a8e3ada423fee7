#pragma once
// The process container: the outermost object of every program on the framework. It owns the
// installation's paths (home, pid file, server.xml, temporary working directory), runs the process-wide
// once-initialisation, turns the process into a daemon, builds the server tree and runs it until a stop
// signal arrives. Its statics are the process globals that the whole runtime reads. The server's
// start-up runs one; the upgrade and admin tools only bootstrap one to reach server.xml and the realm.

namespace vrel {

class Build;
class Realm;

class Container {
public:
    /** A printf-style function that reports and ends the process; it never returns. */
    using AbortHandlerFunction = void (*)(const char *format, ...);

    /** 0 off, 1 debug, 2 verbose; set by the programs' command lines. */
    static inline int Debug = 0;

    /** Program name and version: the Server header, error pages, pid file and temporary file names. */
    static inline const char *Name = "Vrel";
    static inline const char *Version = "2.1.1";

    /** When set, the build logs "%s %s started" once it runs. */
    static inline bool Standalone = false;

    /** The home directory of the container, null until one is made. */
    static inline const char *Home = nullptr;

    /** Where temporary files go (request bodies, compressed copies of mapped files); the container sets it. */
    static inline const char *WorkDir = "/tmp";

    /** The descriptor limit in force (OS::concurrency); sizes the reactor's handler table. */
    static inline int Concurrency = 0;

    /** The built tree and the realm singleton; the server's start-up sets them. */
    static inline vrel::Build *Build = nullptr;
    static inline vrel::Realm *Realm = nullptr;

    /** Reports the text at level error, flushes, then ends the process: abort() in debug, else _exit(1). */
    [[noreturn]] static void defaultAbortHandler(const char *format, ...) __attribute__((format(printf, 1, 2)));

    static inline AbortHandlerFunction AbortHandler = &Container::defaultAbortHandler;

    /** Longest path kept; longer ones are cut. */
    static constexpr int PathMax = 1024;

    /** Runs the once-initialisation, cleans the environment; daemon mode on, work directory /tmp. */
    Container();
    /** Frees the build. */
    ~Container();
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;

    void setIsDaemon(bool isDaemon) noexcept { isDaemon_ = isDaemon; }
    bool isDaemon() const noexcept { return isDaemon_; }
    /** Must be an existing directory; kept without trailing separators or blanks. */
    void setHome(const char *containerHome);
    const char *getHome() const noexcept { return text(home_); }
    /** Must be an existing regular file. */
    void setControlFile(const char *controlFile);
    const char *getControlFile() const noexcept { return text(controlFile_); }
    void setPidFile(const char *pidFile);
    const char *getPidFile() const noexcept { return text(pidFile_); }
    /** Must be a directory this process can write. */
    void setWorkDir(const char *workDir);
    const char *getWorkDir() const noexcept { return text(workDir_); }

    /** Checks the home, becomes a daemon when asked and builds the tree from server.xml; once only. */
    vrel::Build *bootstrap();
    vrel::Build *getBuild() const noexcept { return build_; }
    /** Runs the server until a stop signal; returns at once when another server already runs. */
    void start();
    /** Sends the stop signal to the server named by the pid file. */
    void stop();
    /** The pid of the running server, 0 when none. */
    int isRunning();
    /** The stop signal's path, on the reactor thread: stops the tree and removes the pid file. */
    void shutdown();

private:
    static const char *text(const char (&path)[PathMax + 1]) noexcept { return *path ? path : nullptr; }
    void checkHome_() const;
    void checkPidFile_();

    vrel::Build *build_ = nullptr;
    bool isDaemon_ = true;
    bool isbootstrapped_ = false;
    char pidFile_[PathMax + 1] = {};
    char workDir_[PathMax + 1] = {};
    char controlFile_[PathMax + 1] = {};
    char home_[PathMax + 1] = {};
};

} // namespace vrel
