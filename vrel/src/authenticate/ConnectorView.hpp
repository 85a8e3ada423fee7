#pragma once
// What the login and permission checks ask of the connector that accepted a request: the HTTPS port a
// request needing a transport guarantee is sent to, and the scheme a proxy in front announces. The
// connectors belong to the container, which implements this (container/Wiring) and gives it to the
// "Auth" filter of every context.
namespace vrel {

class HttpRequest;

class ConnectorView {
public:
    virtual ~ConnectorView() = default;
    /** The HTTPS port of the request's connector; 0 or less when it has none (or there is no connector). */
    virtual int redirectPort(HttpRequest *request) const = 0;
    /** The scheme the proxy in front of the request's connector announces ("https"), or null. */
    virtual const char *proxyScheme(HttpRequest *request) const = 0;
};

} // namespace vrel
