#pragma once
// Files as objects (status, entity tag, digest, memory map) and the path-level file functions that the
// whole system uses: the file cache and the default servlet map files with it, the configuration
// readers and the servlet loader test and open paths with it.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace vrel {

class File;

/** A memory map of a file: the unit that the file cache keeps and the HTTP response sends. */
struct FileMap {
    File *file = nullptr;
    /** Bytes mapped: of the gzip copy for a compressed map. Nothing past it may be read or sent. */
    size_t length = 0;
    void *address = nullptr;
    /** The file's modification time and size when it was mapped; a change makes the map stale. */
    time_t mtime = 0;
    off_t size = 0;
    /** "r", "r+" or "rz" as requested. */
    char mode[3] = {};
    /** Users of the map (file cache entries only). */
    std::atomic<int> refcount{0};
    /** Free the map when its last user returns it. */
    bool removable = false;
    /** Set when the file changed under the map: the cache maps it afresh on the next get. */
    std::atomic<bool> stale{false};
    /** The file cache table holding the map, null when it is in none. */
    void *table = nullptr;
    /** The open file of a plain read-only map of at least SendfileMin bytes, -1 for none: a plain
     *  connection sends such a file from it with sendfile, sparing the copy out of the map. */
    int descriptor = -1;
    static constexpr off_t SendfileMin = 65536;
};

class File {
public:
    /** The path is formatted; the status is read at once (none for an empty path or a failed status). */
    explicit File(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    /** A new path: unmaps, reads the status again and clears the entity tag. */
    void reset(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vreset(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** Unmaps, clears the entity tag and reads the status again. */
    void update();

    const char *getPath() const noexcept { return path_.c_str(); }
    time_t getMtime() const noexcept { return status_ ? status_->st_mtime : -1; }
    time_t getCtime() const noexcept { return status_ ? status_->st_ctime : -1; }
    time_t getAtime() const noexcept { return status_ ? status_->st_atime : -1; }
    off_t getSize() const noexcept { return status_ ? status_->st_size : -1; }
    int getMod() const noexcept { return status_ ? (int)(status_->st_mode & 07777) : -1; }
    bool setMod(int mode) noexcept;
    bool exist() const noexcept { return status_ != nullptr; }
    /** True for a regular file, and also when no status could be read. */
    bool isaFile() const noexcept { return !status_ || S_ISREG(status_->st_mode); }
    const char *getType() const noexcept;

    /** "\"mtime-size\"", made once per status read; empty without status. */
    const char *etag() noexcept;
    /** Hexadecimal digest of the content in the named algorithm; null with ENOENT or EINVAL. */
    const char *md(const char *algorithm);
    /** Maps the file ("r", "r+", or "rz" for a gzip copy); null with errno set on failure. */
    FileMap *map(const char *mode);
    bool unmap() noexcept;

    // Path functions: a null path gives false, -1 or null.
    static int open(const char *path, const char *mode) noexcept;
    static FILE *fopen(const char *path, const char *mode) noexcept;
    static bool close(int descriptor) noexcept;
    static bool canRead(int descriptor, int milliseconds) noexcept;
    static bool canWrite(int descriptor, int milliseconds) noexcept;
    static bool isFile(const char *path) noexcept;
    static bool isDirectory(const char *path) noexcept;
    static bool existFile(const char *path) noexcept;
    /** "r", "d", "c", "b", "l", "s", "p", or "?"; links are not followed. */
    static const char *type(const char *path) noexcept;
    static time_t mtime(const char *path) noexcept;
    static time_t ctime(const char *path) noexcept;
    static time_t atime(const char *path) noexcept;
    static off_t size(const char *path) noexcept;
    static int getUid(const char *path) noexcept;
    static int mod(const char *path) noexcept;
    static bool chmod(const char *path, int mode) noexcept;
    static int umask() noexcept;
    static int setUmask(int mask) noexcept;
    static bool isReadable(const char *path) noexcept;
    static bool isWritable(const char *path) noexcept;
    static bool isExecutable(const char *path) noexcept;
    /** Unlinks a file (the system's File_delete: delete is a keyword here). */
    static bool remove(const char *path) noexcept;
    static bool rename(const char *from, const char *to) noexcept;

    // Names, in place on the caller's text.
    static char *basename(char *path) noexcept;
    static const char *basename(const char *path) noexcept;
    /** Cuts after the last "/", keeping it; "." when there is none. */
    static const char *dirname(char *path) noexcept;
    static const char *extension(const char *path) noexcept;
    static char *noExtension(char *path) noexcept;
    static char *removeTrailingSeparator(char *path) noexcept;
    static bool isPathAbsolute(const char *path) noexcept;
    /** buffer holds PATH_MAX bytes. */
    static char *getRealPath(const char *path, char *buffer) noexcept;
    static const char *getLastError() noexcept;

    /** printf-style path text; Dir shares it. */
    static std::string vformatPath(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

private:
    friend class FileCache; // a cached file's map is the cache's entry
    void readStatus() noexcept;
    void clearMap() noexcept;
    bool mapCompressed(int descriptor);

    char digest_[129] = {};
    std::string path_;
    struct stat *status_ = nullptr;
    struct stat statusBuffer_ {};
    char etag_[48] = {};
    FileMap map_;
};

} // namespace vrel
