// Which built-in passwords the wizard has set is kept in the settings row's welcome column, so that any
// session of any administrator, also after a restart, goes on at the step not done yet; first-run mode
// ends, in the settings row and then in memory, once both passwords were changed. Until then an
// administrator's request for any servlet but the wizard's own, the session values' and the static
// files' is sent to the wizard; other users pass untouched, so agents keep reporting and no one but an
// administrator can end first-run mode. Once it is over the wizard is finished for everybody: its pages
// send to the dashboard and change nothing (only the session that finished it still sees its last
// pages). A new password is typed twice and must be one that the users administration takes (at least
// eight characters), neither a shipped default nor what a built-in user holds now; a refusal is shown
// beside the field.
#include "interface/welcome/WelcomeServlet.hpp"

#include <cstring>
#include <mutex>
#include <string>

#include "cache/user/UserObject.hpp"
#include "exceptions/Exception.hpp"
#include "interface/admin/UserServlet.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Filter.hpp"
#include "kernel/FilterChain.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "roles/AccessManager.hpp"
#include "serverpages/ServerPage.hpp"
#include "services/Services.hpp"
#include "ssl/Crypto.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** What passes while first-run mode lasts: static files, server pages, the wizard and what its pages need. */
const char *const AllowedServlets[] = {"DefaultServlet", "ServerPageServlet", "WelcomeServlet", "SessionServlet"};

/** The users whose passwords the wizard replaces. */
const char *const BuiltinUsers[] = {"admin", "vigil"};
/** The session mark of the session that finished the wizard: it still sees its last pages. */
constexpr const char *Done = "done";
constexpr const char *ShowAudit = "show_audit";
/** Where a finished wizard leads. */
constexpr const char *Dashboard = "/index.csp";

bool isAdmin(long long userid) { return userid > 0 && Access_Manager && Access_Manager->isAdminUser(userid); }

bool allowed(const char *servlet) {
    for (const char *name : AllowedServlets)
        if (servlet && strcmp(servlet, name) == 0)
            return true;
    return false;
}

void onboarding(HttpRequest *req, HttpResponse *res, FilterChain *chain) {
    if (onBoardingCompleted.load() || allowed(chain->servletName()) || !isAdmin(AccessManager::getUserid(req))) {
        chain->doFilter(req, res);
        return;
    }
    res->sendRedirect("%s", "/welcome/");
}

// ---- The progress, in the settings column welcome: 0 once both passwords were set; while first-run
// mode lasts, AdminSet or AgentSet when only that user's was, any other value above 0 when neither was
// (the shipped row has 1).

constexpr int AdminSet = 3;
constexpr int AgentSet = 5;

struct Progress {
    bool admin = false;
    bool vigil = false;
    bool complete() const noexcept { return admin && vigil; }
    bool has(const char *user) const noexcept { return strcmp(user, "admin") == 0 ? admin : vigil; }
};

/** Guards the read and write of the column, so that two steps taken at once both count. */
std::mutex ProgressMutex;

marlo::Connection connection() {
    if (!Connection_Pool)
        THROW_PLAIN(marlo::SQLException, "no database pool");
    return Connection_Pool->getConnectionOrException();
}

Progress readProgress(marlo::Connection &db) {
    marlo::ResultSet &r = db.executeQuery("SELECT welcome FROM corvan;");
    if (!r.next())
        THROW_PLAIN(AssertException, "Cannot get onboarding state");
    int welcome = r.getInt(1);
    if (welcome < 1)
        return {true, true};
    return {welcome == AdminSet, welcome == AgentSet};
}

Progress progress() {
    marlo::Connection db = connection();
    Progress p = readProgress(db);
    db.close();
    return p;
}

/** Stores that the user's password was set; once both were, first-run mode ends (stored first, so that a
 *  failed write leaves the wizard pending). Answers the progress with this step. */
Progress recordStep(const char *user) {
    std::lock_guard lock(ProgressMutex);
    marlo::Connection db = connection();
    Progress p = readProgress(db);
    (strcmp(user, "admin") == 0 ? p.admin : p.vigil) = true;
    db.execute("UPDATE corvan SET welcome=%d;", p.complete() ? 0 : p.admin ? AdminSet : AgentSet);
    db.close();
    if (p.complete())
        onBoardingCompleted.store(true);
    return p;
}

HttpSession *session(ServiceContext &t) {
    HttpSession *session = t.req->getSession(false);
    if (!session)
        THROW_PLAIN(ServletException, "Cannot obtain Session");
    return session;
}

void showPasswordProgress(ServiceContext &t) {
    if (!isAdmin(t.userid))
        return;
    t.page->add("isadmin", "1");
    HttpSession *s = session(t);
    // Nothing is skipped: the wizard runs only while first-run mode lasts, when both passwords are due.
    s->setAttribute(ShowAudit, "1");
    Progress p = s->hasAttribute(Done) ? Progress{true, true} : progress();
    if (p.complete()) {
        s->setAttribute(Done, "1");
        for (const char *name : {"admin", "vigil", Done})
            t.page->add(name, "1");
        return;
    }
    for (const char *name : BuiltinUsers)
        if (p.has(name))
            t.page->add(name, "1");
}

/** The wizard's own name of a built-in user, or null for any other name. */
const char *builtinUser(const char *uname) {
    for (const char *name : BuiltinUsers)
        if (strcmp(uname, name) == 0)
            return name;
    return nullptr;
}

