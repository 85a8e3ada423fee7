/*
 * Keeps text in buffer_, a heap block of length_ bytes whose first used_ bytes are content
 * followed by a terminator; only grow() enlarges it. Appends format with vsnprintf straight into
 * the free tail and retry after growing when the output does not fit. replace hands the scanning
 * and rewriting to Str::detail after making room. toCompressed deflates the content into
 * compressed_, a second block reused between calls and dropped by clear and the destructor.
 */
#include "util/StringBuffer.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace vrel {

StringBuffer::StringBuffer(int hint) {
    // At least one byte is needed for the terminator written below.
    if (hint < 1)
        THROW_PLAIN(AssertException, "Illegal hint value");
    buffer_ = static_cast<char *>(ALLOC(hint));
    length_ = (size_t)hint;
    *buffer_ = 0;
}

StringBuffer::StringBuffer(const char *s) : StringBuffer(256) {
    if (s)
        append("%s", s);
}

StringBuffer::~StringBuffer() {
    dropCompressed();
    FREE(buffer_);
}

StringBuffer &StringBuffer::append(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    try {
        vappend(format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return *this;
}

StringBuffer &StringBuffer::vappend(const char *format, va_list ap) {
    if (!format || !*format)
        return *this;
    // Each pass formats from a fresh va_copy, since one call uses a va_list up; n is the full
    // length wanted. Example: length_ 256, used_ 250 and 10 bytes of output: 260 is not below 256,
    // so the block grows to 522 and the second pass fits, leaving used_ 260.
    for (;;) {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(buffer_ + used_, length_ - used_, format, copy);
        va_end(copy);
        if (n < 0) {
            // A failed call may leave partial output; restoring the terminator at used_ keeps the
            // content as it was.
            buffer_[used_] = 0;
            THROW(AssertException, "vsnprintf -- %s", strerror(errno));
        }
        if (used_ + (size_t)n < length_) {
            used_ += (size_t)n;
            return *this;
        }
        grow(length_ + (size_t)n + 256);
    }
}

StringBuffer &StringBuffer::set(const char *format, ...) {
    clear();
    va_list ap;
    va_start(ap, format);
    try {
        vappend(format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return *this;
}

StringBuffer &StringBuffer::vset(const char *format, va_list ap) {
    clear();
    return vappend(format, ap);
}

StringBuffer &StringBuffer::clear() noexcept {
    used_ = 0;
    *buffer_ = 0;
    dropCompressed();
    return *this;
}

// end is inclusive; testing for a negative index first stops the unsigned cast from turning -1
// into a huge index.
void StringBuffer::checkIndex(int64_t index, size_t end) const {
    if (index < 0 || (uint64_t)index > end)
        THROW_PLAIN(AssertException, "Index out of bounds");
}

char StringBuffer::charAt(int64_t index) const {
    checkIndex(index, used_);
    return buffer_[index];
}

void StringBuffer::setCharAt(int64_t index, char c) {
    // On an empty buffer used_ - 1 would wrap to the largest size_t and let every index pass.
    if (used_ == 0)
        THROW_PLAIN(AssertException, "Index out of bounds");
    checkIndex(index, used_ - 1);
    buffer_[index] = c;
}

StringBuffer &StringBuffer::deleteFrom(int64_t index) {
    checkIndex(index, used_);
    used_ = (size_t)index;
    buffer_[used_] = 0;
    return *this;
}

const char *StringBuffer::substring(int64_t index) const {
    checkIndex(index, used_);
    return buffer_ + index;
}

int64_t StringBuffer::indexOf(const char *s) const noexcept {
    if (!s || !*s || used_ == 0)
        return -1;
    // strstr stops at the first NUL, so a terminator set inside the content by setCharAt hides the
    // rest from this search.
    const char *at = strstr(buffer_, s);
    return at ? at - buffer_ : -1;
}

int64_t StringBuffer::lastIndexOf(const char *s) const noexcept {
    if (!s || !*s)
        return -1;
    size_t n = strlen(s);
    // i is the end of a candidate, moving left; memcmp is not stopped by embedded NULs. Content
    // "abab" with s "ab" matches at i = 4, giving 2.
    for (size_t i = used_; i >= n; i--)
        if (memcmp(buffer_ + i - n, s, n) == 0)
            return (int64_t)(i - n);
    return -1;
}

size_t StringBuffer::replace(const char *old, const char *new_) {
    if (!old || !*old || !new_ || used_ == 0)
        return 0;
    size_t oldLength = strlen(old), newLength = strlen(new_);
    size_t count = Str::detail::occurrences(buffer_, old, oldLength);
    if (count == 0)
        return 0;
    // With no growth the writer never passes the reader, so the result is written over the source.
    if (newLength <= oldLength) {
        used_ = Str::detail::replaceInto(buffer_, buffer_, old, oldLength, new_, newLength);
    } else {
        // Move the content to the end of the room it needs and write the result from the start.
        size_t shift = count * (newLength - oldLength);
        // Example: "a-b" with "-" replaced by "--": count 1, shift 1; the content and its
        // terminator move to offset 1 and are rewritten from 0 as "a--b", used_ 4.
        if (used_ + shift + 1 >= length_)
            grow(used_ + shift + 1);
        memmove(buffer_ + shift, buffer_, used_ + 1);
        used_ = Str::detail::replaceInto(buffer_, buffer_ + shift, old, oldLength, new_, newLength);
    }
    return count;
}

StringBuffer &StringBuffer::trim() noexcept {
    size_t end = used_, start = 0;
    while (end > 0 && isspace((unsigned char)buffer_[end - 1]))
        end--;
    while (start < end && isspace((unsigned char)buffer_[start]))
        start++;
    memmove(buffer_, buffer_ + start, end - start);
    used_ = end - start;
    buffer_[used_] = 0;
    return *this;
}

const unsigned char *StringBuffer::toCompressed(int level, size_t &length) {
    VREL_ASSERT(level >= 0 && level <= 9);
    length = 0;
    if (used_ == 0)
        return nullptr;
    if (used_ > UINT32_MAX) // zlib counts one call's input in 32 bits
        THROW(AssertException, "compression failed: %s", zError(Z_BUF_ERROR));
    z_stream zs{};
    // Window bits 31 is 15 plus 16, which asks zlib for a gzip header and trailer.
    int status = deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        THROW(AssertException, "compression failed: %s", zs.msg ? zs.msg : zError(status));
    // A block of deflateBound bytes holds the worst-case output, so one deflate with Z_FINISH
    // should end the stream; any other status is a failure, and Z_OK is reported as a buffer
    // error.
    uLong bound = deflateBound(&zs, (uLong)used_);
    try {
        if (compressed_)
            RESIZE(compressed_, (int64_t)bound);
        else
            compressed_ = static_cast<unsigned char *>(ALLOC((int64_t)bound));
    } catch (...) {
        deflateEnd(&zs);
        throw;
    }
    zs.next_in = reinterpret_cast<Bytef *>(buffer_);
    zs.avail_in = (uInt)used_;
    zs.next_out = compressed_;
    zs.avail_out = (uInt)bound;
    status = deflate(&zs, Z_FINISH);
    if (status != Z_STREAM_END) {
        const char *reason = zs.msg ? zs.msg : zError(status == Z_OK ? Z_BUF_ERROR : status);
        deflateEnd(&zs);
        dropCompressed();
        THROW(AssertException, "compression failed: %s", reason);
    }
    length = zs.total_out;
    deflateEnd(&zs);
    return compressed_;
}

void StringBuffer::grow(size_t length) {
    RESIZE(buffer_, (int64_t)length);
    length_ = length;
}

void StringBuffer::dropCompressed() noexcept { FREE(compressed_); }

} // namespace vrel
