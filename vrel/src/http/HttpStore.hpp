#pragma once
// The store of one request body while the connector reads it: small bodies in a memory buffer,
// larger ones in a temporary file in the work directory. When the servlet needs the body the store is
// parsed by its content kind into request parameters or parts. While a body comes, its store holds the
// bytes as they were sent, so that what a waiting client holds is bounded by what it sent: the buffer
// grows with them, up to the buffer limit, and a gzip body stays compressed until it is complete and
// is first read: it is inflated then, by the thread that reads it (a processor, never the connector's
// loop), so what a few hundred compressed bytes inflate to is never held for a client that stalls, and
// no loop spends its time on it. Bodies of unknown length (chunked coding) and inflated bodies move to a
// file once they outgrow the buffer limit; no body, inflated or not, may grow past the size limit (the
// connector's content-length limit), and a form (an urlencoded body, whose pairs are copied into the
// request's parameters) not past FormLimit, so memory and disk stay bounded. The buffers of all bodies
// still coming share one more bound (setMemoryLimit): past it, a body that grows goes on in its file.
#include <atomic>
#include <cstdint>
#include <memory>

namespace vrel {

class File;
class HttpRequest;
class InetAddress;

class HttpStore {
public:
    /**
     * What the bytes of stores are counted against while they live, with a share for each client address
     * and an order in which bodies give way (the connector's BodyBudget): the memory of bodies still
     * coming, and the temporary files of all bodies. Without one a store keeps the process-wide bounds of
     * setMemoryLimit and setSpoolLimit alone.
     */
    class Budget {
    public:
        enum Pool { Memory = 0, Spool = 1 };
        /** Room for bytes more of the pool for the account; false when there is none for it. */
        virtual bool take(void *account, int pool, int64_t bytes) noexcept = 0;
        virtual void give(void *account, int pool, int64_t bytes) noexcept = 0;
        /** The body is complete (its request is served): it no longer gives way. */
        virtual void complete(void *account) noexcept = 0;
        /** Gives back what the account holds and ends it. */
        virtual void leave(void *account) noexcept = 0;

    protected:
        ~Budget() = default;
    };

    /** Buffer size of a body whose length is unknown or that is inflated, and its growth step. */
    static constexpr int64_t GrowStep = 16384;
    /** The most bytes of an urlencoded body (a form), as sent and once inflated: its parameters are
     *  copies of it, so a larger one would cost the request twice its size in memory. */
    static constexpr int64_t FormLimit = 1 << 20;

    /**
     * A store in the connection's arena for a body of contentLength bytes (-1: unknown, chunked),
     * kept in memory up to bufferLimit bytes and refused past sizeLimit bytes; encoding 1 inflates a
     * gzip (or zlib) body. Null when the temporary file or the inflate stream cannot be made (reported
     * at error level).
     */
    static HttpStore *alloc(InetAddress *connection, int kind, int64_t contentLength, int64_t bufferLimit,
                            int encoding, int64_t sizeLimit);
    HttpStore(const HttpStore &) = delete;
    HttpStore &operator=(const HttpStore &) = delete;

    /** Takes the next length bytes of the body; false on failure, reported at error level. A body
     *  that would pass its declared length or the size limit fails too (see exceeded). */
    bool write(const char *data, int64_t length);
    /** The body is complete: a file store gets a NUL after the body and its descriptor closed. A gzip
     *  body stays as it was sent (see isCompressed) until inflate. */
    bool close();
    /** A complete gzip body not yet inflated: whoever reads it first inflates it, off the loop. */
    bool isCompressed() const noexcept { return compressed_; }
    /** Inflates a complete gzip body into the store, as close does for a body sent as it is; true when
     *  there is nothing to inflate. False when it passes its limit or is invalid (see exceeded, invalid,
     *  spoolFull and refused); once tried, the result stays. parse inflates first. */
    bool inflate();
    /** The body was refused when it was inflated, or parsed (a multipart body of more parts than
     *  HttpLexer::PartMax, see exceeded): the connector answers with its status. */
    bool refused() const noexcept { return refused_; }
    /** For a body that no one will read (its servlet takes none): from now on the store only counts
     *  what comes, within the declared length and the size limit, and keeps and inflates nothing. */
    void discard() noexcept;
    /** Parses the body into request's parameters or parts, by the content kind, inflating it first.
     *  False when an urlencoded body holds more parameters than the request may carry; IOException when
     *  it could not be inflated, or a multipart body holds more parts than it may (see refused). */
    bool parse(HttpRequest *request);
    /** At the end of the request: frees the buffer, or closes, unmaps and deletes the temporary file. */
    void remove() noexcept;
    /** On a failed upload: the same. */
    void destroy() noexcept;