/** Whether the wizard is over for the request: first-run mode has ended and its session is not the one
 *  that ended it. */
bool finished(HttpRequest *req) {
    if (!onBoardingCompleted.load())
        return false;
    HttpSession *s = req->getSession(false);
    return !s || !s->hasAttribute(Done);
}

/** Why the new password of a built-in user is refused, with the field it is shown beside in *field;
 *  empty when it is taken. */
std::string refusal(const char *password, const char *confirm, const char **field) {
    *field = "password";
    if (UserObject::isDefaultPassword(password))
        return "password: This is a shipped default password; choose another one";
    try {
        CheckNewPassword(password);
    } catch (const ServletException &e) {
        return e.message();
    }
    if (!confirm || strcmp(confirm, password) != 0) {
        *field = "confirm";
        return "confirm: The two passwords differ";
    }
    // Also the other built-in user's: the agents' password is on every monitored host.
    for (const char *name : BuiltinUsers)
        if (UserObject::hasPassword(name, password))
            return Exception::format("password: This is the current password of \"%s\"; choose another one", name);
    return "";
}

void updatePassword(ServiceContext &t) {
    if (!isAdmin(t.userid))
        THROW_PLAIN(ServletException, "Permission denied");
    HttpSession *s = t.req->getSession(false);
    const char *csrf = t.req->getParameter("csrf");
    if (!s || Str::authcompare(csrf, s->getCSRFToken()) != 0)
        THROW_PLAIN(ServletException, "Invalid or missing CSRF token");
    const char *uname = t.req->getParameter("uname");
    const char *password = t.req->getParameter("password");
    if (!uname || !*uname || !password || !*password)
        THROW_PLAIN(ServletException, "Missing required parameters");
    const char *builtin = builtinUser(uname);
    if (!builtin)
        THROW_PLAIN(ServletException, "User not found");
    if (s->hasAttribute(Done))
        return;
    const char *field = nullptr;
    std::string refused = refusal(password, t.req->getParameter("confirm"), &field);
    if (!refused.empty()) {
        t.res->setStatus(400);
        t.page->add("refused", builtin);
        t.page->add("refused_field", field);
        // Beside its field the text goes without the field's name.
        std::string prefix = std::string(field) + ": ";
        t.page->add("refusal", refused.rfind(prefix, 0) == 0 ? refused.c_str() + prefix.size() : refused.c_str());
        return;
    }
    // Hashed before the user is borrowed: no report or login waits on the hash.
    std::string hash = Crypto::sodiumPassword(password);
    if (hash.empty())
        THROW_PLAIN(AssertException, "Cannot hash the password");
    long long id = UserObject::getId(builtin);
    UserObject::Write U = id > 0 ? UserObject::getForWrite(id) : UserObject::Write();
    if (!U)
        THROW_PLAIN(ServletException, "User not found");
    if (!t.req->getUserPrincipal())
        THROW_PLAIN(ServletException, "Principal not found");
    U->password = hash;
    // The update drops the user from the realm, which ends every session that holds the old principal;
    // the administrator's own session goes on with the new one.
    UserObject::update(std::move(U));
    const char *self = t.req->getRemoteUser();
    if (self && strcmp(self, builtin) == 0) {
        Ref<Principal> principal = Realm::getInstance()->getPrincipal(builtin);
        if (!principal)
            THROW_PLAIN(ServletException, "Principal not found");
        s->setPrincipal(principal.get());
    }
    UserObject::audit(builtin);
    if (recordStep(builtin).complete())
        s->setAttribute(Done, "1");
}

void passwordPage(ServiceContext &t) {
    if (strcmp(t.req->getMethod(), "POST") == 0)
        updatePassword(t);
    showPasswordProgress(t);
}

void notFound(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    Service::sendError(t, 404, "Not found\n");
}

void doGet(HttpRequest *req, HttpResponse *res) {
    const char *uri = req->getRequestURI();
    // The first page, where the filter sends an administrator, says too which passwords are set: a new
    // session comes back to it.
    bool first = Str::endsWith(uri, "/welcome/") || Str::endsWith(uri, "/welcome/index.html");
    if ((first || Str::endsWith(uri, "2.html") || Str::endsWith(uri, "3.html")) && finished(req)) {
        res->sendRedirect("%s", Dashboard);
        return;
    }
    ServiceContext t{};
    t.req = req;
    t.res = res;
    if (first) {
        t.template_ = "/welcome/index.html";
        t.service = showPasswordProgress;
    } else if (Str::endsWith(uri, "2.html")) {
        t.template_ = "/welcome/2.html";
        t.service = showPasswordProgress;
    } else if (Str::endsWith(uri, "3.html")) {
        t.template_ = "/welcome/3.html";
    } else {
        notFound(req, res);
        return;
    }
    Service::doPage(t);
}

void doPost(HttpRequest *req, HttpResponse *res) {
    if (!Str::endsWith(req->getRequestURI(), "2.html")) {
        notFound(req, res);
        return;
    }
    if (finished(req)) {
        res->sendRedirect("%s", Dashboard);
        return;
    }
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.template_ = "/welcome/2.html";
    t.service = passwordPage;
    Service::doPage(t);
}

} // namespace

std::unique_ptr<Filter> CreateOnBoardingFilter() { return std::make_unique<Filter>("OnBoarding", onboarding); }

void CreateWelcomeServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
