// The hosts administration on "/admin/hosts/*" and "/api/2/admin/hosts/*": administrators list,
// inspect, edit and delete the monitored hosts and test whether an agent answers; they, and the users
// whose role grants Service Actions on a host, send service actions to the host's agent. Every answer is
// made in memory while a host is borrowed (or the hosts walked) and written after the borrow ended; the
// agent is reached with no host borrowed, from a copy of its address, so neither a slow client nor a
// silent agent holds up that host's reports.
#include "interface/admin/HostServlet.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex.h>
#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "cron/HeartbeatTask.hpp"
#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "net/Net.hpp"
#include "net/Socket.hpp"
#include "net/URL.hpp"
#include "roles/AccessManager.hpp"
#include "template/Service.hpp"
#include "interface/admin/AgentClient.hpp"
#include "util/Arena.hpp"
#include "util/Bit.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "values/String.hpp"

using namespace vrel;

namespace corvan {

namespace {

constexpr const char *HostIdRequired = "Missing required host id parameter";
// An agent whose report has no <httpd> names no address or port to reach it at.
constexpr const char *NoAgentAddress =
    "No agent address: the agent of this host reported no address and port for its web interface, and none is "
    "set. Set them as Agent address and Agent port on the page of this host under Admin, Hosts";

// ---- The edit form

enum Field { Hostname, Ipaddrout, Portout, Vigiluser, Vigilpassword, Sslout, Description, Status, Skew, Keepname, Fields };

const struct {
    const char *name;
    bool required;
    int maxLength;
} FormTable[Fields] = {
    {"hostname", true, 255},
    {"ipaddrout", false, 255},
    {"portout", false, 6},
    {"vigiluser", true, 255},
    // Never sent by "/get", so the form comes back without it: empty keeps the stored password.
    {"vigilpassword", false, 255},
    {"sslout", false, 2},
    {"description", false, 1024},
    {"status", false, 20},
    {"skew", false, 6},
    {"keepname", false, 5},
};

/** The form's rows with the request's values, ended by a row without a name. */
struct Form {
    InputField rows[Fields + 1] = {};

