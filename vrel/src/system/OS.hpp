#pragma once
// Binds the server process to the operating system: a clean environment, daemon mode, the descriptor
// limit and the pid file. The process container is the caller: it resets the environment when made,
// takes the descriptor limit once, daemonises during bootstrap and holds the pid file's lock while it
// runs (the shut-down signals it watches on its reactor itself); its "stop" command uses finalize().
// The lock, an exclusive flock on the pid file, is what says a server runs: it is held from the start
// until the process's last write is done, so a pid file left behind (or a pid reused by another
// process) never counts, and a process still writing always does.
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
/** Takes the pid file's lock for this process without waiting (created when absent) and writes the
 *  process id as "%d\n". Returns the descriptor that holds it (close-on-exec, so no program this process
 *  runs keeps it; a forked child shares it), or -1 when another process holds it, with that process's
 *  pid in *holder as lockHolder gives it. */
int lockPidFile(const char *pidfile, pid_t *holder);
/** Writes the current process id into the pid file that fd holds locked again (after a fork). */
void writePid(int fd, const char *pidfile);
/** Removes the pid file while it is still the one that fd holds locked; the lock lasts until fd is
 *  closed. Never raises: it runs on the way out. */
void removePidFile(int fd, const char *pidfile) noexcept;
/** Whether a process holds the pid file's lock: its pid as the file names it (-1 when the file names
 *  none), 0 when no process holds it or there is no pid file. */
pid_t lockHolder(const char *pidfile);
/** The "stop" command: sends SIGTERM to the process that holds the pid file's lock, without waiting
 *  for it. */
void finalize(const char *name, const char *pidfile);

/** Raises or lowers the soft limit of open files to request (below 1: 4096) and returns the limit now
 *  in force. */
int concurrency(int request);
/** The descriptors a process may have, or n when positive and below that. */
int descriptors(int n);

} // namespace vrel::OS
