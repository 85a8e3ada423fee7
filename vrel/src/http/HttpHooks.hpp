#pragma once
// The HTTP message layer's calls into the container: connectors, contexts, sessions, principals,
// loggers and server pages. The container fills this record when it starts; a hook left null
// answers as if the thing asked for did not exist (no session manager, no logger, no error page),
// which is also what tests of the message layer alone see.
#include <cstdarg>
#include <cstdint>

namespace vrel {

class Context;
class HttpConnector;
class HttpRequest;
class HttpResponse;
class HttpSession;
class Logger;
class Principal;
class RequestDispatcher;

struct HttpHooks {
    // The connector that accepted the request.
    const char *(*connectorScheme)(HttpConnector *) = nullptr;
    const char *(*connectorProxyScheme)(HttpConnector *) = nullptr;
    int64_t (*connectorContentLengthLimit)(HttpConnector *) = nullptr;

    // The context the request was mapped to.
    const char *(*contextPath)(Context *) = nullptr;
    /** Real path of a path in the context's document root into buffer (PATH_MAX bytes), or null. */
    const char *(*realPath)(Context *, const char *path, char *buffer) = nullptr;
    /** The context's error page for a status, or null. */
    const char *(*errorPage)(Context *, int status) = nullptr;
    const char *(*mimeType)(Context *, const char *path) = nullptr;
    /** Maps a copy of the request to a servlet; the dispatcher, or null. */
    RequestDispatcher *(*dispatch)(Context *, HttpRequest *request, HttpRequest *copy) = nullptr;

    // Sessions of the context's session manager. A found or made session comes with a reference
    // for the request, taken under the manager's lock so that no other thread can free or reuse it
    // first; the request drops it with sessionDecrement at its end.
    HttpSession *(*findSession)(Context *, const char *id) = nullptr;
    HttpSession *(*createSession)(Context *) = nullptr;
    const char *(*sessionId)(HttpSession *) = nullptr;
    bool (*sessionIsNew)(HttpSession *) = nullptr;
    void (*sessionDecrement)(HttpSession *) = nullptr;
    void (*sessionInvalidate)(HttpSession *) = nullptr;
    /** The session's principal with a reference taken for the caller, or null. */
    Principal *(*sessionPrincipal)(HttpSession *) = nullptr;
    const char *(*sessionAuthType)(HttpSession *) = nullptr;

    // Principals of the realm.
    void (*principalDecrement)(Principal *) = nullptr;
    bool (*principalIsPurged)(Principal *) = nullptr;
    const char *(*principalName)(Principal *) = nullptr;
    bool (*principalHasRole)(Principal *, const char *role) = nullptr;

    void (*log)(Logger *, const char *format, va_list ap) __attribute__((format(printf, 2, 0))) = nullptr;

    /** Renders a configured error page (its real path) with the status and message; false when it
     *  could not be made, and the built-in page is sent instead. */
    bool (*renderErrorPage)(HttpResponse *, const char *realPath, int status, const char *message) = nullptr;

    /** The hooks in force; the container sets them before any request arrives. */
    static HttpHooks Current;
};

inline HttpHooks HttpHooks::Current;

} // namespace vrel