    explicit Form(HttpRequest *req) {
        for (int f = 0; f < Fields; f++) {
            rows[f].name = FormTable[f].name;
            rows[f].required = FormTable[f].required;
            rows[f].maxLength = FormTable[f].maxLength;
            rows[f].value = f == Status ? req->getParameterDefault("status", "0") : req->getParameter("%s", FormTable[f].name);
        }
    }
    const char *value(Field f) const noexcept { return rows[f].value; }
    bool empty(Field f) const noexcept { return !rows[f].value || !*rows[f].value; }
};

// ---- Parameters

/** The 64-bit "id", -1 when missing. */
long long hostId(HttpRequest *req) {
    const char *id = req->getParameter("id");
    return id && *id ? Str::parseLLong(id) : -1;
}

/** An integer attribute: -1 when empty. */
int integerOrUnset(const char *value) { return value && *value ? Str::parseInt(value) : -1; }

/** Replaces a string attribute only when the new text differs. */
void replace(std::string &attribute, const char *value) {
    const char *text = value ? value : "";
    if (attribute != text)
        attribute = text;
}

const char *json(HttpRequest *req, const char *s) {
    return Service::json(req->getArena(), s);
}
const char *json(HttpRequest *req, const std::string &s) { return json(req, s.c_str()); }

/** Writes what was made in memory, after every borrow ended. */
void send(ServiceContext &t, const StringBuffer &out) {
    t.res->getOutputStream()->write(out.toString(), out.length());
}

// ---- Services

// Every host, unfiltered and unpaged, with its status word.
void list(ServiceContext &t) {
    StringBuffer out(8192);
    out.append("{\"records\":[");
    int printed = 0, inactive = 0;
    HostObject::mapRead([&](HostObject &H) {
        const char *word = "";
        if (H.statusheartbeat == 0) {
            word = "Inactive";
            inactive++;
        } else if (H.status == HostStatus_Active) {
            word = "Active";
        } else if (H.status == HostStatus_Inactive) {
            word = "Inactive";
            inactive++;
        } else if (H.status == HostStatus_Ignored) {
            word = "Ignored";
        }
        out.append("%s{\"id\":%lld,\"hostname\":\"%s\",\"ipaddr\":\"%s\",\"description\":\"%s\",\"vigilversion\":\"%s\","
                   "\"led\":%d,\"status\":\"%s\"}",
                   printed++ ? "," : "", H.id, json(t.req, Name::string(H.nameid)),
                   json(t.req, H.ipaddrout.empty() ? H.ipaddrin : H.ipaddrout), json(t.req, H.description),
                   json(t.req, H.version), H.getLed(), word);
    });
    out.append("],\"totalRecords\":%d, \"inactive\":%d}", printed, inactive);
    t.res->getOutputStream()->startCompress(Service::GzipLevel);
    send(t, out);
}

// One host's settings; the agent's password never leaves the server, only whether one is set.
void get(ServiceContext &t) {
    long long id = hostId(t.req);
    if (id < 0)
        THROW_PLAIN(ServletException, HostIdRequired);
    StringBuffer out(1024);
    {
        HostObject::Read H = HostObject::getForRead(id);
        if (!H) {
            Service::sendError(t, 404, "Host %lld not found\n", id);
            return;
        }
        int defaultSkew = HeartbeatTask::getDefaultSkew();
        out.append("{\"id\":%lld,\"hostname\":\"%s\",\"keepname\":%d,\"ipaddrin\":\"%s\",\"ipaddrout\":\"%s\", "
                   "\"portin\":%d,\"portout\":%d,\"sslin\":%d,\"sslout\":%d,\"vigilversion\":\"%s\", \"vigilid\":\"%s\", "
                   "\"vigiluser\":\"%s\",\"vigilpassword\":\"\",\"vigilpasswordset\":%d, \"description\":\"%s\","
                   "\"status\":%d,\"led\":%d,\"skew\":%d,\"defaultskew\":%d,\"poll\":%d,\"lastmodified\":%lld,"
                   "\"created_at\":%lld}",
                   H->id, json(t.req, Name::string(H->nameid)), H->keepname ? 1 : 0, json(t.req, H->ipaddrin),
                   json(t.req, H->ipaddrout), H->portin, H->portout, H->sslin, H->sslout, json(t.req, H->version),
                   json(t.req, H->vigilid), json(t.req, H->uname), H->password.empty() ? 0 : 1,
                   json(t.req, H->description), H->status, H->getLed(), H->serviceskew < 1 ? defaultSkew : H->serviceskew,
                   defaultSkew, H->poll, H->servicemodified, H->created_at);
    }
    send(t, out);
}

// The input-field walk over rows [from, to) of the form.
void walk(const ServiceContext &t, Form &form, int from, int to) {
    InputField rows[Fields + 1] = {};
    for (int f = from; f < to; f++)
        rows[f - from] = form.rows[f];
    ServiceContext part = t;
    part.data = rows;
    Service::checkInputFields(part);
}

bool check(ServiceContext &t) {
    Form &form = *static_cast<Form *>(t.data);
    // The agent's credentials are asked for only of a host that has them: one whose agent reported none
    // keeps none when the form leaves both empty, so its other settings can be changed alone.
    long long id = hostId(t.req);
    bool userStored = false, passwordStored = false, found = false;
    if (id >= 0) {
        if (HostObject::Read H = HostObject::getForRead(id)) {
            found = true;
            userStored = !H->uname.empty();
            passwordStored = !H->password.empty();
        }
    }
    bool keepNone = found && !userStored && !passwordStored && form.empty(Vigiluser) && form.empty(Vigilpassword);
    form.rows[Vigiluser].required = FormTable[Vigiluser].required && !keepNone;
    walk(t, form, Hostname, Portout);
    if (!form.empty(Ipaddrout)) {
        int addresses = Net::vresolve(form.value(Ipaddrout), 4);
        if (addresses < 1)
            THROW_PLAIN(ServletException, "Outbound IP-Address does not resolve");
        if (addresses > 1)
            THROW_PLAIN(ServletException, "Outbound Hostname resolves to more than one IP address. Use IP-Address instead");
        form.rows[Portout].required = true;
    }
    walk(t, form, Portout, Fields);
    // An empty password keeps the stored one: it is required only of a host that has none, unless the
    // host has no credentials at all and the form gives none.
    if (form.empty(Vigilpassword) && found && !passwordStored && !keepNone)
        THROW(ServletException, "%s: require a value.", FormTable[Vigilpassword].name);
    return true;
}

/** What an update writes, every value read and checked before the host is borrowed: a refused form
 *  changes nothing, neither the cached host nor its row nor the status views. */
struct Update {
    const char *hostname;
    bool keepname;
    const char *ipaddrout;
    int portout;
    const char *uname;
    /** Null keeps the stored password. */
    const char *password;
    int sslout;
    const char *description;
    int status;
    int skew;

    explicit Update(const Form &form)
        : hostname(form.empty(Hostname) ? nullptr : form.value(Hostname)),
          keepname(Str::isEqual(form.value(Keepname), "on") || Str::isEqual(form.value(Keepname), "1")),
          ipaddrout(form.value(Ipaddrout)), portout(integerOrUnset(form.value(Portout))), uname(form.value(Vigiluser)),
          password(form.empty(Vigilpassword) ? nullptr : form.value(Vigilpassword)),
          sslout(integerOrUnset(form.value(Sslout))), description(form.value(Description)),
          status(integerOrUnset(form.value(Status))), skew(integerOrUnset(form.value(Skew))) {}

