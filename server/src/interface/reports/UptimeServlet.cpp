#include "interface/reports/UptimeServlet.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "cron/HeartbeatTask.hpp"
#include "cron/PurgeEventsTask.hpp"
#include "descriptions/Codes.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "interface/reports/Uptime.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "roles/AccessManager.hpp"
#include "serverpages/ServerPage.hpp"
#include "template/Service.hpp"
#include "template/Statement.hpp"
#include "util/Bit.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace corvan {

namespace {

using Service::json;

const char *parameter(ServiceContext &t, const char *name) {
    const char *v = t.req->getParameter("%s", name);
    return v && *v ? v : nullptr;
}

/** What the report prints and averages. */
struct Report {
    Report(ServiceContext &c, OutputStream &o, const Uptime::Range &r) : t(c), out(o), range(r) {}
    ServiceContext &t;
    OutputStream &out;
    Uptime::Range range;
    Bit printed;
    int counted = 0;
    double uptimes = 0;
    int64_t downtimes = 0;
    const char *separator = "";

    /** created: when the item was first seen, from which on its percentage is counted where that is
     *  later than the range's start ("countedfrom"); an item not counted passes 0. */
    void item(long long id, bool active, const char *name, const Uptime::Result &x, int events, bool count, int64_t created) {
        char downtime[Time::UptimeSize];
        out.print("%s{\"id\":%lld,\"active\":%d,\"name\":\"%s\",\"uptime\":%.2f,\"downtime\":\"%s\",\"events\":%d,"
                  "\"countedfrom\":%lld}",
                  separator, id, active ? 1 : 0, json(t.res->getArena(), name), x.uptime, Time::uptime(x.downtime, downtime),
                  events, static_cast<long long>(Uptime::countedFrom(range, created)));
        separator = ",";
        printed.put(id);
        if (count) {
            counted++;
            uptimes += x.uptime;
            downtimes += x.downtime;
        }
    }
};

int64_t skewOf(int serviceskew) { return serviceskew < 0 ? HeartbeatTask::getDefaultSkew() : serviceskew; }

Uptime::Row row(marlo::ResultSet &r) {
    Uptime::Row x;
    x.id = r.getLLong(1);
    x.created = r.getLLong(2);
    x.status = r.getInt(3);
    x.nameid = r.getLLong(4);
    x.collectedsec = r.getLLong(5);
    x.service_nameid = r.getLLong(6);
    x.servicetype = r.getInt(7);
    x.event = r.getInt(8);
    x.state = r.getInt(9);
    return x;
}

// ---- Hosts: from the heartbeat events, then every viewable host without one in the range

void hostReport(Report &rp) {
    ServiceContext &t = rp.t;
    AccessManager::AllowedHosts allowed = Access_Manager->listAllowedHosts(t.userid, AccessManager::View);
    Statement q;
    q.bind(static_cast<long long>(EventKind_VigilHeartbeat));
    q.bind(static_cast<long long>(rp.range.from));
    marlo::ResultSet &r =
        q.prepare(*t.db, "SELECT h.id, h.created_at, h.status, h.nameid, e.collectedsec, e.service_nameid, e.servicetype, "
                         "e.event, e.state, e.collectedusec FROM event e, host h WHERE e.hostid = h.id AND e.event = ? AND "
                         "e.collectedsec >= ?" +
                             Statement::hostFilter(t.userid, "h.id") +
                             " ORDER BY h.id, e.collectedsec, e.collectedusec, e.state, e.service_nameid, e.servicetype")
            .executeQuery();
    Uptime::HostWalk walk(rp.range, [&](const Uptime::HostWalk::Host &h, const Uptime::Result &x) {
        rp.item(h.id, h.status == HostStatus_Active, Name::string(h.nameid), x, h.tally.events, true, h.created);
    });
    // Equal rows come one after the other in this order: skipping repeats is a DISTINCT that costs the
    // database no second sort over a year of events.
    Uptime::Row previous;
    for (bool first = true; r.next(); first = false) {
        Uptime::Row x = row(r);
        if ((first || !(x == previous)) && allowed.allows(x.id))
            walk.add(x);
        previous = x;
    }
    walk.end();
    t.db->clear();
    struct Quiet {
        long long id, nameid;
        int status;
        int64_t created, lastReport, poll, skew;
    };
    std::vector<Quiet> quiet;
    HostObject::mapRead([&](HostObject &h) {
        if (allowed.allows(h.id) && !rp.printed.member(h.id))
            quiet.push_back({h.id, h.nameid, h.status, h.created_at, h.servicemodified, h.poll, skewOf(h.serviceskew)});
    });
    // Printed with no host borrowed, in id order.
    std::sort(quiet.begin(), quiet.end(), [](const Quiet &a, const Quiet &b) { return a.id < b.id; });
    for (const Quiet &h : quiet) {
        const char *name = Name::string(h.nameid);
        if (h.status != HostStatus_Active)
            rp.item(h.id, false, name, {0, 0}, 0, false, 0);
        else
            rp.item(h.id, true, name, Uptime::silent(rp.range, h.created, h.lastReport, h.poll, h.skew).value_or(Uptime::Result{}), 0,
                    true, h.created);
    }
}

// ---- One host's services: from all its events, then every service without one

void denied(long long id) { THROW(ServletException, "Permission denied for host %lld", id); }

void serviceReport(Report &rp, long long id) {
    ServiceContext &t = rp.t;
    if (!Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
        denied(id);
    Statement q;
    q.bind(id);
    q.bind(static_cast<long long>(rp.range.from));
    marlo::ResultSet &r =
        q.prepare(*t.db, "SELECT DISTINCT e.service_nameid, 0 as created_at, 0 as monitoringstate, e.service_nameid, "
                         "e.collectedsec, e.service_nameid, e.servicetype, e.event, e.state, e.collectedusec FROM event e "
                         "WHERE e.hostid = ? AND e.collectedsec >= ? ORDER BY e.collectedsec, e.collectedusec ASC")
            .executeQuery();
    Uptime::ServiceWalk walk(rp.range);
    while (r.next())
        walk.add(row(r));
    const auto &entries = walk.end();
    t.db->clear();
    if (!Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
        denied(id);
    // A copy of what the report reads, so that the host goes back before anything is written.
    struct Copy {
        long long id, nameid;
        int status, monitoringstate;
        int64_t created, statusmodified;
    };
    std::vector<Copy> services;
    int status;
    int64_t created, lastReport, poll, skew;
    {
        HostObject::Read H = HostObject::getForRead(id);
        if (!H)
            THROW(AssertException, "Host id %lld not found", id);
        status = H->status;
        created = H->created_at;
        lastReport = H->servicemodified;
        poll = H->poll;
        skew = skewOf(H->serviceskew);
        for (const auto &s : H->services)
            services.push_back({s->id, s->nameid, s->status, s->monitoringstate, s->created_at, s->statusmodified});
    }
    for (const auto &entry : entries) {
        const auto &[nameid, tally] = entry;
        auto s = std::find_if(services.begin(), services.end(), [&](const Copy &c) { return c.nameid == entry.first; });
        if (s == services.end())
            continue;
        rp.item(nameid, status == HostStatus_Active && s->monitoringstate != 0, Name::string(nameid),
                Uptime::result(rp.range, s->created, tally.downtime), tally.events, true, s->created);
    }
    for (const Copy &s : services) {
        if (rp.printed.member(s.nameid))
            continue;
        const char *name = Name::string(s.nameid);
        if (status != HostStatus_Active || s.monitoringstate == 0) {
            rp.item(s.id, false, name, {0, 0}, 0, false, 0);
            continue;
        }
        // A silent host's figure is over the host's time, any other over the service's.
        std::optional<Uptime::Result> x = Uptime::silent(rp.range, created, lastReport, poll, skew);
        int64_t since = x ? created : s.created;
        if (!x && s.status != 0)
            x = Uptime::silent(rp.range, s.created, s.statusmodified, poll, skew).value_or(Uptime::Result{0, 0});
        rp.item(s.id, true, name, x.value_or(Uptime::Result{}), 0, true, since);
    }
}

/** A host id of a request: digits only (a "-" first for the report of all hosts), never text that a
 *  number parse would stop before. */
long long hostId(const char *text) {
    const char *digits = *text == '-' ? text + 1 : text;
    bool ok = *digits && strlen(digits) <= 18;
    for (const char *c = digits; *c && ok; c++)
        ok = isdigit(static_cast<unsigned char>(*c));
    if (!ok)
        THROW(ServletException, "Invalid host id parameter");
    return Str::parseLLong(text);
}

/** The time of the first event of the host, or of every host the user may see (code 10); 0 when none. */
int64_t firstEvent(ServiceContext &t, long long id) {
    Statement q;
    std::string sql = "SELECT MIN(collectedsec) FROM event";
    if (id >= 0) {
        sql += " WHERE hostid=?";
        q.bind(id);
    } else if (std::string filter = Statement::hostFilter(t.userid, "hostid"); !filter.empty()) {
        sql += " WHERE" + filter.substr(strlen(" AND"));
    }
    marlo::ResultSet &r = q.prepare(*t.db, sql).executeQuery();
    int64_t first = r.next() && !r.isnull(1) ? r.getLLong(1) : 0;
    t.db->clear();
    return first;
}

void uptime(ServiceContext &t) {
    const char *v = parameter(t, "id");
    long long id = v ? hostId(v) : -1;
    v = parameter(t, "range");
    int code = v ? Str::parseInt(v) : Uptime::Range_Today;
    const char *from = parameter(t, "datefrom"), *to = parameter(t, "dateto");
    int64_t datefrom = from ? Str::parseLLong(from) : 0, dateto = to ? Str::parseLLong(to) : 0;
    // Past the bound the sums of downtimes could overflow: refused before anything is read.
    if (code == Uptime::Range_Custom && (datefrom > Uptime::LatestDate || dateto > Uptime::LatestDate)) {
        const char *which = datefrom > Uptime::LatestDate ? "from" : "to";
        Service::sendError(t, 400, "Invalid range %s value: %lld\n", which,
                           static_cast<long long>(datefrom > Uptime::LatestDate ? datefrom : dateto));
        return;
    }
    // Before the range: a refused range would tell the first event time of the host.
    if (id >= 0 && !Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
        denied(id);
    // A removed host's events stay until the purge, but it has no report: its services went with it.
    if (id >= 0 && !HostObject::has(id)) {
        Service::sendError(t, 404, "Host id %lld not found\n", id);
        return;
    }
    int64_t first = code == Uptime::Range_All ? firstEvent(t, id) : 0;
    Report rp(t, *t.res->getOutputStream(), Uptime::range(code, Time::now(), datefrom, dateto, first));
    rp.out.print("{\"items\":[");
    if (id < 0)
        hostReport(rp);
    else
        serviceReport(rp, id);
    char downtime[Time::UptimeSize];
    double average = rp.counted ? rp.uptimes / rp.counted : 0;
    rp.out.print("],\"range\":%d,\"datefrom\":%lld,\"dateto\":%lld,\"uptime\":%.2f,\"downtime\":\"%s\"}", rp.range.code,
                 static_cast<long long>(rp.range.from), static_cast<long long>(rp.range.to), average,
                 Time::uptime(rp.counted ? rp.downtimes / rp.counted : 0, downtime));
}

// ---- Pages

void addRangeMax(ServiceContext &t) { t.page->addInt("RangeMax", PurgeEventsTask::get()); }

// The agents' user goes beside the user's own id, not over it: the layout links the user's account by it.
void overview(ServiceContext &t) {
    t.page->add("VigilNameId", std::to_string(Name::id("vigil")).c_str());
    addRangeMax(t);
}

void detail(ServiceContext &t) {
    const char *path = t.req->getPathInfo();
    const char *text = path && *path == '/' ? path + 1 : path;
    if (!text || !*text)
        THROW(ServletException, "Missing required host id parameter");
    if (*text == '-')
        THROW(ServletException, "Invalid host id parameter");
    long long id = hostId(text);
    if (!Service::mayShowHost(t, std::to_string(id).c_str()))
        return;
    std::string name;
    {
        HostObject::Read H = HostObject::getForRead(id);
        if (!H)
            THROW(AssertException, "Host not found");
        const char *n = Name::string(H->nameid);
        name = n ? n : "";
    }
    t.page->add("Host.name", name.c_str());
    t.page->add("Host.id", std::to_string(id).c_str());
    addRangeMax(t);
}

void handle(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    const char *uri = req->getRequestURI();
    if (Str::endsWith(uri, "/get") || Str::endsWith(uri, "/list")) {
        t.json = true;
        t.service = uptime;
        Service::doData(t);
        return;
    }
    // The "/api/2/" twin of a host's page is that page too.
    if (Str::startsWith(uri, "/reports/uptime/host/") || Str::startsWith(uri, "/api/2/reports/uptime/host/")) {
        t.template_ = "/reports/uptime/host/index.csp";
        t.service = detail;
    } else {
        t.template_ = "/reports/uptime/index.csp";
        t.service = overview;
    }
    Service::doPage(t);
}

} // namespace

void CreateReportsUptimeServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(handle);
    wrapper->setDoPost(handle);
}

} // namespace corvan
