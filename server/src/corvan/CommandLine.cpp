/*
 * Turns the server's argv into container settings. handleArguments walks the options with
 * getopt_long and hands each one to a setter. A setter resolves and checks its path or number and
 * stores it in the container, or raises AssertException with the argument cut by Shown. -v, -h and
 * -t print and end through finish, and a bad option ends through badOption. setContainerHome sets
 * a default home from the program's own path, which -r may then replace.
 */
#include "corvan/CommandLine.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "base/Error.hpp"
#include "container/Container.hpp"
#include "corvan/Corvan.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "system/OS.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace corvan::CommandLine {

namespace {

// Option arguments shown in messages are cut to this length.
constexpr int ShownMax = 56;

const char *const HelpText[] = {
    "Options are as follows:",
    "  -c file   Alternate server.xml control file",
    "  -r dir    Alternate corvan home directory",
    "  -p dir    Alternate directory for the corvan.pid lock file",
    "  -w dir    Alternate temporary working directory. Default is /tmp",
    "  -n number Maximum concurrent connections [256...65536]",
    "  -d        Diagnostic mode, work noisy (dump core on error)",
    "  -dd       Verbose diagnostic mode, also include internal debug info",
    "  -i        Do not start corvan in daemon mode. (Run in foreground)",
    "  -t        Run syntax check for configuration files",
    "  -v        Print version number",
    "  -h        Print this text",
    "Arguments are as follows:",
    "  start     Start corvan (default)",
    "  stop      Stop corvan",
};

void help() {
    printf("Usage: %s [options] {arguments}\n", Container::Name);
    for (const char *line : HelpText)
        printf("%s\n", line);
}

// The option's argument as messages show it: a copy cut to ShownMax characters.
struct Shown {
    // Copies at most the buffer's size, so an over-long argument cannot overrun text; then trunc
    // shortens it to ShownMax for the message.
    explicit Shown(const char *argument) {
        vrel::Str::copy(text, argument, sizeof text - 1);
        vrel::Str::trunc(text, ShownMax);
    }
    char text[PATH_MAX + 1];
};

// The real path of a path, or an empty string when it cannot be resolved.
std::string realPath(const char *path) {
    char buffer[PATH_MAX + 1];
    return File::getRealPath(path, buffer) ? std::string(buffer) : std::string();
}

void workDir(Container &container, const char *argument) {
    std::string path = realPath(argument);
    if (path.empty() || !File::isDirectory(path.c_str()))
        THROW(AssertException, "Temporary working directory '%s' is not a directory", Shown(argument).text);
    container.setWorkDir(path.c_str());
}

void concurrency(const char *argument) {
    // The digit check comes first, so a value such as "12abc" is refused with its own message
    // before strtoll could read a prefix of it.
    if (!vrel::Str::isInt(argument))
        THROW(AssertException, "Invalid concurrency, '%s' is not a number", argument);
    // As a whole number: digits beyond int's range are out of range too, never wrapped into it.
    errno = 0;
    long long n = strtoll(argument, nullptr, 10);
    // "99999999999999999999" overflows long long and sets ERANGE. "70000" parses but is above
    // 65536, so both are refused.
    if (errno == ERANGE || n < 256 || n > 65536)
        THROW_PLAIN(AssertException, "Invalid concurrency. Number must be in the range [256...65536]");
    Container::Concurrency = vrel::OS::concurrency((int)n);
}

} // namespace

void setControlFile(Container &container, const char *argument) {
    std::string path = realPath(argument);
    if (path.empty() || !File::isFile(path.c_str()))
        THROW(AssertException, "The control file '%s' is not a file", Shown(argument).text);
    container.setControlFile(path.c_str());
}

void setHome(Container &container, const char *argument) {
    std::string path = realPath(argument);
    if (path.empty() || !File::isDirectory(path.c_str()))
        THROW(AssertException, "The Corvan home '%s' is not a directory", Shown(argument).text);
    container.setHome(path.c_str());
}

void setPidFile(Container &container, const char *argument) {
    char dir[1024];
    // The argument is cut to 1023 bytes before the directory test.
    vrel::Str::copy(dir, argument, sizeof dir - 1);
    if (!File::isDirectory(dir))
        THROW(AssertException, "The specified pid file directory '%s' is not a directory", Shown(argument).text);
    size_t n = strlen(dir);
    // Drops one trailing slash, so "/var/run/" gives "/var/run/corvan.pid" rather than a doubled
    // slash.
    if (n > 0 && dir[n - 1] == '/')
        dir[n - 1] = 0;
    std::string path = std::string(dir) + "/" + Container::Name + ".pid";
    container.setPidFile(path.c_str());
}