    /** The host status codes that the summary and the list have a word for. */
    bool knownStatus() const noexcept {
        return status == HostStatus_Active || status == HostStatus_Inactive || status == HostStatus_Ignored;
    }
};

void update(ServiceContext &t) {
    const Form &form = *static_cast<const Form *>(t.data);
    long long id = hostId(t.req);
    if (id < 0)
        THROW_PLAIN(ServletException, HostIdRequired);
    const Update u(form);
    if (!u.knownStatus()) {
        Service::sendError(t, 400, "Invalid status: %d -- use 0 (active), 1 (inactive) or 2 (ignored)\n", u.status);
        return;
    }
    HostObject::Write H = HostObject::getForWrite(id);
    if (!H)
        THROW(ServletException, "Host not found (id=%lld)", id);
    if (u.hostname)
        H->nameid = Name::id(u.hostname);
    H->keepname = u.keepname;
    replace(H->ipaddrout, u.ipaddrout);
    H->portout = u.portout;
    replace(H->uname, u.uname);
    if (u.password)
        replace(H->password, u.password);
    H->sslout = u.sslout;
    replace(H->description, u.description);
    H->status = u.status;
    H->serviceskew = u.skew > 0 && u.skew != HeartbeatTask::getDefaultSkew() ? u.skew : -1;
    if (H->status != HostStatus_Active) {
        H->serviceup = 0;
        H->servicedown = 0;
        H->serviceunmonitorauto = 0;
        H->serviceunmonitormanual = 0;
    }
    HostObject::update(std::move(H));
}

void remove(ServiceContext &t) {
    std::vector<const char *> ids = t.req->getParameterValues("id");
    if (!ids.empty()) {
        for (const char *id : ids)
            HostObject::remove(Str::parseLLong(id));
        return;
    }
    const char *inactive = t.req->getParameter("inactive");
    if (!inactive)
        THROW_PLAIN(ServletException, "Missing required host id parameter or inactive value");
    long long cutoff = (long long)time(nullptr) - Str::parseInt(inactive);
    Bit collected;
    HostObject::mapRead([&](HostObject &H) {
        bool notActive = H.status != HostStatus_Active || H.statusheartbeat == 0;
        if (notActive && H.servicemodified < cutoff)
            collected.put(H.id);
    });
    // Deleted after the walk, which holds the host cache.
    int deleted = 0;
    collected.rewind();
    for (int64_t id = collected.next(); id >= 0; id = collected.next(), deleted++)
        HostObject::remove(id);
    t.res->getOutputStream()->print("{\"deleted\":%d}", deleted);
}

// ---- The agent's requests

/** The action word, lower-cased, when it is exactly one of the five; null otherwise. */
const char *actionWord(HttpRequest *req) {
    const char *action = req->getParameter("action");
    if (!action || !*action)
        return nullptr;
    char *lower = Str::dup(req->getArena(), action);
    Str::toLower(lower);
    static const regex_t *Words = [] {
        static regex_t r;
        VREL_ASSERT(regcomp(&r, "^(start|stop|restart|monitor|unmonitor)$", REG_EXTENDED | REG_NOSUB) == 0);
        return &r;
    }();
    return regexec(Words, lower, 0, nullptr, 0) == 0 ? lower : nullptr;
}

void doVigilAction(ServiceContext &t) {
    HttpRequest *req = t.req;
    const char *action = actionWord(req);
    if (!action)
        THROW_PLAIN(ServletException, "Invalid action");
    // In the order given (the request keeps the newest first).
    std::vector<const char *> services = req->getParameterValues("service");
    std::reverse(services.begin(), services.end());
    if (services.empty())
        THROW_PLAIN(ServletException, "Service name is required");
    long long id = hostId(req);
    if (id < 0)
        THROW_PLAIN(ServletException, "Host id is required");
    if (!Access_Manager->checkHostPermission(id, t.userid, AccessManager::ServiceActions))
        THROW_PLAIN(ServletException, "Permission denied");
    StringBuffer query(128);
    AgentAddress agent;
    bool unreachable = false;
    {
        HostObject::Write H = HostObject::getForWrite(id);
        if (!H)
            THROW(ServletException, "Host not found (id=%lld)", id);
        agent = H->getAgentAddress();
        // Nothing is marked pending that cannot be sent.
        unreachable = agent.address.empty() || agent.port < 1;
        int code = Config::getIdAction(action);
        for (const char *name : unreachable ? std::vector<const char *>() : services) {
            // Looked up by text, so that a name no service has is not registered as a new name.
            ServiceObject *S = nullptr;
            for (const auto &service : H->services)
                if (Str::isEqual(Name::string(service->nameid), name)) {
                    S = service.get();
                    break;
                }
            if (!S)
                THROW_PLAIN(ServletException, "Service name not found");
            S->pendingaction = code;
            query.append("&service=%s", String::escapeURL(name).c_str());
        }
    }
    if (unreachable) {
        Service::sendError(t, 500, "%s\n", NoAgentAddress);
        return;
    }
    std::string token = AgentClient::securityToken();
    std::unique_ptr<URL> url = agent.getURL(Str::cat(req->getArena(), "/_doaction?action=%s%s&securitytoken=%s",
                                                     String::escapeURL(action).c_str(), query.toString(),
                                                     token.c_str()));
    if (!url)
        THROW_PLAIN(ServletException, "Cannot create URL");
    try {
        AgentClient::sendAction(*url, token.c_str());
    } catch (const IOException &e) {
        Service::sendError(t, 500,
                           "Cannot connect to Vigil at %s:%d -- %s. Please check the agent address, port, connection, user and password on the page of this host under Admin, Hosts\n",
                           url->getHost(), url->getPort(), e.message());
        return;
    }
    t.res->getOutputStream()->print("{\"status\":%d,\"description\":\"OK\"}", 2);
}

// The reachability test of an address that need not belong to a host yet.
void testVigil(ServiceContext &t) {
    HttpRequest *req = t.req;
    const char *ipaddr = req->getParameterDefault("ipaddr", "");
    const char *port = req->getParameterDefault("port", "");
    const char *ssl = req->getParameter("ssl");
    bool green = false;
    std::string description;
    if (!*ipaddr || !*port) {
        t.res->getOutputStream()->print("{\"status\":\"red\",\"description\":\"%s\"}", json(req, NoAgentAddress));
        return;
    }
    try {
        // Checked before any connection, since the server connects out with the given credentials.
        if (!Net::isHostNameOrAddress(ipaddr))
            THROW_PLAIN(ServletException, "Invalid host name or address");
        char *end = nullptr;
        long number = strtol(port, &end, 10);
        if (!*port || *end || number < 1 || number > 65535)
            THROW_PLAIN(ServletException, "Invalid port number");
        AgentAddress agent;
        agent.address = ipaddr;
        agent.port = (int)number;
        agent.tls = ssl && *ssl && Str::parseInt(ssl) == 1;
        agent.user = req->getParameterDefault("vigiluser", "");
        agent.password = req->getParameterDefault("vigilpassword", "");
        std::unique_ptr<URL> url = agent.getURL("/_ping");
        if (!url)
            THROW_PLAIN(ServletException, "Cannot create URL");
        std::string line = AgentClient::ping(*url);
        green = line == "pong";
        description = green ? "Connection to Vigil OK" : line;
    } catch (const Exception &e) {
        char text[1025];
        snprintf(text, sizeof text, "Cannot establish connection to Vigil at [%s:%s] %s\n", ipaddr, port, e.message());
        description = text;
    }
    t.res->getOutputStream()->print("{\"status\":\"%s\",\"description\":\"%s\"}", green ? "green" : "red",
                                     json(req, description));
}

// An answer that still goes through the template, so that only administrators learn even this.
void methodNotAllowed(ServiceContext &t) {
    Service::sendError(t, 405, "Method: %s not allowed for this URL\n", t.req->getMethod());
}

// A host removed since the link was made, or never there, has no page to edit.
void editPage(ServiceContext &t) { Service::mayShowHosts(t, "id"); }

// ---- Handlers

void doGet(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.adminOnly = true;
    const char *uri = req->getRequestURI();
    if (Str::endsWith(uri, "/get") || Str::endsWith(uri, "/list") || Str::endsWith(uri, "/test")) {
        t.json = true;
        t.service = Str::endsWith(uri, "/get") ? get : Str::endsWith(uri, "/list") ? list : methodNotAllowed;
        Service::doService(t);
        return;
    }
    bool edit = Str::endsWith(uri, "/edit");
    t.template_ = edit ? "/admin/hosts/crud.csp" : "/admin/hosts/index.csp";
    if (edit)
        t.service = editPage;
    Service::doPage(t);
}

void doPost(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.adminOnly = true;
    t.json = true;
    const char *uri = req->getRequestURI();
    std::unique_ptr<Form> form;
    if (Str::endsWith(uri, "/delete")) {
        t.service = remove;
    } else if (Str::endsWith(uri, "/update")) {
        form = std::make_unique<Form>(req);
        t.data = form.get();
        t.check = check;
        t.service = update;
    } else if (Str::endsWith(uri, "/test")) {
        t.service = testVigil;
    } else if (Str::endsWith(uri, "/action")) {
        // Also the users whose role grants Service Actions on the host: the action checks that itself.
        t.adminOnly = false;
        t.service = doVigilAction;
    } else {
        t.service = Service::noSuchService;
    }
    Service::doService(t);
}

} // namespace

void CreateAdminHostServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
