#pragma once
// A growable NUL-terminated string on the heap with printf-style appends. The server builds SQL
// statements, JSON and XML texts, mail bodies and log lines in it; the response code can also take
// a gzip copy of the content. The buffer never shrinks.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vrel {

class StringBuffer {
public:
    /** An empty buffer of hint bytes; a hint below 1 is an error. */
    explicit StringBuffer(int hint);
    /** A buffer of 256 bytes holding s (null is taken as empty). */
    explicit StringBuffer(const char *s = nullptr);
    ~StringBuffer();
    StringBuffer(const StringBuffer &) = delete;
    StringBuffer &operator=(const StringBuffer &) = delete;

    /** Appends formatted text; a null or empty format appends nothing. The arguments must not
     *  point into this buffer, which may move while it grows. */
    StringBuffer &append(const char *format, ...) __attribute__((format(printf, 2, 3)));
    StringBuffer &vappend(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** Clears, then appends. */
    StringBuffer &set(const char *format, ...) __attribute__((format(printf, 2, 3)));
    StringBuffer &vset(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** Empties the content and drops the compressed copy. */
    StringBuffer &clear() noexcept;

    size_t length() const noexcept { return used_; }
    /** Allocated size in bytes, terminator included. */
    size_t capacity() const noexcept { return length_; }
    /** The content; valid until the next change. */
    const char *toString() const noexcept { return buffer_; }

    /** The byte at index 0 to length() (the terminator at length()). */
    char charAt(int64_t index) const;
    /** Sets the byte at index 0 to length() - 1. */
    void setCharAt(int64_t index, char c);
    /** Cuts the content at index 0 to length(). */
    StringBuffer &deleteFrom(int64_t index);
    /** The content from index 0 to length(). */
    const char *substring(int64_t index) const;

    /** Index of the first occurrence of s, or -1 (also for a null or empty s). */
    int64_t indexOf(const char *s) const noexcept;
    /** Index of the last occurrence of s, or -1. */
    int64_t lastIndexOf(const char *s) const noexcept;
    /** Replaces every occurrence of old by new_, left to right; returns how many were replaced. */
    size_t replace(const char *old, const char *new_);
    /** Removes trailing, then leading whitespace. */
    StringBuffer &trim() noexcept;

    /** A gzip copy of the content at level 0 to 9, owned by the buffer until the next call,
     *  clear, set or destruction; null with length 0 for an empty buffer. */
    const unsigned char *toCompressed(int level, size_t &length);

private:
    void checkIndex(int64_t index, size_t end) const;
    void grow(size_t length);
    void dropCompressed() noexcept;

    size_t used_ = 0;
    size_t length_ = 0;
    char *buffer_ = nullptr;
    unsigned char *compressed_ = nullptr;
};

} // namespace vrel
