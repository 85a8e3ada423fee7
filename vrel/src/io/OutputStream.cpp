/*
 * Buffers output in a chain whose size limit calls back into flush through notify, so output goes
 * out while it is produced. A flush commits the HTTP response once, then writeChain frames chunked
 * coding into the nodes' headroom and sends nodes with gathered writes. When a mapped file's node
 * comes first and the connection is plain, unchunked and uncompressed, that node alone goes out
 * with sendfile. The bytes-written count is adjusted for the head and for chunk framing, so that
 * it ends up counting body bytes only.
 */
#include "io/OutputStream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/uio.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/File.hpp"
#include "util/Time.hpp"

namespace vrel {

OutputStream::OutputStream(int descriptor) : OutputStream(descriptor, nullptr) {}

OutputStream::OutputStream(int descriptor, std::pmr::memory_resource *arena)
    : plain_(descriptor), chain_(arena), arena_(arena) {
    setBufferSize(DefaultBufferSize);
}

OutputStream *OutputStream::alloc(std::pmr::memory_resource *arena, int descriptor) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(OutputStream), alignof(OutputStream))) OutputStream(descriptor, arena);
}

void OutputStream::setTimeout(int timeout) {
    VREL_ASSERT(timeout >= 0);
    timeout_ = timeout;
}

void OutputStream::setWaitLimit(int milliseconds) {
    VREL_ASSERT(milliseconds >= 0);
    waitLimit_ = milliseconds;
    // Resetting the spent time makes the limit count from this call on.
    waited_ = 0;
}

// A body being discarded stops the chain from taking the rest of the write.
int OutputStream::notify(Chain &, void *stream) {
    OutputStream *S = static_cast<OutputStream *>(stream);
    // A failed flush also stops the chain, so a closed stream takes no more.
    return (S->flush() < 0 || S->discard_) ? -1 : 0;
}

void OutputStream::setBufferSize(int64_t size) { chain_.setLimit(size, notify, this); }

void OutputStream::write(const void *data, size_t length) {
    if (closed_ || discard_ || !data)
        return;
    chain_.write(data, length);
}

void OutputStream::print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(format, ap);
    va_end(ap);
}

void OutputStream::vprint(const char *format, va_list ap) {
    if (closed_ || discard_ || !format || !*format)
        return;
    chain_.vprint(format, ap);
}

void OutputStream::setChunked(bool on) noexcept {
    // Only the switch from off to on sets it, so turning chunking on twice keeps the CR LF owed
    // before the next size line.
    if (on && !chunked_)
        firstChunk_ = true;
    chunked_ = on;
}

void OutputStream::commit(Chain &headers) {
    int64_t length = headers.length();
    chain_.prepend(headers);
    // The head is counted as written when it goes out, so its length is taken off first: a
    // 200-byte head and a 1000-byte body give -200 + 1200 = 1000.
    bytesWritten_ -= length;
}

void OutputStream::setFileMap(FileMap *map) {
    VREL_ASSERT(map);
    if (discard_)
        return;
    chain_.appendBorrowed(map->address, map->length);
    // Only a map with a descriptor can go out with sendfile; any other map is sent from memory.
    if (map->descriptor >= 0)
        sendable_ = map;
}

bool OutputStream::startCompress(int level) {
    VREL_ASSERT((level >= 0) && (level <= 9));
    // Once committed, the head is gone and Content-Encoding can no longer be added.
    if (!committed_ && !chain_.isCompressed()) {
        if (response_ && !response_->acceptsGzip())
            return false;
        if (chain_.startCompress(level) && response_)
            response_->setHeader("Content-Encoding", "gzip");
    }
    return chain_.isCompressed();
}

void OutputStream::stopCompress() {
    if (chain_.isCompressed())
        chain_.stopCompress();
}

void OutputStream::discardBody() {
    discard_ = true;
    chain_.clear();
}

void OutputStream::clear() {
    bytesWritten_ = 0;
    chain_.clear();
    if (response_)
        response_->removeHeader("Content-Encoding");
}

ssize_t OutputStream::flush() {
    if (closed_)
        return -1;
    // Committing before the first bytes puts the head ahead of the body; the response may switch
    // chunking on here.
    if (response_ && !committed_) {
        committed_ = true;
        response_->commit(*this);
    }
    // A pending last chunk needs a write even when the chain is empty.
    if (chain_.length() > 0 || (lastChunkPending_ && chunked_))
        return writeChain();
    return 0;
}

