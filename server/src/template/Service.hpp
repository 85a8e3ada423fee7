#pragma once
// The request template of the interface's servlets. A servlet's handler fills a ServiceContext on its
// stack and hands it to one entry point; the template finds the logged-in user, refuses non-administrators
// where asked, lends a pooled database connection where asked, runs the servlet's check and service
// functions, renders a server page where asked, and turns every failure into the HTTP error of the
// request's mode: an HTML error page, or in JSON mode {"error":"..."}. It keeps no state between
// requests; the lent connection goes back on every path.
//
// JSON answers are printed straight into the response's output stream without white space, every
// string value through String::escapeJSON (a missing one as ""), array elements with a separator
// prefix ("" before the first, "," before the others); paged lists end with Pagination::print and
// Sort::print. The output is flushed every 8192 bytes: a failure before the first flush is answered as an
// error, one after it gives up the response (the client sees a broken transfer, never a whole-looking
// 200 with an error behind the cut JSON).
#include <cstdarg>
#include <functional>
#include <initializer_list>

namespace marlo {
class Connection;
}
namespace vrel {
class Arena;
class HttpRequest;
class HttpResponse;
class ServerPage;
} // namespace vrel

namespace corvan {

struct Pagination;
struct ServiceContext;

/** One input of a form that a check function tests; an array of them ends with a row whose name is null. */
struct InputField {
    /** The request parameter's name, also named in the error texts. */
    const char *name = nullptr;
    /** The parameter's value as received, or null. */
    const char *value = nullptr;
    /** A value must be present. */
    bool required = false;
    /** The longest value accepted, in characters. */
    int maxLength = 0;
};

/** One request of an interface servlet: zero-filled on the handler's stack (ServiceContext t{};); the
 *  servlet sets req, res, the flags and what its entry point needs, the template fills page, db and
 *  userid. */
struct ServiceContext {
    using Function = void (*)(ServiceContext &t);
    using Check = bool (*)(ServiceContext &t);

    vrel::HttpRequest *req = nullptr;
    vrel::HttpResponse *res = nullptr;
    /** The server page below the context's document root ("/index.csp") where a page is rendered. */
    const char *template_ = nullptr;
    /** Where doPost redirects after a successful service. */
    const char *redirect = nullptr;
    /** The loaded server page. */
    vrel::ServerPage *page = nullptr;
    /** The connection lent for the request by doData, doPost and do_; the template gives it back. */
    marlo::Connection *db = nullptr;
    /** The servlet's work; may be null only for doPage. */
    Function service = nullptr;
    /** Tests the input before the service runs; reports failure by raising (doPost: by returning false). */
    Check check = nullptr;
    /** The servlet's own; the InputField table for checkInputFields. */
    void *data = nullptr;
    /** Failures are answered as {"error":"..."}. */
    bool json = false;
    /** Only administrators may use the request. */
    bool adminOnly = false;
    /** The logged-in user's id. */
    long long userid = 0;
};

namespace Service {

/** The gzip level of the JSON answers that compress (OutputStream::startCompress). */
inline constexpr int GzipLevel = 6;

/** Loads the page, runs the service function if any (it may add page values) and renders the page. */
void doPage(ServiceContext &t);
/** Runs the check (its result is not looked at: it raises) and the service; no connection. */
void doService(ServiceContext &t);
/** As doService, with a connection lent in t.db. */
void doData(ServiceContext &t);
/** With a connection: when there is no check or it returns true, the service and a redirect to
 *  t.redirect; otherwise the page rendered with "Has_Error" = "true". */
void doPost(ServiceContext &t);
/** Loads the page, lends a connection, runs the service and renders the page. */
void do_(ServiceContext &t);

/** The error answer of every interface servlet: the formatted message goes to the request's log; in
 *  JSON mode the unsent output is dropped and {"error":"..."} sent with the status (the message with its
 *  trailing white space cut, HTML characters as entities, JSON-escaped); otherwise the error page. Once
 *  part of the body has been sent the response is given up instead (HttpResponse::abort). */
void sendError(ServiceContext &t, int status, const char *format, ...) __attribute__((format(printf, 3, 4)));
void vsendError(ServiceContext &t, int status, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));

/** Whether the user may view the host of the page: a user who may not gets the error page that says so
 *  (403) instead of a page that would fail at its first request, and doPage renders nothing more. An
 *  absent id or one that is no number passes: the page's own requests say what is wrong with it. */
bool mayViewHost(ServiceContext &t, const char *hostId);
/** mayViewHost for every value of the request parameter (the hosts that a page's link names). */
bool mayViewHosts(ServiceContext &t, const char *parameter);
/** mayViewHost, and whether the host is there: a host that is not (removed since the link was made, or
 *  never there) gets the 404 page instead, and doPage renders nothing more. An absent id or one that is
 *  no number passes. */
bool mayShowHost(ServiceContext &t, const char *hostId);
/** mayShowHost for every value of the request parameter. */
bool mayShowHosts(ServiceContext &t, const char *parameter);

/** Invalidates the request's session, if it has one, and redirects to "/"; without one writes nothing. */
void logout(ServiceContext &t);

/** The walk over the InputField table at t.data that check functions begin with: ServletException
 *  "%s: Input too long (max %d characters)" or "%s: require a value." for the first bad row; true. */
bool checkInputFields(ServiceContext &t);

/** The paged listing in memory: counts an item that passed the list's filters in totalRecords and
 *  tells whether it is on the page (from startIndex, before endIndex when that is not negative). Null
 *  when it is not; else the separator to print before it, "" for the first printed item and "," after,
 *  counting it in recordsReturned. */
const char *listItem(Pagination &p) noexcept;

/** A string value of the servlets' JSON: s escaped, always as a new copy in A (never s itself); "" for none. */
const char *json(vrel::Arena *A, const char *s);

/** Runs the statements in one transaction on db and commits; a failure rolls back and passes on. */
void inTransaction(marlo::Connection &db, const std::function<void()> &statements);
/** A service function that answers 404 "No such service\n" (through the template, so that only those
 *  allowed learn even that). */
void noSuchService(ServiceContext &t);

/** One entry of a servlet's table of URI suffixes. */
struct Route {
    const char *suffix;
    ServiceContext::Function service;
};
/** The service of the first route whose suffix ends uri (letter case aside); noSuchService when none does. */
ServiceContext::Function route(const char *uri, std::initializer_list<Route> routes);

/** The POST of an administrators' area in JSON mode: the service that route finds, run by entry
 *  (doService, or doData where it needs the connection). */
void doAdminPost(vrel::HttpRequest *req, vrel::HttpResponse *res, std::initializer_list<Route> routes,
                 void (*entry)(ServiceContext &t));

/** The GET of an administrators' area: a URI ending in "/list" runs list in JSON mode (doService),
 *  any other renders the page. */
void doListOrPage(vrel::HttpRequest *req, vrel::HttpResponse *res, ServiceContext::Function list, const char *page);

/** The length of UTF-8 text in characters (every byte but the continuation bytes), as the input limits count. */
long long characters(const char *s) noexcept;

} // namespace Service

} // namespace corvan
