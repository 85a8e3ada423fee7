#pragma once
// The server program's command line: where its home is, the options that change the container's
// settings (-c -r -p -w -n -d -i), those that print something and end (-t -v -h), and the argument that
// tells start-up whether to start the server or to stop a running one. Start-up (Corvan::main) calls it
// once, right after the container exists and before anything else is read.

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

/**
 * Reads the options in the order given and the first argument word. Returns Start (also without a
 * word) or Stop; every other outcome ends the process here (help, version, syntax check, a bad option
 * or argument) or raises AssertException (a bad option value).
 */
Result handleArguments(vrel::Container &container, int argc, char **argv);

} // namespace corvan::CommandLine
