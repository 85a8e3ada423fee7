// The alert services administration on "/admin/alert/service/*". A service's endpoint and API key reach
// its script only as the environment variables ENDPOINT and APIKEY, never pasted into its text: the
// script runs as written, here and in the command processor alike, so "$APIKEY" is the shell's own
// variable, quoted as the script's author quoted it, and no key can end a quote and run a command. The
// key is write-only: the list says whether one is set, and an update without one keeps the stored key.
#include "interface/admin/AlertServiceServlet.hpp"

#include <string>

#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "interface/admin/ProgramTest.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "process/Command.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace corvan {

namespace {

/** The 64-bit "id", -1 when missing or empty. */
long long serviceId(HttpRequest *req) {
    const char *id = req->getParameter("id");
    return id && *id ? Str::parseLLong(id) : -1;
}

const char *parameter(HttpRequest *req, const char *name) { return req->getParameterDefault(name, ""); }

void checkForm(HttpRequest *req) {
    if (!*parameter(req, "name"))
        THROW_PLAIN(ServletException, "Service Name is required");
    if (!*parameter(req, "script"))
        THROW_PLAIN(ServletException, "A script entry is required");
}

// ---- Services

void list(ServiceContext &t) {
    marlo::ResultSet &r = t.db->executeQuery(
        "SELECT id, name, description, endpoint, CASE WHEN apikey IS NULL OR apikey='' THEN 0 ELSE 1 END, script "
        "FROM alertservice ORDER BY name");
    OutputStream *out = t.res->getOutputStream();
    Arena *A = t.res->getArena();
    out->print("[");
    for (const char *separator = ""; r.next(); separator = ",")
        out->print("%s{\"id\":%lld,\"name\":\"%s\",\"description\":\"%s\",\"endpoint\":\"%s\",\"apikey\":\"\",\"apikeyset\":%d,"
                   "\"script\":\"%s\"}",
                   separator, r.getLLong(1), Service::json(A, r.getString(2)), Service::json(A, r.getString(3)),
                   Service::json(A, r.getString(4)), r.getInt(5), Service::json(A, r.getString(6)));
    out->print("]");
}

void create(ServiceContext &t) {
    HttpRequest *req = t.req;
    checkForm(req);
    long long id = Sequence::next();
    t.db->transaction([&] {
        marlo::PreparedStatement &p = t.db->prepareStatement(
            "INSERT INTO alertservice(id, name, description, endpoint, apikey, script, expanded, created_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?);");
        p.setLLong(1, id);
        p.setString(2, parameter(req, "name"));
        p.setString(3, parameter(req, "description"));
        p.setString(4, parameter(req, "endpoint"));
        p.setString(5, parameter(req, "apikey"));
        p.setString(6, parameter(req, "script"));
        p.setString(7, parameter(req, "script")); // the text that runs
        p.setLLong(8, Time::now());
        p.execute();
    });
    t.res->getOutputStream()->print("{\"id\":%lld}", id);
}

void update(ServiceContext &t) {
    HttpRequest *req = t.req;
    long long id = serviceId(req);
    if (id < 0)
        THROW_PLAIN(ServletException, "Service Id is required");
    checkForm(req);
    marlo::PreparedStatement &exists = t.db->prepareStatement("SELECT 1 FROM alertservice WHERE id=?;");
    exists.setLLong(1, id);
    if (!exists.executeQuery().next()) {
        Service::sendError(t, 404, "Alert service %lld not found\n", id);
        return;
    }
    const char *apikey = parameter(req, "apikey");
    t.db->transaction([&] {
        marlo::PreparedStatement &p = t.db->prepareStatement(
            *apikey ? "UPDATE alertservice SET name=?, description=?, endpoint=?, script=?, expanded=?, created_at=?, "
                      "apikey=? WHERE id=?;"
                    : "UPDATE alertservice SET name=?, description=?, endpoint=?, script=?, expanded=?, created_at=? "
                      "WHERE id=?;");
        int i = 1;
        p.setString(i++, parameter(req, "name"));
        p.setString(i++, parameter(req, "description"));
        p.setString(i++, parameter(req, "endpoint"));
        p.setString(i++, parameter(req, "script"));
        p.setString(i++, parameter(req, "script"));
        p.setLLong(i++, Time::now());
        if (*apikey) // empty keeps the stored key, which the list never gives
            p.setString(i++, apikey);
        p.setLLong(i, id);
        p.execute();
    });
    t.res->getOutputStream()->print("{\"id\":%lld}", id);
}

void remove(ServiceContext &t) {
    long long id = serviceId(t.req);
    if (id < 0)
        THROW_PLAIN(ServletException, "Service Id is required");
    // The actions naming it stay; the command processor skips them and logs it.
    t.db->transaction([&] { t.db->execute("DELETE FROM alertservice WHERE id=%lld;", id); });
}

/** The key of the form, else the stored one of the service "id" (the form never gets it back). */
std::string testKey(HttpRequest *req) {
    const char *apikey = parameter(req, "apikey");
    long long id = serviceId(req);
    if (*apikey || id < 0 || !Connection_Pool)
        return apikey;
    marlo::Connection db = Connection_Pool->getConnectionOrException();
    marlo::PreparedStatement &p = db.prepareStatement("SELECT apikey FROM alertservice WHERE id=?;");
    p.setLLong(1, id);
    marlo::ResultSet &r = p.executeQuery();
    const char *stored = r.next() ? r.getString(1) : nullptr;
    return stored ? stored : "";
}

void test(ServiceContext &t) {
    HttpRequest *req = t.req;
    const char *script = parameter(req, "script");
    if (!*script)
        THROW_PLAIN(ServletException, "A script entry is required");
    Command command;
    ProgramTest::setSampleEnvironment(command);
    command.setEnv("ENDPOINT", parameter(req, "endpoint"));
    command.setEnv("APIKEY", testKey(req).c_str());
    ProgramTest::run(command, script, *t.res->getOutputStream());
}


// ---- Handlers

void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{.req = req, .res = res, .json = true, .adminOnly = true};
    if (Str::endsWith(req->getRequestURI(), "/list")) {
        t.service = list;
        Service::doData(t);
    } else {
        t.service = Service::noSuchService;
        Service::doService(t);
    }
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{.req = req, .res = res, .json = true, .adminOnly = true};
    const char *uri = req->getRequestURI();
    if (Str::endsWith(uri, "/create"))
        t.service = create;
    else if (Str::endsWith(uri, "/update"))
        t.service = update;
    else if (Str::endsWith(uri, "/delete"))
        t.service = remove;
    else if (Str::endsWith(uri, "/test"))
        t.service = test;
    else
        t.service = Service::noSuchService;
    t.service == create || t.service == update || t.service == remove ? Service::doData(t) : Service::doService(t);
}

} // namespace

void CreateAdminAlertServiceServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
