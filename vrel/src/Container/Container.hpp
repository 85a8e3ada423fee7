#pragma once
// Process-wide state of the container that the whole runtime reads: the debug level and the abort hook.

namespace vrel {

class Container {
public:
    /** A printf-style function that reports and ends the process; it never returns. */
    using AbortHandlerFunction = void (*)(const char *format, ...);

    /** 0 off, 1 debug, 2 verbose; set by the programs' command lines. */
    static inline int Debug = 0;

    /** Where temporary files go (request bodies, compressed copies of mapped files); the container sets it. */
    static inline const char *WorkDir = "/tmp";

    /** The program's name and version: the Server header, error pages and temporary file names use them. */
    static inline const char *Name = "Vrel";
    static inline const char *Version = "2.1.1";

    /** The installation's home directory; its "logs" directory keeps files that parts are written to. */
    static inline const char *Home = ".";

    /** The descriptor limit in force (OS::concurrency); sizes the reactor's handler table. */
    static inline int Concurrency = 0;

    /** Reports the text at level error, flushes, then ends the process: abort() in debug, else _exit(1). */
    [[noreturn]] static void defaultAbortHandler(const char *format, ...) __attribute__((format(printf, 1, 2)));

    static inline AbortHandlerFunction AbortHandler = &Container::defaultAbortHandler;
};

} // namespace vrel
