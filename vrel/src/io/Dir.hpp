#pragma once
// Iteration over a directory or over the matches of a glob pattern, one reused File per entry, and the
// directory functions. The servlet loader scans a context's classes directory with it.
#include <dirent.h>
#include <functional>
#include <glob.h>
#include <memory>

#include "io/File.hpp"

namespace vrel {

class Dir {
public:
    /** Opens a directory (an absolute path as given, a relative one made canonical); null with errno on failure. */
    static std::unique_ptr<Dir> open(const char *format, ...) __attribute__((format(printf, 1, 2)));
    /** Expands a pattern without sorting; null when nothing matches (ENOENT) or on error. */
    static std::unique_ptr<Dir> glob(const char *format, ...) __attribute__((format(printf, 1, 2)));
    ~Dir();
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    /** The next entry ("." and ".." included for a directory), overwritten by the next call; null at the end. */
    File *next();
    void rewind() noexcept;
    int pos() const noexcept { return position_; }
    const char *getPath() const noexcept { return path_; }
    /** Calls apply for every entry from the start, then rewinds. */
    void map(const std::function<void(File &)> &apply);

    /** Creates a directory (0777 less the mask), then sets mode when it is not 0. */
    static bool mkdir(const char *path, int mode) noexcept;
    /** Removes an empty directory (the system's Dir_delete: delete is a keyword here). */
    static bool remove(const char *path) noexcept;
    static bool chdir(const char *path) noexcept;
    static char *cwd(char *buffer, size_t size) noexcept;

private:
    enum Kind { Directory = 0, Glob = 1 };
    explicit Dir(Kind kind) : kind_(kind) {}
    static bool setPath(char *path, const char *directory) noexcept;

    int position_ = 0;
    File file_{"%s", ""};
    Kind kind_;
    char path_[1024] = {};
    DIR *stream_ = nullptr;
    glob_t glob_{};
    size_t index_ = 0;
};

} // namespace vrel
