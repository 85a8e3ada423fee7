/*
 * Wraps a path with its lstat status, which is read at construction and on every reset, and offers
 * an ETag built on demand, a digest of the file and a memory mapping of the file or of a gzip copy
 * of it. map reads the status again, opens the file and checks it through fstat before mapping.
 * The mapping, and for a plain read map the descriptor, live in map_ until unmap or the destructor
 * clears them. The static functions are thin wrappers over system calls that turn null paths into
 * errno values and failures into false, -1 or "?".
 */
#include "io/File.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "base/Error.hpp"

namespace vrel {

namespace {

// The name of a compressed copy: 32 random hexadecimal characters.
bool randomName(char out[33]) noexcept {
    // Sixteen random bytes give 32 hexadecimal characters, high nibble first, so a byte 0xa7
    // becomes "a7". When the generator fails, the result is false and no name is made.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; i++) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 0xf];
    }
    out[32] = 0;
    return true;
}

// Hexadecimal digest of everything readable from the descriptor.
bool digestDescriptor(const char *algorithm, int fd, char *out, size_t size) noexcept {
    const EVP_MD *md = EVP_get_digestbyname(algorithm);
    if (!md)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    // Reads until end of file; EINTR retries, and any other read error or a failed update ends the
    // loop with ok false.
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    char buffer[4096];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
        } else {
            ok = EVP_DigestUpdate(ctx, buffer, (size_t)n) == 1;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hex form needs two characters per digest byte plus a terminator, so a 32-byte digest
    // fits only when size is at least 65.
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length * 2 < size;
    EVP_MD_CTX_free(ctx);
    if (ok) {
        for (unsigned int i = 0; i < length; i++)
            snprintf(out + 2 * i, 3, "%02x", digest[i]);
    }
    return ok;
}

// Maps the fopen mode strings to open flags; any other string, "rb" included, gives -1.
int openFlags(const char *mode) noexcept {
    if (!mode)
        return -1;
    if (!strcmp(mode, "r"))
        return O_RDONLY;
    if (!strcmp(mode, "r+"))
        return O_RDWR;
    if (!strcmp(mode, "w"))
        return O_WRONLY | O_CREAT | O_TRUNC;
    if (!strcmp(mode, "w+"))
        return O_RDWR | O_CREAT | O_TRUNC;
    if (!strcmp(mode, "a"))
        return O_WRONLY | O_CREAT | O_APPEND;
    if (!strcmp(mode, "a+"))
        return O_RDWR | O_CREAT | O_APPEND;
    return -1;
}

const char *typeOf(mode_t mode) noexcept {
    if (S_ISREG(mode))
        return "r";
    if (S_ISDIR(mode))
        return "d";
    if (S_ISCHR(mode))
        return "c";
    if (S_ISBLK(mode))
        return "b";
    if (S_ISLNK(mode))
        return "l";
    if (S_ISSOCK(mode))
        return "s";
    if (S_ISFIFO(mode))
        return "p";
    return "?";
}

bool statPath(const char *path, struct stat &st) noexcept {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return ::stat(path, &st) == 0;
}

} // namespace

std::string File::vformatPath(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // vsnprintf consumes the list, so the length is measured on a copy and the original is used
    // for the write. An n of 0 (an empty result) or below 0 (a format error) gives an empty
    // string.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::string text((size_t)n, '\0');
    // n + 1 lets vsnprintf put its terminator on the string's own terminating position, so all n
    // characters are written.
    vsnprintf(text.data(), (size_t)n + 1, format, ap);
    return text;
}

File::File(const char *format, ...) {
    if (!format)
        THROW_PLAIN(AssertException, "Illegal path parameter value - null");
    va_list ap;
    va_start(ap, format);
    path_ = vformatPath(format, ap);
    va_end(ap);
    readStatus();
}

File::~File() { unmap(); }

void File::reset(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vreset(format, ap);
    va_end(ap);
}

void File::vreset(const char *format, va_list ap) {
    if (!format)
        THROW_PLAIN(AssertException, "Illegal path parameter value - null");
    path_ = vformatPath(format, ap);
    update();
}

void File::update() {
    unmap();
    readStatus();
}