    /** Bytes held by the store: as sent until the body is complete, after inflation once it is. */
    int64_t getStoredDataSize() const noexcept { return stored_; }
    /** Bytes of the body received, before inflation: what the Content-Length counts. */
    int64_t getUploadedDataSize() const noexcept { return uploaded_; }
    /** Body bytes still to come for a declared length; -1 when the length is unknown. The connector
     *  reads no more than this, so bytes behind the body stay for the next request. */
    int64_t remaining() const noexcept { return contentLength_ < 0 ? -1 : contentLength_ - uploaded_; }
    /** The body passed the size limit, or the count of parts: the request is answered 413. */
    bool exceeded() const noexcept { return exceeded_; }
    /** Bounds the bytes that every store of the process together holds in temporary files; a write
     *  that would pass it fails (see spoolFull). Set by the connector after alloc; 0: no bound. */
    void setSpoolLimit(int64_t limit) noexcept { spoolLimit_ = limit; }
    /** The bytes all stores hold in temporary files now. */
    static int64_t spooled() noexcept;
    /** Bounds the memory that the buffers of all bodies still coming take together; a buffer that would
     *  pass it moves to its temporary file instead of growing. Set by the connector after alloc; 0: no
     *  bound. */
    void setMemoryLimit(int64_t limit) noexcept { memoryLimit_ = limit; }
    /** The bytes the buffers of all bodies still coming take now. */
    static int64_t waiting() noexcept;
    /** Counts the store's bytes against budget, in its account, from now until the store goes (it then
     *  leaves the account); set by the connector after alloc. */
    void setBudget(Budget *budget, void *account) noexcept {
        budget_ = budget;
        account_ = account;
    }
    /** The budget's account of this store; null without one. */
    void *account() const noexcept { return account_; }
    /** Descriptors the store holds open now: its temporary file's while the body is written, 0 or 1. */
    int descriptors() const noexcept { return fd_ >= 0 ? 1 : 0; }
    /** A write found the temporary files at their bound, or the address's share of them, with nothing
     *  that could give way: the request is answered 503. */
    bool spoolFull() const noexcept { return spoolFull_; }
    /** The body could not be decoded (invalid compressed data): the request is answered 400. */
    bool invalid() const noexcept { return invalid_; }
    InetAddress *getInetAddress() const noexcept { return connection_; }
    /** The HttpContentKind. */
    int getContentType() const noexcept { return kind_; }
    bool isInMemory() const noexcept { return inMemory_; }
    /** The temporary file's path; empty for a memory store. */
    const char *getPath() const noexcept { return path_; }

private:
    /** Bytes a buffer starts with; it doubles as the body comes. */
    static constexpr int64_t FirstBuffer = 1024;

    HttpStore();
    /** Run with the arena's cleanups; the request's end has already removed what the store held, and
     *  the account is left here at the latest. */
    ~HttpStore();
    bool take(std::atomic<int64_t> &total, int64_t limit, int pool, int64_t bytes) noexcept;
    bool takeMemory(int64_t bytes) noexcept;
    bool takeSpool(int64_t bytes) noexcept;
    void giveSpool(int64_t bytes) noexcept;
    void leaveBudget() noexcept;
    bool openFile();
    bool spill();
    bool refuseExcess(int64_t length);
    bool grow(int64_t needed);
    bool put(const char *data, int64_t length);
    bool writeBuffer(const char *data, int64_t length);
    bool writeFile(const char *data, int64_t length);
    struct Inflater;
    bool inflateSent();
    bool inflateFrom(Inflater &inflater, const char *data, int64_t length);
    bool endFile();
    bool seal();
    /** The buffer no longer counts against the bound of the bodies coming: the body is complete, in its
     *  file, or gone. */
    void uncount() noexcept;
    const char *peer() noexcept;

    int64_t uploaded_ = 0;
    int64_t stored_ = 0;
    int64_t capacity_ = 0;
    bool inMemory_ = true;
    int kind_ = 0;
    int encoding_ = 0;
    bool exceeded_ = false;
    bool invalid_ = false;
    bool spoolFull_ = false;
    bool discarded_ = false;
    // A complete gzip body as sent, not yet inflated; and one whose inflation failed.
    bool compressed_ = false;
    bool refused_ = false;
    // Until the body is complete its buffer counts against the bound of all bodies coming.
    bool complete_ = false;
    int64_t counted_ = 0;
    int64_t memoryLimit_ = 0;
    // Bytes of this store's file counted in the process's total, given back when the file goes.
    int64_t spooled_ = 0;
    int64_t spoolLimit_ = 0;
    Budget *budget_ = nullptr;
    void *account_ = nullptr;
    InetAddress *connection_ = nullptr;
    std::unique_ptr<File> file_;
    char *buffer_ = nullptr;
    int fd_ = -1;
    char path_[256] = {};
    int64_t contentLength_ = -1;
    int64_t bufferLimit_ = 0;
    int64_t sizeLimit_ = 0;
};

} // namespace vrel
