#pragma once
// Reads and writes on a non-blocking descriptor that wait, with poll(2), up to a time-out, and the
// readiness checks they are made of; and sending a file's bytes from its memory map. The streams' plain
// transport, the TLS layer and the sockets above use them.
#include <sys/types.h>

struct iovec;

namespace vrel::Descriptor {

/** Bytes moved; 0 when nothing could be moved within timeout ms (errno EAGAIN) or at end of file; -1 on error. */
ssize_t read(int descriptor, void *buffer, size_t size, int timeout);
ssize_t write(int descriptor, const void *data, size_t length, int timeout);
ssize_t writev(int descriptor, const struct iovec *vector, int count, int timeout);
/** Ready within milliseconds (-1 waits for ever); a hang-up or an error counts as ready. */
bool canRead(int descriptor, int milliseconds);
bool canWrite(int descriptor, int milliseconds);

/**
 * Writes up to length bytes of the file at path, mapped through the file cache, from *offset in one write
 * and advances *offset; never past the mapped bytes. The count, 0 on EAGAIN, -1 on error or when the file
 * cannot be mapped.
 */
ssize_t sendfile(int descriptor, const char *path, off_t *offset, size_t length);
/** Up to length bytes of the open file from *offset with sendfile(2), waiting up to timeout ms for room
 *  as writev does; advances *offset. The count, 0 when nothing moved in time, -1 on error. */
ssize_t sendfile(int descriptor, int file, off_t *offset, size_t length, int timeout);
/** Writes the whole file, 3000 ms per write: the bytes written, the size when it is 0 or less, -1 on failure. */
ssize_t sendfileb(const char *path, int descriptor);

} // namespace vrel::Descriptor
