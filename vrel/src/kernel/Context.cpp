/*
 * Implements one web application's configuration and request path. Setters copy paths, names,
 * patterns and error-page locations into the context's arena, and two tables map URL patterns to
 * servlet names and status codes to page locations. invoke calls map, which sets the request's
 * context path and logger and touches its session. It then calls applyMap, which cuts the context
 * path off the URI, resolves the pattern to a servlet through the loader and sets the servlet path
 * and path info. Last, invoke runs the filter chain that ends in that servlet. start and stop
 * order the loader, web.xml and the optional session manager.
 */
#include "kernel/Context.hpp"

#include <cstdio>
#include <cstring>

#include "kernel/SecurityConstraint.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"
#include "kernel/Host.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Loader.hpp"
#include "kernel/Logger.hpp"
#include "kernel/RequestDispatcher.hpp"
#include "kernel/ServletContext.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/UrlPattern.hpp"
#include "kernel/Wrapper.hpp"
#include "net/URL.hpp"
#include "base/Error.hpp"
#include "util/Str.hpp"
#include "util/StringKey.hpp"
#include "util/Table.hpp"

namespace vrel {

namespace {

/** A servlet name becomes a path segment: no '.', '/' or byte a URL carries only escaped. */
bool isServletName(const char *name) noexcept {
    // An empty name is rejected because it would give an empty path segment.
    if (!*name)
        return false;
    for (const char *p = name; *p; p++)
        if (*p == '.' || *p == '/' || URL::isunsafe((unsigned char)*p))
            return false;
    return true;
}

/** Copy of text in arena without trailing separators and blanks. */
const char *trimmedCopy(Arena *arena, const char *text) {
    // Trailing '/' and blanks go, e.g. "/app/ " becomes "/app" and "/" becomes "", so the root
    // context path is always "".
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '/' || isspace((unsigned char)text[n - 1])))
        n--;
    return Str::ndup(arena, text, (int)n);
}

} // namespace

Context::Context()
    : mappings_(Table<const char *, const char *>::alloc(&arena_, 5, StringKey::cmp, StringKey::hash)),
      loader_(std::make_unique<Loader>(&arena_)),
      errorPages_(Table<const char *, const char *>::alloc(&arena_, 2, StringKey::cmp, StringKey::hash)),
      constraints_(&arena_), csrfConstraints_(&arena_), servletContext_(std::make_unique<ServletContext>(&arena_)) {
    // The loader and servlet context get a back pointer to this context, which owns them.
    loader_->setContext(this);
    servletContext_->setContext(this);
}

// The loader goes first, then the session manager, the servlet context and the filters; the arena,
// declared first, is destroyed after every member that allocated from it.
Context::~Context() {
    loader_.reset();
    sessionManager_.reset();
    servletContext_.reset();
    filters_.clear();
}

void Context::setContextPath(const char *path) {
    VREL_ASSERT(path && (*path == 0 || *path == '/'));
    path_ = trimmedCopy(&arena_, path);
    // innerPath uses this length to cut the context path off each request URI.
    pathLength_ = (int)strlen(path_);
}

void Context::setDocBase(const char *docBase) {
    VREL_ASSERT(docBase);
    docBase_ = trimmedCopy(&arena_, docBase);
}

void Context::setHost(Host *parent) {
    VREL_ASSERT(parent);
    host_ = parent;
}

const char *Context::getHostName() const { return host_ ? host_->getName() : nullptr; }

void Context::setErrorPage(int code, const char *location) {
    VREL_ASSERT(code >= 0 && code <= 999);
    VREL_ASSERT(location);
    // Four bytes hold up to "999" plus the terminator, which the range assertion guarantees.
    char key[4];
    snprintf(key, sizeof key, "%d", code);
    // The stack key is copied into the arena only for a new code; an existing code is not copied
    // again.
    const char *stored = errorPages_->has(key) ? key : Str::dup(&arena_, key);
    errorPages_->put(stored, Str::dup(&arena_, location));
}

const char *Context::getErrorPage(int code) const {
    // Out-of-range codes give null rather than failing, since the code may come from a response.
    if (code < 0 || code > 999)
        return nullptr;
    char key[4];
    snprintf(key, sizeof key, "%d", code);
    return errorPages_->get(key);
}

