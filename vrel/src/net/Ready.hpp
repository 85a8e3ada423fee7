#pragma once
// Readiness of a descriptor, for the stream digests and Base64 copies that must not wait on input.
// Meant to merge into the socket layer's canRead/canWrite once that exists.
#include <cerrno>
#include <poll.h>

namespace vrel::Ready {

/** True when poll reports any of events within timeout ms (-1 waits, 0 asks only); hang-up counts. */
inline bool wait(int fd, short events, int timeout) noexcept {
    struct pollfd p = {fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, timeout);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

inline bool canRead(int fd, int timeout) noexcept { return wait(fd, POLLIN, timeout); }
inline bool canWrite(int fd, int timeout) noexcept { return wait(fd, POLLOUT, timeout); }

} // namespace vrel::Ready
