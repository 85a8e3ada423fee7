#pragma once
// One web application of a host: a URL path prefix, a document directory, servlets with their URL
// patterns, a filter chain ("Auth" first, given by container/Wiring), security constraints, a login
// configuration, error pages and a servlet context. The build and the program's start-up configure it
// on the main thread; the
// connector's processor threads then call invoke, which maps a request to a servlet and runs the
// filter chain that ends in it.
#include <cstdarg>
#include <memory>
#include <vector>

#include "http/RequestContext.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"

namespace vrel {

class Filter;
class Host;
class HttpRequest;
class HttpResponse;
class Loader;
class Logger;
class LoginConfig;
class SecurityConstraint;
class ServletContext;
class SessionManager;
class Wrapper;
template <class K, class V>
class Table;

class Context : public RequestContext {
public:
    /** A context without servlets or filters; container/Wiring gives every context of a server its
     *  "DefaultServlet" on "/", "ServerPageServlet" on "*.csp" and the "Auth" filter first. */
    Context();
    /** Frees the loader (closing servlet files), the servlet context, the filters and the arena. */
    ~Context() override;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    /** "" (the default context) or a path beginning with '/'; trailing separators and blanks are removed. */
    void setContextPath(const char *path);
    const char *getContextPath() const noexcept override { return path_; }
    /** Length of the context path: what the mapping cuts off the request URI. */
    int getPathLength() const noexcept { return pathLength_; }
    /** Kept without trailing separators. */
    void setDocBase(const char *docBase);
    const char *getDocBase() const noexcept { return docBase_; }
    void setHost(Host *parent);
    Host *getHost() const noexcept { return host_; }
    /** The host's name, or null. */
    const char *getHostName() const;
    void setReloadable(bool reloadable) noexcept { reloadable_ = reloadable; }
    bool getReloadable() const noexcept { return reloadable_; }
    /** Seconds; -1 when not set. */
    void setSessionTimeout(int seconds) noexcept { sessionTimeout_ = seconds; }
    int getSessionTimeout() const noexcept { return sessionTimeout_; }
    /** Sessions one user may hold at once; 0: the session manager's default. */
    void setMaxSessionsPerUser(int sessions) noexcept { maxSessionsPerUser_ = sessions; }
    int getMaxSessionsPerUser() const noexcept { return maxSessionsPerUser_; }
    void setSaveSessions(bool save) noexcept { saveSessions_ = save; }
    bool getSaveSessions() const noexcept { return saveSessions_; }
    /** Whether a form login may exempt its session from the CSRF check ("v_csrf_protection"); true by
     *  default. An application whose every change must carry the token turns it off. */
    void setCSRFExemption(bool allowed) noexcept { csrfExemption_ = allowed; }
    bool getCSRFExemption() const noexcept { return csrfExemption_; }
    /** Makes the context's session manager once: a context has sessions only after this. */
    SessionManager *activateSessionManager();
    /** Null unless activated. */
    SessionManager *getSessionManager() const noexcept { return sessionManager_.get(); }
    /** From the session manager; 0 without one. */
    int getActiveSessions() const;
    int getMaxActiveSessions() const;

    /** The location of the error page for a status code (0 to 999), or null. */
    void setErrorPage(int code, const char *location);
    const char *getErrorPage(int code) const override;

    ServletContext *getServletContext() const noexcept override { return servletContext_.get(); }
    Loader *getLoader() const noexcept { return loader_.get(); }
    Arena *getArena() noexcept { return &arena_; }

    /** Appends to the chain, after the filters added before ("Auth" first); the context owns it. */
    void addFilter(std::unique_ptr<Filter> filter);
    /** The chain in order. */
    const std::vector<std::unique_ptr<Filter>> &getFilters() const noexcept { return filters_; }