void File::readStatus() noexcept {
    // The cached ETag is dropped with every new status, so etag rebuilds it from the fresh time
    // and size.
    etag_[0] = 0;
    // Links are not followed: what is served or loaded through a File is the entry itself.
    status_ = (!path_.empty() && ::lstat(path_.c_str(), &statusBuffer_) == 0) ? &statusBuffer_ : nullptr;
}

bool File::setMod(int mode) noexcept {
    if (!status_)
        return false;
    if (path_.empty()) {
        errno = EINVAL;
        return false;
    }
    if (::chmod(path_.c_str(), (mode_t)mode) != 0)
        return false;
    // The cached status gets the new permission bits without being read again; its file-type bits
    // stay as they were.
    status_->st_mode = (status_->st_mode & ~(mode_t)07777) | ((mode_t)mode & 07777);
    return true;
}

const char *File::getType() const noexcept { return status_ ? typeOf(status_->st_mode) : "?"; }

const char *File::etag() noexcept {
    if (!status_)
        return "";
    // Built once per status from mtime and size: a modification time of 100 and 2048 bytes give
    // "\"100-2048\"", quotes included.
    if (!etag_[0])
        snprintf(etag_, sizeof etag_, "\"%ld-%lld\"", (long)status_->st_mtime, (long long)status_->st_size);
    return etag_;
}

const char *File::md(const char *algorithm) {
    VREL_ASSERT(algorithm);
    if (!status_) {
        errno = ENOENT;
        return nullptr;
    }
    // The digest is computed afresh on each call from the current contents, into the single
    // digest_ buffer that the next call overwrites.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && digestDescriptor(algorithm, fd, digest_, sizeof digest_);
    if (fd >= 0)
        ::close(fd);
    // Every failure, a failed open included, is reported as EINVAL.
    if (!ok) {
        errno = EINVAL;
        return nullptr;
    }
    return digest_;
}

void File::clearMap() noexcept {
    map_.file = nullptr;
    map_.length = 0;
    map_.address = nullptr;
    map_.mtime = 0;
    map_.size = 0;
    map_.mode[0] = 0;
    map_.refcount = 0;
    map_.removable = false;
    map_.stale = false;
    map_.table = nullptr;
    // Also closes the descriptor that map keeps for a plain read map.
    if (map_.descriptor >= 0)
        ::close(map_.descriptor);
    map_.descriptor = -1;
}

bool File::unmap() noexcept {
    if (!map_.address)
        return true;
    // When munmap fails, the map_ fields stay as they were, so the map is still recorded and false
    // is returned.
    if (munmap(map_.address, map_.length) != 0)
        return false;
    clearMap();
    return true;
}

