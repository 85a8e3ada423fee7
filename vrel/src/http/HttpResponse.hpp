#pragma once
// What a servlet gives back for one request: status, headers and body. The head (status line and
// headers) is composed exactly once, when the response is committed: on the output's first flush,
// or by finalize, a file, a redirect or an error page. Bodies that fit the output's 8192-byte buffer
// go out with a Content-Length; longer ones on a kept connection go chunked. Every response carries
// the security headers; the module also owns the status reasons, the error page, redirects and the
// session path parameter of rewritten URLs. It lives in the connection's arena, which gives back
// what it holds outside the arena when it is cleared.
#include <cstdarg>
#include <cstdint>

namespace vrel {

class Arena;
class Context;
class Cookie;
class HttpRequest;
class OutputStream;
class RequestConnector;
class RequestContext;
class ServletContext;
struct FileMap;
template <class V>
class Map;

class HttpResponse {
public:
    /** The output's buffer: a body up to this size is sent with a Content-Length. */
    static constexpr int BufferSize = 8192;

    /** Status 200, kept alive, protocol "HTTP/1.1", in arena (not null); freed when the arena is cleared. */
    static HttpResponse *alloc(Arena *arena);
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;
    /** Gives back what the response holds outside its arena (the file map); again does nothing. */
    void free() noexcept;

    /** Binds the connection's output stream, with an 8192-byte buffer: its first flush commits this response. */
    void setOutputStream(OutputStream *stream);
    OutputStream *getOutputStream() const noexcept { return output_; }

    // ---- Status and headers: nothing changes once committed or while including.
    void setStatus(int status) noexcept;
    int getStatus() const noexcept { return status_; }
    void setProtocol(const char *protocol) noexcept;
    bool isCommited() const noexcept { return committed_; }
    /** Replaces every value of name with the formatted value (none without a format). A name that is
     *  not a header name, or a value holding CR or LF, raises AssertException. */
    void setHeader(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /** Adds a value, keeping the others. */
    void addHeader(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void setIntHeader(const char *name, int value);
    void addIntHeader(const char *name, int value);
    /** The time as an HTTP date. */
    void setDateHeader(const char *name, int64_t seconds);
    void addDateHeader(const char *name, int64_t seconds);
    void removeHeader(const char *name);
    const char *getHeader(const char *name) const;
    bool containsHeader(const char *name) const;
    bool containsHeaderValue(const char *name, const char *text) const;
    void setContentType(const char *type);
    void setContentLength(long long length);
    void addCookie(Cookie *cookie);
    /** false also sets "Connection: close". */
    void setKeepAlive(bool keep);
    bool getKeepAlive() const noexcept { return keepAlive_; }

    // ---- Body and commit.
    int64_t getBytesWritten() const;
    Arena *getArena() const noexcept { return arena_; }
    HttpRequest *getRequest() const noexcept { return request_; }
    void setRequest(HttpRequest *request) noexcept { request_ = request; }
    RequestConnector *getConnector() const noexcept { return connector_; }
    void setConnector(RequestConnector *connector) noexcept { connector_ = connector; }
    RequestContext *getRequestContext() const noexcept { return context_; }
    /** The kernel's context of the request, or null. */
    Context *getContext() const noexcept;
    /** The servlet context of the response's context, or null without one. */
    ServletContext *getServletContext() const noexcept;
    void setContext(RequestContext *context) noexcept { context_ = context; }
    void setProcessingForward(bool on) noexcept { processingForward_ = on; }
    bool isProcessingForward() const noexcept { return processingForward_; }
    void setProcessingInclude(bool on) noexcept { processingInclude_ = on; }
    bool isProcessingInclude() const noexcept { return processingInclude_; }

    /** Composes the head and hands it to the output, once. */
    void commit();
    /** After the servlet: a body still buffered gets a Content-Length and is committed; a chunked
     *  body gets its final chunk. */
    void finalize();
    /**
     * Gives up a response whose body is cut short: what is still buffered is dropped and nothing more
     * is written, not even the final chunk, and the connection closes. A client thus sees a broken
     * transfer instead of a whole-looking one; the connector logs it as failed instead of answered.
     */
    void abort() noexcept;
    bool isAborted() const noexcept { return aborted_; }
    /** Clears the buffered body, the status (200) and every header. */
    void reset();
    /** Clears the buffered body only. */
    void resetBuffer();
    /** Sends a mapped file from the file cache as the body, and commits. */
    void setFileMap(FileMap *map);

    // ---- Errors, redirects, URLs.
    /** The context's error page for status, or the built-in one, with the HTML-escaped message. */
    void sendError(int status, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void vsendError(int status, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));
    /** 302 to the formatted location: an absolute URL as it is, a path from the server URL. A
     *  location holding CR or LF raises AssertException and nothing is sent. */
    void sendRedirect(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /** url with ";vsessionid=" and the session id when the session id did not come from a cookie. */
    const char *encodeURL(const char *url);

    /** The reason phrase of a status code; "Unknown status" for codes not in the table. */
    static const char *status(int code) noexcept;

private:
    explicit HttpResponse(Arena *arena) noexcept : arena_(arena) {}
    bool frozen() const noexcept { return committed_ || processingInclude_; }
    bool bodyless() const noexcept;
    void putHeader(bool replace, const char *name, const char *format, va_list ap) __attribute__((format(printf, 4, 0)));
    void sessionCookie();

    int status_ = 200;
    bool keepAlive_ = true;
    const char *protocol_ = "HTTP/1.1";
    bool committed_ = false;
    bool aborted_ = false;
    Map<const char> *headers_ = nullptr;
    FileMap *fileMap_ = nullptr;
    RequestContext *context_ = nullptr;
    bool contentLengthSet_ = false;
    HttpRequest *request_ = nullptr;
    bool processingForward_ = false;
    bool processingInclude_ = false;
    RequestConnector *connector_ = nullptr;
    OutputStream *output_ = nullptr;
    Arena *arena_;
};

} // namespace vrel
