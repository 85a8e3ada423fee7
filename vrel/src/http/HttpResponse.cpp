/*
 * Builds an HTTP response in a connection's arena and turns it into bytes on the output stream.
 * Status and headers collect in an arena map until commit, which runs once: on the stream's first
 * flush through the StreamLink installed by setOutputStream, or from finalize, setFileMap,
 * sendError or sendRedirect. Commit writes the status line, Date and Server, and chooses between
 * Content-Length, chunked coding and closing the connection. It also adds the fixed security
 * headers and a new session's cookie, then hands the head to the stream in a Chain. Once
 * committed, or while an include runs, the setters leave status and headers unchanged.
 */
#include "http/HttpResponse.hpp"

#include <cstring>
#include <new>

#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/Http.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpText.hpp"
#include "http/RequestContext.hpp"
#include "io/Chain.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/URL.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/Map.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "util/Time.hpp"

namespace vrel {

namespace {

struct Reason {
    int code;
    const char *text;
};

// Searched linearly by status(); a code not listed here, such as 308, gets "Unknown status".
constexpr Reason Reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity too large"},
    {414, "Request URI too large"},
    {415, "Unsupported media type"},
    {416, "Range not satisfiable"},
    {417, "Expectation failed"},
    {429, "Too Many Requests"},
    {500, "Internal Server error"},
    {501, "Not implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version not supported"},
};

// A line break in a header would end the head early and let the rest be read as headers or body.
bool holdsLineBreak(const char *s) noexcept { return s && strpbrk(s, "\r\n"); }

// Accepts only non-empty names of visible ASCII without a colon, since a space, control byte, byte
// of 0x7F or above, or ':' would break the "name: value" line that commit writes; "X-Id" passes,
// "X Id" does not.
bool isHeaderName(const char *name) noexcept {
    if (!name || !*name)
        return false;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p <= 0x20 || *p >= 0x7F || *p == ':')
            return false;
    return true;
}

// True when the request itself is secure, or when the connector reports a proxy scheme of "https".
// Both the session cookie's Secure flag and Strict-Transport-Security depend on this.
bool isSecureScheme(HttpRequest *request, RequestConnector *connector) {
    if (request && request->isSecure())
        return true;
    return connector && Str::isEqual(connector->getProxyScheme(), "https");
}

// What the output stream calls on the response it commits.
class StreamLink final : public OutputStream::Response {
public:
    explicit StreamLink(HttpResponse *response) noexcept : response_(response) {}
    void commit(OutputStream &) override { response_->commit(); }
    // Only an Accept-Encoding value of 1 counts as accepting gzip; with no request bound, the
    // answer is false.
    bool acceptsGzip() const override {
        return response_->getRequest() && response_->getRequest()->getAcceptEncoding() == 1;
    }
    // The value goes through "%s", so a '%' in it is never read as a format directive.
    void setHeader(const char *name, const char *value) override { response_->setHeader(name, "%s", value); }
    void removeHeader(const char *name) override { response_->removeHeader(name); }

private:
    HttpResponse *response_;
};

} // namespace

const char *HttpResponse::status(int code) noexcept {
    for (const Reason &r : Reasons)
        if (r.code == code)
            return r.text;
    return "Unknown status";
}

HttpResponse *HttpResponse::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    // The response and its header map both live in the arena. The cleanup registered below calls
    // free(), so a file map still held goes back to the FileCache when the arena is cleared.
    HttpResponse *R = new (arena->allocate(sizeof(HttpResponse), alignof(HttpResponse))) HttpResponse(arena);
    R->headers_ = new (arena->allocate(sizeof(Map<const char>), alignof(Map<const char>))) Map<const char>(arena);
    arena->addCleanup([](void *response) noexcept { static_cast<HttpResponse *>(response)->free(); }, R);
    return R;
}

Context *HttpResponse::getContext() const noexcept { return context_ ? context_->asContext() : nullptr; }

ServletContext *HttpResponse::getServletContext() const noexcept {
    return context_ ? context_->getServletContext() : nullptr;
}

void HttpResponse::free() noexcept {
    // Clearing fileMap_ after returning it makes a second call do nothing.
    if (fileMap_) {
        FileCache::getInstance()->returnMap(fileMap_);
        fileMap_ = nullptr;
    }
}

void HttpResponse::setOutputStream(OutputStream *stream) {
    VREL_ASSERT(stream);
    output_ = stream;
    // The link lives in the same arena as the response; through it, the stream's first flush calls
    // commit().
    stream->setResponse(new (arena_->allocate(sizeof(StreamLink), alignof(StreamLink))) StreamLink(this));
    stream->setBufferSize(BufferSize);
}

// ---- Status and headers

void HttpResponse::setStatus(int status) noexcept {
    if (!frozen())
        status_ = status;
}

