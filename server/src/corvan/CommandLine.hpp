#pragma once
// The server program's command line: where its home is, the options that change the container's
// settings (-c -r -p -w -n -d -i), those that print something and end (-t -v -h), and the argument that
// tells start-up whether to start the server or to stop a running one. Start-up (Corvan::main) calls it
// once, right after the container exists and before anything else is read. The admin tool shares the
// home, the options -c -r -p and the option errors.

namespace vrel {
class Container;
}

namespace corvan::CommandLine {

/** What handleArguments tells start-up to do. */
enum Result { Start = 0, Stop = 1 };

/**
 * The home is the parent of the directory that holds the program file, both resolved to real paths;
 * AssertException "Cannot compute the corvan home directory" when that is not a directory.
 */
void setContainerHome(vrel::Container &container, const char *program);

/** -c: server.xml is the real path of the argument; AssertException "The control file '%s' is not a file". */
void setControlFile(vrel::Container &container, const char *argument);
/** -r: the home is the real path of the argument; AssertException "The Corvan home '%s' is not a directory". */
void setHome(vrel::Container &container, const char *argument);
/** -p: the pid file is corvan.pid in the directory; AssertException when it is not a directory. */
void setPidFile(vrel::Container &container, const char *argument);

/**
 * Ends the process after a command that only printed something or was refused. No thread may run
 * static destructors under us (the realm's pool may be open), so the streams are flushed and _exit ends it.
 */
[[noreturn]] void finish(int status);

/**
 * getopt's "?" ends the process with status 1: for a letter in withArgument its missing argument,
 * otherwise an option that does not exist (a long one shown by its word).
 */
[[noreturn]] void badOption(const char *program, const char *withArgument, int letter, const char *word);

/**
 * Reads the options in the order given and the first argument word. Returns Start (also without a
 * word) or Stop; every other outcome ends the process here (help, version, syntax check, a bad option
 * or argument) or raises AssertException (a bad option value).
 */
Result handleArguments(vrel::Container &container, int argc, char **argv);

} // namespace corvan::CommandLine
