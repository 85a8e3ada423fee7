/*
 * Serves the event report: a paged, sorted and filtered list, one event with its notes, a 24-hour
 * summary by state, and two writes that dismiss an event for the current user or add a note to it.
 * listFrom builds one FROM and WHERE with its binds, which the page of rows and their count share.
 * Each read narrows rows to hosts the user may view, through the host filter or a per-host check.
 * handle picks the service by the end of the URI; data services go through Service::doData and
 * pages through Service::doPage. Dismiss and notes check visibility first, so an event on a hidden
 * host is treated as one that does not exist.
 */
#include "interface/reports/EventsServlet.hpp"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "roles/AccessManager.hpp"
#include "services/Services.hpp"
#include "template/Service.hpp"
#include "template/Statement.hpp"
#include "util/Arena.hpp"
#include "util/Str.hpp"
#include "util/Time.hpp"
#include "values/Pagination.hpp"
#include "values/Sort.hpp"
#include "values/String.hpp"

using namespace vrel;

namespace corvan {

namespace {

// ---- Sort fields: the first letter of "sort" chooses, upper or lower case.

const char *const SortNames[] = {"date", "hostname", "servicename", "event", "note"};
// Indexed by sort field; for date, the second column orders events within the same second.
const char *const SortColumns[][2] = {{"event.collectedsec", "event.collectedusec"},
                                      {"hostname", nullptr},
                                      {"servicename", nullptr},
                                      {"event.message", nullptr},
                                      {"event.hasnotice", nullptr}};

// The letters DHSEN follow the order of SortNames and SortColumns, so a letter's position is the
// field index.
int parseSort(const char *word) { return Sort::fieldOfLetter(word, "DHSEN"); }

const char *describeSort(int id) { return Sort::fieldName(SortNames, std::size(SortNames), id); }

using Service::json;

// An empty value counts as absent, so an empty form field adds no filter.
const char *parameter(ServiceContext &t, const char *name) {
    const char *v = t.req->getParameter("%s", name);
    return v && *v ? v : nullptr;
}

/** " AND" and the user's host filter on column when the user may not see every host. */
std::string hostFilter(ServiceContext &t, const char *column) { return Statement::hostFilter(t.userid, column); }

/** The FROM and WHERE of the list and of its count. Host and service names are looked up per row, so
 *  the events of deleted hosts count and list alike. */
Statement listFrom(ServiceContext &t) {
    Statement q;
    q.text = " FROM event WHERE 1=1";
    std::vector<const char *> hostids = t.req->getParameterValues("hostid");
    // Only the first value is checked for emptiness; when it is set, every value is parsed and
    // must name a host the user may view, or the whole request fails.
    if (!hostids.empty() && hostids.front() && *hostids.front()) {
        q.text += " AND event.hostid IN (";
        const char *separator = "";
        for (const char *v : hostids) {
            long long id = Str::parseLLong(v);
            if (!Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
                THROW(ServletException, "Permission denied for host %lld", id);
            q.text += separator;
            q.text += "?";
            q.bind(id);
            separator = ",";
        }
        q.text += ")";
    } else {
        // Without hosts, the user's own host filter applies.
        q.text += hostFilter(t, "event.hostid");
    }
    // The group and service filters narrow the host restriction further and never widen it.
    if (const char *v = parameter(t, "hostgroupid")) {
        q.text += " AND event.hostid IN (SELECT groupedhost.hostid FROM groupedhost WHERE groupedhost.groupid=?)";
        q.bind(Str::parseLLong(v));
    }
    if (const char *v = parameter(t, "servicenameid")) {
        q.text += " AND event.service_nameid=?";
        q.bind(Str::parseLLong(v));
    }
    if (const char *v = parameter(t, "servicegroupid")) {
        // The service group is matched through its nameid, not its id.
        q.text += " AND event.service_nameid IN (SELECT groupedservices.service_nameid FROM groupedservices, servicegroup"
                  " WHERE groupedservices.servicegroupid=servicegroup.id AND servicegroup.nameid=?)";
        q.bind(Str::parseLLong(v));
    }
    // wide picks a 64-bit parse for the two times; the other values are parsed as int.
    const struct {
        const char *name;
        const char *condition;
        bool wide;
    } Numbers[] = {{"servicetype", " AND event.servicetype=?", false}, {"eventtype", " AND event.event=?", false},
                   {"state", " AND event.state=?", false},             {"datefrom", " AND event.collectedsec>=?", true},
                   {"dateto", " AND event.collectedsec<=?", true}};
    for (const auto &n : Numbers)
        if (const char *v = parameter(t, n.name)) {
            q.text += n.condition;
            q.bind(n.wide ? Str::parseLLong(v) : Str::parseInt(v));
        }
    // "1" keeps active events, "2" also drops those this user dismissed, and any other value
    // filters nothing.
    if (const char *active = t.req->getParameter("active")) {
        if (Str::isEqual(active, "1")) {
            q.text += " AND event.active=1";
        } else if (Str::isEqual(active, "2")) {
            q.text += " AND event.active=1 AND event.id NOT IN (SELECT ef.eventid FROM eventfilter ef WHERE ef.userid=?)";
            q.bind(t.userid);
        }
    }
    return q;
}

/** Whether the event's host was removed, as JSON: its events stay until the purge takes them, and its
 *  name may be gone before they are. */
const char *removed(long long hostid) { return HostObject::has(hostid) ? "false" : "true"; }

// ---- The list

/** The rows of the list's FROM and WHERE. PostgreSQL's parallel plan for such a count (an index-only
 *  scan split between workers) costs several times the CPU of one process and ends later, on a busy
 *  server all the more: the count runs in one process. */
long long countRows(ServiceContext &t, const Statement &q) {
    long long total = 0;
    auto count = [&] {
        marlo::ResultSet &c = q.prepare(*t.db, "SELECT COUNT(*)" + q.text).executeQuery();
        total = c.next() ? c.getLLong(1) : 0;
    };
    if (Connection_Pool && Connection_Pool->getType() == marlo::ConnectionPool::PostgreSQL) {
        // SET LOCAL lasts only to the end of the transaction, so the setting ends with this count
        // and does not stay on the pooled connection.
        Service::inTransaction(*t.db, [&] {
            t.db->execute("SET LOCAL max_parallel_workers_per_gather=0;");
            count();
        });
    } else {
        count();
    }
    return total;
}

// Writes the rows of one page, then the total and the paging and sort state as JSON; the default
// sort is date, newest first.
void list(ServiceContext &t) {
    Pagination p;
    p.get(*t.req, 15, 0);
    Sort s;
    s.get(*t.req, parseSort, 0, SortDirection_Descending);
    Statement q = listFrom(t);
    const char *direction = s.direction == SortDirection_Ascending ? "asc" : "desc";
    // Date descending, for example, gives "event.collectedsec desc, event.collectedusec desc,
    // event.id desc".
    std::string order = std::string(SortColumns[s.field][0]) + " " + direction;
    if (SortColumns[s.field][1])
        order += std::string(", ") + SortColumns[s.field][1] + " " + direction;
    // The id last, so that rows with equal sort values keep one order from page to page.
    order += std::string(", event.id ") + direction;
    // The copy gets the LIMIT and OFFSET binds, leaving q's binds as the count needs them.
    Statement page = q;
    page.bind(static_cast<long long>(p.pageSize));
    page.bind(static_cast<long long>(p.startIndex));
    Arena *A = t.res->getArena();
    OutputStream &out = *t.res->getOutputStream();
    out.startCompress(Service::GzipLevel);
    out.print("{\"records\":[");
    // Host and service names come from subselects, so a row whose host or name is gone is still
    // listed.
    marlo::ResultSet &r = page.prepare(*t.db,
                                       "SELECT event.id, event.hostid, (SELECT name.name FROM host, name WHERE "
                                       "event.hostid=host.id AND host.nameid=name.id) AS hostname, event.collectedsec, "
                                       "(SELECT name.name FROM name WHERE event.service_nameid=name.id) AS servicename, "
                                       "event.service_nameid, event.state, event.message, event.hasnotice" +
                                           q.text + " ORDER BY " + order + " LIMIT ? OFFSET ?")
                                  .executeQuery();
    const char *separator = "";
    while (r.next()) {
        long long hostid = r.getLLong(2);
        // date is written as a quoted number of seconds.
        out.print("%s{\"id\":%lld,\"date\":\"%lld\",\"hostname\":\"%s\",\"hostid\":%lld,\"hostremoved\":%s,"
                  "\"servicename\":\"%s\",\"servicenameid\":%lld,\"event\":\"%s\",\"eventtype\":%d,\"note\":%d}",
                  separator, r.getLLong(1), r.getLLong(4), json(A, r.getString(3)), hostid, removed(hostid),
                  json(A, r.getString(5)), r.getLLong(6), json(A, r.getString(8)), r.getInt(7), r.getInt(9));
        separator = ",";
        p.recordsReturned++;
    }
    // The count runs after the rows are written; the total goes out with the paging block that
    // follows.
    p.totalRecords = static_cast<int>(countRows(t, q));
    out.print("],");
    p.print(out);
    out.print(",");
    s.print(out, describeSort);
    out.print("}");
}

// ---- One event

long long eventId(ServiceContext &t) {
    // A missing or empty id stops the request.
    const char *id = parameter(t, "id");
    if (!id)
        THROW(ServletException, "Event id required");
    return Str::parseLLong(id);
}

/** Whether the event exists and is on a host the user may view. */
bool visible(ServiceContext &t, long long id) {
    Statement q;
    q.bind(id);
    // The host filter makes an event on a hidden host look the same as a missing one.
    marlo::ResultSet &r = q.prepare(*t.db, "SELECT event.id FROM event WHERE event.id=?" + hostFilter(t, "event.hostid"))
                              .executeQuery();
    bool found = r.next();
    // Releases the result before the caller's next statement.
    t.db->clear();
    return found;
}

void get(ServiceContext &t) {
    long long id = eventId(t);
    Statement q;
    q.bind(id);
    // The same error is raised for a missing event and for one on a hidden host; service type,
    // event and action go out as descriptions of their codes.
    marlo::ResultSet &r =
        q.prepare(*t.db, "SELECT event.hostid, (SELECT name.name FROM host, name WHERE host.id=event.hostid AND "
                         "name.id=host.nameid), event.collectedsec, (SELECT name.name FROM name WHERE "
                         "name.id=event.service_nameid), event.servicetype, event.event, event.state, event.action, "
                         "event.message, event.hasnotice FROM event WHERE event.id=?" +
                             hostFilter(t, "event.hostid"))
            .executeQuery();
    if (!r.next())
        THROW(ServletException, "Event with id %lld doesn't exist", id);
    Arena *A = t.res->getArena();
    OutputStream &out = *t.res->getOutputStream();
    long long hostid = r.getLLong(1);
    out.print("{\"id\":%lld,\"hostid\":%lld,\"host\":\"%s\",\"hostremoved\":%s,\"date\":\"%lld\",\"servicename\":\"%s\","
              "\"servicetype\":\"%s\",\"event\":\"%s\",\"eventstate\":%d,\"action\":\"%s\",\"message\":\"%s\",\"note\":[",
              id, hostid, json(A, r.getString(2)), removed(hostid), r.getLLong(3), json(A, r.getString(4)),
              json(A, Config::getDescriptionService(r.getInt(5))),
              json(A, Config::getDescriptionEvent(r.getInt(6), r.getInt(7))), r.getInt(7),
              json(A, Config::getDescriptionAction(r.getInt(8))), json(A, r.getString(9)));
    // Read before clear, since the notes select reuses the connection and q with its bound id.
    bool notes = r.getInt(10) != 0;
    t.db->clear();
    // Notes are queried only when hasnotice is set, which save sets in the same transaction as the
    // note.
    if (notes) {
        marlo::ResultSet &n = q.prepare(*t.db, "SELECT date, uname, notice FROM eventnotice WHERE eventid=?").executeQuery();
        const char *separator = "";
        while (n.next()) {
            out.print("%s{\"date\":\"%lld\",\"uname\":\"%s\",\"message\":\"%s\"}", separator, n.getLLong(1),
                      json(A, n.getString(2)), json(A, n.getString(3)));
            separator = ",";
        }
    }
    out.print("]}");
    t.db->clear();
}

// ---- The last 24 hours in half-hour buckets

void summary(ServiceContext &t) {
    // Buckets start at multiples of 1800 seconds: timeframe 5000 falls in the bucket at 3600,
    // since 5000 % 1800 is 1400.
    std::string sql = "SELECT timeframe - timeframe % 1800 AS timestamp, SUM(count) FROM statistics_events WHERE "
                      "timeframe>=? AND state=?" +
                      hostFilter(t, "hostid") + " GROUP BY timestamp ORDER BY timestamp";
    // Only rows with timeframe at or after from, 86400 seconds back, are read; these times go out
    // in seconds, not milliseconds.
    long long to = Time::now(), from = to - 86400;
    OutputStream &out = *t.res->getOutputStream();
    out.startCompress(Service::GzipLevel);
    out.print("{\"datefrom\":%lld,\"dateto\":%lld,\"events\":[", from, to);
    const char *series = "";
    // One series per state in this order, each labelled with the state's description; a bucket
    // with no rows is absent from its data.
    for (int state : {EventState_Failed, EventState_Changed, EventState_Succeeded}) {
        Statement q;
        q.bind(from);
        q.bind(static_cast<long long>(state));
        marlo::ResultSet &r = q.prepare(*t.db, sql).executeQuery();
        out.print("%s{\"label\":\"%s\",\"data\":[", series, Config::getDescriptionEventState(state));
        const char *separator = "";
        while (r.next()) {
            out.print("%s[%lld,%lld]", separator, r.getLLong(1), r.getLLong(2));
            separator = ",";
        }
        out.print("]}");
        series = ",";
    }
    out.print("]}");
}

// ---- Dismiss and annotate, each only on an event the user may view

void dismiss(ServiceContext &t) {
    long long id = eventId(t);
    if (!visible(t, id))
        THROW(ServletException, "Event with id %lld doesn't exist", id);
    Statement q;
    q.bind(id);
    q.bind(t.userid);
    marlo::ResultSet &r = q.prepare(*t.db, "SELECT 1 FROM eventfilter WHERE eventid=? AND userid=?").executeQuery();
    // Inserting only when no row exists keeps one row per user and event, however often the
    // dismissal is sent.
    bool dismissed = r.next();
    t.db->clear();
    if (!dismissed)
        q.prepare(*t.db, "INSERT INTO eventfilter (eventid, userid) VALUES (?, ?)").execute();
}

// Upper bound, in characters as counted by Service::characters, for one note.
constexpr int NoticeMax = 10240;

// Runs before save: id is required, at most 20 characters, and must be all digits with at most 19
// of them; a notice may be absent but not longer than NoticeMax. It either returns true or throws.
bool check(ServiceContext &t) {
    const struct {
        const char *name;
        bool required;
        int max;
    } Rows[] = {{"id", true, 20}, {"notice", false, NoticeMax}};
    for (const auto &row : Rows) {
        const char *v = t.req->getParameter("%s", row.name);
        if (v && *v && Service::characters(v) > row.max)
            THROW(ServletException, "%s: the input is too long (max %d characters)", row.name, row.max);
        if (Str::isEqual(row.name, "id") && v && *v) {
            bool digits = strlen(v) <= 19;
            for (const char *c = v; *c && digits; c++)
                digits = isdigit(static_cast<unsigned char>(*c));
            if (!digits)
                THROW(ServletException, "%s: %s is invalid", row.name, v);
        }
        if (row.required && !(v && *v))
            THROW(ServletException, "%s: the field is required", row.name);
    }
    return true;
}

void save(ServiceContext &t) {
    // An absent or empty notice writes nothing.
    const char *notice = parameter(t, "notice");
    if (!notice)
        return;
    long long id = eventId(t);
    if (!visible(t, id))
        THROW(ServletException, "Event with id %lld doesn't exist", id);
    // The note is signed with the remote user, or ANONYMOUS when there is none.
    const char *user = t.req->getRemoteUser();
    Statement insert;
    insert.bind(id);
    insert.bind(static_cast<long long>(Time::now()));
    insert.bind(user && *user ? user : "ANONYMOUS");
    insert.bind(notice);
    Statement update;
    update.bind(id);
    // The note and the hasnotice flag change together or not at all; after the rollback the
    // original failure is thrown on.
    t.db->beginTransaction();
    try {
        insert.prepare(*t.db, "INSERT INTO eventnotice (eventid, date, uname, notice) VALUES (?, ?, ?, ?)").execute();
        update.prepare(*t.db, "UPDATE event SET hasnotice=1 WHERE id=?").execute();
        t.db->commit();
    } catch (...) {
        t.db->rollback();
        throw;
    }
}

// ---- Dispatch by the end of the URI, so that the "/api/2/" twin behaves as the plain path.

const struct {
    const char *suffix;
    ServiceContext::Function service;
} Services[] = {{"/get", get}, {"/list", list}, {"/summary", summary}};

/** The list of a host's events, linked from its page: refused as a whole for a host the user may not view. */
void listPage(ServiceContext &t) { Service::mayViewHosts(t, "hostid"); }

void handle(HttpRequest *req, HttpResponse *res, bool post) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    const char *uri = req->getRequestURI();
    // The read services answer GET and POST alike.
    for (const auto &s : Services)
        if (Str::endsWith(uri, s.suffix)) {
            t.service = s.service;
            Service::doData(t);
            return;
        }
    if (Str::endsWith(uri, "/dismiss")) {
        // It changes what the user sees: never on a GET that a link or a prefetch could send.
        if (!post) {
            Service::sendError(t, 405, "Method: %s not allowed for this URL", req->getMethod());
            return;
        }
        t.service = dismiss;
        Service::doData(t);
        return;
    }
    // Of the remaining POSTs only "/notice" is served, and check runs before save.
    if (post) {
        if (Str::endsWith(uri, "/notice")) {
            t.check = check;
            t.service = save;
            Service::doData(t);
        } else {
            Service::sendError(t, 404, "No such service\n");
        }
        return;
    }
    // The remaining GETs render pages: the details page without a service, and the list page with
    // its host permission check.
    t.json = false;
    bool details = Str::endsWith(uri, "/details");
    t.template_ = details ? "/reports/events/details.csp" : "/reports/events/index.csp";
    if (!details)
        t.service = listPage;
    Service::doPage(t);
}

void doGet(HttpRequest *req, HttpResponse *res) { handle(req, res, false); }
void doPost(HttpRequest *req, HttpResponse *res) { handle(req, res, true); }

} // namespace

void CreateReportsEventsServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
