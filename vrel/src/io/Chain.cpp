#include "io/Chain.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <zlib.h>

#include "exceptions/Exception.hpp"
#include "base/Error.hpp"
#include "util/Mem.hpp"

namespace vrel {

Chain::Chain(std::pmr::memory_resource *arena) noexcept : arena_(arena) {}

Chain *Chain::alloc(std::pmr::memory_resource *arena) {
    VREL_ASSERT(arena);
    return new (arena->allocate(sizeof(Chain), alignof(Chain))) Chain(arena);
}

Chain::~Chain() {
    endDeflate();
    for (ChainNode *node = first_; node;) {
        ChainNode *next = node->next;
        release(node);
        node = next;
    }
}

size_t Chain::capacity(const ChainNode *node) noexcept {
    return node->borrowed ? 0 : node->size - sizeof(ChainNode) - Headroom;
}

void Chain::reset(ChainNode *node) noexcept {
    node->start = node->avail = node->base + Headroom;
    node->limit = node->start + capacity(node);
    node->framed = false;
}

void Chain::release(ChainNode *node) noexcept {
    if (node->resource)
        node->resource->deallocate(node, node->size, alignof(ChainNode));
    else
        FREE(node);
}

ChainNode *Chain::node(size_t n) {
    size_t size = sizeof(ChainNode) + Headroom + n;
    void *memory = arena_ ? arena_->allocate(size, alignof(ChainNode)) : ALLOC((int64_t)size);
    auto *node = static_cast<ChainNode *>(memory);
    node->base = reinterpret_cast<char *>(node + 1);
    node->next = nullptr;
    node->resource = arena_;
    node->size = size;
    node->borrowed = false;
    reset(node);
    return node;
}

ChainNode *Chain::takeSpare(size_t n) noexcept {
    ChainNode *prev = last_;
    for (ChainNode *spare = last_->next; spare; prev = spare, spare = spare->next) {
        if (capacity(spare) >= n) {
            prev->next = spare->next;
            spare->next = nullptr;
            reset(spare);
            return spare;
        }
    }
    return nullptr;
}

ChainNode *Chain::before(ChainNode *node) const noexcept {
    ChainNode *prev = nullptr;
    for (ChainNode *n = first_; n && n != node; n = n->next)
        prev = n;
    return prev;
}

// Makes node the last node in use. An empty node being written gives its place up and becomes a spare.
void Chain::putLast(ChainNode *node) noexcept {
    if (!first_) {
        first_ = last_ = node;
        return;
    }
    if (last_->avail == last_->start && !last_->borrowed) {
        node->next = last_;
        if (ChainNode *prev = before(last_))
            prev->next = node;
        else
            first_ = node;
    } else {
        node->next = last_->next;
        last_->next = node;
    }
    last_ = node;
}

ChainNode *Chain::append(size_t n) {
    if (last_ && last_->avail == last_->start && !last_->borrowed && (size_t)(last_->limit - last_->avail) >= n)
        return last_;
    ChainNode *fresh = last_ ? takeSpare(n) : nullptr;
    if (!fresh)
        fresh = node(n);
    putLast(fresh);
    return fresh;
}

int Chain::write(const void *data, size_t length) {
    if (compressed_)
        return writeCompressed(data, length, Z_NO_FLUSH);
    if (length > 0 && !first_)
        append(NodeSize);
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        size_t room = (size_t)(last_->limit - last_->avail);
        if (room == 0) {
            if (last_->next) {
                last_ = last_->next;
            } else if (notify_ && length_ >= limit_) {
                int rc = notify_(*this, stream_);
                if (rc < 0)
                    return rc;
                // A flush that could not make room keeps the data in a new node instead of trying again at once.
                if (!last_ || (last_->avail == last_->limit && !last_->next))
                    append(NodeSize);
            } else {
                append(NodeSize);
            }
            continue;
        }
        size_t n = std::min(room, length);
        memcpy(last_->avail, bytes, n);
        last_->avail += n;
        length_ += (int64_t)n;
        bytes += n;
        length -= n;
    }
    if (notify_ && length_ >= limit_)
        return notify_(*this, stream_);
    return 0;
}

