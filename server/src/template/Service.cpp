/*
 * Runs each interface request through a fixed order of steps. The prologue finds the user and
 * applies adminOnly, then loadPage runs where a page is wanted and lend where a connection is
 * wanted, then the check and the service. Each step answers its own failure and returns false so
 * that the entry point stops. The entry points differ only in which steps they take and in what
 * follows the service: a page write, a redirect, or nothing. What the check or service raises ends
 * in answer500. sendError builds every error answer, as HTML or JSON by t.json, and a Lent on the
 * entry point's stack gives the connection back when it returns.
 */
#include "template/Service.hpp"

#include <cstring>

#include "cache/host/HostObject.hpp"
#include "descriptions/Codes.hpp"
#include "exceptions/Caught.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/HttpSession.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/SQLException.hpp"
#include "roles/AccessManager.hpp"
#include "serverpages/ServerPage.hpp"
#include "services/Services.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "values/Pagination.hpp"
#include "values/String.hpp"

using namespace vrel;

namespace corvan::Service {

namespace {

// False when no access manager is set, so without one no user counts as an administrator and every
// adminOnly request gets 403.
bool isAdmin(const ServiceContext &t) { return Access_Manager && Access_Manager->isAdminUser(t.userid); }

/** Finds the user and applies adminOnly; false when the request has been answered. */
bool prologue(ServiceContext &t) {
    // A negative id means the user could not be found; zero passes here, but the assertion below
    // rejects it when the request is for administrators only.
    t.userid = AccessManager::getUserid(t.req);
    if (t.userid < 0) {
        sendError(t, 500, "ServletException: Cannot get authenticated user\n");
        return false;
    }
    if (t.adminOnly) {
        if (!(t.userid > 0))
            THROW_PLAIN(AssertException, "t->userid > 0");
        if (!isAdmin(t)) {
            sendError(t, 403, "Permission denied\n");
            return false;
        }
    }
    return true;
}

// Requires t.template_; the values added after loading reach every page rendered this way: the
// user id as decimal text, 1 or 0 for administrators, and the product version.
bool loadPage(ServiceContext &t) {
    if (!t.template_)
        THROW_PLAIN(AssertException, "t->template");
    t.page = ServerPage::getServerPage(t.res, t.template_);
    if (!t.page) {
        sendError(t, 500, "ServletException: Cannot load server page\n");
        return false;
    }
    // 32 bytes hold any long long in decimal with its sign (at most 20 characters) and the
    // terminator.
    char id[32];
    snprintf(id, sizeof id, "%lld", t.userid);
    t.page->add("Request.Param.RemoteUserId", id);
    t.page->addInt("Request.Param.IsAdmin", isAdmin(t) ? 1 : 0);
    t.page->add("Corvan.Version", ProductVersion);
    return true;
}

/** A connection of the pool into db; false when the request has been answered. */
bool lend(ServiceContext &t, marlo::Connection &db) {
    // A missing pool and a pool that cannot lend both become the same 500 answer, with the raised
    // message appended.
    try {
        if (!Connection_Pool)
            THROW_PLAIN(marlo::SQLException, "no database pool");
        db = Connection_Pool->getConnectionOrException();
    } catch (...) {
        Caught c = Caught::current();
        sendError(t, 500, "SQLException: Connection not available -- %s\n", c.message);
        return false;
    }
    t.db = &db;
    return true;
}

/** The answer to whatever a check or service raised: the kind's name and its message. */
void answer500(ServiceContext &t) noexcept {
    // Caught::current reads the exception being handled, so this may only be called from inside a
    // catch block, as each caller here does.
    Caught c = Caught::current();
    try {
        sendError(t, 500, "%s: %s\n", c.name, c.message);
    } catch (...) {
        // The error answer itself failed (the stream is gone): nothing is left to tell the client.
        t.res->abort();
    }
}

/** The lent connection goes back to the pool on every path, and t.db no longer points at it. */
struct Lent {
    ServiceContext &t;
    marlo::Connection db;
    // t.db is cleared before the connection closes, so the context never points at a connection
    // that is already back in the pool.
    ~Lent() {
        t.db = nullptr;
        db.close();
    }
};

/** The check (its result is not looked at: it raises) and the service, every failure answered. */
void checkAndServe(ServiceContext &t) noexcept {
    try {
        if (t.check)
            t.check(t);
        t.service(t);
    } catch (...) {
        answer500(t);
    }
}

void requireService(const ServiceContext &t) {
    VREL_ASSERT(t.req && t.res);
    VREL_ASSERT(t.service);
}

} // namespace

// The page is loaded before the service runs so that the service can add values to t.page; a null
// service renders the page as it stands.
void doPage(ServiceContext &t) {
    VREL_ASSERT(t.req && t.res);
    if (!prologue(t) || !loadPage(t))
        return;
    try {
        if (t.service)
            t.service(t);
        // A service function that answered (an error page) leaves nothing to render.
        if (!t.res->isCommited())
            t.page->write();
    } catch (...) {
        answer500(t);
    }
}

void doService(ServiceContext &t) {
    // No page and no connection: the service writes its own answer.
    requireService(t);
    if (prologue(t))
        checkAndServe(t);
}

void doData(ServiceContext &t) {
    requireService(t);
    if (!prologue(t))
        return;
    // The Lent is built only after the prologue has passed, so a refused user never takes a
    // connection; its connection stays empty until lend fills it.
    Lent lent{t, {}};
    if (lend(t, lent.db))
        checkAndServe(t);
}

void doPost(ServiceContext &t) {
    requireService(t);
    if (!prologue(t))
        return;
    Lent lent{t, {}};
    if (!lend(t, lent.db))
        return;
    try {
        // A check that raises is answered by the outer handler; a check that returns false leads
        // to the page rendered with Has_Error, showing the form again instead of redirecting.
        if (!t.check || t.check(t)) {
            // Failures of the service or of the redirect are answered here; the outer handler
            // covers the check and the loading and writing of the error page.
            try {
                t.service(t);
                // The redirect goes through "%s" so that a percent sign in t.redirect is printed
                // and not read as a format; a null redirect sends an empty location.
                t.res->sendRedirect("%s", t.redirect ? t.redirect : "");
            } catch (...) {
                answer500(t);
            }
        } else if (loadPage(t)) {
            t.page->add("Has_Error", "true");
            t.page->write();
        }
    } catch (...) {
        answer500(t);
    }
}

// The page is loaded before the connection is lent, so a page that cannot load never takes a
// connection; the service is required, and the page is written once it returns.
void do_(ServiceContext &t) {
    requireService(t);
    if (!prologue(t) || !loadPage(t))
        return;
    Lent lent{t, {}};
    if (!lend(t, lent.db))
        return;
    try {
        t.service(t);
        t.page->write();
    } catch (...) {
        answer500(t);
    }
}

void sendError(ServiceContext &t, int status, const char *format, ...) {
    // va_end must run on both paths, so the catch ends the list before rethrowing.
    va_list ap;
    va_start(ap, format);
    try {
        vsendError(t, status, format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
}

void vsendError(ServiceContext &t, int status, const char *format, va_list ap) {
    VREL_ASSERT(format);
    VREL_ASSERT(t.req && t.res);
    va_list again;
    // vlog consumes ap, so the copy is the one left for the error page or for the JSON message.
    va_copy(again, ap);
    t.req->vlog(format, ap);
    if (t.res->isCommited()) {
        // Part of the body is on its way: an error behind it would make a cut document look whole.
        va_end(again);
        t.res->abort();
        return;
    }
    if (!t.json) {
        t.res->vsendError(status, format, again);
        va_end(again);
        return;
    }
    // The message is formatted into the response's arena; a null result is sent as an empty error
    // text.
    Arena *A = t.res->getArena();
    char *message = Str::vcat(A, format, again);
    va_end(again);
    OutputStream *out = t.res->getOutputStream();
    if (out)
        out->clear(); // also ends a gzip stream: the error object goes out plain
    t.res->setStatus(status);
    std::string text = message ? String::escapeJSON(String::entityify(Str::rtrim(message)).c_str()) : "";
    if (out)
        out->print("{\"error\":\"%s\"}", text.c_str());
}

namespace {

/** The host id of a page's link; false for none or one that is no number, which the page's own
 *  requests say what is wrong with. */
bool hostIdOf(const char *text, long long &id) {
    // An absent or empty text is no host id; a NumberFormatException from parseLLong is the one
    // failure turned into false here.
    if (!text || !*text)
        return false;
    try {
        id = Str::parseLLong(text);
    } catch (const NumberFormatException &) {
        return false;
    }
    return true;
}

// Stops at the first value that fails: that call has already sent the error answer, and later
// values must not answer again.
bool forEachValue(ServiceContext &t, const char *parameter, bool (*passes)(ServiceContext &t, const char *value)) {
    for (const char *value : t.req->getParameterValues(parameter))
        if (!passes(t, value))
            return false;
    return true;
}

} // namespace

// Without an access manager, any host id that parses is refused with 403.
bool mayViewHost(ServiceContext &t, const char *hostId) {
    long long id;
    if (!hostIdOf(hostId, id))
        return true;
    if (Access_Manager && Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
        return true;
    sendError(t, 403, "You may not view this host.\n");
    return false;
}

bool mayViewHosts(ServiceContext &t, const char *parameter) { return forEachValue(t, parameter, mayViewHost); }

// The view check runs first, so a user who may not see a host gets 403 and never learns whether it
// exists.
bool mayShowHost(ServiceContext &t, const char *hostId) {
    if (!mayViewHost(t, hostId))
        return false;
    long long id;
    if (!hostIdOf(hostId, id) || HostObject::has(id))
        return true;
    sendError(t, 404, "Host %lld does not exist: it may have been deleted.\n", id);
    return false;
}

bool mayShowHosts(ServiceContext &t, const char *parameter) { return forEachValue(t, parameter, mayShowHost); }

void logout(ServiceContext &t) {
    VREL_ASSERT(t.req && t.res);
    // With false, getSession creates no session, so a request without one gets nothing written
    // here.
    if (HttpSession *session = t.req->getSession(false)) {
        session->invalidate();
        t.res->sendRedirect("/");
    }
}

bool checkInputFields(ServiceContext &t) {
    // Walks until a null pointer or a row with a null name; a null t.data checks nothing and
    // returns true.
    for (const InputField *f = static_cast<const InputField *>(t.data); f && f->name; f++) {
        bool empty = !f->value || !*f->value;
        // Length is counted in UTF-8 characters, not bytes; an empty or missing value is never too
        // long, and a row left at maxLength 0 accepts only empty values.
        if (!empty && characters(f->value) > f->maxLength)
            THROW(ServletException, "%s: Input too long (max %d characters)", f->name, f->maxLength);
        if (empty && f->required)
            THROW(ServletException, "%s: require a value.", f->name);
    }
    return true;
}

const char *listItem(Pagination &p) noexcept {
    // Every call counts in totalRecords. With startIndex 2 and endIndex 4, positions 0 and 1 give
    // null, position 2 gives "" (recordsReturned becomes 1), position 3 gives ",", and position 4
    // on gives null; an endIndex below 0 means no upper bound.
    int position = p.totalRecords++;
    if (position < p.startIndex || (p.endIndex >= 0 && position >= p.endIndex))
        return nullptr;
    return p.recordsReturned++ ? "," : "";
}

void noSuchService(ServiceContext &t) { sendError(t, 404, "No such service\n"); }

// The first matching suffix wins, so where one suffix ends another (such as "/list" and
// "/userlist"), the longer must be listed first.
ServiceContext::Function route(const char *uri, std::initializer_list<Route> routes) {
    for (const Route &r : routes)
        if (Str::endsWith(uri, r.suffix))
            return r.service;
    return noSuchService;
}

// Both flags are set before entry runs, so every route is for administrators and answers its
// errors as JSON.
void doAdminPost(HttpRequest *req, HttpResponse *res, std::initializer_list<Route> routes, void (*entry)(ServiceContext &t)) {
    VREL_ASSERT(entry);
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.adminOnly = true;
    t.json = true;
    t.service = route(req->getRequestURI(), routes);
    entry(t);
}

void doListOrPage(HttpRequest *req, HttpResponse *res, ServiceContext::Function list, const char *page) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.adminOnly = true;
    // Only the list branch is JSON; the page branch keeps HTML error pages, and both stay
    // adminOnly.
    if (Str::endsWith(req->getRequestURI(), "/list")) {
        t.json = true;
        t.service = list;
        doService(t);
        return;
    }
    t.template_ = page;
    doPage(t);
}

// Counts each byte that is not of the form 10xxxxxx: "é" is 0xC3 0xA9 and counts 1. s must not be
// null.
long long characters(const char *s) noexcept {
    long long n = 0;
    for (; *s; s++)
        n += (static_cast<unsigned char>(*s) & 0xC0) != 0x80;
    return n;
}

// escapeJSON returns a temporary std::string, so its text is copied into A to outlive this call.
const char *json(Arena *A, const char *s) {
    std::string escaped = String::escapeJSON(s);
    return Str::dup(A, escaped.c_str());
}

// A failing rollback is swallowed so that the exception of the statements, not that of the
// rollback, reaches the caller.
void inTransaction(marlo::Connection &db, const std::function<void()> &statements) {
    db.beginTransaction();
    try {
        statements();
        db.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (...) {
            // the connection goes back to its pool, which ends the transaction all the same
        }
        throw;
    }
}

} // namespace corvan::Service