void Context::addFilter(std::unique_ptr<Filter> filter) {
    VREL_ASSERT(filter);
    filters_.push_back(std::move(filter));
}

Wrapper *Context::createServlet(const char *name, const char *pattern) {
    VREL_ASSERT(name);
    VREL_ASSERT(pattern);
    // The name is checked before the loader creates anything, so an invalid name leaves the
    // context unchanged.
    if (!isServletName(name))
        THROW(AssertException, "Servlet name '%s' contains invalid characters", name);
    Wrapper *servlet = loader_->createServlet(name);
    servlet->setContext(this);
    addServletMapping(name, pattern);
    return servlet;
}

bool Context::addServletMapping(const char *name, const char *pattern) {
    VREL_ASSERT(name);
    // An unknown servlet gives false before the pattern is checked, so a bad pattern for it raises
    // nothing.
    if (!loader_->lookup(name))
        return false;
    VREL_ASSERT(pattern);
    bool valid = *pattern && (strncmp(pattern, "*.", 2) == 0 ? !strchr(pattern, '/') : *pattern == '/');
    if (!valid)
        THROW(AssertException, "Invalid URL pattern '%s'\n", pattern);
    const char *key = mappings_->has(pattern) ? pattern : Str::dup(&arena_, pattern);
    mappings_->put(key, Str::dup(&arena_, name));
    return true;
}

bool Context::createDefaultMapping(const char *name) {
    VREL_ASSERT(name);
    if (!loader_->lookup(name))
        return false;
    char pattern[256];
    // The name is cut to 254 bytes so "/" plus name plus terminator fits 256, e.g. "Hello" gives
    // "/Hello".
    snprintf(pattern, sizeof pattern, "/%.254s", name);
    return addServletMapping(name, pattern);
}

const char *Context::getServletMapping(const char *pattern) const { return pattern ? mappings_->get(pattern) : nullptr; }

void Context::addSecurityConstraint(SecurityConstraint *constraint) {
    VREL_ASSERT(constraint);
    constraints_.push(constraint);
    // Constraints that protect against CSRF are kept in a second list as well, which
    // containsCSRFProtection tests.
    if (constraint->containsCSRFProtection())
        csrfConstraints_.push(constraint);
}

void Context::setLoginConfig(LoginConfig *config) {
    VREL_ASSERT(config);
    loginConfig_ = config;
}

SessionManager *Context::activateSessionManager() {
    // Created on first call only; later calls return the same manager.
    if (!sessionManager_)
        sessionManager_ = std::make_unique<SessionManager>(&arena_, this);
    return sessionManager_.get();
}

int Context::getActiveSessions() const { return sessionManager_ ? sessionManager_->getActiveSessions() : 0; }

int Context::getMaxActiveSessions() const { return sessionManager_ ? sessionManager_->getMaxActiveSessions() : 0; }

void Context::start() {
    const char *hostName = getHostName();
    Error::debug("Context '%s' for Host '%s' started\n", path_, hostName ? hostName : "?");
    loader_->start();
    servletContext_->parseConf();
    // The session settings apply only once a manager has been activated, and only after parseConf
    // so that they override web.xml.
    if (sessionManager_) {
        // server.xml's time-out wins over the one of web.xml, which parseConf gave the manager.
        if (sessionTimeout_ > 0)
            sessionManager_->setMaxInactiveInterval(sessionTimeout_);
        // Zero or less keeps the manager's own default.
        if (maxSessionsPerUser_ > 0)
            sessionManager_->setMaxSessionsPerUser(maxSessionsPerUser_);
        sessionManager_->saveSessions(saveSessions_);
        sessionManager_->start();
    }
}

void Context::stop() {
    // Sessions are stopped before the loader destroys the servlets that may use them.
    if (sessionManager_)
        sessionManager_->stop();
    loader_->stop();
    const char *hostName = getHostName();
    Error::debug("Context '%s' for Host '%s' stopped\n", path_, hostName ? hostName : "?");
}