[[noreturn]] void finish(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

[[noreturn]] void badOption(const char *program, const char *withArgument, int letter, const char *word) {
    // A letter found in withArgument is a known option that lacked its value, so "-c" given last
    // reports "option c -- requires an argument". Any other letter is unknown, as with "-x".
    if (letter && strchr(withArgument, letter))
        Error::error("%s: option %c -- requires an argument\n", program, letter);
    else if (letter)
        Error::error("%s: invalid option -- %c (-h will show valid options)\n", program, letter);
    else // a long option that does not exist has no letter to show: its word stands for it
        Error::error("%s: invalid option -- %s (-h will show valid options)\n", program, word);
    finish(1);
}

void setContainerHome(Container &container, const char *program) {
    VREL_ASSERT(program);
    char path[Container::PathMax + 1];
    vrel::Str::copy(path, program, Container::PathMax);
    char real[PATH_MAX + 1];
    // An unresolvable program path is kept as it stands, so it passes only if it names a directory
    // itself.
    std::string candidate = path;
    // The program's directory, joined with ".." and resolved again, gives the parent taken as
    // home.
    if (File::getRealPath(path, real)) {
        File::dirname(real);
        candidate = realPath((std::string(real) + "..").c_str());
    }
    if (candidate.empty() || !File::isDirectory(candidate.c_str()))
        THROW_PLAIN(AssertException, "Cannot compute the corvan home directory");
    container.setHome(candidate.c_str());
}

Result handleArguments(Container &container, int argc, char **argv) {
    // Each long option maps to its short letter, so "--conf" and "-c" reach the same case.
    static const struct option longOptions[] = {
        {"conf", required_argument, nullptr, 'c'},   {"home", required_argument, nullptr, 'r'},
        {"pidfile", required_argument, nullptr, 'p'}, {"tmp", required_argument, nullptr, 'w'},
        {"concurrency", required_argument, nullptr, 'n'}, {"interactive", no_argument, nullptr, 'i'},
        {"test", no_argument, nullptr, 't'},         {"version", no_argument, nullptr, 'v'},
        {"debug", no_argument, nullptr, 'd'},        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    bool syntaxCheck = false;
    // Turns off getopt's own messages; badOption prints the only ones.
    opterr = 0;
    // Restarts the scan at argv[1], whatever an earlier getopt run left behind.
    optind = 1;
    // Without a leading ':' in the option string, a missing argument and an unknown option both
    // come back as '?', so the default case handles both.
    for (int opt; (opt = getopt_long(argc, argv, "c:r:p:w:n:ditvh", longOptions, nullptr)) != -1;) {
        switch (opt) {
        case 'c': setControlFile(container, optarg); break;
        case 'r': setHome(container, optarg); break;
        case 'p': setPidFile(container, optarg); break;
        case 'w': workDir(container, optarg); break;
        case 'n': concurrency(optarg); break;
        case 'd':
            // Counts up to 2, so "-d" is diagnostic mode and "-dd" or more is verbose.
            if (Container::Debug < 2)
                Container::Debug++;
            break;
        case 'i': container.setIsDaemon(false); break;
        case 't': syntaxCheck = true; break;
        case 'v':
            printf("Corvan %s\n", Corvan::Version);
            finish(0);
        case 'h':
            help();
            finish(0);
        // argv[optind - 1] is the word getopt just read, which shows an unknown long option such
        // as "--foo" when optopt is 0.
        default: badOption(Container::Name, "cnprw", optopt, argv[optind - 1]);
        }
    }
    // Runs only after every option is read, so "-t -c file" checks that file. The check stays in
    // the foreground, and a bootstrap failure propagates as an exception rather than printing
    // "Syntax OK".
    if (syntaxCheck) {
        container.setIsDaemon(false);
        container.bootstrap();
        printf("Syntax OK\n");
        finish(0);
    }
    // Only the first remaining word counts, and none at all means start.
    if (optind >= argc || vrel::Str::isEqual(argv[optind], "start"))
        return Start;
    if (vrel::Str::isEqual(argv[optind], "stop"))
        return Stop;
    Error::error("%s: invalid argument -- %s (-h will show valid arguments)\n", Container::Name, argv[optind]);
    finish(1);
}

} // namespace corvan::CommandLine
