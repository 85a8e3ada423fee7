#include "container/Container.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "container/Build.hpp"
#include "base/Error.hpp"
#include "system/OS.hpp"
#include "util/Str.hpp"

namespace vrel {

void Container::defaultAbortHandler(const char *format, ...) {
    if (format) {
        va_list ap;
        va_start(ap, format);
        Error::verror(format, ap);
        va_end(ap);
    }
    fflush(stdout);
    fflush(stderr);
    // _exit, not exit: static destructors must not race threads that are still running.
    if (Debug)
        ::abort();
    _exit(1);
}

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
        if (Build == build_)
            Build = nullptr;
        delete build_;
        build_ = nullptr;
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
    if (isDaemon_)
        OS::daemonize();
    build_ = Build::parse(home_, controlFile_);
    VREL_ASSERT(build_);
    isbootstrapped_ = true;
    return build_;
}

namespace {
void shutdownContainer(void *container) { static_cast<Container *>(container)->shutdown(); }
} // namespace

void Container::start() {
    checkHome_();
    checkPidFile_();
    if (pid_t pid = OS::isRunning(pidFile_)) {
        Error::warn("%s is already running with pid %d\n", Name, (int)pid);
        return;
    }
    if (!isbootstrapped_)
        bootstrap();
    OS::createPidFile(pidFile_);
    OS::signal(shutdownContainer, this);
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
    return (int)OS::isRunning(pidFile_);
}

void Container::shutdown() {
    if (build_)
        build_->stop();
    File::remove(pidFile_);
}

} // namespace vrel
