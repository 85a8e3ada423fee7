#pragma once
// What a servlet sees of one HTTP request: method, URI, protocol, headers, parameters, cookies,
// attributes, the body and its parts, the connection's addresses, and the session and principal
// found for it. The connector makes it in the connection's arena, the lexer and the context mapping
// fill it, filters, authenticators and servlets read it on a processor thread, and the connector
// ends it after the response was written. Strings handed to it are copied into the arena.
#include <cstdarg>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/Counted.hpp"

namespace vrel {

class Arena;
class Context;
class Cookie;
class CountedLog;
class HttpResponse;
class HttpSession;
class HttpStore;
class InetAddress;
class InputStream;
class LogSink;
class Part;
class Principal;
class RequestConnector;
class RequestContext;
class RequestDispatcher;
class RequestSession;
class ServletConfig;
class ServletContext;
class Wrapper;
template <class V>
class Map;
template <class T>
class List;

class HttpRequest {
public:
    /** The most parameters (path, query and urlencoded body together), header lines and cookies of
     *  one request: far above any real form or browser, low enough that a flood costs little. The
     *  lexer and the body parser answer 413 past them. */
    static constexpr int ParameterMax = 10000;
    static constexpr int HeaderMax = 256;
    static constexpr int CookieMax = 256;

    /** An empty request in arena (not null), with its maps and parts list made there. */
    static HttpRequest *alloc(Arena *arena);
    HttpRequest &operator=(const HttpRequest &) = delete;

    /** Releases the principal, the session and the body store (its temporary file is deleted). */
    void end() noexcept;
    /** Parses a stored urlencoded body into the parameters now; other kinds wait for getPart. False
     *  when the body holds more parameters than ParameterMax allows: the request is answered 413.
     *  IOException when a gzip body could not be inflated (HttpStore::refused), here or in getPart. */
    bool parseStore();
    /** The stored body, or null without one. */
    HttpStore *getStore() const noexcept { return store_; }

    // ---- Set by the lexer, the connector and the mapping; strings are copied into the arena.
    void setMethod(int method) noexcept { method_ = method; }
    void setRequestURI(const char *uri);
    void setProtocol(const char *protocol);
    /** An empty path info is kept as none. */
    void setPathInfo(const char *pathInfo);
    void setContentLength(int64_t length) noexcept { contentLength_ = length; }
    void setTimestamp(int64_t milliseconds) noexcept { timestamp_ = milliseconds; }
    /** The request holds the principal until its end. */
    void setUserPrincipal(Ref<Principal> principal) noexcept;
    void setInetAddress(InetAddress *connection) noexcept { connection_ = connection; }
    void setScheme(const char *scheme);
    /** Kept in lower case. */
    void setServerName(const char *name);
    void setServerPort(int port) noexcept { serverPort_ = port; }
    void setAuthType(const char *authType);
    void setContextPath(const char *path);
    void setServletPath(const char *path);
    void setRequestSessionId(const char *id);
    void setRequestedSessionURL(bool fromURL) noexcept { idFromURL_ = fromURL; }
    void setConnector(RequestConnector *connector) noexcept { connector_ = connector; }
    void setServletConfig(ServletConfig *config) noexcept { servletConfig_ = config; }
    void setContentEncoding(int encoding) noexcept { contentEncoding_ = encoding; }
    void setAcceptEncoding(int encoding) noexcept { acceptEncoding_ = encoding; }
    void setStore(HttpStore *store) noexcept { store_ = store; }
    void setInputStream(InputStream *stream) noexcept { inputStream_ = stream; }
    void setResponse(HttpResponse *response);
    void setContext(RequestContext *context);
    void setWrapper(Wrapper *wrapper) noexcept { wrapper_ = wrapper; }
    void setLogger(LogSink *logger) noexcept { logger_ = logger; }
    void setSecure(bool secure) noexcept { secure_ = secure; }
    /** Adds a copy of value under a copy of name; a repeated name keeps all values, newest first. */
    void addHeader(const char *name, const char *value);
    void addParameter(const char *name, const char *value);
    void addCookie(Cookie *cookie);
    /** Parameter values and cookies added so far, counted against ParameterMax and CookieMax. */
    int parameterCount() const noexcept { return parameterCount_; }
    int cookieCount() const noexcept { return cookieCount_; }
    /** Puts the part in front of the parts. */
    void addPart(Part *part);

