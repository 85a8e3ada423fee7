/*
 * Makes parts in an arena, puts them back to their defaults, and copies a part's content to a
 * file. The content and strings are only pointed to, never copied. alloc and reset give the same
 * default content type, so getContentType does not return null after either.
 */
#include "http/Part.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "util/Arena.hpp"

namespace vrel {

static const char *const DefaultContentType = "text/plain";

Part *Part::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    // Placement new into arena memory; nothing here frees it, so the part lives as long as the
    // arena's memory.
    Part *part = new (arena->allocate(sizeof(Part), alignof(Part))) Part(arena);
    part->contentType_ = DefaultContentType;
    return part;
}

void Part::reset() noexcept {
    name_ = nullptr;
    fileName_ = nullptr;
    contentType_ = DefaultContentType;
    isaFile_ = false;
    content_ = nullptr;
    size_ = 0;
}

void Part::write(const char *format, ...) const {
    VREL_ASSERT(format && *format);
    va_list ap;
    va_start(ap, format);
    std::string name = File::vformatPath(format, ap);
    va_end(ap);
    VREL_ASSERT(!name.empty());
    std::string path = name;
    if (!File::isPathAbsolute(name.c_str()))
        // A relative name may come from a request: only its last component is used, in the logs directory.
        path = std::string(ContainerGlobals::Home ? ContainerGlobals::Home : ".") + "/logs/" + File::basename(name.c_str());
    // O_TRUNC replaces an existing file, and O_NOFOLLOW refuses a symbolic link as the last
    // component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        THROW(IOException, "Part_write: Cannot write to '%s' -- %s", path.c_str(), strerror(errno));
    // A part without content still produces an empty file.
    const char *p = content_ ? content_ : "";
    int64_t left = content_ ? size_ : 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, (size_t)left);
        // A write interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as EIO, so the loop cannot spin forever.
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            ::close(fd);
            THROW(IOException, "Part_write: error when writing to file -- %s", strerror(error));
        }
        p += n;
        left -= n;
    }
    // close can report a deferred write error, so its failure is raised too.
    if (::close(fd) != 0)
        THROW(IOException, "Part_write: error when writing to file -- %s", strerror(errno));
}

} // namespace vrel