void HttpResponse::setProtocol(const char *protocol) noexcept {
    if (!frozen() && protocol)
        protocol_ = protocol;
}

// Nothing is checked or stored once frozen. The name is validated before the value is formatted. A
// null format stores a null value, which commit writes as an empty one. The name is duplicated
// into the arena for the map's key.
void HttpResponse::putHeader(bool replace, const char *name, const char *format, va_list ap) {
    if (frozen())
        return;
    if (!isHeaderName(name))
        THROW(AssertException, "Invalid header name '%s'", name ? name : "");
    char *value = format ? Str::vcat(arena_, format, ap) : nullptr;
    // Checked after formatting, because a line break can come from an argument as well as from the
    // format.
    if (holdsLineBreak(value))
        THROW(AssertException, "Header '%s' holds a line break", name);
    const char *key = Str::dup(arena_, name);
    // set drops every earlier value of the name; put keeps them, so a name such as Set-Cookie can
    // carry several values.
    if (replace)
        headers_->set(key, value);
    else
        headers_->put(key, value);
}

void HttpResponse::setHeader(const char *name, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    putHeader(true, name, format, ap);
    va_end(ap);
}

void HttpResponse::addHeader(const char *name, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    putHeader(false, name, format, ap);
    va_end(ap);
}

void HttpResponse::setIntHeader(const char *name, int value) { setHeader(name, "%d", value); }
void HttpResponse::addIntHeader(const char *name, int value) { addHeader(name, "%d", value); }

void HttpResponse::setDateHeader(const char *name, int64_t seconds) {
    char date[Time::StrSize];
    // The date sits in a stack buffer only until setHeader formats it again into the arena.
    setHeader(name, "%s", Time::str(seconds, date));
}

void HttpResponse::addDateHeader(const char *name, int64_t seconds) {
    char date[Time::StrSize];
    addHeader(name, "%s", Time::str(seconds, date));
}

void HttpResponse::removeHeader(const char *name) {
    // A null name raises even when frozen; only the removal itself is skipped then.
    if (!name)
        THROW_PLAIN(AssertException, "key");
    if (!frozen())
        headers_->remove(name);
}

const char *HttpResponse::getHeader(const char *name) const { return headers_->get(name); }
bool HttpResponse::containsHeader(const char *name) const { return headers_->has(name); }
bool HttpResponse::containsHeaderValue(const char *name, const char *text) const {
    return headers_->hasValue(name, text);
}

void HttpResponse::setContentType(const char *type) {
    VREL_ASSERT(type);
    setHeader("Content-Type", "%s", type);
}

void HttpResponse::setContentLength(long long length) {
    if (frozen())
        return;
    setHeader("Content-Length", "%llu", (unsigned long long)length);
    // Marks the length as the caller's, so finalize does not replace it with the buffered size.
    contentLengthSet_ = true;
}

void HttpResponse::addCookie(Cookie *cookie) {
    VREL_ASSERT(cookie);
    addHeader("Set-Cookie", "%s", cookie->toString());
}

void HttpResponse::setKeepAlive(bool keep) {
    keepAlive_ = keep;
    // Keeping alive adds no header here, because commit writes Connection: keep-alive itself. An
    // earlier "close" header stays in the map and still closes the connection at commit.
    if (!keep)
        setHeader("Connection", "close");
}

// ---- Body and commit

int64_t HttpResponse::getBytesWritten() const { return output_ ? output_->getBytesWritten() : 0; }

// HEAD, 204, 304 and every 1xx status carry no body. For these, commit neither chunks nor closes
// for an unknown length, and it tells the stream to drop the body.
bool HttpResponse::bodyless() const noexcept {
    return (request_ && request_->method() == HTTP_HEAD) || status_ == 204 || status_ == 304 ||
           (status_ >= 100 && status_ < 200);
}

// Only a session created during this request gets a cookie, and getRequestSession(false) does not
// create one. The cookie is put straight into the map, because committed_ is already set when
// commit calls this and setHeader would refuse it.
void HttpResponse::sessionCookie() {
    if (!request_ || !context_)
        return;
    RequestSession *session = request_->getRequestSession(false);
    if (!session || !session->isNew())
        return;
    Cookie *cookie = Cookie::alloc(arena_, "vsessionid", session->getId());
    cookie->setPath(context_->getContextPath());
    cookie->setHttpOnly(true);
    cookie->setSameSite(Cookie::SameSiteStrict);
    cookie->setSecure(isSecureScheme(request_, connector_));
    headers_->put("Set-Cookie", cookie->toString());
}

