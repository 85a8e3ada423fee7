/*
 * Opens a directory or expands a glob pattern, and hands out its entries one at a time through a
 * single File that each next call re-points and re-reads. Both kinds keep a base path ending in
 * one slash in path_, and directory entries and relative glob matches are joined onto it.
 * DIR_FORMAT_PATH formats and checks the variadic path before any system call. The destructor
 * closes the stream or frees the glob result, according to the kind.
 */
#include "io/Dir.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"

namespace vrel {

namespace {

// Raises on a path that a Dir cannot hold.
void checkPath(const char *format, const std::string &path) {
    if (!format)
        THROW_PLAIN(AssertException, "Illegal parameter value - null");
    // The 1024 limit matches the path_ buffer that setPath fills.
    if (path.size() >= 1024)
        THROW_PLAIN(AssertException, "path too long");
}

} // namespace

// Formats the variadic path into a local string named by the second argument; a null format gives
// an empty string, and checkPath then raises for it.
#define DIR_FORMAT_PATH(format, path)                                                                  \
    va_list ap;                                                                                        \
    va_start(ap, format);                                                                              \
    std::string path = format ? File::vformatPath(format, ap) : std::string();                         \
    va_end(ap);                                                                                        \
    checkPath(format, path)

// Copies directory with one trailing "/" into path (1024 bytes).
bool Dir::setPath(char *path, const char *directory) noexcept {
    size_t n = strlen(directory);
    bool slash = n > 0 && directory[n - 1] == '/';
    // One byte is kept for the terminator: "/tmp" becomes "/tmp/" (5 bytes plus NUL), and a result
    // of 1024 bytes or more fails with ENAMETOOLONG.
    if (n + (slash ? 0 : 1) >= 1024) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(path, directory, n);
    if (!slash)
        path[n++] = '/';
    path[n] = 0;
    return true;
}

std::unique_ptr<Dir> Dir::open(const char *format, ...) {
    DIR_FORMAT_PATH(format, path);
    char real[PATH_MAX];
    const char *directory = path.c_str();
    // realpath needs the relative directory to exist and resolves its links; an absolute path is
    // used as given.
    if (!File::isPathAbsolute(directory)) {
        if (!realpath(directory, real))
            return nullptr;
        directory = real;
    }
    std::unique_ptr<Dir> dir(new Dir(Directory));
    if (!setPath(dir->path_, directory))
        return nullptr;
    dir->stream_ = opendir(dir->path_);
    if (!dir->stream_)
        return nullptr;
    return dir;
}

std::unique_ptr<Dir> Dir::glob(const char *format, ...) {
    DIR_FORMAT_PATH(format, pattern);
    std::unique_ptr<Dir> dir(new Dir(Glob));
    char base[PATH_MAX];
    // For an absolute pattern the base is its directory part up to the last slash, canonical when
    // realpath succeeds and as written otherwise. A relative pattern matches relative to the
    // working directory, so the working directory is the base.
    if (File::isPathAbsolute(pattern.c_str())) {
        std::string directory = pattern;
        File::dirname(directory.data());
        directory.resize(strlen(directory.c_str()));
        if (!realpath(directory.c_str(), base))
            snprintf(base, sizeof base, "%s", directory.c_str());
    } else if (!getcwd(base, sizeof base)) {
        return nullptr;
    }
    if (!setPath(dir->path_, base))
        return nullptr;
    // errno is cleared so that a glob failure which sets none can still be reported, as ENOENT.
    errno = 0;
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &dir->glob_);
    if (rc != 0) {
        if (rc == GLOB_NOMATCH || errno == 0)
            errno = ENOENT;
        // The result is freed and zeroed, so the destructor's globfree, run when dir goes, has
        // nothing left to free twice.
        globfree(&dir->glob_);
        dir->glob_ = {};
        return nullptr;
    }
    dir->kind_ = Glob;
    return dir;
}

Dir::~Dir() {
    if (kind_ == Directory) {
        if (stream_)
            closedir(stream_);
    } else {
        globfree(&glob_);
    }
}

File *Dir::next() {
    if (kind_ == Directory) {
        // Cleared so that a null return with errno 0 means the end of the directory, and a
        // non-zero errno means a read error.
        errno = 0;
        struct dirent *entry = readdir(stream_);
        if (!entry)
            return nullptr;
        // reset re-reads the entry's status, so the File shows the entry as it was at the moment
        // it was returned.
        file_.reset("%s%s", path_, entry->d_name);
    } else {
        if (index_ >= glob_.gl_pathc)
            return nullptr;
        const char *match = glob_.gl_pathv[index_++];
        if (File::isPathAbsolute(match))
            file_.reset("%s", match);
        else
            file_.reset("%s%s", path_, match);
    }
    position_++;
    return &file_;
}

void Dir::rewind() noexcept {
    if (kind_ == Directory)
        rewinddir(stream_);
    else
        index_ = 0;
    position_ = 0;
}

void Dir::map(const std::function<void(File &)> &apply) {
    VREL_ASSERT(apply);
    // Rewinding on both sides lets apply see every entry, and leaves pos() at 0 afterwards
    // whatever the caller had read before.
    rewind();
    while (File *file = next())
        apply(*file);
    rewind();
}

bool Dir::mkdir(const char *path, int mode) noexcept {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    // The chmod that follows is not filtered by the umask, so a non-zero mode is applied exactly;
    // if chmod fails, the directory stays created.
    if (::mkdir(path, 0777) != 0)
        return false;
    return mode == 0 || ::chmod(path, (mode_t)mode) == 0;
}

bool Dir::remove(const char *path) noexcept {
    if (!path) {
        errno = ENOENT;
        return false;
    }
    return ::rmdir(path) == 0;
}

bool Dir::chdir(const char *path) noexcept {
    if (!path) {
        errno = ENOENT;
        return false;
    }
    return ::chdir(path) == 0;
}

char *Dir::cwd(char *buffer, size_t size) noexcept {
    if (!buffer)
        return nullptr;
    return getcwd(buffer, size);
}

} // namespace vrel
