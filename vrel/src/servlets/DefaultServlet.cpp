#include "servlets/DefaultServlet.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "exceptions/Exception.hpp"
#include "http/CountedLog.hpp"
#include "http/Http.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "kernel/Context.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/Wrapper.hpp"
#include "net/URL.hpp"
#include "base/Error.hpp"
#include "util/List.hpp"

namespace vrel {

namespace {

constexpr const char *NotFound = "The requested URL was not found on this server";
/** Longest file path served: the document root and the path. */
constexpr size_t MaxFilePath = 1023;
/** Files compressed for clients that take gzip: bigger than this, smaller than MaxCompressed. */
constexpr off_t MinCompressed = 1024;
constexpr off_t MaxCompressed = 131072000;

/** What goes with the head: the file (GET, POST), the head of that answer alone (HEAD), or nothing. */
enum class Mode { Body, Head, NoBody };

void notFound(HttpResponse *response) { response->sendError(404, "%s", NotFound); }

/** An error page without a message. */
void refuse(HttpResponse *response, int status) {
    const char *noMessage = nullptr;
    response->sendError(status, noMessage);
}

bool hasExtension(const char *path, const char *extension) {
    const char *found = File::extension(File::basename(path));
    return found && strcasecmp(found, extension) == 0;
}

/** The members of an entity-tag list, one at a time. */
class TagList {
public:
    explicit TagList(const char *list) noexcept : p_(list) {}
    /** The next member (quotes included, without "W/"); false at the end. */
    bool next(const char *&tag, size_t &length, bool &weak) noexcept {
        for (;;) {
            p_ += strspn(p_, " \t,");
            if (!*p_)
                return false;
            weak = p_[0] == 'W' && p_[1] == '/';
            const char *start = weak ? p_ + 2 : p_;
            const char *end = *start == '"' ? strchr(start + 1, '"') : nullptr;
            if (end) {
                tag = start;
                length = (size_t)(end + 1 - start);
                p_ = end + 1;
                return true;
            }
            // "*" or something that is no entity-tag
            tag = start;
            length = strcspn(start, " \t,");
            p_ = start + strcspn(start, ",");
            return true;
        }
    }

private:
    const char *p_;
};

bool isWildcard(const char *list) {
    TagList tags(list);
    const char *tag;
    size_t length;
    bool weak;
    while (tags.next(tag, length, weak))
        if (length == 1 && *tag == '*')
            return true;
    return false;
}

/** True when a member of list is etag, compared whole: weakly (a "W/" tag counts) or strongly. */
bool names(const char *list, const char *etag, bool weakComparison) {
    TagList tags(list);
    const char *tag;
    size_t length;
    bool weak;
    while (tags.next(tag, length, weak))
        if ((weakComparison || !weak) && length == strlen(etag) && strncmp(tag, etag, length) == 0)
            return true;
    return false;
}

/** The values of a request header that may come in several lines, each a list. */
template <class Test>
bool anyHeaderValue(HttpRequest *request, const char *header, Test &&test) {
    for (const char *value : request->getHeaderValues(header))
        if (value && test(value))
            return true;
    return false;
}

/** The conditional headers; true when they answered the request (304 or 412). */
bool answeredByConditions(HttpRequest *request, HttpResponse *response, const char *etag, time_t mtime) {
    const bool hasIfMatch = request->containsHeader("If-Match");
    if (hasIfMatch && !anyHeaderValue(request, "If-Match", [&](const char *v) { return isWildcard(v) || names(v, etag, false); })) {
        refuse(response, 412);
        return true;
    }
    const bool hasIfNoneMatch = request->containsHeader("If-None-Match");
    if (hasIfNoneMatch && anyHeaderValue(request, "If-None-Match", [&](const char *v) { return isWildcard(v) || names(v, etag, true); })) {
        if (request->method() == HTTP_GET || request->method() == HTTP_HEAD)
            response->setStatus(304);
        else
            refuse(response, 412);
        return true;
    }
    int64_t since = request->getDateHeader("If-Modified-Since");
    if (since >= 0 && !hasIfNoneMatch && since >= (int64_t)mtime) {
        response->setStatus(304);
        return true;
    }
    int64_t unmodifiedSince = request->getDateHeader("If-Unmodified-Since");
    if (unmodifiedSince >= 0 && unmodifiedSince < (int64_t)mtime) {
        refuse(response, 412);
        return true;
    }
    return false;
}

/** Files mapped as their gzip copy for a client that takes gzip: text-like types of a worthwhile size. */
bool isCompressible(off_t size, const char *mimeType) {
    return size > MinCompressed && size < MaxCompressed && !(mimeType && strncasecmp(mimeType, "application/", 12) == 0);
}

void serve(HttpRequest *request, HttpResponse *response, Mode mode) {
    Context *context = request->getContext();
    ServletContext *servletContext = context ? context->getServletContext() : nullptr;
    const char *docBase = context ? context->getDocBase() : nullptr;
    if (!servletContext || !docBase)
        return notFound(response);
    // 1. The path inside the context, with "//", "." and ".." resolved before anything is decided on it.
    const char *servletPath = request->getServletPath();
    char path[MaxFilePath + 1];
    if (snprintf(path, sizeof path, "%s", servletPath && *servletPath ? servletPath : "/") >= (int)sizeof path)
        return notFound(response);
    URL::normalize(path);
    if (strncasecmp(path, "/WEB-INF", 8) == 0)
        return notFound(response);
    // 2. The file.
    char filePath[MaxFilePath + 1];
    if (snprintf(filePath, sizeof filePath, "%s%s", docBase, path) >= (int)sizeof filePath)
        return notFound(response);
    // 3. A directory's welcome file.
    struct stat st;
    size_t length = strlen(filePath);
    if (filePath[length - 1] == '/') {
        const char *welcome = nullptr;
        for (const char *name : servletContext->getWelcomeFiles()) {
            if (length + strlen(name) > MaxFilePath)
                continue;
            strcpy(filePath + length, name);
            if (lstat(filePath, &st) == 0 && S_ISREG(st.st_mode)) {
                welcome = name;
                break;
            }
        }
        if (!welcome)
            return notFound(response);
        if (hasExtension(welcome, "csp") || hasExtension(welcome, "php"))
            return response->sendRedirect("%s%s", request->getRequestURL(), welcome);
        strcat(path, welcome);
    }
    // 4. What the path is, without following a final link.
    if (lstat(filePath, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
            // Any client may ask for what is not there: a line a minute for all of them.
            static CountedLog Missing;
            Missing.error("[client %s] File does not exist: %s\n", request->getRemoteAddr(), filePath);
            return notFound(response);
        }
        Error::error("[client %s] Could not stat file: %s -- %s\n", request->getRemoteAddr(), filePath, strerror(errno));
        return response->sendError(500, "Could not load the requested URL");
    }
    if (S_ISDIR(st.st_mode))
        return response->sendRedirect("%s/", request->getRequestURL());
    if (!S_ISREG(st.st_mode))
        return notFound(response);
    // Resolved, the file must still lie inside the document root and out of WEB-INF (no directory link
    // leads elsewhere), and a template is never sent as its source.
    char realPath[PATH_MAX];
    if (!servletContext->getRealPath(path, realPath) || hasExtension(realPath, "csp"))
        return notFound(response);
    // 5. Validators and type.
    const char *mimeType = servletContext->getMimeType(filePath);
    char etag[64];
    snprintf(etag, sizeof etag, "\"%ld-%lld\"", (long)st.st_mtime, (long long)st.st_size);
    response->setHeader("Accept-Ranges", "bytes");
    response->setDateHeader("Last-Modified", st.st_mtime);
    response->setContentType(mimeType ? mimeType : "text/plain");
    response->setHeader("ETag", "%s", etag);
    // 6. Conditional requests.
    if (answeredByConditions(request, response, etag, st.st_mtime))
        return;
    // 7. Nothing to send.
    if (mode == Mode::NoBody || st.st_size == 0)
        return response->setContentLength(0);
    // 8. The file, or its gzip copy, from the file cache. The answer then depends on Accept-Encoding,
    // which caches on the way must know.
    const bool compressible = isCompressible(st.st_size, mimeType);
    if (compressible)
        response->setHeader("Vary", "Accept-Encoding");
    const bool compressed = compressible && request->getAcceptEncoding() == 1;
    if (mode == Mode::Head && !compressed)
        return response->setContentLength((long long)st.st_size);
    // Reached through no link, the file's status read above is the cached map's too.
    FileMap *map = FileCache::getInstance()->get(realPath, compressed, strcmp(realPath, filePath) == 0 ? &st : nullptr);
    if (!map)
        return response->sendError(500, "Could not load the requested file");
    // 9. Sent from the map; a HEAD answer keeps the head and drops the bytes.
    if (compressed)
        response->setHeader("Content-Encoding", "gzip");
    if (map->mtime != st.st_mtime)
        FileCache::setStale(map);
    response->setFileMap(map);
}

void doGet(HttpRequest *request, HttpResponse *response) { serve(request, response, Mode::Body); }

void doHead(HttpRequest *request, HttpResponse *response) { serve(request, response, Mode::Head); }

void doOptions(HttpRequest *request, HttpResponse *response) {
    const char *path = request->getServletPath();
    if (path && *path && !strchr(path, '*'))
        return serve(request, response, Mode::NoBody);
    response->setHeader("Accept-Ranges", "bytes");
    response->setContentLength(0);
}

void forbidden(HttpRequest *, HttpResponse *response) { refuse(response, 403); }

} // namespace

void CreateDefaultServlet(Wrapper *servlet) {
    VREL_ASSERT(servlet);
    if (!servlet->isVirtual())
        THROW_PLAIN(AssertException, "Wrapper_isVirtual(D)");
    servlet->setDoGet(doGet);
    servlet->setDoPost(doGet);
    servlet->setDoHead(doHead);
    servlet->setDoOptions(doOptions);
    servlet->setDoPut(forbidden);
    servlet->setDoDelete(forbidden);
    servlet->setDoTrace(forbidden);
    servlet->setRunsOnLoop(true);
    servlet->setReadsBody(false);
}

} // namespace vrel
