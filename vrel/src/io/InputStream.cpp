#include "io/InputStream.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {

int hexValue(int c) noexcept { return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10; }

} // namespace

InputStream::InputStream(int descriptor) noexcept : plain_(descriptor) { buffer_[0] = 0; }

InputStream *InputStream::alloc(std::pmr::memory_resource *arena, int descriptor) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(InputStream), alignof(InputStream))) InputStream(descriptor);
}

void InputStream::setTimeout(int timeout) {
    VREL_ASSERT(timeout >= 0);
    timeout_ = timeout;
}

void InputStream::setChunked(bool on) noexcept {
    chunked_ = on;
    chunkRemaining_ = 0;
    chunkState_ = Chunk::Start;
}

int InputStream::buffered() const noexcept {
    if (length_ > position_)
        return length_ - position_;
    return transport_->pending();
}

// Refills an exhausted buffer: bytes now buffered, 0 when nothing came within the time-out, -1 at the end.
int InputStream::fill() {
    if (position_ < length_)
        return length_ - position_;
    if (closed_)
        return -1;
    position_ = length_ = 0;
    errno = 0;
    ssize_t n = transport_->read(buffer_, BufferSize, timeout_);
    if (n > 0) {
        length_ = (int)n;
        buffer_[length_] = 0;
        return length_;
    }
    buffer_[0] = 0;
    if (n < 0) {
        closed_ = true;
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    peerClosed_ = true;
    return -1;
}

int InputStream::next() {
    if (position_ < length_ || fill() > 0)
        return (unsigned char)buffer_[position_++];
    return -1;
}

int InputStream::read() { return chunked_ ? readChunked() : next(); }

int InputStream::chunkEnd(const char *why) {
    // A value's line ends are escaped in the log: the reason's own goes into the format.
    size_t n = strlen(why);
    Error::debug("%.*s\n", (int)(n && why[n - 1] == '\n' ? n - 1 : n), why);
    closed_ = true;
    malformed_ = true;
    return -1;
}

// Chunked decoding, strict as RFC 9112 frames it: a size of hexadecimal digits only, optional blanks
// and an extension after ";" (ignored), the line end, the data, and a line end right after the data;
// anything else ends the body as broken, since two readers could take it for different bodies. Line
// ends are CR LF or LF alone, as in the head. The zero-size chunk ends the body once its trailer is
// read up to the empty line, so that nothing of the body is left to be taken for the next request.
// Running out of input mid-line keeps the state.
int InputStream::readChunked() {
    static const char *const invalid = "InputStream: Invalid chunk token\n";
    for (;;) {
        if (chunkRemaining_ > 0) {
            int c = next();
            if (c >= 0)
                chunkRemaining_--;
            return c;
        }
        int c = next();
        if (c < 0) {
            if (!closed_ && !peerClosed_)
                return -1; // nothing yet; the next read resumes here
            if (chunkState_ == Chunk::Digits || chunkState_ == Chunk::Blanks || chunkState_ == Chunk::Extension ||
                chunkState_ == Chunk::SizeLF)
                return chunkEnd(invalid);
            closed_ = true;
            return -1;
        }
        switch (chunkState_) {
        case Chunk::Start:
            if (!isxdigit(c))
                return chunkEnd(invalid);
            chunkState_ = Chunk::Digits;
            chunkDigits_ = 1;
            chunkSize_ = hexValue(c);
            trailerBytes_ = 0;
            continue;
        case Chunk::Digits:
            if (isxdigit(c)) {
                if (++chunkDigits_ > 7)
                    return chunkEnd("InputStream: chunk too large\n");
                chunkSize_ = chunkSize_ * 16 + hexValue(c);
                continue;
            }
            if (c == ';')
                chunkState_ = Chunk::Extension;
            else if (c == ' ' || c == '\t')
                chunkState_ = Chunk::Blanks;
            else if (c == '\r')
                chunkState_ = Chunk::SizeLF;
            else if (c != '\n')
                return chunkEnd(invalid);
            if (c != '\n')
                continue;
            break;
        case Chunk::Blanks: // only before an extension
            if (c == ';')
                chunkState_ = Chunk::Extension;
            else if (c != ' ' && c != '\t')
                return chunkEnd(invalid);
            continue;
        case Chunk::Extension:
            if (++trailerBytes_ > MaxTrailer || (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
                return chunkEnd(invalid);
            if (c == '\r')
                chunkState_ = Chunk::SizeLF;
            if (c != '\n')
                continue;
            break;
        case Chunk::SizeLF:
            if (c != '\n')
                return chunkEnd(invalid);
            break;
        case Chunk::DataEnd:
            if (c == '\r')
                chunkState_ = Chunk::DataLF;
            else if (c == '\n')
                chunkState_ = Chunk::Start;
            else
                return chunkEnd(invalid);
            continue;
        case Chunk::DataLF:
            if (c != '\n')
                return chunkEnd(invalid);
            chunkState_ = Chunk::Start;
            continue;
        case Chunk::Trailer:
        case Chunk::TrailerLF:
            if (++trailerBytes_ > MaxTrailer)
                return chunkEnd("InputStream: chunk trailer too large\n");
            if (chunkState_ == Chunk::TrailerLF && c != '\n')
                return chunkEnd(invalid);
            if (c == '\r') {
                chunkState_ = Chunk::TrailerLF;
            } else if (c == '\n') {
                chunkState_ = Chunk::Trailer;
                if (trailerLine_ == 0) {
                    chunked_ = false;
                    chunkState_ = Chunk::Start;
                    return -1;
                }
                trailerLine_ = 0;
            } else {
                trailerLine_++;
            }
            continue;
        }
        // The size line is complete.
        if (chunkSize_ == 0) {
            chunkState_ = Chunk::Trailer;
            trailerLine_ = trailerBytes_ = 0;
        } else {
            chunkState_ = Chunk::DataEnd;
            chunkRemaining_ = chunkSize_;
        }
    }
}

char *InputStream::readLine(char *s, int size) {
    VREL_ASSERT(s);
    VREL_ASSERT(size > 0);
    int i = 0;
    while (i < size - 1) {
        int c = read();
        if (c < 1)
            break;
        s[i++] = (char)c;
        if (c == '\n')
            break;
    }
    s[i] = 0;
    return i > 0 ? s : nullptr;
}

int InputStream::readText(char *s, int size) {
    VREL_ASSERT(s);
    VREL_ASSERT(size > 0);
    int i = 0;
    int c = i < size - 1 ? read() : -1;
    if (c >= 1) {
        s[i++] = (char)c;
        int timeout = timeout_;
        timeout_ = 10;
        while (i < size - 1 && (c = read()) >= 1)
            s[i++] = (char)c;
        timeout_ = timeout;
    }
    s[i] = 0;
    return closed_ ? -1 : i;
}

int InputStream::readBytes(void *s, int size) {
    VREL_ASSERT(s);
    auto *out = static_cast<unsigned char *>(s);
    int count = 0;
    while (count < size) {
        // Whole runs of buffered bytes at once; chunk boundaries byte by byte.
        if (position_ < length_ && (!chunked_ || chunkRemaining_ > 0)) {
            int n = std::min(length_ - position_, size - count);
            if (chunked_) {
                n = std::min(n, chunkRemaining_);
                chunkRemaining_ -= n;
            }
            memcpy(out + count, buffer_ + position_, (size_t)n);
            position_ += n;
            count += n;
            continue;
        }
        int c = read();
        if (c < 0)
            break;
        out[count++] = (unsigned char)c;
    }
    return closed_ ? -1 : count;
}

// Looks for the end of a head in the buffered bytes: its index, 0 when not there yet, -1 for too many
// leading blanks. The position keeps what has been scanned, so a later call resumes there.
int InputStream::scanHead() {
    if (!headStart_) {
        while (position_ < length_ && isspace((unsigned char)buffer_[position_])) {
            if (position_ >= MaxLeadingBlanks)
                return -1;
            position_++;
        }
        if (position_ == length_)
            return 0;
        headStart_ = true;
    }
    for (int k = position_; k <= length_ - 3; k++) {
        if (buffer_[k] == '\n') {
            if (buffer_[k + 1] == '\r' && buffer_[k + 2] == '\n') {
                position_ = k + 3;
                return position_;
            }
            if (buffer_[k + 1] == '\n') {
                position_ = k + 2;
                return position_;
            }
        }
        position_ = k + 1;
    }
    return 0;
}

// The bytes already buffered come first: a head that came with the previous request is found even when
// nothing more arrives or the peer has closed since.
int InputStream::hasRequest(char **buffer) {
    VREL_ASSERT(buffer);
    *buffer = buffer_;
    if (closed_)
        return -1;
    int found = scanHead();
    if (found != 0)
        return found;
    if (length_ < BufferSize) {
        errno = 0;
        // Once, without waiting.
        ssize_t n = transport_->read(buffer_ + length_, (size_t)(BufferSize - length_), 0);
        if (n < 0) {
            position_ = length_ = 0;
            buffer_[0] = 0;
            closed_ = true;
            return -1;
        }
        if (n == 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                peerClosed_ = true;
                return -1;
            }
            return 0;
        }
        length_ += (int)n;
        buffer_[length_] = 0;
        if ((found = scanHead()) != 0)
            return found;
    }
    if (length_ == BufferSize) {
        buffer_[BufferSize] = 0;
        return -2;
    }
    return 0;
}

void InputStream::carry(std::string_view bytes) {
    VREL_ASSERT(length_ == 0);
    VREL_ASSERT(bytes.size() <= BufferSize);
    memcpy(buffer_, bytes.data(), bytes.size());
    length_ = (int)bytes.size();
    buffer_[length_] = 0;
}

void InputStream::clear() noexcept {
    position_ = length_ = 0;
    buffer_[0] = 0;
    headStart_ = false;
    chunked_ = false;
    peerClosed_ = false;
    malformed_ = false;
    chunkRemaining_ = 0;
    chunkState_ = Chunk::Start;
}

} // namespace vrel