    /** A compiled-in servlet of that name (replacing one of the same name) mapped to pattern. The name
     *  must not contain '.', '/' or characters unsafe in a URL. */
    Wrapper *createServlet(const char *name, const char *pattern);
    // Maps pattern ("/", "*.ext" or a path beginning with '/'; "/x/*" is a prefix) to the servlet;
    // false when the loader has no servlet of that name. AssertException for an invalid pattern.
    bool addServletMapping(const char *name, const char *pattern);
    /** Maps "/name" to the servlet when the loader knows it. */
    bool createDefaultMapping(const char *name);
    /** The servlet name mapped to pattern, or null. */
    const char *getServletMapping(const char *pattern) const;

    /** Puts the constraint first, and first among the CSRF-protected ones when it protects any path. */
    void addSecurityConstraint(SecurityConstraint *constraint);
    const List<SecurityConstraint> &getSecurityConstraints() const noexcept { return constraints_; }
    const List<SecurityConstraint> &getSecurityConstraintsWithCSRFProtection() const noexcept { return csrfConstraints_; }
    bool containsCSRFProtection() const noexcept { return csrfConstraints_.length() > 0; }
    void setLoginConfig(LoginConfig *config);
    LoginConfig *getLoginConfig() const noexcept { return loginConfig_; }

    /** Starts the loader (servlet files loaded, every init called), then reads WEB-INF/web.xml. */
    void start();
    /** Destroys and unloads every servlet. */
    void stop();

    /** Where a path inside the context leads. */
    struct Mapping {
        Wrapper *servlet = nullptr;
        /** Length of the servlet path at the start of the path. */
        size_t servletPathLength = 0;
        /** The rest after a prefix match ("" when the whole path matched), else null. */
        const char *pathInfo = nullptr;
    };
    /** Maps a path inside the context (the request URI without the context path): exact pattern,
     *  longest prefix, extension of the last segment, "/". No servlet when the pattern found has none. */
    Mapping mapPath(const char *path);

    /** Sets the request's context path and logger, and maps it: its servlet path and path info are set. */
    Wrapper *map(HttpRequest *request, HttpResponse *response);
    /** Maps and runs the request through the filter chain to its servlet; 404 when nothing maps it. */
    void invoke(HttpRequest *request, HttpResponse *response);
    /** The servlet the request's path leads to as it stands (nothing loaded or reloaded), setting
     *  nothing on the request; null when none. */
    Wrapper *peek(HttpRequest *request);
    /** The mapping step alone, for the request dispatcher. */
    Wrapper *dispatch(HttpRequest *request);

    // ---- What requests and responses reach through their context.
    const char *getRealPath(const char *path, char *buffer) override;
    const char *getMimeType(const char *path) override;
    RequestDispatcher *getRequestDispatcher(HttpRequest *request, HttpRequest *copy) override;
    /** From the session manager; null without one. */
    Ref<RequestSession> findSession(const char *id) override;
    Ref<RequestSession> createSession(const char *address) override;
    /** Error pages render through this; the container installs it. Without one the built-in page is sent. */
    void setErrorPageRenderer(ErrorPageRenderer *renderer) noexcept { errorPageRenderer_ = renderer; }
    ErrorPageRenderer *getErrorPageRenderer() const noexcept override { return errorPageRenderer_; }
    Context *asContext() noexcept override { return this; }

    /** One line into the host's error log; nothing when there is none. */
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vlog(const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

private:
    Wrapper *applyMap(HttpRequest *request);
    Logger *errorLog() const;

    Arena arena_;
    Table<const char *, const char *> *mappings_;
    const char *docBase_ = nullptr;
    Host *host_ = nullptr;
    bool reloadable_ = false;
    std::unique_ptr<Loader> loader_;
    const char *path_ = "";
    Table<const char *, const char *> *errorPages_;
    int sessionTimeout_ = -1;
    int maxSessionsPerUser_ = 0;
    int pathLength_ = 0;
    bool saveSessions_ = false;
    bool csrfExemption_ = true;
    std::unique_ptr<SessionManager> sessionManager_;
    LoginConfig *loginConfig_ = nullptr;
    std::vector<std::unique_ptr<Filter>> filters_;
    List<SecurityConstraint> constraints_;
    List<SecurityConstraint> csrfConstraints_;
    std::unique_ptr<ServletContext> servletContext_;
    ErrorPageRenderer *errorPageRenderer_ = nullptr;
};

} // namespace vrel
