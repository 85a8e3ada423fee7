#pragma once
// A buffered reader on a file: the input stream on the file's descriptor, with read failures raised as
// IOException. The servlet context opens its resources with it.
#include <sys/types.h>

#include "io/InputStream.hpp"

namespace vrel {

class File;

class FileInputStream {
public:
    /** Opens the file read-only; IOException when it cannot be opened. */
    explicit FileInputStream(const File &file);
    /** Closes the descriptor if still open; a failure to close is not raised here, the stream is freed anyway. */
    ~FileInputStream();
    FileInputStream(const FileInputStream &) = delete;
    FileInputStream &operator=(const FileInputStream &) = delete;

    /** Closes the descriptor; IOException when that fails. */
    void close();

    // The input stream's reads; IOException when the read failed.
    int read();
    char *readLine(char *s, int size);
    int readBytes(void *s, int size);

    void setTimeout(int timeout) { stream_.setTimeout(timeout); }
    int getTimeout() const noexcept { return stream_.getTimeout(); }
    bool isClosed() const noexcept { return stream_.isClosed(); }

    /** The descriptor's offset: reads go ahead in blocks, so this is past the last block read. */
    off_t pos() const noexcept;
    /**
     * Moves to offset from the start ('a'), the current offset ('c') or the end ('e'), never past the
     * end; discards buffered bytes. The new offset; -1 for another letter (EINVAL) or when the size is unknown.
     */
    off_t seek(off_t offset, char whence);
    /** Discards buffered bytes and moves to the start. */
    bool rewind();

private:
    void check();

    int descriptor_;
    InputStream stream_;
};

} // namespace vrel
