#include "container/Container.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "container/Build.hpp"
#include "event/Reactor.hpp"
#include "base/Error.hpp"
#include "system/OS.hpp"
#include "util/Str.hpp"

namespace vrel {

namespace {

// Copies path into a container buffer, cut at PathMax, without trailing separators or blanks (the first
// character stays, so "/" remains "/").
void setPath(char (&buffer)[Container::PathMax + 1], const char *path, bool trimBlanks) {
    Str::copy(buffer, path, Container::PathMax);
    for (size_t n = strlen(buffer); n > 1 && (buffer[n - 1] == '/' || (trimBlanks && isspace((unsigned char)buffer[n - 1])));)
        buffer[--n] = 0;
}

} // namespace

Container::Container() {
    Build::init();
    OS::initialize();
    isDaemon_ = true;
    Str::copy(workDir_, "/tmp", PathMax);
    WorkDir = workDir_;
    Home = home_;
}

Container::~Container() {
    if (build_) {
        if (Build == build_.get())
            Build = nullptr;
        build_.reset();
    }
    if (pidLock_ >= 0) {
        OS::removePidFile(pidLock_, pidFile_);
        close(pidLock_);
    }
    if (Home == home_)
        Home = nullptr;
    if (WorkDir == workDir_)
        WorkDir = "/tmp";
}

void Container::setHome(const char *containerHome) {
    VREL_ASSERT(containerHome);
    if (!File::existFile(containerHome))
        THROW(ConfigException, "Container Home '%s' does not exist", containerHome);
    if (!File::isDirectory(containerHome))
        THROW(ConfigException, "Container Home '%s' is not a directory", containerHome);
    setPath(home_, containerHome, true);
}

void Container::setControlFile(const char *controlFile) {
    VREL_ASSERT(controlFile);
    if (!File::existFile(controlFile))
        THROW(ConfigException, "The control file '%s' does not exist", controlFile);
    if (!File::isFile(controlFile))
        THROW(ConfigException, "The control file '%s' is not a regular file", controlFile);
    Str::copy(controlFile_, controlFile, PathMax);
}

void Container::setPidFile(const char *pidFile) {
    VREL_ASSERT(pidFile);
    Str::copy(pidFile_, pidFile, PathMax);
}

void Container::setWorkDir(const char *workDir) {
    VREL_ASSERT(workDir);
    if (!File::isDirectory(workDir))
        THROW(ConfigException, "Temporary working directory '%s' is not a directory", workDir);
    if (!File::isWritable(workDir))
        THROW(ConfigException, "Temporary working directory '%s' is not writable by this process", workDir);
    setPath(workDir_, workDir, false);
}

void Container::checkHome_() const {
    if (!*home_)
        THROW_PLAIN(ConfigException, "Container Home not set");
    for (const char *dir : {"logs", "conf"}) {
        std::string path = std::string(home_) + "/" + dir;
        if (!File::isDirectory(path.c_str()))
            THROW(ConfigException, "The directory '%s' does not exist in the %s home directory '%s'", dir, Name, home_);
    }
}

void Container::checkPidFile_() {
    if (*pidFile_)
        return;
    std::string logs = std::string(home_) + "/logs";
    if (!File::isDirectory(logs.c_str()))
        THROW(ConfigException, "%s Home '%s' does not contain a '%s' directory", Name, home_, "logs");
    Str::copy(pidFile_, (logs + "/" + Name + ".pid").c_str(), PathMax);
}

vrel::Build *Container::bootstrap() {
    VREL_ASSERT(! isbootstrapped_);
    checkHome_();
    checkPidFile_();
    if (!*controlFile_) {
        std::string path = std::string(home_) + "/conf/server.xml";
        if (!File::existFile(path.c_str()))
            THROW(ConfigException, "The control file '%s' does not exist", path.c_str());
        Str::copy(controlFile_, path.c_str(), PathMax);
    }
    // Before server.xml is read: no thread, socket or reactor exists yet.
    if (isDaemon_) {
        OS::daemonize();
        // The lock passed to the daemon with its descriptor; the pid it names is the daemon's from now.
        if (pidLock_ >= 0)
            OS::writePid(pidLock_, pidFile_);
    }
    build_ = Build::parse(home_, controlFile_);
    VREL_ASSERT(build_);
    isbootstrapped_ = true;
    return build_.get();
}

namespace {

constexpr int termSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT};
constexpr int ignoredSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE};

void handleTermSignals(SignalHandler *handler, int signum) {
    auto *container = static_cast<Container *>(handler->getData());
    VREL_ASSERT(container);
    const char *name = nullptr;
    switch (signum) {
    case SIGINT: name = "SIGINT"; break;
    case SIGQUIT: name = "SIGQUIT"; break;
    case SIGTERM: name = "SIGTERM"; break;
    case SIGABRT:
        name = "SIGABRT";
        if (Container::Debug > 0) {
            Error::debug("Received SIGABRT -- aborting now\n");
            fflush(stdout);
            ::abort(); // our handler returns, so the default action follows
        }
        break;
    default:
        Error::debug("Unknow signal %d received -- ignored\n", signum);
        return;
    }
    Error::debug("Received %s -- initiating shutdown\n", name);
    container->shutdown();
}

// Watches SIGINT, SIGTERM, SIGQUIT and SIGABRT on the reactor, shutting the container down on the
// reactor thread (SIGABRT aborts instead at debug level 1 or more), and ignores SIGHUP, SIGUSR1, SIGUSR2
// and SIGPIPE.
void watchSignals(Container *container) {
    Reactor *reactor = Reactor::getInstance();
    for (int signum : termSignals) {
        SignalHandler *h = reactor->createSignalHandler();
        h->setData(container);
        h->setHandler(handleTermSignals);
        reactor->registerSignalHandler(h, signum);
    }
    for (int signum : ignoredSignals)
        ::signal(signum, SIG_IGN);
}

} // namespace

int Container::lockPidFile() {
    checkHome_();
    checkPidFile_();
    if (pidLock_ >= 0)
        return 0;
    pid_t holder = 0;
    pidLock_ = OS::lockPidFile(pidFile_, &holder);
    return pidLock_ >= 0 ? 0 : (int)holder;
}

void Container::start() {
    if (int pid = lockPidFile()) {
        Error::warn("%s is already running with pid %d\n", Name, pid);
        return;
    }
    if (!isbootstrapped_)
        bootstrap();
    watchSignals(this);
    build_->start();
}

void Container::stop() {
    checkHome_();
    checkPidFile_();
    OS::finalize(Name, pidFile_);
}

int Container::isRunning() {
    checkHome_();
    checkPidFile_();
    return (int)OS::lockHolder(pidFile_);
}

void Container::shutdown() {
    // The pid file stays: the process may still write what it took in (the program's services drain
    // after the tree has stopped), and its lock keeps a second start out until the container goes.
    if (build_)
        build_->stop();
    // The reactor's stop gave the stop signals back to their default, which ends the process at once: a
    // second stop now (an operator's "stop" again while the writes behind drain) would throw away what
    // the process answered and has yet to write. SIGKILL still ends it.
    for (int signum : termSignals)
        if (signum != SIGABRT)
            ::signal(signum, SIG_IGN);
}

void Container::removePidFile() noexcept {
    OS::removePidFile(pidLock_, pidFile_);
}

} // namespace vrel