FileMap *File::map(const char *mode) {
    // An existing map is returned whatever mode is asked for now; call unmap first to map with
    // another mode.
    if (map_.address)
        return &map_;
    readStatus();
    if (!status_) {
        errno = ENOENT;
        return nullptr;
    }
    if (status_->st_size == 0) {
        errno = ENOMSG;
        return nullptr;
    }
    // Only regular files are mapped, and only with modes starting with r. "r+" gives a shared
    // writable map and "rz" a gzip copy; "r" and any other second letter give a private read-only
    // map.
    if (!S_ISREG(status_->st_mode) || !mode || mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    bool readWrite = mode[1] == '+';
    // O_NOFOLLOW makes open fail on a link, in line with readStatus, which never follows links.
    int fd = ::open(path_.c_str(), (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    // The size of the open file, not of the earlier status: mapping past its end would fault on access.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    if (st.st_size == 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = st.st_size == 0 ? ENOMSG : EINVAL;
        return nullptr;
    }
    // The fresh status replaces the earlier one, so status, map_.size and map_.mtime agree with
    // what was mapped.
    statusBuffer_ = st;
    status_ = &statusBuffer_;
    bool ok;
    if (mode[1] == 'z') {
        ok = mapCompressed(fd);
    } else {
        void *address = mmap(nullptr, (size_t)st.st_size, readWrite ? PROT_READ | PROT_WRITE : PROT_READ,
                             readWrite ? MAP_SHARED : MAP_PRIVATE, fd, 0);
        ok = address != MAP_FAILED;
        if (ok) {
            map_.address = address;
            map_.length = (size_t)st.st_size;
        }
    }
    int error = errno;
    // Only an exact "r" map of at least SendfileMin bytes keeps the descriptor open; compressed
    // and writable maps close it.
    if (ok && strcmp(mode, "r") == 0 && st.st_size >= FileMap::SendfileMin)
        map_.descriptor = fd; // kept until the map goes
    else
        ::close(fd);
    if (!ok) {
        errno = error;
        return nullptr;
    }
    // For a compressed map, length is the size of the gzip copy, while size stays the size of the
    // original file.
    map_.file = this;
    map_.mtime = st.st_mtime;
    map_.size = st.st_size;
    snprintf(map_.mode, sizeof map_.mode, "%s", mode);
    return &map_;
}

// Writes a gzip copy of the open file into the work directory, maps the copy and unlinks its name at
// once. The copy is made from reads of the descriptor, not from a mapping: a file truncated meanwhile
// then gives a short copy instead of a fault.
bool File::mapCompressed(int fd) {
    char name[33];
    char path[1024];
    // A failed random name, or a path of 1024 bytes or more, gives EIO before anything is created.
    if (!randomName(name) || snprintf(path, sizeof path, "%s/%s", ContainerGlobals::WorkDir, name) >= (int)sizeof path) {
        errno = EIO;
        return false;
    }
    // O_EXCL with O_NOFOLLOW refuses an existing name or a link, and 0600 gives access to the
    // owner only.
    int out = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        Error::debug("File_map: can't open temporary file %s -- %s\n", path, strerror(errno));
        errno = EIO;
        return false;
    }
    ::unlink(path); // the mapping stays valid; nothing is left behind whatever happens below
    bool ok = false;
    // gzclose closes the descriptor it was given, so gz gets a duplicate and out stays open for
    // fstat and mmap.
    int copy = dup(out);
    gzFile gz = copy >= 0 ? gzdopen(copy, "wb6") : nullptr;
    if (!gz) {
        if (copy >= 0)
            ::close(copy);
        Error::debug("File_map: can't open temporary file %s -- %s\n", path, strerror(errno ? errno : ENOMEM));
    } else {
        std::vector<char> buffer(65536);
        ok = true;
        // The copy starts at offset 0 of the freshly opened fd. A read error ends with ok false,
        // end of file ends with ok true, and a short gzwrite counts as a failed compression.
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (gzwrite(gz, buffer.data(), (unsigned)n) != (int)n) {
                int code;
                Error::debug("File_map: compression failed -- %s\n", gzerror(gz, &code));
                ok = false;
                break;
            }
        }
        // gzclose writes out the remaining compressed data and the gzip trailer, so its result
        // also decides success; it runs on every path after a successful gzdopen.
        int rc = gzclose(gz);
        if (ok && rc != Z_OK) {
            Error::debug("File_map: %s\n", zError(rc));
            ok = false;
        }
    }
    struct stat st;
    if (ok && fstat(out, &st) != 0) {
        Error::debug("File_map: cannot stat compressed file %s -- %s\n", path, strerror(errno));
        ok = false;
    }
    if (ok) {
        void *address = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, out, 0);
        ok = address != MAP_FAILED;
        if (ok) {
            map_.address = address;
            map_.length = (size_t)st.st_size;
        }
    }
    ::close(out);
    // Every failure here is reported as EIO, whatever the underlying error was.
    if (!ok)
        errno = EIO;
    return ok;
}

int File::open(const char *path, const char *mode) noexcept {
    int flags = openFlags(mode);
    if (!path || flags < 0) {
        errno = EINVAL;
        return -1;
    }
    // Unlike fopen, this gives a non-blocking descriptor; a created file gets 0666 less the umask.
    return ::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
}

