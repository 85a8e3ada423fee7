#pragma once
// What the message layer needs of the layers above it, as small interfaces: the context a request is
// mapped to, the session it carries, the connector that accepted it, a log, and the renderer of
// configured error pages. The kernel's Context and HttpSession, the container's HttpConnector and
// the kernel's Logger implement them; the connector and the context mapping hand them to the request
// and its response. A request without them answers as if the thing asked for did not exist (no
// session, no log, no error page), which is also what tests of the message layer alone see.
#include <cstdarg>
#include <cstdint>

#include "util/Counted.hpp"

namespace vrel {

class Context;
class HttpRequest;
class HttpResponse;
class HttpSession;
class Principal;
class RequestDispatcher;
class ServletContext;

/** A session as a request uses it. */
class RequestSession {
public:
    /** The id the browser sends back; a secret, never logged. */
    virtual const char *getId() const noexcept = 0;
    virtual bool isNew() const noexcept = 0;
    virtual void invalidate() noexcept = 0;
    /** The principal, held for the caller, or empty. */
    virtual Ref<Principal> acquirePrincipal() const = 0;
    /** "BASIC" or "FORM" after a login, else null. */
    virtual const char *getAuthType() const noexcept = 0;
    /** What a Ref<RequestSession> takes and drops: a reference for a request that uses the session. */
    virtual void increment() noexcept = 0;
    virtual void decrement() = 0;
    /** The token a form of this session must send back (random, not the id), made on first use. */
    virtual const char *getCSRFToken() = 0;
    /** The kernel's session behind this interface, for code above http that uses all of it. */
    virtual HttpSession *asHttpSession() noexcept { return nullptr; }

    virtual ~RequestSession() = default;
};

/** Writes formatted lines into a log. */
class LogSink {
public:
    virtual void vlog(const char *format, va_list ap) __attribute__((format(printf, 2, 0))) = 0;

    virtual ~LogSink() = default;
};

/** Renders a configured error page through a server page; installed on a context by the container. */
class ErrorPageRenderer {
public:
    /** Renders the page at realPath with the status and the (escaped) message; false when it could
     *  not be made, and the built-in page is sent instead. */
    virtual bool renderErrorPage(HttpResponse *response, const char *realPath, int status, const char *message) = 0;

    virtual ~ErrorPageRenderer() = default;
};

/** The context a request was mapped to. */
class RequestContext {
public:
    /** "" for the default context, else a path beginning with '/'. */
    virtual const char *getContextPath() const noexcept = 0;
    /** The real path of a path in the context's document root, into buffer (PATH_MAX bytes), or null. */
    virtual const char *getRealPath(const char *path, char *buffer) = 0;
    /** The location of the context's error page for a status, or null. */
    virtual const char *getErrorPage(int status) const = 0;
    virtual const char *getMimeType(const char *path) = 0;
    /** Maps copy (a copy of request with another URI) to a servlet: its dispatcher, or null. */
    virtual RequestDispatcher *getRequestDispatcher(HttpRequest *request, HttpRequest *copy) = 0;
    /** The valid session of this id, or a new one, with a reference taken for the request under the
     *  session manager's lock (so no other thread frees or reuses it first); null when there is none. */
    virtual Ref<RequestSession> findSession(const char *id) = 0;
    /** A new session for a request of the client address, held for the request; null when none can be made. */
    virtual Ref<RequestSession> createSession(const char *address) = 0;
    /** What renders the context's error pages; null sends the built-in page. */
    virtual ErrorPageRenderer *getErrorPageRenderer() const noexcept = 0;
    /** The kernel's context behind this interface, for code above http that uses all of it. */
    virtual Context *asContext() noexcept { return nullptr; }
    /** The servlet context that servlets of this context share; null where there is none. */
    virtual ServletContext *getServletContext() const noexcept { return nullptr; }

    virtual ~RequestContext() = default;
};

/** The connector that accepted a request. */
class RequestConnector {
public:
    /** "http" or "https". */
    virtual const char *getScheme() const noexcept = 0;
    /** The scheme a proxy in front of the server speaks to clients, or null. */
    virtual const char *getProxyScheme() const noexcept = 0;
    /** The largest request body accepted. */
    virtual int64_t getContentLengthLimit() const noexcept = 0;
    /** The port a request is redirected to when it must come over TLS; 0 for none. */
    virtual int getRedirectPort() const noexcept = 0;

    virtual ~RequestConnector() = default;
};

} // namespace vrel