Context::Mapping Context::mapPath(const char *path) {
    VREL_ASSERT(path);
    // The lookup function turns a candidate pattern into its mapped servlet name. The loader then
    // turns that name into a servlet, so a mapped name with no loaded servlet still gives an empty
    // mapping.
    UrlPattern::Match match = UrlPattern::find(path, 2, [this](const char *key) { return mappings_->get(key); });
    Mapping mapping;
    if (match.value)
        mapping = {loader_->lookup(match.value), match.servletPathLength, match.pathInfo};
    if (!mapping.servlet)
        Error::debug("Warning: [Context %s] Cannot load servlet for URL '%s'\n", path_, path);
    return mapping;
}

// The path inside the context: the request URI without the context path.
static const char *innerPath(HttpRequest *request, int pathLength) {
    const char *uri = request->getRequestURI();
    VREL_ASSERT(uri);
    // The cut is clamped to the URI length, e.g. context path "/app" with URI "/ap" gives "", and
    // URI "/app/x" gives "/x".
    size_t cut = strlen(uri) < (size_t)pathLength ? strlen(uri) : (size_t)pathLength;
    return uri + cut;
}

// A changed servlet file is not reloaded here: the request's own mapping does that, on a processor.
Wrapper *Context::peek(HttpRequest *request) {
    VREL_ASSERT(request);
    UrlPattern::Match match =
        UrlPattern::find(innerPath(request, pathLength_), 2, [this](const char *key) { return mappings_->get(key); });
    return match.value ? loader_->peek(match.value) : nullptr;
}

Wrapper *Context::applyMap(HttpRequest *request) {
    const char *path = innerPath(request, pathLength_);
    Mapping mapping = mapPath(path);
    if (!mapping.servlet)
        return nullptr;
    UrlPattern::Key servletPath;
    // The servlet path is built from the first servletPathLength bytes of the inner path; path
    // info is set as the match gave it.
    request->setServletPath(servletPath.set(path, mapping.servletPathLength, ""));
    request->setPathInfo(mapping.pathInfo);
    return mapping.servlet;
}

Logger *Context::errorLog() const { return Host::getLogger(host_); }

Wrapper *Context::map(HttpRequest *request, HttpResponse *response) {
    VREL_ASSERT(request);
    VREL_ASSERT(response);
    request->setContextPath(path_);
    request->setLogger(errorLog());
    // Only a top-level request marks its session accessed; includes and forwards reuse it, and
    // getSession(false) never creates one.
    if (sessionManager_ && !response->isProcessingInclude() && !response->isProcessingForward()) {
        HttpSession *session = request->getSession(false);
        if (session && session->isValid())
            session->access();
    }
    return applyMap(request);
}

void Context::invoke(HttpRequest *req, HttpResponse *res) {
    VREL_ASSERT(req);
    VREL_ASSERT(res);
    Wrapper *servlet = map(req, res);
    if (!servlet) {
        res->sendError(404, "The requested URL was not found on this server");
        return;
    }
    // The config and wrapper are set before the chain so every filter can see which servlet will
    // run.
    req->setServletConfig(servlet->getServletConfig());
    req->setWrapper(servlet);
    FilterChain chain(filters_, servlet);
    chain.doFilter(req, res);
}

Wrapper *Context::dispatch(HttpRequest *request) {
    VREL_ASSERT(request);
    return applyMap(request);
}

const char *Context::getRealPath(const char *path, char *buffer) { return servletContext_->getRealPath(path, buffer); }

const char *Context::getMimeType(const char *path) { return servletContext_->getMimeType(path); }

RequestDispatcher *Context::getRequestDispatcher(HttpRequest *request, HttpRequest *copy) {
    // The copy is mapped first; a dispatcher exists only when it leads to a servlet.
    return dispatch(copy) ? RequestDispatcher::alloc(request, copy) : nullptr;
}

Ref<RequestSession> Context::findSession(const char *id) {
    return sessionManager_ ? sessionManager_->findSession(id) : nullptr;
}

Ref<RequestSession> Context::createSession(const char *address) {
    return sessionManager_ ? sessionManager_->createSession(address) : nullptr;
}

void Context::log(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void Context::vlog(const char *format, va_list ap) {
    // A null format, or a host without an error log, writes nothing.
    if (!format)
        return;
    if (Logger *log = errorLog())
        log->vlog(format, ap);
}

} // namespace vrel
