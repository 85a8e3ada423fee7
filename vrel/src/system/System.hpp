#pragma once
// Error texts and a few process utilities, for every module that reports a failed system call and for
// the programs' start-up (dropping root, leaving with a message).

namespace vrel::System {

/** The text of the current errno. Valid until the calling thread's next call. */
const char *getLastError() noexcept;
/** The text of an error number, for calls that return one instead of setting errno. */
const char *getError(int code) noexcept;
/** The whole number of at least 1 in the environment variable name, or value when it is unset or holds
 *  anything else: the programs' settings for tests and tuning, read before the environment is cleared. */
long long setting(const char *name, long long value) noexcept;
/** Suspends the calling thread until any signal arrives. */
void pause() noexcept;
/** Prints the format, when given, to standard error, then ends the process with status. */
[[noreturn]] void exit(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
/** Run by root only: becomes user in group, with the user's supplementary groups. False when not
 *  root, when the user or the group is unknown, or when a step fails. */
bool changeIdentity(const char *user, const char *group);

} // namespace vrel::System