    // ---- Method, paths and server.
    /** The HttpMethodCode. */
    int method() const noexcept { return method_; }
    /** "GET", "POST", ...; "?" for an unknown code. */
    const char *getMethod() const noexcept;
    const char *getRequestURI() const noexcept { return requestURI_; }
    const char *getContextPath() const noexcept { return contextPath_; }
    const char *getServletPath() const noexcept { return servletPath_; }
    const char *getPathInfo() const noexcept { return pathInfo_; }
    const char *getProtocol() const noexcept { return protocol_; }
    /** The real path of the path info in the context; null without path info. */
    const char *getPathTranslated();
    /** The forwarded or proxy scheme, else the connector's. */
    const char *getScheme() const;
    /** The server name; without one from the Host header, the proxy or the mapping (which gives the
     *  default host's name), the connection's local name. */
    const char *getServerName();
    /** True once a server name is set (Host header, proxy or mapping). */
    bool hasServerName() const noexcept { return serverName_ && *serverName_; }
    /** The Host, forwarded or proxy port, else the connection's local port. */
    int getServerPort();
    /** True when the Host header, a forwarded port or the proxy named the port. */
    bool hasServerPort() const noexcept { return serverPort_ > 0; }
    /** "scheme://name", with ":port" unless the port is 80. */
    const char *getServerURL();
    /** The server URL followed by the request URI, escaped for use in a URL. */
    const char *getRequestURL();
    /** The parameters as "name=value&...", names and values escaped again; null without parameters. */
    const char *getQueryString();

    // ---- Connection and container.
    const char *getRemoteAddr() const;
    int getRemotePort() const;
    const char *getRemoteHost() const;
    const char *getLocalName() const;
    const char *getLocalAddr() const;
    int getLocalPort() const;
    bool isSecure() const noexcept { return secure_; }
    InetAddress *getInetAddress() const noexcept { return connection_; }
    InputStream *getInputStream() const noexcept { return inputStream_; }
    RequestConnector *getConnector() const noexcept { return connector_; }
    HttpResponse *getResponse() const noexcept { return response_; }
    /** The kernel's context the request was mapped to, or null. */
    Context *getContext() const noexcept;
    /** The servlet context of the mapped context, or null. */
    ServletContext *getServletContext() const noexcept;
    Wrapper *getWrapper() const noexcept { return wrapper_; }
    ServletConfig *getServletConfig() const noexcept { return servletConfig_; }
    Arena *getArena() const noexcept { return arena_; }
    int64_t getTimestamp() const noexcept { return timestamp_; }
    /** -1 when the request had no Content-Length. */
    int64_t getContentLength() const noexcept { return contentLength_; }
    int getContentEncoding() const noexcept { return contentEncoding_; }
    int getAcceptEncoding() const noexcept { return acceptEncoding_; }

    // ---- Headers.
    const char *getHeader(const char *name) const;
    std::vector<const char *> getHeaderValues(const char *name) const;
    std::vector<const char *> getHeaderNames() const;
    Map<const char> *getHeaderMap() const noexcept { return headers_; }
    bool containsHeader(const char *name) const;
    /** True when a value of the header contains text, without regard to case. */
    bool containsHeaderValue(const char *name, const char *text) const;
    /** -1 when absent; NumberFormatException when not a number. */
    int getIntHeader(const char *name) const;
    /** An HTTP date as seconds; -1 when absent or not a date. */
    int64_t getDateHeader(const char *name) const;
    const char *getContentType() const { return getHeader("Content-Type"); }
    const char *getAuthorization() const { return getHeader("Authorization"); }

