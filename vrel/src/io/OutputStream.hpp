#pragma once
// Buffered writer over a descriptor, plain or through a transport such as a TLS connection, on a buffer chain. Every byte of
// an HTTP response goes out through one: it commits the response on its first flush, frames chunked
// transfer coding in the chain's headroom, compresses with gzip, sends mapped files without copying and
// writes with gathered writes. Client sockets, pipes and file streams write through it too. Failures
// are results: a failed write closes the stream and later output is dropped.
#include <cstdarg>
#include <cstdint>
#include <memory_resource>
#include <sys/types.h>

#include "io/Chain.hpp"
#include "io/Transport.hpp"

namespace vrel {

struct FileMap;

class OutputStream {
public:
    /** Milliseconds a write waits for the peer; 0 never waits. */
    static constexpr int DefaultTimeout = 3000;
    static constexpr int64_t DefaultBufferSize = 1450;
    /** Nodes sent by one gathered write. */
    static constexpr int MaxSegments = 64;

    /** What the stream needs of the HTTP response it commits; the HTTP response implements it. */
    class Response {
    public:
        /**
         * Writes the status line and head into a chain and hands it over with OutputStream::commit; switches
         * the stream to chunked coding first when the body has no Content-Length on a kept connection.
         */
        virtual void commit(OutputStream &stream) = 0;
        /** The request's Accept-Encoding allows gzip. */
        virtual bool acceptsGzip() const = 0;
        virtual void setHeader(const char *name, const char *value) = 0;
        virtual void removeHeader(const char *name) = 0;

    protected:
        ~Response() = default;
    };

    explicit OutputStream(int descriptor);
    /** The same with the stream and its chain in the arena: never destroyed, it dies with the arena. */
    static OutputStream *alloc(std::pmr::memory_resource *arena, int descriptor);
    /** Frees the chain and any compression state; writes nothing. */
    ~OutputStream() = default;
    OutputStream(const OutputStream &) = delete;
    OutputStream &operator=(const OutputStream &) = delete;

    /** Writes go through transport from now on; null: the descriptor itself. Not owned. */
    void setTransport(Transport *transport) noexcept { transport_ = transport ? transport : &plain_; }
    /** The transport set; null for the descriptor itself. */
    Transport *getTransport() const noexcept { return transport_ == &plain_ ? nullptr : transport_; }
    /** The response committed on the first flush; null for a stream that carries no HTTP response. */
    void setResponse(Response *response) noexcept { response_ = response; }
    void setTimeout(int timeout);
    int getTimeout() const noexcept { return timeout_; }
    /**
     * Bounds the waiting on a peer that does not take the output: while set (above 0), a write that
     * moves nothing within the time-out closes the stream, and so does waiting longer than this many
     * milliseconds in all from now on. 0 (the default): what a write could not send stays buffered for
     * a later flush.
     */
    void setWaitLimit(int milliseconds);
    int getWaitLimit() const noexcept { return waitLimit_; }

    /** The buffered size at which output is flushed while it is produced. */
    void setBufferSize(int64_t size);
    int64_t getBufferSize() const noexcept { return chain_.getLimit(); }
    /** Bytes in the chain. */
    int64_t buffered() const noexcept { return chain_.length(); }

    /** Appends to the buffer; ignored when the stream is closed or there is no data. */
    void write(const void *data, size_t length);
    void print(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vprint(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** Commits the response if due and writes the buffer; -1 when the stream is closed, else the bytes written now. */
    ssize_t flush();
    /** The response's head, sent before the body; called by the response while it commits. */
    void commit(Chain &headers);
    bool isCommitted() const noexcept { return committed_; }

    void setChunked(bool on) noexcept;
    bool isChunked() const noexcept { return chunked_; }
    /** The final zero-length chunk goes out with the next write. */
    void endChunked() noexcept { lastChunkPending_ = true; }

    /** Sends the mapped file's bytes from the mapping itself; the map must stay mapped until they are written. */
    void setFileMap(FileMap *map);

    /**
     * gzip from here on, at level 0..9, unless the response is committed or its request does not take gzip;
     * the response gets "Content-Encoding: gzip" only when compression did start. Whether the stream compresses.
     */
    bool startCompress(int level);
    /** Finishes compression (the gzip trailer goes into the buffer), if on. */
    void stopCompress();
    void end() { stopCompress(); }
    bool isCompressed() const noexcept { return chain_.isCompressed(); }

    /** Drops the buffered output and the bytes-written count; the response loses its Content-Encoding. */
    void clear();
    /** Drops the buffered body and all body output from now on: the response may carry none (HEAD, 204, 304). */
    void discardBody();
    /** Body bytes put on the wire: after compression, without the head or chunk framing. */
    int64_t getBytesWritten() const noexcept { return bytesWritten_; }
    /** A write failed. */
    bool isClosed() const noexcept { return closed_; }

private:
    static int notify(Chain &chain, void *stream);
    void frame();
    ssize_t writeChain();
    /** One gathered write, or with file the first segment (file's bytes) sent from the file. */
    ssize_t send(const struct iovec *segments, int count, const FileMap *file = nullptr);
    /** The file whose map a node of the chain holds, when it goes out with sendfile. */
    const FileMap *sendable_ = nullptr;

    DescriptorTransport plain_;
    Transport *transport_ = &plain_;
    Chain chain_;
    std::pmr::memory_resource *arena_;
    int timeout_ = DefaultTimeout;
    int waitLimit_ = 0;
    // Milliseconds of waitLimit_ spent on writes.
    int64_t waited_ = 0;
    bool closed_ = false;
    bool chunked_ = false;
    bool committed_ = false;
    bool lastChunkPending_ = false;
    bool discard_ = false;
    /** No chunk has been framed since chunking went on: the next size line has no CR LF before it. */
    bool firstChunk_ = false;
    Response *response_ = nullptr;
    int64_t bytesWritten_ = 0;

    OutputStream(int descriptor, std::pmr::memory_resource *arena);
};

} // namespace vrel
