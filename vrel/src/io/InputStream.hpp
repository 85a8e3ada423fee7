#pragma once
// Buffered reader over a descriptor, plain or through a transport such as a TLS connection. Every byte of an HTTP request
// comes through one: it finds the end of a request head for the connector and decodes chunked request
// bodies. Client sockets, child processes' pipes and file streams read through it too. Failures are
// results, never exceptions: a read that fails closes the stream, an end of file marks the peer closed.
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "io/Transport.hpp"

namespace vrel {

class InputStream {
public:
    static constexpr int BufferSize = 8192;
    /** Milliseconds a read waits for data; 0 never waits. */
    static constexpr int DefaultTimeout = 3000;
    /** White-space characters allowed before a request head. */
    static constexpr int MaxLeadingBlanks = 11;
    /** Longest chunked-body trailer, and longest chunk extension, read before the stream gives up. */
    static constexpr int MaxTrailer = 8192;

    explicit InputStream(int descriptor) noexcept;
    /** The same in the arena: never destroyed, it dies with the arena. */
    static InputStream *alloc(std::pmr::memory_resource *arena, int descriptor);
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;

    /** Reads go through transport from now on; null: the descriptor itself. Not owned. */
    void setTransport(Transport *transport) noexcept { transport_ = transport ? transport : &plain_; }
    /** The transport set; null for the descriptor itself. */
    Transport *getTransport() const noexcept { return transport_ == &plain_ ? nullptr : transport_; }
    void setTimeout(int timeout);
    int getTimeout() const noexcept { return timeout_; }
    int getDescriptor() const noexcept { return plain_.getDescriptor(); }

    /** Decoding of chunked transfer coding; it switches itself off after the last chunk and its trailer. */
    void setChunked(bool on) noexcept;
    bool isChunked() const noexcept { return chunked_; }
    /** A read failed; nothing more is read. */
    bool isClosed() const noexcept { return closed_; }
    /** The peer ended the connection (end of file). */
    bool peerClosed() const noexcept { return peerClosed_; }
    /** The stream closed on invalid chunked framing, not on a failed read: the sender is at fault. */
    bool isMalformed() const noexcept { return malformed_; }
    /** Unread bytes in the buffer, else the bytes the transport holds (decrypted by TLS). */
    int buffered() const noexcept;

    /** The next byte (0..255), or -1: no data within the time-out, end of data, error, end of a chunked body. */
    int read();
    /** Up to a newline (kept), size - 1 bytes or a read below 1; NUL-terminated; null when nothing was read. */
    char *readLine(char *s, int size);
    /** Waits for a first byte, then takes what follows within 10 ms; -1 when the stream is closed, else the count. */
    int readText(char *s, int size);
    /** Up to size bytes until a read gives -1; -1 when the stream is closed, else the count. */
    int readBytes(void *s, int size);
    /**
     * For the connector on a non-blocking connection: looks for the end of a request head in the buffered
     * bytes, then reads what is there without waiting and looks again. The index just after the head; 0
     * when more is needed; -1 on error, end of file or more than MaxLeadingBlanks leading blanks; -2 when
     * the buffer is full without a complete head.
     * *buffer is the stream's buffer, NUL-terminated after the bytes read.
     */
    int hasRequest(char **buffer);
    /** Discards buffered bytes and the decoding state. */
    void clear() noexcept;

    /**
     * Bytes read from the descriptor and not taken yet. After a whole request on a kept connection they
     * are what the client sent behind it; they are valid until the stream reads again or is dropped.
     */
    std::string_view unread() const noexcept { return {buffer_ + position_, (size_t)(length_ - position_)}; }
    /** Starts a stream that has read nothing yet with the unread bytes of the one before it. */
    void carry(std::string_view bytes);

private:
    enum class Chunk : unsigned char { Start, Digits, Blanks, Extension, SizeLF, DataEnd, DataLF, Trailer, TrailerLF };

    int fill();
    int scanHead();
    int next();
    int readChunked();
    int chunkEnd(const char *why);

    DescriptorTransport plain_;
    Transport *transport_ = &plain_;
    int position_ = 0;
    int length_ = 0;
    int timeout_ = DefaultTimeout;
    bool headStart_ = false;
    bool closed_ = false;
    int chunkRemaining_ = 0;
    bool chunked_ = false;
    bool peerClosed_ = false;
    bool malformed_ = false;
    // Where the decoder is between chunks, so that a size line or trailer split over reads resumes.
    Chunk chunkState_ = Chunk::Start;
    int chunkDigits_ = 0;
    int chunkSize_ = 0;
    int trailerLine_ = 0;
    int trailerBytes_ = 0;
    char buffer_[BufferSize + 1];
};

} // namespace vrel
