#pragma once
// The output buffer of an OutputStream: a list of byte nodes that grows as data is written, with gzip
// compression on the way in and a limit at which a notify callback is asked to flush. Every node keeps
// Headroom bytes free in front of its data, where the stream writes an HTTP chunk-size line when it
// sends the chain with chunked transfer coding. Written nodes are kept as spares and reused.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>

struct z_stream_s;

namespace vrel {

/** One buffer of a chain; the header sits in the same allocation as the headroom and the data. */
struct ChainNode {
    /** First byte of data. */
    char *start;
    /** Start of the headroom: start is base + Chain::Headroom while the node is fresh or reset. */
    char *base;
    /** End of data: the next byte to write. */
    char *avail;
    /** End of the room. */
    char *limit;
    ChainNode *next;
    /** Where the node was allocated; it gives the node back there. */
    std::pmr::memory_resource *resource;
    /** Bytes allocated for the node, header included. */
    size_t size;
    /** The data is someone else's (a mapped file): the node is never written into or reused. */
    bool borrowed;
    /** The data must get no chunk-size line: it has one already, or it is not body (a response head). */
    bool framed;

    size_t length() const noexcept { return (size_t)(avail - start); }
};

class Chain {
public:
    /** Bytes kept free in front of each node's data for a chunk-size line. */
    static constexpr size_t Headroom = 10;
    /** Room of the nodes of an uncompressed chain. */
    static constexpr size_t NodeSize = 1450;
    /** Room of the nodes of a compressed chain: the deflate output window. */
    static constexpr size_t CompressNodeSize = 16394;

    /** Asked to flush when the content reaches the limit; a negative result means the flush failed. */
    using Notify = int (*)(Chain &chain, void *stream);

    /** An empty chain whose nodes come from arena, or from the heap when arena is null. */
    explicit Chain(std::pmr::memory_resource *arena = nullptr) noexcept;
    /** An empty chain made in the arena; it is never destroyed, it dies with the arena. */
    static Chain *alloc(std::pmr::memory_resource *arena);
    /** Gives back the nodes (heap nodes are freed) and any deflate state. */
    ~Chain();
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    /** A new node with n bytes of room, not yet linked. */
    ChainNode *node(size_t n);
    /** Makes a node with at least n free bytes the last node and returns it. */
    ChainNode *append(size_t n);
    /** Appends bytes, compressed when compression is on; 0, or the negative result of a failed notify. */
    int write(const void *data, size_t length);
    int print(const char *s, ...) __attribute__((format(printf, 2, 3)));
    int vprint(const char *s, va_list ap) __attribute__((format(printf, 2, 0)));
    /** The flush threshold and its callback (stream is its second argument). */
    void setLimit(int64_t limit, Notify notify, void *stream);
    int64_t getLimit() const noexcept { return limit_; }

    /**
     * Turns gzip compression on at the zlib level. False when zlib cannot start: the error is reported
     * and the chain stays uncompressed, so nothing is ever labelled gzip that is not.
     */
    bool startCompress(int level);
    /** Finishes the gzip stream into the chain and turns compression off. */
    int stopCompress();
    bool isCompressed() const noexcept { return compressed_; }
    /** Ends compression if on, empties every node (keeping them as spares) and sets the length to 0. */
    void clear();

    /** Bytes of content (after compression when on). */
    int64_t length() const noexcept { return length_; }
    ChainNode *getFirst() const noexcept { return first_; }
    /** The node being written; nodes after it are spares. */
    ChainNode *getLast() const noexcept { return last_; }

    // What the output stream does to the chain when it sends it.
    /** Drops n written bytes from the front; written nodes become spares. */
    void consume(size_t n) noexcept;
    /** Moves head's nodes in use in front of this chain (head keeps its spares); the last moved node, or null. */
    ChainNode *prepend(Chain &head) noexcept;
    /** Appends a node that refers to length bytes at address without copying them. */
    void appendBorrowed(const void *address, size_t length);
    /** Content added in place, in front of a node's data. */
    void grow(size_t n) noexcept { length_ += (int64_t)n; }
    /** No further byte goes into node; the next write starts a new one. */
    static void seal(ChainNode *node) noexcept { node->limit = node->avail; }

private:
    int writeCompressed(const void *data, size_t length, int flush);
    int nextWindow();
    static void reset(ChainNode *node) noexcept;
    static size_t capacity(const ChainNode *node) noexcept;
    void release(ChainNode *node) noexcept;
    ChainNode *takeSpare(size_t n) noexcept;
    ChainNode *before(ChainNode *node) const noexcept;
    void putLast(ChainNode *node) noexcept;
    void endDeflate() noexcept;

    ChainNode *first_ = nullptr;
    ChainNode *last_ = nullptr;
    int64_t length_ = 0;
    std::pmr::memory_resource *arena_;
    int64_t limit_ = 0;
    void *stream_ = nullptr;
    Notify notify_ = nullptr;
    bool compressed_ = false;
    /** The level of the deflate stream, which a later chain of the thread may take over. */
    int level_ = 0;
    /** Ends and frees a deflate stream. */
    struct DeflateEnd {
        void operator()(z_stream_s *z) const noexcept;
    };
    std::unique_ptr<z_stream_s, DeflateEnd> zstream_;
};

} // namespace vrel
