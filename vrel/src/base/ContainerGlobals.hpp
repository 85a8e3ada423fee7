#pragma once
// The process-wide settings that the whole runtime reads: the program's name and version, the debug
// level, the home and work directories, the descriptor limit and the handler that ends the process.
// They sit at the bottom so that every layer can read them; the container (class Container derives
// from this) and the programs' command lines set them.

namespace vrel {

struct ContainerGlobals {
    /** A printf-style function that reports and ends the process; it never returns. */
    using AbortHandlerFunction = void (*)(const char *format, ...);

    /** 0 off, 1 debug, 2 verbose; set by the programs' command lines. */
    static inline int Debug = 0;

    /** Program name and version: the Server header, error pages, pid file and temporary file names. */
    static inline const char *Name = "Vrel";
    static const char *Version;

    /** When set, the build logs "%s %s started" once it runs. */
    static inline bool Standalone = false;

    /** The home directory of the container, null until one is made. */
    static inline const char *Home = nullptr;

    /** Where temporary files go (request bodies, compressed copies of mapped files); the container sets it. */
    static inline const char *WorkDir = "/tmp";

    /** The descriptor limit in force (OS::concurrency, 4096 until the container asks); sizes the
     *  reactor's handler table. */
    static inline int Concurrency = 4096;

    /** Reports the text at level error, flushes, then ends the process: abort() in debug, else _exit(1). */
    [[noreturn]] static void defaultAbortHandler(const char *format, ...) __attribute__((format(printf, 1, 2)));

    static inline AbortHandlerFunction AbortHandler = &ContainerGlobals::defaultAbortHandler;

    /** Longest path kept; longer ones are cut. */
    static constexpr int PathMax = 1024;
};

} // namespace vrel
