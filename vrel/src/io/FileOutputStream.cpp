/*
 * Writes a file through a buffered output stream and raises IOException when the stream closes on
 * a failed write. Each call clears errno first, so check sees only that call's error, and error_
 * keeps the first one. Close ends the stream, drains it, closes the descriptor and then raises the
 * first error. The destructor closes as well.
 */
#include "io/FileOutputStream.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "base/Error.hpp"

namespace vrel {

FileOutputStream::FileOutputStream(const File &file, const char *mode)
    : descriptor_(File::open(file.getPath(), mode)), stream_(descriptor_) {
    if (descriptor_ < 0)
        THROW(IOException, "Error opening '%s' for writing: %s", file.getPath(), strerror(errno));
    stream_.setBufferSize(BufferSize);
}

std::unique_ptr<FileOutputStream> FileOutputStream::create(const File &file) {
    return std::unique_ptr<FileOutputStream>(new FileOutputStream(file, "w"));
}

FileOutputStream::~FileOutputStream() {
    if (closed_)
        return;
    // A stream that was already closed had its error raised by a write, so the destructor logs
    // only output that was lost during its own close.
    bool reported = stream_.isClosed();
    try {
        close();
    } catch (const Exception &e) {
        if (!reported)
            Error::error("FileOutputStream: output lost on close -- %s\n", e.message());
    }
}

// Raises the error of the write that closed the output stream.
void FileOutputStream::check() {
    if (stream_.isClosed()) {
        // The first error is kept, so later checks and close report it again.
        if (!error_)
            error_ = errno ? errno : EIO;
        THROW(IOException, "%s", strerror(error_));
    }
}

void FileOutputStream::write(const void *data, ssize_t length) {
    if (!data || length < 1)
        return;
    errno = 0;
    stream_.write(data, (size_t)length);
    check();
}

void FileOutputStream::print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(format, ap);
    va_end(ap);
}

void FileOutputStream::vprint(const char *format, va_list ap) {
    if (!format || !*format)
        return;
    errno = 0;
    stream_.vprint(format, ap);
    check();
}

ssize_t FileOutputStream::flush() {
    errno = 0;
    ssize_t n = stream_.flush();
    check();
    return n;
}

off_t FileOutputStream::size() {
    // The flush pushes buffered bytes out first, so the end offset counts them.
    flush();
    return lseek(descriptor_, 0, SEEK_END);
}

void FileOutputStream::startCompress(int level) {
    // Compression can only start on an empty file.
    if (size() != 0)
        THROW_PLAIN(IOException, "File not empty. Compress append is not supported");
    if (!stream_.startCompress(level))
        THROW_PLAIN(AssertException, "Failed to set the stream in compressed mode");
}

void FileOutputStream::close() {
    if (closed_)
        return;
    // Setting the flag before anything can throw means a repeated close or the destructor does
    // nothing more.
    closed_ = true;
    errno = 0;
    stream_.end();
    // Flushing repeats until a flush writes nothing or fails.
    while (stream_.flush() > 0)
        ;
    // Output that could not be written is an error too, raised once the descriptor is closed.
    int error = stream_.isClosed() ? (error_ ? error_ : errno ? errno : EIO) : 0;
    // A failed descriptor close is reported only when no earlier write error took precedence.
    if (!File::close(descriptor_) && !error)
        error = errno;
    if (error)
        THROW(IOException, "%s", strerror(error));
}

} // namespace vrel