int Chain::print(const char *s, ...) {
    va_list ap;
    va_start(ap, s);
    int rc = vprint(s, ap);
    va_end(ap);
    return rc;
}

int Chain::vprint(const char *s, va_list ap) {
    VREL_ASSERT(s);
    char buffer[NodeSize];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buffer, sizeof buffer, s, copy);
    va_end(copy);
    if (n < 0)
        return 0;
    if ((size_t)n < sizeof buffer)
        return write(buffer, (size_t)n);
    char *text = static_cast<char *>(ALLOC((int64_t)n + 1));
    vsnprintf(text, (size_t)n + 1, s, ap);
    int rc;
    try {
        rc = write(text, (size_t)n);
    } catch (...) {
        FREE(text);
        throw;
    }
    FREE(text);
    return rc;
}

void Chain::setLimit(int64_t limit, Notify notify, void *stream) {
    VREL_ASSERT(notify);
    limit_ = limit;
    notify_ = notify;
    stream_ = stream;
}

void Chain::DeflateEnd::operator()(z_stream_s *z) const noexcept {
    deflateEnd(z); // harmless on a stream whose set-up failed
    delete z;
}

namespace {

// Making a deflate stream costs more than compressing a page of a few KiB with it: its quarter megabyte
// of tables is allocated and cleared, and once freed it goes back to the system, only to fault in again
// for the next response. A thread keeps the stream its last response ended, reset, for its next one.
// Plain thread-locals stay usable through the thread's exit; the keeper frees the kept stream then.
struct KeptDeflate {
    z_stream *z;
    int level;
};
thread_local KeptDeflate keptDeflate{};
thread_local bool keptDeflateClosed = false;

struct KeptDeflateKeeper {
    ~KeptDeflateKeeper() {
        keptDeflateClosed = true;
        if (keptDeflate.z) {
            deflateEnd(keptDeflate.z);
            delete keptDeflate.z;
        }
        keptDeflate.z = nullptr;
    }
};
thread_local KeptDeflateKeeper keptDeflateKeeper;

/** The thread's kept stream for level, ready for a new gzip member; null when it has none. */
z_stream *takeDeflate(int level) noexcept {
    z_stream *z = keptDeflate.z;
    if (!z || keptDeflate.level != level)
        return nullptr;
    keptDeflate.z = nullptr;
    return z;
}

/** Keeps a stream that is done with for the thread's next response; false (the caller frees it) when
 *  the thread keeps one already, is ending or the stream cannot be reset. */
bool keepDeflate(z_stream *z, int level) noexcept {
    (void)&keptDeflateKeeper; // registers its destructor for this thread
    if (keptDeflate.z || keptDeflateClosed || deflateReset(z) != Z_OK)
        return false;
    keptDeflate = {z, level};
    return true;
}

} // namespace

bool Chain::startCompress(int level) {
    if (compressed_)
        return true;
    std::unique_ptr<z_stream_s, DeflateEnd> z(takeDeflate(level));
    if (!z) {
        z.reset(new (std::nothrow) z_stream{});
        int rc = z ? deflateInit2(z.get(), level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) : Z_MEM_ERROR;
        if (rc != Z_OK) {
            Error::error("Error: deflateInit2: %s\n", zError(rc));
            return false;
        }
    }
    zstream_ = std::move(z);
    level_ = level;
    compressed_ = true;
    append(CompressNodeSize);
    return true;
}

int Chain::stopCompress() {
    if (!compressed_)
        THROW_PLAIN(AssertException, "C->compressed");
    int rc;
    try {
        rc = writeCompressed(nullptr, 0, Z_FINISH);
    } catch (...) {
        endDeflate();
        throw;
    }
    endDeflate();
    return rc;
}

void Chain::endDeflate() noexcept {
    if (zstream_ && keepDeflate(zstream_.get(), level_))
        (void)zstream_.release();
    zstream_.reset();
    compressed_ = false;
}

