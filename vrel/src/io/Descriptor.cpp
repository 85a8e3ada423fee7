/*
 * Wraps read, write, writev and sendfile(2) on non-blocking descriptors so that a call that would
 * block waits once, through poll(2), for readiness before a second and last try. Calls interrupted
 * by a signal are retried in place. The path variant of sendfile writes from a mapping borrowed
 * from the file cache and gives the mapping back before it returns. sendfileb pushes a whole
 * mapped file through the timed write.
 */
#include "io/Descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include "io/File.hpp"
#include "io/FileCache.hpp"

namespace vrel::Descriptor {

namespace {

constexpr int SendfileTimeout = 3000;

bool pollFor(int descriptor, short events, int milliseconds) {
    struct pollfd fds = {descriptor, events, 0};
    int rc;
    do
        rc = poll(&fds, 1, milliseconds);
    while (rc == -1 && errno == EINTR);
    // An interrupted poll starts over with the full time-out. It counts as ready on one of the
    // asked events, a hang-up or an error; a time-out (rc 0) or a failed poll gives false.
    return rc > 0 && (fds.revents & (events | POLLHUP | POLLERR));
}

// The shared shape of read, write and writev: try, and on EAGAIN wait once for readiness and try again.
template <typename Call>
ssize_t withTimeout(int descriptor, short events, int timeout, Call call) {
    ssize_t n;
    do
        n = call();
    while (n == -1 && errno == EINTR);
    // Success, end of file (0) and every error other than would-block go back unchanged; only
    // would-block leads to the wait.
    if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return n;
    // A time-out of 0 or less never waits: the caller sees 0 with errno EAGAIN, the same as a wait
    // that ran out.
    if (timeout <= 0) {
        errno = EAGAIN;
        return 0;
    }
    if (!pollFor(descriptor, events, timeout)) {
        errno = EAGAIN;
        return 0;
    }
    // After readiness there is one retry only; a second would-block comes back as -1 with EAGAIN.
    do
        n = call();
    while (n == -1 && errno == EINTR);
    return n;
}

} // namespace

ssize_t read(int descriptor, void *buffer, size_t size, int timeout) {
    if (size == 0)
        return 0;
    return withTimeout(descriptor, POLLIN, timeout, [&] { return ::read(descriptor, buffer, size); });
}

ssize_t write(int descriptor, const void *data, size_t length, int timeout) {
    if (length == 0)
        return 0;
    return withTimeout(descriptor, POLLOUT, timeout, [&] { return ::write(descriptor, data, length); });
}

ssize_t writev(int descriptor, const struct iovec *vector, int count, int timeout) {
    if (count <= 0)
        return 0;
    return withTimeout(descriptor, POLLOUT, timeout, [&] { return ::writev(descriptor, vector, count); });
}

ssize_t sendfile(int descriptor, int file, off_t *offset, size_t length, int timeout) {
    if (length == 0)
        return 0;
    return withTimeout(descriptor, POLLOUT, timeout, [&] {
        ssize_t n = ::sendfile(descriptor, file, offset, length);
        if (n == 0) { // the file ended before its bytes: it shrank under the map
            errno = ENODATA;
            return (ssize_t)-1;
        }
        return n;
    });
}

bool canRead(int descriptor, int milliseconds) { return pollFor(descriptor, POLLIN, milliseconds); }

bool canWrite(int descriptor, int milliseconds) { return pollFor(descriptor, POLLOUT, milliseconds); }

ssize_t sendfile(int descriptor, const char *path, off_t *offset, size_t length) {
    if (!path || !offset || *offset < 0)
        return -1;
    FileCache *cache = FileCache::getInstance();
    FileMap *map = cache->get(path, false);
    if (!map)
        return -1;
    ssize_t n = 0;
    // An offset at or past the mapped length writes nothing and returns 0. Otherwise the count is
    // clipped to the map: a length of 100 at offset 50 of a 60-byte map writes at most 10 bytes.
    if ((size_t)*offset < map->length) {
        size_t count = std::min(length, map->length - (size_t)*offset);
        do
            n = ::write(descriptor, (const char *)map->address + *offset, count);
        while (n == -1 && errno == EINTR);
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            n = 0;
        else if (n > 0)
            *offset += n;
    }
    // errno is kept across returnMap, so the caller sees the write's error rather than one from
    // the cache.
    int error = errno;
    cache->returnMap(map);
    errno = error;
    return n;
}

ssize_t sendfileb(const char *path, int descriptor) {
    off_t size = File::size(path);
    if (size <= 0)
        return size;
    File file("%s", path);
    FileMap *map = file.map("r");
    if (!map)
        return -1;
    size_t sent = 0;
    // A time-out (0) fails like an error does; the File's destructor unmaps on every return.
    while (sent < map->length) {
        ssize_t n = write(descriptor, (const char *)map->address + sent, map->length - sent, SendfileTimeout);
        if (n <= 0)
            return -1;
        sent += (size_t)n;
    }
    return (ssize_t)sent;
}

} // namespace vrel::Descriptor
