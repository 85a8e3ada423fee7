#include "http/HttpStore.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <utility>
#include <unistd.h>
#include <zlib.h>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "http/CountedLog.hpp"
#include "http/Http.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/Part.hpp"
#include "io/File.hpp"
#include "net/InetAddress.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Mem.hpp"

namespace vrel {

namespace {

// The bytes every store holds in temporary files, against the connectors' spool limits.
std::atomic<int64_t> Spooled{0};
// The bytes the buffers of bodies still coming take, against the connectors' bound of them.
std::atomic<int64_t> Waiting{0};

const char *zmessage(const z_stream &z, int rc) noexcept { return z.msg ? z.msg : zError(rc); }

// Bodies past their limit and invalid compressed bodies are a client's doing: a line a minute each.
CountedLog Oversized;
CountedLog Corrupt;

} // namespace

struct HttpStore::Inflater {
    z_stream z{};
    bool ended = false;
    bool initialised = false;
    ~Inflater() {
        if (initialised)
            inflateEnd(&z);
    }
};

HttpStore::HttpStore() = default;

HttpStore::~HttpStore() { leaveBudget(); }

void HttpStore::leaveBudget() noexcept {
    if (budget_)
        budget_->leave(account_);
    budget_ = nullptr;
    account_ = nullptr;
}

// Memory and file bytes are counted process-wide, and against the budget when there is one (else against
// the store's own bounds); what is refused is not counted, not even for a moment: the budget is asked
// first, so the process-wide count never shows a refused spill of a whole buffer.
bool HttpStore::take(std::atomic<int64_t> &total, int64_t limit, int pool, int64_t bytes) noexcept {
    if (budget_) {
        if (!budget_->take(account_, pool, bytes))
            return false;
        total.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    if (total.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit && limit > 0) {
        total.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool HttpStore::takeMemory(int64_t bytes) noexcept { return take(Waiting, memoryLimit_, Budget::Memory, bytes); }

bool HttpStore::takeSpool(int64_t bytes) noexcept { return take(Spooled, spoolLimit_, Budget::Spool, bytes); }

void HttpStore::giveSpool(int64_t bytes) noexcept {
    Spooled.fetch_sub(bytes, std::memory_order_relaxed);
    if (budget_)
        budget_->give(account_, Budget::Spool, bytes);
}

HttpStore *HttpStore::alloc(InetAddress *connection, int kind, int64_t contentLength, int64_t bufferLimit,
                            int encoding, int64_t sizeLimit) {
    VREL_ASSERT(connection);
    VREL_ASSERT(bufferLimit >= 0 && sizeLimit >= 0);
    Arena *arena = connection->getArena();
    HttpStore *S = new (ARENA_ALLOC(arena, sizeof(HttpStore))) HttpStore();
    arena->addCleanup([](void *store) noexcept { static_cast<HttpStore *>(store)->~HttpStore(); }, S);
    S->connection_ = connection;
    S->kind_ = kind;
    S->encoding_ = encoding;
    S->contentLength_ = contentLength < 0 ? -1 : contentLength;
    S->bufferLimit_ = bufferLimit;
    S->sizeLimit_ = sizeLimit;
    // A body gets its buffer as its bytes come, and its file once they pass the buffer limit: a client
    // that announces a large body and sends nothing holds no descriptor but its connection's.
    return S;
}

bool HttpStore::openFile() {
    snprintf(path_, sizeof path_, "%s%s%s-postdata-XXXXXX", ContainerGlobals::WorkDir, "/", ContainerGlobals::Name);
    fd_ = mkstemp(path_);
    if (fd_ < 0) {
        Error::error("Cannot create temp file '%s' -- %s\n", path_, strerror(errno));
        path_[0] = 0;
        return false;
    }
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    inMemory_ = false;
    return true;
}

const char *HttpStore::peer() noexcept {
    const char *address = connection_->getRemoteHostAddress();
    return address ? address : "";
}

void HttpStore::uncount() noexcept {
    Waiting.fetch_sub(counted_, std::memory_order_relaxed);
    if (budget_)
        budget_->give(account_, Budget::Memory, counted_);
    counted_ = 0;
}

// Moves a body that outgrew the buffer limit, or the bound of the buffers of all bodies coming, into a
// temporary file.
bool HttpStore::spill() {
    if (!openFile())
        return false;
    char *data = buffer_;
    int64_t length = stored_;
    buffer_ = nullptr;
    capacity_ = 0;
    stored_ = 0;
    bool ok = data ? writeFile(data, length) : true;
    if (data)
        FREE(data);
    uncount();
    return ok;
}

bool HttpStore::refuseExcess(int64_t length) {
    if (contentLength_ >= 0 && uploaded_ + length > contentLength_) {
        Error::error("Client is sending more data than declared in Content-Length\n");
        return true;
    }
    return false;
}

// Room for needed more bytes: within the size limit, in memory up to the buffer limit, else in a file.
// A buffer doubles from FirstBuffer, so it is never much more than what came; while the body comes it
// counts against the bound of all bodies coming, and past that bound the body goes on in its file.
bool HttpStore::grow(int64_t needed) {
    const int64_t limit = kind_ == HTTP_URLENCODED ? std::min(sizeLimit_, FormLimit) : sizeLimit_;
    if (stored_ + needed > limit) {
        exceeded_ = true;
        Oversized.error("[client %s] request body larger than %lld bytes refused\n", peer(), (long long)limit);
        return false;
    }
    if (!inMemory_ || stored_ + needed <= capacity_)
        return true;
    if (stored_ + needed > bufferLimit_)
        return spill();
    int64_t capacity = std::max({stored_ + needed, capacity_ * 2, FirstBuffer});
    // Bytes as sent never pass the declared length.
    if (!complete_ && contentLength_ >= 0)
        capacity = std::min(capacity, contentLength_);
    capacity = std::max(std::min(capacity, bufferLimit_), stored_ + needed);
    if (!complete_) {
        const int64_t more = capacity - capacity_;
        if (!takeMemory(more))
            return spill();
        counted_ += more;
    }
    if (buffer_)
        RESIZE(buffer_, capacity + 1);
    else
        buffer_ = (char *)ALLOC(capacity + 1);
    capacity_ = capacity;
    return true;
}

bool HttpStore::put(const char *data, int64_t length) {
    if (!grow(length))
        return false;
    return inMemory_ ? writeBuffer(data, length) : writeFile(data, length);
}

bool HttpStore::writeBuffer(const char *data, int64_t length) {
    memcpy(buffer_ + stored_, data, (size_t)length);
    stored_ += length;
    buffer_[stored_] = 0;
    return true;
}

int64_t HttpStore::spooled() noexcept { return Spooled.load(std::memory_order_relaxed); }

int64_t HttpStore::waiting() noexcept { return Waiting.load(std::memory_order_relaxed); }

bool HttpStore::writeFile(const char *data, int64_t length) {
    // A refusal is the connector's to report, counted once a minute: a crowd of them would write a line each.
    if (!takeSpool(length)) {
        spoolFull_ = true;
        return false;
    }
    spooled_ += length;
    while (length > 0) {
        ssize_t n = ::write(fd_, data, (size_t)length);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            Error::error("Write to http store file failed -- %s\n", strerror(n < 0 ? errno : EIO));
            return false;
        }
        data += n;
        length -= n;
        stored_ += n;
    }
    return true;
}

bool HttpStore::inflateFrom(Inflater &inflater, const char *data, int64_t length) {
    z_stream &z = inflater.z;
    z.next_in = (Bytef *)data;
    z.avail_in = (uInt)length;
    char block[GrowStep];
    for (;;) {
        z.next_out = (Bytef *)block;
        z.avail_out = sizeof block;
        int rc = ::inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            invalid_ = rc == Z_DATA_ERROR || rc == Z_NEED_DICT;
            // Invalid data is the client's; any other failure of zlib (its memory) is the server's own.
            CountedLog::log(invalid_ ? &Corrupt : nullptr,
                            inMemory_ ? "[client %s] compressed stream buffer error -- %s\n"
                                      : "[client %s] compressed stream file error -- %s\n",
                            peer(), zmessage(z, rc));
            return false;
        }
        int64_t produced = (int64_t)(sizeof block - z.avail_out);
        if (produced > 0 && !put(block, produced))
            return false;
        if (rc == Z_STREAM_END) {
            inflater.ended = true; // bytes after the end of the compressed stream carry nothing
            return true;
        }
        // Room left in the block: the input is used up and nothing more is pending.
        if (z.avail_out != 0)
            return true;
    }
}

// The complete body, held as it was sent, is inflated into the store afresh: in memory up to the buffer
// limit, then in a file of its own, never past the size limit. What was sent goes once it is read.
bool HttpStore::inflateSent() {
    char *sent = std::exchange(buffer_, nullptr);
    const int64_t sentLength = std::exchange(stored_, 0);
    const int sentFd = !inMemory_ && path_[0] ? ::open(path_, O_RDONLY | O_CLOEXEC) : -1;
    const bool unread = !inMemory_ && path_[0] && sentFd < 0;
    const int64_t sentSpooled = std::exchange(spooled_, 0);
    char sentPath[sizeof path_];
    memcpy(sentPath, path_, sizeof path_);
    path_[0] = 0;
    capacity_ = 0;
    inMemory_ = true;
    struct Sent {
        char *&buffer;
        int fd;
        const char *path;
        int64_t spooled;
        HttpStore &store;
        ~Sent() {
            if (buffer)
                FREE(buffer);
            if (fd >= 0)
                ::close(fd);
            if (path[0])
                ::unlink(path);
            store.giveSpool(spooled);
        }
    } gone{sent, sentFd, sentPath, sentSpooled, *this};
    if (unread) {
        Error::error("Read of http store file failed -- %s\n", strerror(errno));
        return false;
    }
    Inflater inflater;
    int rc = inflateInit2(&inflater.z, 15 + 32);
    inflater.initialised = rc == Z_OK;
    if (rc != Z_OK) {
        Error::error("Decompress initialisation failed -- %s\n", zmessage(inflater.z, rc));
        return false;
    }
    if (sent)
        return inflateFrom(inflater, sent, sentLength);
    if (sentFd < 0)
        return true; // nothing came
    char block[8192];
    while (!inflater.ended) {
        ssize_t n = ::read(sentFd, block, sizeof block);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            Error::error("Read of http store file failed -- %s\n", strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        if (!inflateFrom(inflater, block, n))
            return false;
    }
    return true;
}

bool HttpStore::write(const char *data, int64_t length) {
    VREL_ASSERT(data || length == 0);
    VREL_ASSERT(length >= 0);
    if (length == 0)
        return true;
    if (refuseExcess(length))
        return false;
    if (discarded_) {
        if (uploaded_ + length > sizeLimit_) {
            exceeded_ = true;
            Oversized.error("[client %s] request body larger than %lld bytes refused\n", peer(), (long long)sizeLimit_);
            return false;
        }
    } else if (!put(data, length)) {
        return false;
    }
    uploaded_ += length;
    return true;
}

void HttpStore::discard() noexcept {
    if (discarded_)
        return;
    destroy();
    discarded_ = true;
    stored_ = 0;
    capacity_ = 0;
    inMemory_ = true;
}

bool HttpStore::endFile() {
    bool ok = true;
    char nul = 0;
    for (;;) {
        ssize_t n = ::write(fd_, &nul, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n != 1) {
            Error::error("Write to http store file failed -- %s\n", strerror(n < 0 ? errno : EIO));
            ok = false;
        }
        break;
    }
    ::close(fd_);
    fd_ = -1;
    return ok;
}

bool HttpStore::close() {
    if (complete_)
        return true;
    complete_ = true;
    uncount();
    if (budget_)
        budget_->complete(account_);
    if (discarded_)
        return true;
    if (encoding_ == 1) {
        // Inflated by whoever reads it first: the loop that read it has other connections to serve.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        compressed_ = true;
        return true;
    }
    return seal();
}

bool HttpStore::inflate() {
    if (!compressed_)
        return !refused_;
    compressed_ = false;
    refused_ = !inflateSent() || !seal();
    return !refused_;
}

// A memory store keeps its body NUL-terminated; a file store gets its NUL and its descriptor closed.
bool HttpStore::seal() {
    if (inMemory_) {
        if (!buffer_) { // nothing came: an empty body
            buffer_ = (char *)ALLOC(1);
            buffer_[0] = 0;
        }
        return true;
    }
    return fd_ < 0 || endFile();
}

bool HttpStore::parse(HttpRequest *request) {
    VREL_ASSERT(request);
    if (discarded_)
        return true;
    if (!inflate())
        THROW_PLAIN(IOException, "The request body could not be inflated");
    char *data;
    int64_t length;
    if (inMemory_ && buffer_) {
        data = buffer_;
        length = stored_;
    } else if (!inMemory_ && path_[0]) {
        if (!file_)
            file_ = std::make_unique<File>("%s", path_);
        FileMap *map = file_->map("r+");
        if (!map) {
            Error::error("HttpStore_parse: Could not map post data file %s -- %s\n", path_, strerror(errno));
            return true;
        }
        if (!((int64_t)map->length > stored_))
            THROW_PLAIN(AssertException, "S->fileMap->size > HttpStore_getStoredDataSize(S)");
        data = (char *)map->address;
        length = (int64_t)map->length - 1;
    } else {
        Error::error("HttpStore_parse: Unknown store type\n");
        return true;
    }
    switch (kind_) {
    case HTTP_URLENCODED:
        return HttpLexer::parseUrlencoded(request, data, length);
    case HTTP_MULTIPART:
        if (!HttpLexer::parseMultipart(request, data, length)) {
            // Refused as a body past its limit is: the parse has cost what the bound allows, no more.
            refused_ = exceeded_ = true;
            THROW(IOException, "Too many request parts -- at most %d", HttpLexer::PartMax);
        }
        break;
    case HTTP_XML:
    case HTTP_JSON: {
        const bool xml = kind_ == HTTP_XML;
        Part *part = Part::alloc(request->getArena());
        const char *name = xml ? "XML" : "JSON";
        part->setName(name);
        part->setFileName(name);
        part->setContentType(xml ? "text/xml" : "application/json");
        part->setContent(data, length);
        request->addPart(part);
        break;
    }
    default:
        break;
    }
    return true;
}

void HttpStore::remove() noexcept {
    // A file still open here is one whose inflation was refused before it was sealed.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    uncount();
    if (buffer_)
        FREE(buffer_);
    file_.reset(); // unmaps
    giveSpool(spooled_);
    spooled_ = 0;
    if (path_[0]) {
        ::unlink(path_);
        path_[0] = 0;
    }
    leaveBudget();
}

void HttpStore::destroy() noexcept { remove(); }

} // namespace vrel
