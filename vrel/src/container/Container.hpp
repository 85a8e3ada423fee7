#pragma once
// The process container: the outermost object of every program on the framework. It owns the
// installation's paths (home, pid file, server.xml, temporary working directory), runs the process-wide
// once-initialisation, turns the process into a daemon, builds the server tree and runs it until a stop
// signal arrives. It inherits the process-wide settings (base/ContainerGlobals) and adds the built tree
// and the realm. The server's start-up runs one; the upgrade and admin tools only bootstrap one to reach
// server.xml and the realm.
#include <memory>

#include "base/ContainerGlobals.hpp"

namespace vrel {

class Build;
class Realm;

class Container : public ContainerGlobals {
public:
    /** The built tree and the realm singleton; the server's start-up sets them. */
    static inline vrel::Build *Build = nullptr;
    static inline vrel::Realm *Realm = nullptr;

    /** Runs the once-initialisation, cleans the environment; daemon mode on, work directory /tmp. */
    Container();
    /** Frees the build, then removes the pid file and lets its lock go: what the process wrote after
     *  its stop is done by then. */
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
    vrel::Build *getBuild() const noexcept { return build_.get(); }
    /** Takes the pid file's lock for this process and writes its pid there; the lock is what says a
     *  server runs, and it is kept until the container goes, so a process still writing after its stop
     *  keeps a second start out. 0 when taken (or already held), else the pid of the process that holds
     *  it (-1 when its pid file names none). Taken before the daemon's forks, it passes to the daemon. */
    int lockPidFile();
    /** Runs the server until a stop signal; returns at once when another server already runs. The pid
     *  file and its lock stay until the container goes. */
    void start();
    /** Sends the stop signal to the server that holds the pid file's lock. */
    void stop();
    /** The pid of the process that holds the pid file's lock (-1 when the file names none), 0 when none. */
    int isRunning();
    /** The stop signal's path, on the reactor thread: stops the tree. */
    void shutdown();
    /** Removes the pid file when this process holds it, for a process that ends without unwinding; its
     *  lock goes with the process. Never raises. */
    void removePidFile() noexcept;

private:
    static const char *text(const char (&path)[PathMax + 1]) noexcept { return *path ? path : nullptr; }
    void checkHome_() const;
    void checkPidFile_();

    std::unique_ptr<vrel::Build> build_;
    bool isDaemon_ = true;
    bool isbootstrapped_ = false;
    int pidLock_ = -1;
    char pidFile_[PathMax + 1] = {};
    char workDir_[PathMax + 1] = {};
    char controlFile_[PathMax + 1] = {};
    char home_[PathMax + 1] = {};
};

} // namespace vrel