    // ---- Parameters; the name is a printf format.
    const char *getParameter(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    /** Newest first; empty when absent. */
    std::vector<const char *> getParameterValues(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    /** -1 when absent; NumberFormatException when malformed. */
    int getIntParameter(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    long long getLLongParameter(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    /** The default when the parameter is absent or empty. */
    const char *getParameterDefault(const char *name, const char *defaultValue) const;
    std::vector<const char *> getParameterNames() const;
    Map<const char> *getParameterMap() const noexcept { return parameters_; }

    // ---- Attributes.
    /** Adds the formatted value under name; nothing without a name or a format. */
    void setAttribute(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
    const char *getAttribute(const char *name) const;
    std::vector<const char *> getAttributeValues(const char *name) const;
    std::vector<const char *> getAttributeNames() const;
    Map<const char> *getAttributeMap() const noexcept { return attributes_; }
    void removeAttribute(const char *name);

    // ---- Cookies and body.
    Cookie *getCookie(const char *name) const;
    std::vector<Cookie *> getCookies() const;
    Map<Cookie> *getCookieMap() const noexcept { return cookies_; }
    /** The first part whose name equals name without regard to case; the body is parsed once.
     *  IOException when the body is refused then (not inflated, or a multipart body of more than
     *  HttpLexer::PartMax parts; see HttpStore::refused): the request has no part from then on. */
    Part *getPart(const char *name);
    List<Part> *getParts();

    // ---- Logging to the host's logger; nothing without one.
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vlog(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
    /** A line of the host's log that a client may cause at will, counted in kind (CountedLog). */
    void log(CountedLog &kind, const char *format, ...) __attribute__((format(printf, 3, 4)));

    // ---- Session and principal.
    /** The request's session, found by the requested id or, when create is true, made. */
    RequestSession *getRequestSession(bool create);
    /** The same as the kernel's session, or null. */
    HttpSession *getSession(bool create);
    /** Holds session instead of the session held before; the session's id becomes the requested
     *  one. For a session that replaces the request's own. */
    void setSession(Ref<RequestSession> session);
    const char *getRequestSessionId() const noexcept { return requestedSessionId_; }
    bool isRequestedSessionIdFromURL() const noexcept { return requestedSessionId_ && idFromURL_; }
    bool isRequestedSessionIdFromCookie() const noexcept { return requestedSessionId_ && !idFromURL_; }
    /** The request's principal, else the session's unless the realm purged it (the session is then invalidated). */
    Principal *getUserPrincipal();
    const char *getRemoteUser();
    bool isUserInRole(const char *role);
    const char *getAuthType();

    /** A dispatcher for a path beginning with "/" in this context; null when nothing maps it. */
    RequestDispatcher *getRequestDispatcher(const char *path);

    // ---- Where the request runs.
    /** True while the request runs on the connector's loop that read it, which must never wait: code
     *  that would wait (a database, a lock held across one, the network) moves the request off instead. */
    bool isOnLoop() const noexcept { return onLoop_; }
    /** Set by the connector; clearing it clears a move too. */
    void setOnLoop(bool on) noexcept {
        onLoop_ = on;
        movedOff_ = false;
    }
    /** Asks the connector to run the request on a processor instead: the caller has answered nothing and
     *  changed nothing that a run from the start would not do again; it returns at once. */
    void moveOffLoop() noexcept { movedOff_ = onLoop_; }
    bool movedOffLoop() const noexcept { return movedOff_; }

private:
    explicit HttpRequest(Arena *arena) noexcept;
    HttpRequest(const HttpRequest &) = default;
    /** Drops the principal and the session. */
    void releaseReferences() noexcept;
    void parseParts();
    const char *copy(const char *s) const;

    const char *requestURL_ = nullptr;
    const char *requestURI_ = nullptr;
    bool secure_ = false;
    int method_ = 0;
    int serverPort_ = 0;
    const char *authType_ = nullptr;
    const char *pathInfo_ = nullptr;
    const char *protocol_ = nullptr;
    const char *serverURL_ = nullptr;
    const char *requestedSessionId_ = nullptr;
    const char *scheme_ = nullptr;
    const char *serverName_ = nullptr;
    const char *contextPath_ = nullptr;
    const char *servletPath_ = nullptr;
    const char *queryString_ = nullptr;
    int contentEncoding_ = 0;
    int acceptEncoding_ = 0;
    Ref<RequestSession> session_;
    int64_t contentLength_ = -1;
    int64_t timestamp_ = 0;
    Map<const char> *attributes_ = nullptr;
    const char *pathTranslated_ = nullptr;
    Map<const char> *parameters_ = nullptr;
    Map<const char> *headers_ = nullptr;
    Map<Cookie> *cookies_ = nullptr;
    Ref<Principal> principal_;
    bool idFromURL_ = false;
    InetAddress *connection_ = nullptr;
    InputStream *inputStream_ = nullptr;
    RequestConnector *connector_ = nullptr;
    HttpResponse *response_ = nullptr;
    RequestContext *context_ = nullptr;
    LogSink *logger_ = nullptr;
    Wrapper *wrapper_ = nullptr;
    ServletConfig *servletConfig_ = nullptr;
    HttpStore *store_ = nullptr;
    bool partsParsed_ = false;
    bool parametersExceeded_ = false;
    List<Part> *parts_ = nullptr;
    int parameterCount_ = 0;
    int cookieCount_ = 0;
    bool onLoop_ = false;
    bool movedOff_ = false;
    Arena *arena_;
};

} // namespace vrel