// Closes the full output window, asks for a flush, and makes the next window.
int Chain::nextWindow() {
    if (last_ && last_->avail == last_->limit && last_->avail > last_->start) {
        if (notify_ && (limit_ <= (int64_t)CompressNodeSize || length_ >= limit_)) {
            int rc = notify_(*this, stream_);
            if (rc < 0)
                return rc;
        }
        if (last_ && last_->avail < last_->limit)
            return 0; // everything went out and the window was emptied in place
    }
    append(CompressNodeSize);
    return 0;
}

int Chain::writeCompressed(const void *data, size_t length, int flush) {
    z_stream *z = zstream_.get();
    const auto *bytes = static_cast<const Bytef *>(data);
    for (;;) {
        if (z->avail_in == 0 && length > 0) {
            uInt piece = (uInt)std::min(length, (size_t)UINT_MAX);
            z->next_in = const_cast<Bytef *>(bytes);
            z->avail_in = piece;
            bytes += piece;
            length -= piece;
        }
        if (!last_ || last_->avail == last_->limit) {
            int rc = nextWindow();
            if (rc < 0) {
                z->avail_in = 0;
                return rc;
            }
        }
        ChainNode *window = last_;
        z->next_out = reinterpret_cast<Bytef *>(window->avail);
        z->avail_out = (uInt)(window->limit - window->avail);
        int rc = deflate(z, length > 0 ? Z_NO_FLUSH : flush);
        size_t produced = (size_t)(reinterpret_cast<char *>(z->next_out) - window->avail);
        window->avail += produced;
        length_ += (int64_t)produced;
        if (rc == Z_STREAM_ERROR)
            THROW_PLAIN(AssertException, "deflate: inconsistent stream state");
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END)
                return 0;
        } else if (z->avail_in == 0 && length == 0 && z->avail_out != 0) {
            return 0;
        }
    }
}

void Chain::clear() {
    // The content is thrown away, so compression ends without writing its trailer.
    endDeflate();
    ChainNode *keep = nullptr, *tail = nullptr;
    for (ChainNode *node = first_; node;) {
        ChainNode *next = node->next;
        if (node->borrowed) {
            release(node);
        } else {
            reset(node);
            node->next = nullptr;
            if (tail)
                tail->next = node;
            else
                keep = node;
            tail = node;
        }
        node = next;
    }
    first_ = last_ = keep;
    length_ = 0;
}

void Chain::consume(size_t n) noexcept {
    while (first_ && n > 0) {
        ChainNode *node = first_;
        size_t have = node->length();
        if (n < have) {
            node->start += n;
            length_ -= (int64_t)n;
            return;
        }
        n -= have;
        length_ -= (int64_t)have;
        if (node == last_) {
            if (node->borrowed) {
                first_ = last_ = node->next; // the first spare, if any, is the node to write next
                release(node);
            } else {
                reset(node);
            }
            return;
        }
        first_ = node->next;
        if (node->borrowed) {
            release(node);
        } else {
            reset(node);
            node->next = last_->next;
            last_->next = node;
        }
    }
}

ChainNode *Chain::prepend(Chain &head) noexcept {
    if (!head.first_ || head.length_ == 0)
        return nullptr;
    ChainNode *first = head.first_, *last = head.last_;
    int64_t length = head.length_;
    head.first_ = head.last_ = last->next;
    head.length_ = 0;
    for (ChainNode *node = first;; node = node->next) {
        node->framed = true;
        if (node == last)
            break;
    }
    last->next = first_;
    if (!first_)
        last_ = last;
    first_ = first;
    length_ += length;
    return last;
}

void Chain::appendBorrowed(const void *address, size_t length) {
    VREL_ASSERT(address);
    if (length == 0)
        return;
    ChainNode *node = this->node(0);
    node->start = node->base = static_cast<char *>(const_cast<void *>(address));
    node->avail = node->limit = node->start + length;
    node->borrowed = true;
    node->framed = true;
    putLast(node);
    length_ += (int64_t)length;
}

} // namespace vrel