void HttpResponse::commit() {
    if (committed_)
        return;
    // Set before anything else, so any later commit, including one from the stream's later
    // flushes, returns at once, and every setter is frozen from here on.
    committed_ = true;
    const bool noBody = bodyless();
    StringBuffer head(1024);
    head.append("%s %d %s\r\n", protocol_, status_, status(status_));
    char date[Time::StrSize];
    head.append("Date: %s\r\n", Time::str(Time::now(), date));
    head.append("Server: %s/%s\r\n", ContainerGlobals::Name, ContainerGlobals::Version);
    // A 204 never carries a Content-Length, even one the servlet set.
    if (status_ == 204)
        headers_->remove("Content-Length");
    if (!keepAlive_ || Str::isEqual(headers_->get("Connection"), "close")) {
        // The client learns that the connection ends with this response, whatever reset the headers.
        keepAlive_ = false;
        headers_->set("Connection", "close");
    }
    // A body whose end is the close could not be told from one cut short: an HTTP/1.1 client gets its
    // end in chunks on a closing connection too.
    if (!headers_->has("Content-Length") && !noBody) {
        if (request_ && Str::isEqual(request_->getProtocol(), "HTTP/1.0")) {
            // An HTTP/1.0 client knows no chunked coding: closing the connection ends the body.
            keepAlive_ = false;
            headers_->set("Connection", "close");
        } else {
            // From here the stream frames each write as a chunk; finalize writes the final chunk.
            if (output_)
                output_->setChunked(true);
            head.append("Transfer-Encoding: chunked\r\n");
        }
    }
    // The default type goes straight into the head, not into the map.
    if (!headers_->has("Content-Type"))
        head.append("Content-Type: text/plain\r\n");
    // Set with set, these replace any value the servlet gave the same names.
    headers_->set("X-Frame-Options", "SAMEORIGIN");
    headers_->set("Content-Security-Policy", "frame-ancestors 'self'");
    headers_->set("X-Content-Type-Options", "nosniff");
    if (isSecureScheme(request_, connector_))
        headers_->set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
    headers_->set("X-XSS-Protection", "1; mode=block");
    headers_->set("Referrer-Policy", "same-origin");
    headers_->set("Permissions-Policy", "geolocation=(),microphone=()");
    // Runs after the security headers and before the map is written out, so the cookie lands in
    // this head.
    sessionCookie();
    // Values put into the map directly, such as the session cookie, skip putHeader's check, so
    // every pair is checked here. A pair holding CR or LF is logged and left out, while the rest
    // of the head still goes.
    headers_->map([&](const char *name, const char *value) {
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            Error::error("Response header '%s' not sent: it holds a line break\n", name);
            return;
        }
        head.append("%s: %s\r\n", name, value ? value : "");
    });
    // Written only when the connection stays open. keepAlive_ may have been cleared above by a
    // Connection: close header or by an HTTP/1.0 body of unknown length.
    if (keepAlive_)
        head.append("Connection: keep-alive\r\nKeep-Alive: timeout=%lld, max=%d\r\n", 15LL, 1);
    head.append("\r\n");
    // Without a stream the head is composed but sent nowhere, and committed_ stays set.
    if (output_) {
        if (noBody)
            output_->discardBody();
        Chain *chain = Chain::alloc(arena_);
        chain->write(head.toString(), head.length());
        output_->commit(*chain);
    }
}

// Does nothing after abort. When nothing has committed yet, the whole body is still in the
// stream's buffer, so its size is an exact length. For example, a 300-byte body gets
// Content-Length: 300 and no chunking.
void HttpResponse::finalize() {
    if (!output_ || aborted_)
        return;
    output_->end();
    if (!committed_) {
        if (!contentLengthSet_ && status_ != 204 && status_ != 304)
            headers_->set("Content-Length", Str::cat(arena_, "%lld", (long long)output_->buffered()));
        output_->setChunked(false);
        commit();
    } else if (output_->isChunked()) {
        output_->endChunked();
    }
}

void HttpResponse::abort() noexcept {
    aborted_ = true;
    // Clearing keepAlive_ makes the connection close after the cut-short body.
    keepAlive_ = false;
    if (output_)
        output_->discardBody();
}

void HttpResponse::reset() {
    // The buffered body is cleared even when frozen; status and headers are cleared only when not.
    // keepAlive_ is kept, so an earlier setKeepAlive(false) still closes even though its
    // Connection header is gone.
    if (output_)
        output_->clear();
    if (frozen())
        return;
    status_ = 200;
    headers_->clear();
    contentLengthSet_ = false;
}

void HttpResponse::resetBuffer() {
    if (output_)
        output_->clear();
}

// fileMap_ holds the map until free() returns it. Because Content-Length comes from the map,
// commit never chunks a file. The MIME type is looked up by path only when no Content-Type was
// set. Committing at once sends the head, and the stream sends the body from the map.
void HttpResponse::setFileMap(FileMap *map) {
    VREL_ASSERT(map);
    fileMap_ = map;
    setContentLength((long long)map->length);
    if (!headers_->has("Content-Type") && context_ && map->file)
        if (const char *type = context_->getMimeType(map->file->getPath()))
            setContentType(type);
    if (output_)
        output_->setFileMap(map);
    commit();
}

