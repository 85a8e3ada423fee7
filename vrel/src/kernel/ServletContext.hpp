#pragma once
// The application-wide view of a context that servlets see (MIME types, welcome files, attributes,
// real paths of documents, the server's identity) and the reader of the context's deployment
// descriptor, WEB-INF/web.xml under its document base. Each Context owns one; the response, the
// default servlet and server pages read it on processor threads.
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "util/List.hpp"

namespace vrel {

class Arena;
class Context;
class FileInputStream;
class Loader;
template <class K, class V>
class Table;

class ServletContext {
public:
    /** An empty view whose tables and texts live in arena (not null). */
    explicit ServletContext(Arena *arena);
    ServletContext(const ServletContext &) = delete;
    ServletContext &operator=(const ServletContext &) = delete;

    /** Links the context (not null) and takes its loader. */
    void setContext(Context *context);
    Context *getContext() const noexcept { return context_; }

    /** Reads the context's WEB-INF/web.xml; a missing one is warned about. AssertException
     *  "%s in '%s' at line %d" for a malformed one. */
    void parseConf();

    /** The type for the extension of the path's last segment: the context's own, else the default
     *  descriptor's; null without an extension or a type. */
    const char *getMimeType(const char *path) const;
    /** The context's welcome files (in the reverse of their web.xml order) when it has any, else the defaults. */
    const List<const char> &getWelcomeFiles() const noexcept;

    /** The real path of path under the document base into buffer (PATH_MAX bytes); null when it
     *  does not resolve, leads out of the document base or into its WEB-INF directory. */
    const char *getRealPath(const char *path, char *buffer) const;
    /** The same, copied into the arena of the request the calling thread serves. */
    const char *getRealPath(const char *path) const;
    /** A stream on the document at path (as getRealPath finds it), or null. */
    std::unique_ptr<FileInputStream> getResourceAsStream(const char *path) const;

    /** Application attributes: pointers the caller owns, shared by every thread. */
    void *getAttribute(const char *name) const;
    /** Null removes; returns the value replaced. */
    void *setAttribute(const char *name, void *value);
    /** Returns the value removed. */
    void *removeAttribute(const char *name);

    const char *getDocumentBase() const noexcept;
    const char *getContextPath() const noexcept;
    static const char *getServerInfo() noexcept;
    /** One line into the host's error log. */
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    friend struct WebXmlReader;

    Loader *loader_ = nullptr;
    Context *context_ = nullptr;
    Table<const char *, const char *> *mimeTypes_;
    std::unordered_map<std::string, void *> attributes_;
    List<const char> welcomeFiles_;
    mutable std::mutex mutex_;
    Arena *arena_;
    /** The real path of the document base, resolved once (again when a path falls outside it). */
    mutable std::mutex realBaseMutex_;
    mutable std::string realBaseOf_;
    mutable std::string realBase_;
    /** The directory realBase_ named when it was resolved. */
    mutable dev_t realBaseDevice_ = 0;
    mutable ino_t realBaseInode_ = 0;

    /** The real path of docBase into base (PATH_MAX bytes), the kept one unless again; false when it
     *  does not resolve. */
    bool realDocumentBase(const char *docBase, bool again, char *base) const;
    /** The real path of a path of plain components (no ".", ".." or empty one) into buffer without
     *  resolving the document base again; false when that cannot tell (the caller resolves it all). */
    bool plainRealPath(const char *docBase, const char *path, char *buffer) const;
};

} // namespace vrel