// Writes a chunk-size line into the headroom of every body node not framed yet, and the last chunk
// when it is due. A framed node that is still being written is sealed, so that what is written next
// goes into a chunk of its own.
void OutputStream::frame() {
    ChainNode *last = chain_.getLast();
    for (ChainNode *node = chain_.getFirst(); node && node->avail > node->start; node = node->next) {
        // Only nodes whose start still sits at the headroom offset have room for a size line;
        // borrowed nodes have no headroom.
        if (!node->framed && !node->borrowed && node->start == node->base + Chain::Headroom) {
            char line[32];
            // Later size lines start with the CR LF that ends the previous chunk's data: a
            // 1000-byte node gets "3e8\r\n" first, and "\r\n3e8\r\n" after that.
            int n = snprintf(line, sizeof line, firstChunk_ ? "%zx\r\n" : "\r\n%zx\r\n", node->length());
            if (!(n < (int)Chain::Headroom))
                THROW_PLAIN(AssertException, "n < chain_chunk_size");
            node->start -= n;
            memcpy(node->start, line, (size_t)n);
            node->framed = true;
            chain_.grow((size_t)n);
            // Framing bytes are taken off so that the written count stays body-only.
            bytesWritten_ -= n;
            firstChunk_ = false;
            if (node == last)
                Chain::seal(node);
        }
        if (node == last)
            break;
    }
    if (lastChunkPending_) {
        // The zero-size chunk and its empty trailer line.
        const char *end = firstChunk_ ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
        size_t n = strlen(end);
        ChainNode *node = chain_.append(n);
        memcpy(node->avail, end, n);
        node->avail += n;
        node->framed = true;
        Chain::seal(node);
        chain_.grow(n);
        bytesWritten_ -= (int64_t)n;
        lastChunkPending_ = false;
        firstChunk_ = false;
    }
}

ssize_t OutputStream::writeChain() {
    if (chunked_)
        frame();
    else
        lastChunkPending_ = false;
    ssize_t total = 0;
    // A mapped file's bytes go from the file itself on a plain connection: what comes before them is
    // written first, then they alone.
    const FileMap *file = transport_ == &plain_ && !chunked_ && !chain_.isCompressed() ? sendable_ : nullptr;
    auto fromFile = [file](const ChainNode *node) {
        const char *map = file ? static_cast<const char *>(file->address) : nullptr;
        return map && node->start >= map && node->start < map + file->length;
    };
    for (;;) {
        struct iovec segments[MaxSegments];
        int count = 0;
        ChainNode *last = chain_.getLast();
        bool sendFile = false;
        for (ChainNode *node = chain_.getFirst(); node && count < MaxSegments && node->avail > node->start;
             node = node->next) {
            if (fromFile(node)) {
                // A file node is sent only as the first segment; otherwise the loop stops and the
                // nodes before it go out first.
                sendFile = count == 0;
                if (!sendFile)
                    break;
            }
            segments[count].iov_base = node->start;
            segments[count].iov_len = node->length();
            count++;
            if (node == last || sendFile)
                break;
        }
        if (count == 0)
            return total;
        ssize_t n = send(segments, count, sendFile ? file : nullptr);
        if (n < 0) {
            closed_ = true;
            return -1;
        }
        // Nothing was taken; the rest stays buffered for a later flush.
        if (n == 0)
            return total;
        total += n;
        bytesWritten_ += n;
        // A partial write consumes what went out and the loop sends the rest.
        chain_.consume((size_t)n);
        if (chain_.length() == 0)
            return total;
    }
}

// One gathered write. Under a wait limit the time of every write counts against it (a write that does
// not wait costs microseconds), and a peer that took nothing within the time-out is given up.
ssize_t OutputStream::send(const struct iovec *segments, int count, const FileMap *file) {
    auto move = [&](int timeout) {
        if (!file)
            return transport_->writev(segments, count, timeout);
        off_t offset = static_cast<const char *>(segments[0].iov_base) - static_cast<const char *>(file->address);
        return Descriptor::sendfile(plain_.getDescriptor(), file->descriptor, &offset, segments[0].iov_len, timeout);
    };
    if (waitLimit_ <= 0 || timeout_ <= 0)
        return move(timeout_);
    int64_t left = waitLimit_ - waited_;
    int64_t started = Time::monotonicMilli();
    // A spent budget moves nothing and so closes the stream: with a limit of 5000, 4000 spent and
    // a 3000 time-out, the write waits at most 1000.
    ssize_t n = left > 0 ? move((int)std::min<int64_t>(timeout_, left)) : 0;
    waited_ += Time::monotonicMilli() - started;
    // A write that moves nothing within its time-out closes the stream, and so does a write that
    // moves bytes but uses up the budget.
    if (n == 0 || (n > 0 && waited_ >= waitLimit_)) {
        closed_ = true;
        return -1;
    }
    return n;
}

} // namespace vrel
