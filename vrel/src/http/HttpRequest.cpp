/*
 * Implements the request on the connection's arena: alloc builds the request and its maps there,
 * and every string handed to a setter is copied into the arena. Derived strings (the server URL,
 * the request URL, the query string and the translated path) are built on first use and cached. A
 * setter or adder that changes what they are built from clears the cache. The body is parsed
 * lazily and at most once, guarded by partsParsed_: parseStore handles urlencoded bodies only, and
 * parseParts handles any stored body. The session and principal are held by Ref and dropped by
 * end(), or, for a dispatcher's copy, by an arena cleanup.
 */
#include "http/HttpRequest.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "exceptions/Exception.hpp"
#include "http/Cookie.hpp"
#include "http/CountedLog.hpp"
#include "http/Http.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpStore.hpp"
#include "http/HttpText.hpp"
#include "http/Part.hpp"
#include "http/RequestContext.hpp"
#include "net/InetAddress.hpp"
#include "store/Principal.hpp"
#include "base/Error.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"
#include "util/Map.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "util/Time.hpp"

namespace vrel {

// Indexed by the method code; getMethod checks the bounds, so any code outside 0..6 reads as "?".
static const char *const MethodNames[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "TRACE", "OPTIONS"};

// Builds a T in arena memory, passing the arena to its constructor, as the maps made in alloc
// require.
template <class T>
static T *make(Arena *arena) {
    return new (arena->allocate(sizeof(T), alignof(T))) T(arena);
}

HttpRequest::HttpRequest(Arena *arena) noexcept : arena_(arena) {}

// The constructor is private, so this is how a request is made; every map and the parts list exist
// before the request is returned, so the getters never see a null map.
HttpRequest *HttpRequest::alloc(Arena *arena) {
    VREL_ASSERT(arena);
    HttpRequest *H = new (arena->allocate(sizeof(HttpRequest), alignof(HttpRequest))) HttpRequest(arena);
    H->attributes_ = make<Map<const char>>(arena);
    H->parameters_ = make<Map<const char>>(arena);
    H->headers_ = make<Map<const char>>(arena);
    H->cookies_ = make<Map<Cookie>>(arena);
    H->parts_ = List<Part>::alloc(arena);
    return H;
}

// A null stays null; anything else becomes an arena copy that lives as long as the request.
const char *HttpRequest::copy(const char *s) const { return s ? Str::dup(arena_, s) : nullptr; }

void HttpRequest::releaseReferences() noexcept {
    principal_.reset();
    session_.reset();
}

void HttpRequest::setUserPrincipal(Ref<Principal> principal) noexcept { principal_ = std::move(principal); }

// store_ is nulled after remove, so a second end leaves the store alone.
void HttpRequest::end() noexcept {
    releaseReferences();
    if (store_)
        store_->remove();
    store_ = nullptr;
}

// Only an urlencoded store is parsed here; setting partsParsed_ keeps parseParts from parsing it a
// second time. parametersExceeded_ keeps the result, so every later call returns the same false; a
// multipart store returns true unparsed.
bool HttpRequest::parseStore() {
    if (store_ && store_->getContentType() == HTTP_URLENCODED && !partsParsed_) {
        partsParsed_ = true;
        parametersExceeded_ = !store_->parse(this);
    }
    return !parametersExceeded_;
}

// partsParsed_ is set before parsing, so a body that throws is never parsed again and the request
// keeps no parts from then on.
void HttpRequest::parseParts() {
    if (store_ && !partsParsed_) {
        partsParsed_ = true;
        try {
            parametersExceeded_ = !store_->parse(this);
        } catch (...) {
            // A body refused midway leaves no part: nothing may act on the first parts of a refused form.
            parts_->clear();
            throw;
        }
    }
}

// ---- Setters

void HttpRequest::setRequestURI(const char *uri) {
    // The request URL is built from the URI, so its cache must go.
    requestURI_ = copy(uri);
    requestURL_ = nullptr;
}
void HttpRequest::setProtocol(const char *protocol) { protocol_ = copy(protocol); }
void HttpRequest::setPathInfo(const char *pathInfo) {
    // An empty path info is kept as null, and the translated path built from the old one is
    // dropped.
    pathInfo_ = (pathInfo && *pathInfo) ? copy(pathInfo) : nullptr;
    pathTranslated_ = nullptr;
}
void HttpRequest::setScheme(const char *scheme) {
    // The scheme begins both the server URL and the request URL, so both caches are cleared.
    scheme_ = copy(scheme);
    serverURL_ = requestURL_ = nullptr;
}
void HttpRequest::setServerName(const char *name) {
    serverName_ = name ? Str::toLower(Str::dup(arena_, name)) : nullptr;
    serverURL_ = requestURL_ = nullptr;
}
void HttpRequest::setAuthType(const char *authType) { authType_ = copy(authType); }
void HttpRequest::setContextPath(const char *path) { contextPath_ = copy(path); }
void HttpRequest::setServletPath(const char *path) { servletPath_ = copy(path); }
void HttpRequest::setRequestSessionId(const char *id) { requestedSessionId_ = copy(id); }

void HttpRequest::setResponse(HttpResponse *response) {
    VREL_ASSERT(response);
    response_ = response;
}

void HttpRequest::setContext(RequestContext *context) {
    VREL_ASSERT(context);
    context_ = context;
}

Context *HttpRequest::getContext() const noexcept { return context_ ? context_->asContext() : nullptr; }

ServletContext *HttpRequest::getServletContext() const noexcept {
    return context_ ? context_->getServletContext() : nullptr;
}

void HttpRequest::addHeader(const char *name, const char *value) {
    VREL_ASSERT(name);
    headers_->put(copy(name), copy(value));
}

void HttpRequest::addParameter(const char *name, const char *value) {
    VREL_ASSERT(name);
    parameters_->put(copy(name), copy(value));
    // Every call counts, repeated names included, since the count is held against ParameterMax;
    // the cached query string no longer lists every parameter.
    parameterCount_++;
    queryString_ = nullptr;
}

void HttpRequest::addCookie(Cookie *cookie) {
    VREL_ASSERT(cookie);
    // Keyed by the cookie's own name; the pointer is stored as given, not copied.
    cookies_->put(cookie->getName(), cookie);
    cookieCount_++;
}

void HttpRequest::addPart(Part *part) {
    VREL_ASSERT(part);
    parts_->push(part);
}

// ---- Method, paths and server

const char *HttpRequest::getMethod() const noexcept {
    return (method_ >= 0 && method_ < (int)(sizeof MethodNames / sizeof *MethodNames)) ? MethodNames[method_] : "?";
}

const char *HttpRequest::getPathTranslated() {
    if (!pathInfo_)
        return nullptr;
    // Computed once; without a context nothing is cached, so a later call tries again. The real
    // path lands in a stack buffer and is copied into the arena before the buffer goes.
    if (!pathTranslated_ && context_) {
        char buffer[PATH_MAX];
        pathTranslated_ = copy(context_->getRealPath(pathInfo_, buffer));
    }
    return pathTranslated_;
}

const char *HttpRequest::getScheme() const {
    // An explicit scheme wins, then the connector's, and only without a connector does secure_
    // choose.
    if (scheme_)
        return scheme_;
    if (connector_)
        return connector_->getScheme();
    return secure_ ? "https" : "http";
}

const char *HttpRequest::getServerName() {
    // The local name goes through setServerName, so it is cached lower-cased; without a connection
    // the result is "" rather than null.
    if (!serverName_ && connection_)
        setServerName(connection_->getLocalHostName());
    return serverName_ ? serverName_ : "";
}

int HttpRequest::getServerPort() {
    // The connection's port is not cached; without a connection serverPort_ is returned as it
    // stands, even 0.
    if (serverPort_ <= 0 && connection_)
        return connection_->getLocalHostPort();
    return serverPort_;
}

const char *HttpRequest::getServerURL() {
    if (!serverURL_) {
        int port = getServerPort();
        char portText[16] = "";
        if (port != 80)
            snprintf(portText, sizeof portText, ":%d", port);
        serverURL_ = Str::cat(arena_, "%s://%s%s", getScheme(), getServerName(), portText);
    }
    return serverURL_;
}

const char *HttpRequest::getRequestURL() {
    if (!requestURL_) {
        // The URI is decoded ("+" included, which stays "+"): escaped again, it reads back the same.
        const char *uri = requestURI_ ? HttpText::escape(arena_, requestURI_, false) : "";
        requestURL_ = Str::cat(arena_, "%s%s", getServerURL(), uri);
    }
    return requestURL_;
}

const char *HttpRequest::getQueryString() {
    // Each pair is appended with a trailing "&", and deleteFrom drops the last one: a=1 and b=2
    // give "a=1&b=2&", then "a=1&b=2". A null value gives "name=". Without parameters the result
    // stays null.
    if (!queryString_ && parameters_->length()) {
        StringBuffer s(256);
        parameters_->map([&](const char *name, const char *value) {
            // Decoded values are escaped again, so that the text can go into a URL or a redirect.
            s.append("%s=%s&", HttpText::escape(arena_, name, true), value ? HttpText::escape(arena_, value, true) : "");
        });
        s.deleteFrom((int64_t)s.length() - 1);
        queryString_ = copy(s.toString());
    }
    return queryString_;
}

// ---- Connection

const char *HttpRequest::getRemoteAddr() const { return connection_ ? connection_->getRemoteHostAddress() : ""; }
// Without a connection these give "" for names and addresses and -1 for ports.
int HttpRequest::getRemotePort() const { return connection_ ? connection_->getRemoteHostPort() : -1; }
const char *HttpRequest::getRemoteHost() const { return connection_ ? connection_->getRemoteHostName() : ""; }
const char *HttpRequest::getLocalName() const { return connection_ ? connection_->getLocalHostName() : ""; }
const char *HttpRequest::getLocalAddr() const { return connection_ ? connection_->getLocalHostAddress() : ""; }
int HttpRequest::getLocalPort() const { return connection_ ? connection_->getLocalHostPort() : -1; }

// ---- Headers

const char *HttpRequest::getHeader(const char *name) const { return headers_->get(name); }
// An absent header gives an empty vector rather than an empty optional.
std::vector<const char *> HttpRequest::getHeaderValues(const char *name) const {
    return headers_->gets(name).value_or(std::vector<const char *>{});
}
std::vector<const char *> HttpRequest::getHeaderNames() const { return headers_->keys(); }
bool HttpRequest::containsHeader(const char *name) const { return headers_->has(name); }
bool HttpRequest::containsHeaderValue(const char *name, const char *text) const { return headers_->hasValue(name, text); }

int HttpRequest::getIntHeader(const char *name) const {
    const char *value = headers_->get(name);
    // Absence gives -1 without calling the parser.
    return value ? Str::parseInt(value) : -1;
}

int64_t HttpRequest::getDateHeader(const char *name) const {
    const char *value = headers_->get(name);
    return value ? Time::parse(value) : -1;
}

// ---- Parameters

const char *HttpRequest::getParameter(const char *format, ...) const {
    va_list ap;
    va_start(ap, format);
    // The name is a printf format expanded by vget with the caller's arguments; a null format
    // gives null without reading them.
    const char *value = format ? parameters_->vget(format, ap) : nullptr;
    va_end(ap);
    return value;
}

std::vector<const char *> HttpRequest::getParameterValues(const char *format, ...) const {
    if (!format)
        return {};
    va_list ap;
    va_start(ap, format);
    std::vector<const char *> values = parameters_->vgets(format, ap).value_or(std::vector<const char *>{});
    va_end(ap);
    return values;
}

int HttpRequest::getIntParameter(const char *format, ...) const {
    va_list ap;
    va_start(ap, format);
    const char *value = format ? parameters_->vget(format, ap) : nullptr;
    va_end(ap);
    return value ? Str::parseInt(value) : -1;
}

long long HttpRequest::getLLongParameter(const char *format, ...) const {
    va_list ap;
    va_start(ap, format);
    const char *value = format ? parameters_->vget(format, ap) : nullptr;
    va_end(ap);
    return value ? Str::parseLLong(value) : -1;
}

const char *HttpRequest::getParameterDefault(const char *name, const char *defaultValue) const {
    const char *value = parameters_->get(name);
    // An empty value counts as absent: "x=" gives defaultValue.
    return (value && *value) ? value : defaultValue;
}

std::vector<const char *> HttpRequest::getParameterNames() const { return parameters_->keys(); }

// ---- Attributes

void HttpRequest::setAttribute(const char *name, const char *format, ...) {
    // Without a name or format nothing is set, and the variable arguments are never read.
    if (!name || !format)
        return;
    va_list ap;
    va_start(ap, format);
    // The value is formatted straight into the arena, so it needs no further copy; only the name
    // is copied.
    char *value = Str::vcat(arena_, format, ap);
    va_end(ap);
    attributes_->put(copy(name), value);
}

const char *HttpRequest::getAttribute(const char *name) const { return attributes_->get(name); }
std::vector<const char *> HttpRequest::getAttributeValues(const char *name) const {
    return attributes_->gets(name).value_or(std::vector<const char *>{});
}
std::vector<const char *> HttpRequest::getAttributeNames() const { return attributes_->keys(); }
void HttpRequest::removeAttribute(const char *name) { attributes_->remove(name); }

// ---- Cookies and body

Cookie *HttpRequest::getCookie(const char *name) const { return cookies_->get(name); }
std::vector<Cookie *> HttpRequest::getCookies() const { return cookies_->values(); }

Part *HttpRequest::getPart(const char *name) {
    VREL_ASSERT(name);
    // The body is parsed before the lookup, so this may throw; once it has thrown, the list is
    // empty.
    parseParts();
    return parts_->find([name](Part *p) { return Str::isEqual(p->getName(), name); });
}

List<Part> *HttpRequest::getParts() {
    parseParts();
    return parts_;
}

// ---- Logging

void HttpRequest::log(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void HttpRequest::vlog(const char *format, va_list ap) {
    // Both a logger and a format are needed; otherwise the line is dropped.
    if (logger_ && format)
        logger_->vlog(format, ap);
}

void HttpRequest::log(CountedLog &kind, const char *format, ...) {
    std::string counted;
    // kind.due decides whether this occurrence is written and may return a line of its own held in
    // counted. counted lives to the end of this call, so the line stays valid through vlog. A null
    // line skips the log and leaves the arguments unread.
    const char *line = kind.due(format, counted);
    if (!line)
        return;
    va_list ap;
    va_start(ap, format);
    vlog(line, ap);
    va_end(ap);
}

// ---- Session and principal

RequestSession *HttpRequest::getRequestSession(bool create) {
    // A held session is returned at once; without a context none is found or made, and null comes
    // back.
    if (session_ || !context_)
        return session_.get();
    Ref<RequestSession> session;
    // The requested id is tried first. A new session is made, for the remote address, only when
    // none was found and create is true. A failed lookup caches nothing, so a later call with
    // create set can still make one.
    if (requestedSessionId_)
        session = context_->findSession(requestedSessionId_);
    if (!session && create)
        session = context_->createSession(getRemoteAddr());
    if (session) {
        // The requested id follows the session found or made, so a stale id is replaced by the new
        // one.
        requestedSessionId_ = copy(session->getId());
        session_ = std::move(session); // with the reference the manager took for this request
    }
    return session_.get();
}

HttpSession *HttpRequest::getSession(bool create) {
    RequestSession *session = getRequestSession(create);
    return session ? session->asHttpSession() : nullptr;
}

void HttpRequest::setSession(Ref<RequestSession> session) {
    VREL_ASSERT(session);
    requestedSessionId_ = copy(session->getId());
    session_ = std::move(session);
}

Principal *HttpRequest::getUserPrincipal() {
    // A held principal is returned first; otherwise the session is asked for one.
    if (principal_)
        return principal_.get();
    RequestSession *session = getRequestSession(false);
    Ref<Principal> principal = session ? session->acquirePrincipal() : nullptr;
    if (!principal)
        return nullptr;
    // A principal the realm purged invalidates the session; nothing is cached, and the acquired
    // reference is dropped at the end of the scope.
    if (principal->isPurged()) {
        session->invalidate();
        return nullptr;
    }
    principal_ = std::move(principal); // with the reference the session gave for this request
    return principal_.get();
}

const char *HttpRequest::getRemoteUser() {
    Principal *principal = getUserPrincipal();
    return principal ? principal->getName() : nullptr;
}

bool HttpRequest::isUserInRole(const char *role) {
    Principal *principal = getUserPrincipal();
    // A null role gives false without asking the principal.
    return principal && role && principal->hasRole(role);
}

const char *HttpRequest::getAuthType() {
    // A set auth type wins; the session's is reported only while it yields a principal, and it is
    // copied into the arena.
    if (authType_)
        return authType_;
    RequestSession *session = getRequestSession(false);
    if (session && getUserPrincipal())
        return copy(session->getAuthType());
    return nullptr;
}

RequestDispatcher *HttpRequest::getRequestDispatcher(const char *path) {
    // Only absolute paths are taken; a null or relative path gives null.
    if (!path || *path != '/')
        return nullptr;
    const char *query = strchr(path, '?');
    // Only the part before "?" is measured, against the same 1023 as HttpLexer::PathMax.
    size_t pathLength = query ? (size_t)(query - path) : strlen(path);
    if (pathLength > 1023) {
        Error::debug("HttpRequest_getRequestDispatcher: path length exceeds PATH_MAX\n");
        return nullptr;
    }
    const char *contextPath = contextPath_ ? contextPath_ : "";
    // The context path is put in front unless the path already begins with it: with "/app",
    // "/x?y=1" becomes "/app/x", and "/app/x" stays as it is.
    char *uri = (*contextPath && strncmp(path, contextPath, strlen(contextPath)) != 0)
                    ? Str::cat(arena_, "%s%.*s", contextPath, (int)pathLength, path)
                    : Str::ndup(arena_, path, (int)pathLength);
    // The copy holds its own references to the session and principal, given back with the arena.
    HttpRequest *copy = new (arena_->allocate(sizeof(HttpRequest), alignof(HttpRequest))) HttpRequest(*this);
    arena_->addCleanup([](void *request) noexcept { static_cast<HttpRequest *>(request)->releaseReferences(); }, copy);
    if (query) {
        // The query is copied because parseUrlencoded writes NUL bytes in place. Its pairs go into
        // the parameter map, which the copy shares with this request.
        char *pairs = Str::dup(arena_, query + 1);
        HttpLexer::parseUrlencoded(copy, pairs, (int64_t)strlen(pairs));
    }
    // The copy gets its own URI, and its cached URL and query string are cleared so they are
    // rebuilt from it.
    copy->requestURI_ = uri;
    copy->requestURL_ = nullptr;
    copy->queryString_ = nullptr;
    queryString_ = nullptr; // the copy shares the parameters
    if (!context_)
        return nullptr;
    return context_->getRequestDispatcher(this, copy);
}

} // namespace vrel
