/*
 * Small process utilities: error texts in a per-thread buffer, positive whole-number settings from
 * the environment, a wait for any signal, an exit with a message, and dropping root to a named
 * user and group, whose records are looked up through a buffer that grows as needed.
 */
#include "system/System.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "base/Error.hpp"

namespace vrel::System {

namespace {
thread_local char errorText[256];

// getgrnam_r/getpwnam_r into a buffer that grows while the record does not fit.
template <class Record, class Lookup>
bool lookUp(const char *name, Record &record, Lookup lookup) {
    // Starts at the size sysconf suggests (256 when it gives none) and doubles on ERANGE while
    // below 1 MiB, so 256 grows to 512, 1024 and on to 1048576; an ERANGE at that size is reported
    // and yields false.
    long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? (size_t)suggested : 256);
    for (;;) {
        Record *result = nullptr;
        int error = lookup(name, &record, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error)
            Error::error("Error looking up user id or group id -- %s\n", getError(error));
        return error == 0 && result != nullptr;
    }
}
} // namespace

const char *getLastError() noexcept { return getError(errno); }

long long setting(const char *name, long long value) noexcept {
    const char *text = name ? getenv(name) : nullptr;
    char *end = nullptr;
    // errno is cleared so that an out-of-range number, which strtoll marks with ERANGE, falls back
    // to value; so do "12x", "0" and "-3", while "12" gives 12.
    errno = 0;
    long long n = text ? strtoll(text, &end, 10) : 0;
    return text && *text && end && !*end && errno == 0 && n > 0 ? n : value;
}

const char *getError(int code) noexcept { return strerror_r(code, errorText, sizeof errorText); }

void pause() noexcept {
    sigset_t none;
    // An empty mask unblocks every signal for the wait, so a signal the thread normally blocks can
    // also end it.
    sigemptyset(&none);
    sigsuspend(&none);
}

void exit(int status, const char *format, ...) {
    if (format) {
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
        fflush(stderr);
    }
    ::exit(status);
}

// The group steps come before setuid, since once root is given up initgroups and setgid would
// fail; the named group's id, not the user's own primary group, becomes the process group.
bool changeIdentity(const char *user, const char *group) {
    if (!user || !group || getuid() != 0)
        return false;
    struct group gr;
    struct passwd pw;
    if (!lookUp(group, gr, getgrnam_r) || !lookUp(user, pw, getpwnam_r))
        return false;
    // The supplementary groups of root must not stay with the new identity.
    return initgroups(user, gr.gr_gid) == 0 && setgid(gr.gr_gid) == 0 && setuid(pw.pw_uid) == 0;
}

} // namespace vrel::System
