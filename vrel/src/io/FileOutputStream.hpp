#pragma once
// A buffered writer on a file: the output stream on the file's descriptor (4096 bytes buffered, no
// response), with write failures raised as IOException. The loggers write their files with it.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <sys/types.h>

#include "io/OutputStream.hpp"

namespace vrel {

class File;

class FileOutputStream {
public:
    static constexpr int64_t BufferSize = 4096;

    /** Opens for appending, creating the file when missing; IOException when it cannot be opened. */
    explicit FileOutputStream(const File &file) : FileOutputStream(file, "a") {}
    /** Opens the file created afresh or truncated. */
    static std::unique_ptr<FileOutputStream> create(const File &file);
    /** Closes when not yet closed; a failure is not raised here, the stream is freed anyway. */
    ~FileOutputStream();
    FileOutputStream(const FileOutputStream &) = delete;
    FileOutputStream &operator=(const FileOutputStream &) = delete;

    /** Nothing for missing data or length 0; IOException when writing failed. */
    void write(const void *data, ssize_t length);
    void print(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vprint(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** Writes the buffer; the bytes written. */
    ssize_t flush();
    /** Flushes, then gives the file's size. */
    off_t size();
    /** gzip from here on; the file must still be empty. */
    void startCompress(int level);
    bool isCompressed() const noexcept { return stream_.isCompressed(); }
    /**
     * Ends compression, writes everything and closes the descriptor. IOException when the last writes
     * or the close failed; the stream is closed either way.
     */
    void close();

    void setBufferSize(int64_t size) { stream_.setBufferSize(size); }
    int64_t getBufferSize() const noexcept { return stream_.getBufferSize(); }
    void setTimeout(int timeout) { stream_.setTimeout(timeout); }
    int getTimeout() const noexcept { return stream_.getTimeout(); }
    /** The output stream failed (a write error); after close, the file is closed too. */
    bool isClosed() const noexcept { return closed_ || stream_.isClosed(); }

private:
    FileOutputStream(const File &file, const char *mode);
    void check();

    int descriptor_;
    bool closed_ = false;
    OutputStream stream_;
    int error_ = 0;
};

} // namespace vrel