FILE *File::fopen(const char *path, const char *mode) noexcept {
    int flags = openFlags(mode);
    if (!path || flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    // fdopen takes the same mode string, so its flags agree with the open; on failure the
    // descriptor is closed and errno is kept.
    FILE *stream = fdopen(fd, mode);
    if (!stream) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

bool File::close(int descriptor) noexcept {
    int rc;
    do
        rc = ::close(descriptor);
    while (rc == -1 && errno == EINTR);
    return rc == 0;
}

bool File::canRead(int descriptor, int milliseconds) noexcept { return Descriptor::canRead(descriptor, milliseconds); }

bool File::canWrite(int descriptor, int milliseconds) noexcept { return Descriptor::canWrite(descriptor, milliseconds); }

bool File::isFile(const char *path) noexcept {
    struct stat st;
    // stat follows links here, unlike type and readStatus, so a link to a regular file counts as a
    // file.
    return statPath(path, st) && S_ISREG(st.st_mode);
}

bool File::isDirectory(const char *path) noexcept {
    struct stat st;
    return statPath(path, st) && S_ISDIR(st.st_mode);
}

bool File::existFile(const char *path) noexcept {
    struct stat st;
    return statPath(path, st);
}

const char *File::type(const char *path) noexcept {
    struct stat st;
    return path && ::lstat(path, &st) == 0 ? typeOf(st.st_mode) : "?";
}

time_t File::mtime(const char *path) noexcept {
    struct stat st;
    return statPath(path, st) ? st.st_mtime : -1;
}

time_t File::ctime(const char *path) noexcept {
    struct stat st;
    return statPath(path, st) ? st.st_ctime : -1;
}

time_t File::atime(const char *path) noexcept {
    struct stat st;
    return statPath(path, st) ? st.st_atime : -1;
}

off_t File::size(const char *path) noexcept {
    struct stat st;
    return statPath(path, st) ? st.st_size : -1;
}

int File::getUid(const char *path) noexcept {
    struct stat st;
    if (!statPath(path, st)) {
        errno = EINVAL;
        return -1;
    }
    return (int)st.st_uid;
}

int File::mod(const char *path) noexcept {
    struct stat st;
    if (!statPath(path, st)) {
        errno = EINVAL;
        return -1;
    }
    return (int)(st.st_mode & 07777);
}

bool File::chmod(const char *path, int mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return ::chmod(path, (mode_t)mode) == 0;
}

int File::umask() noexcept {
    // The umask can only be read by setting it, so it is set to 0 and at once set back to the old
    // value.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return (int)mask;
}

int File::setUmask(int mask) noexcept { return (int)::umask((mode_t)mask); }

bool File::isReadable(const char *path) noexcept { return path && access(path, R_OK) == 0; }

bool File::isWritable(const char *path) noexcept { return path && access(path, W_OK) == 0; }

bool File::isExecutable(const char *path) noexcept { return path && access(path, X_OK) == 0; }

bool File::remove(const char *path) noexcept {
    if (!path) {
        errno = ENOENT;
        return false;
    }
    return ::unlink(path) == 0;
}

bool File::rename(const char *from, const char *to) noexcept {
    if (!from || !to) {
        errno = ENOENT;
        return false;
    }
    return ::rename(from, to) == 0;
}

char *File::basename(char *path) noexcept {
    if (!path)
        return nullptr;
    char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char *File::basename(const char *path) noexcept { return basename(const_cast<char *>(path)); }

const char *File::dirname(char *path) noexcept {
    if (!path)
        return nullptr;
    char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    // Cuts the path in place after the last slash: "/a/b.c" becomes "/a/". With no slash the path
    // is left untouched and "." is returned.
    slash[1] = 0;
    return path;
}

const char *File::extension(const char *path) noexcept {
    if (!path)
        return nullptr;
    // The last dot anywhere in the path counts, even one in a directory part: "/a.d/b" gives
    // "d/b".
    const char *dot = strrchr(path, '.');
    return dot ? dot + 1 : nullptr;
}

char *File::noExtension(char *path) noexcept {
    if (!path)
        return nullptr;
    // The base name is copied into 256 bytes, cut at its last dot and moved to the front of path:
    // "/x/y.tar.gz" becomes "y.tar".
    char name[256];
    snprintf(name, sizeof name, "%s", basename(path));
    if (char *dot = strrchr(name, '.'))
        *dot = 0;
    size_t n = strlen(name);
    memmove(path, name, n + 1);
    return path;
}

char *File::removeTrailingSeparator(char *path) noexcept {
    if (!path)
        return nullptr;
    size_t n = strlen(path);
    // Trailing white space and slashes are removed, but the first character always stays: "/" is
    // kept and "/a/ " becomes "/a".
    while (n > 1 && (isspace((unsigned char)path[n - 1]) || path[n - 1] == '/'))
        n--;
    path[n] = 0;
    return path;
}

bool File::isPathAbsolute(const char *path) noexcept { return path && *path == '/'; }

char *File::getRealPath(const char *path, char *buffer) noexcept {
    if (!path || !buffer)
        return nullptr;
    return realpath(path, buffer);
}

const char *File::getLastError() noexcept { return strerror(errno); }

} // namespace vrel
