#pragma once
// Binds the server process to the operating system: a clean environment, daemon mode, the descriptor
// limit and the pid file. The process container is the caller: it resets the environment when made,
// takes the descriptor limit once, daemonises during bootstrap and writes the pid file when it starts
// (the shut-down signals it watches on its reactor itself); its "stop" command uses finalize().
#include <sys/types.h>

namespace vrel::OS {

/** Descriptors held back below the limit; a limit must exceed it. */
inline constexpr int SPARE_DESCRIPTORS = 128;

/** Empties the environment and puts the fixed PATH. Called before any thread exists. */
void initialize();
/** Detaches the process: file-creation mask 027, two forks with a new session between, working
 *  directory "/", descriptors 0, 1 and 2 on /dev/null. Called before any thread or event loop exists. */
void daemonize();

/** The pid in the pid file when that process runs (also under another user), else 0. */
pid_t isRunning(const char *pidfile);
/** Writes the current process id as "%d\n". */
void createPidFile(const char *pidfile);
/** The "stop" command: sends SIGTERM to the process of the pid file, without waiting for it. */
void finalize(const char *name, const char *pidfile);

/** Raises or lowers the soft limit of open files to request (below 1: 4096) and returns the limit now
 *  in force. */
int concurrency(int request);
/** The descriptors a process may have, or n when positive and below that. */
int descriptors(int n);

} // namespace vrel::OS