// ---- Errors, redirects, URLs

void HttpResponse::sendError(int status, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsendError(status, format, ap);
    va_end(ap);
}

// A frozen response is left as it is. The message is formatted, then entity-escaped, because it
// goes into HTML. The buffered body, Content-Encoding and Content-Length are dropped, since the
// error page replaces the body.
void HttpResponse::vsendError(int status, const char *format, va_list ap) {
    if (frozen())
        return;
    const char *page = context_ ? context_->getErrorPage(status) : nullptr;
    const char *message = format ? Str::entityify(arena_, Str::vcat(arena_, format, ap)) : "";
    if (output_)
        output_->clear();
    headers_->remove("Content-Encoding");
    headers_->remove("Content-Length");
    contentLengthSet_ = false;
    setHeader("Content-Type", "text/html");
    status_ = status;
    // Every error status except 404 also closes the connection.
    if (status != 404)
        setHeader("Connection", "close");
    bool rendered = false;
    // The renderer is tried only when the context names a page for this status and that page
    // resolves to a real path. If rendering fails, the built-in page follows. With a null format,
    // the renderer gets the reason phrase as its message.
    ErrorPageRenderer *renderer = page ? context_->getErrorPageRenderer() : nullptr;
    if (renderer) {
        char buffer[4096];
        if (const char *path = context_->getRealPath(page, buffer))
            rendered = renderer->renderErrorPage(this, path, status, format ? message : HttpResponse::status(status));
    }
    if (!rendered && output_) {
        const char *reason = HttpResponse::status(status);
        output_->print("<html>\r\n<head><title>%d %s</title></head>\r\n<body bgcolor=\"white\">\r\n<h2>%s</h2>%s\r\n"
              "<hr>%s/%s\r\n</body>\r\n</html>\r\n",
              status, reason, reason, message, ContainerGlobals::Name, ContainerGlobals::Version);
    }
    commit();
}

void HttpResponse::sendRedirect(const char *format, ...) {
    if (frozen())
        return;
    va_list ap;
    va_start(ap, format);
    char *location = format ? Str::vcat(arena_, format, ap) : nullptr;
    va_end(ap);
    // A null or empty location redirects to "/".
    if (!location || !*location)
        location = Str::dup(arena_, "/");
    if (holdsLineBreak(location))
        THROW_PLAIN(AssertException, "Redirect location holds a line break");
    if (output_)
        output_->clear();
    // An absolute URL is sent as it is and closes the connection.
    if (URL::isabsolute(location)) {
        setHeader("Connection", "close");
    } else {
        char *path;
        if (*location == '/') {
            path = location;
        } else {
            // The request URI is decoded: escaped again, it names the same resource.
            const char *uri = request_ ? HttpText::escape(arena_, request_->getRequestURI(), false) : "";
            // A relative location is appended to the escaped request URI: URI "/a/b" and location
            // "c" give "/a/b/c" before normalizing.
            path = Str::cat(arena_, "%s/%s", uri ? uri : "", location);
        }
        // The path is cut at PathMax in place, and normalize then works on the cut string. The
        // server URL is prefixed only when there is a request.
        if (strlen(path) > (size_t)HttpLexer::PathMax)
            path[HttpLexer::PathMax] = 0;
        URL::normalize(path);
        location = request_ ? Str::cat(arena_, "%s%s", request_->getServerURL(), path) : path;
    }
    setHeader("Location", "%s", location);
    status_ = 302;
    commit();
}

const char *HttpResponse::encodeURL(const char *url) {
    // A URL comes back unchanged without a session, or when the session id came from a cookie.
    if (!url || !*url || !request_)
        return url;
    RequestSession *session = request_->getRequestSession(false);
    if (!session || request_->isRequestedSessionIdFromCookie())
        return url;
    // An absolute URL is rewritten only when Str::sub finds "/" plus the server name in it; any
    // other absolute URL is returned as it is.
    if (URL::isabsolute(url)) {
        const char *name = request_->getServerName();
        char *host = Str::cat(arena_, "/%s", name ? name : "");
        if (!Str::sub(url, host))
            return url;
    }
    // The parameter goes before the query, or before the fragment when there is no query: "/a?b=1"
    // becomes "/a;vsessionid=ID?b=1".
    size_t cut = strcspn(url, "?");
    if (!url[cut])
        cut = strcspn(url, "#");
    return Str::cat(arena_, "%.*s;vsessionid=%s%s", (int)cut, url, session->getId(), url + cut);
}

} // namespace vrel
