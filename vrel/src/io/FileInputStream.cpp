/*
 * Reads a file through a buffered input stream on its read-only descriptor and raises IOException
 * when the stream closes during a read. The constructor opens the descriptor before the stream is
 * built on it, which relies on descriptor_ being declared before stream_. Seek and rewind drop
 * buffered bytes and then move the descriptor with lseek.
 */
#include "io/FileInputStream.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "base/Error.hpp"

namespace vrel {

FileInputStream::FileInputStream(const File &file)
    : descriptor_(File::open(file.getPath(), "r")), stream_(descriptor_) {
    if (descriptor_ < 0)
        THROW(IOException, "Error opening '%s' for reading: %s", file.getPath(), strerror(errno));
}

FileInputStream::~FileInputStream() {
    if (descriptor_ >= 0 && !File::close(descriptor_))
        Error::debug("FileInputStream: close failed -- %s\n", strerror(errno));
}

void FileInputStream::close() {
    if (descriptor_ < 0)
        return;
    int descriptor = descriptor_;
    // Clearing the field first means the destructor never closes the same descriptor a second
    // time.
    descriptor_ = -1; // the descriptor is gone even when close reports an error
    if (!File::close(descriptor))
        THROW(IOException, "%s", strerror(errno));
}

void FileInputStream::check() {
    if (stream_.isClosed())
        THROW(IOException, "%s", strerror(errno ? errno : EIO));
}

int FileInputStream::read() {
    int c = stream_.read();
    check();
    return c;
}

char *FileInputStream::readLine(char *s, int size) {
    char *line = stream_.readLine(s, size);
    check();
    return line;
}

int FileInputStream::readBytes(void *s, int size) {
    int n = stream_.readBytes(s, size);
    check();
    return n;
}

off_t FileInputStream::pos() const noexcept { return lseek(descriptor_, 0, SEEK_CUR); }

off_t FileInputStream::seek(off_t offset, char whence) {
    stream_.clear();
    off_t current = lseek(descriptor_, 0, SEEK_CUR);
    // This probe leaves the descriptor at the end, so any early return of size below also leaves
    // the offset there.
    off_t size = lseek(descriptor_, 0, SEEK_END);
    if (current < 0 || size < 0)
        return -1;
    off_t target;
    switch (whence) {
    case 'a':
        target = offset;
        break;
    case 'c':
        target = current + offset;
        break;
    case 'e':
        if (offset >= 0)
            return size;
        target = size + offset;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // The offset is clamped to the end: with a size of 100, seek(150, 'a') returns 100, and
    // seek(-10, 'e') moves to 90.
    if (target >= size)
        return size;
    return lseek(descriptor_, target, SEEK_SET);
}

bool FileInputStream::rewind() {
    stream_.clear();
    return lseek(descriptor_, 0, SEEK_SET) == 0;
}

} // namespace vrel
