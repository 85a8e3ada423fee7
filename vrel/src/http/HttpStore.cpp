#include "http/HttpStore.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <zlib.h>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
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

HttpStore::~HttpStore() = default;

static const char *zmessage(const z_stream &z, int rc) noexcept { return z.msg ? z.msg : zError(rc); }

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
    const bool gzip = encoding == 1;
    if (contentLength > bufferLimit) {
        if (!S->openFile())
            return nullptr;
    } else {
        // A body whose final size is unknown starts small and grows up to the buffer limit.
        S->capacity_ = (gzip || contentLength < 0) ? (GrowStep < bufferLimit ? GrowStep : bufferLimit) : contentLength;
        S->buffer_ = (char *)ALLOC(S->capacity_ + 1);
        S->buffer_[0] = 0;
    }
    if (gzip) {
        S->inflater_ = std::make_unique<Inflater>();
        int rc = inflateInit2(&S->inflater_->z, 15 + 32);
        S->inflater_->initialised = rc == Z_OK;
        if (rc != Z_OK) {
            Error::error("Decompress initialisation failed -- %s\n", zmessage(S->inflater_->z, rc));
            S->destroy();
            return nullptr;
        }
    }
    S->writer_ = S->inMemory_ ? (gzip ? InflateToBuffer : ToBuffer) : (gzip ? InflateToFile : ToFile);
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

// Moves a body that outgrew the buffer limit into a temporary file.
bool HttpStore::spill() {
    if (!openFile())
        return false;
    char *data = buffer_;
    int64_t length = stored_;
    buffer_ = nullptr;
    capacity_ = 0;
    stored_ = 0;
    bool ok = writeFile(data, length);
    FREE(data);
    writer_ = writer_ == InflateToBuffer ? InflateToFile : ToFile;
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
bool HttpStore::grow(int64_t needed) {
    if (stored_ + needed > sizeLimit_) {
        exceeded_ = true;
        Error::error("[client %s] request body larger than %lld bytes refused\n", peer(), (long long)sizeLimit_);
        return false;
    }
    if (!inMemory_ || stored_ + needed <= capacity_)
        return true;
    if (stored_ + needed > bufferLimit_)
        return spill();
    int64_t capacity = capacity_ + (needed > GrowStep ? needed : GrowStep);
    if (capacity > bufferLimit_)
        capacity = bufferLimit_;
    RESIZE(buffer_, capacity + 1);
    capacity_ = capacity;
    return true;
}

bool HttpStore::writeBuffer(const char *data, int64_t length) {
    memcpy(buffer_ + stored_, data, (size_t)length);
    stored_ += length;
    buffer_[stored_] = 0;
    return true;
}

namespace {

// The bytes every store holds in temporary files, against the connectors' spool limits.
std::atomic<int64_t> Spooled{0};

} // namespace

int64_t HttpStore::spooled() noexcept { return Spooled.load(std::memory_order_relaxed); }

bool HttpStore::writeFile(const char *data, int64_t length) {
    if (spoolLimit_ > 0) {
        if (Spooled.fetch_add(length, std::memory_order_relaxed) + length > spoolLimit_) {
            Spooled.fetch_sub(length, std::memory_order_relaxed);
            spoolFull_ = true;
            Error::error("[client %s] request body refused -- temporary files of request bodies at their limit of %lld bytes\n",
                         peer(), (long long)spoolLimit_);
            return false;
        }
    } else {
        Spooled.fetch_add(length, std::memory_order_relaxed);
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

bool HttpStore::inflate(const char *data, int64_t length) {
    z_stream &z = inflater_->z;
    uploaded_ += length;
    if (inflater_->ended)
        return true; // bytes after the end of the compressed stream carry nothing
    z.next_in = (Bytef *)data;
    z.avail_in = (uInt)length;
    char block[GrowStep];
    for (;;) {
        z.next_out = (Bytef *)block;
        z.avail_out = sizeof block;
        int rc = ::inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            invalid_ = rc == Z_DATA_ERROR || rc == Z_NEED_DICT;
            Error::error(inMemory_ ? "[client %s] compressed stream buffer error -- %s\n"
                                   : "[client %s] compressed stream file error -- %s\n",
                         peer(), zmessage(z, rc));
            return false;
        }
        int64_t produced = (int64_t)(sizeof block - z.avail_out);
        if (produced > 0) {
            if (!grow(produced))
                return false;
            if (!(inMemory_ ? writeBuffer(block, produced) : writeFile(block, produced)))
                return false;
        }
        if (rc == Z_STREAM_END) {
            inflater_->ended = true;
            return true;
        }
        // Room left in the block: the input is used up and nothing more is pending.
        if (z.avail_out != 0)
            return true;
    }
}

bool HttpStore::write(const char *data, int64_t length) {
    VREL_ASSERT(data || length == 0);
    VREL_ASSERT(length >= 0);
    if (length == 0)
        return true;
    if (refuseExcess(length))
        return false;
    if (writer_ == InflateToBuffer || writer_ == InflateToFile)
        return inflate(data, length);
    if (!grow(length))
        return false;
    uploaded_ += length;
    return inMemory_ ? writeBuffer(data, length) : writeFile(data, length);
}

bool HttpStore::close() {
    if (inMemory_ || fd_ < 0)
        return true;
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

bool HttpStore::parse(HttpRequest *request) {
    VREL_ASSERT(request);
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
        HttpLexer::parseMultipart(request, data, length);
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
    inflater_.reset();
    if (buffer_)
        FREE(buffer_);
    file_.reset(); // unmaps
    Spooled.fetch_sub(spooled_, std::memory_order_relaxed);
    spooled_ = 0;
    if (path_[0]) {
        ::unlink(path_);
        path_[0] = 0;
    }
}

void HttpStore::destroy() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    remove();
}

} // namespace vrel
