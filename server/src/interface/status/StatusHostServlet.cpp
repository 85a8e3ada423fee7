/*
 * Serves host status from the cached hosts: handle matches the end of the URI against the three
 * JSON services and runs the match through Service::doService, while any other GET renders the
 * host index or detail template and any other POST gets a 404. The list and the summary share one
 * shape: request parameters become a Filters value, the user's viewable hosts come from the access
 * manager once, and a host counts only when both admit it. Each answer is built in memory first,
 * then written through a compressed stream, with the pagination and sort state printed after the
 * records.
 */
#include "interface/status/StatusHostServlet.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "descriptions/Codes.hpp"
#include "descriptions/Config.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "roles/AccessManager.hpp"
#include "statistics/Statistics.hpp"
#include "template/Service.hpp"
#include "util/Arena.hpp"
#include "util/Bit.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "util/Time.hpp"
#include "values/JSON.hpp"
#include "values/Pagination.hpp"
#include "values/Sort.hpp"
#include "values/String.hpp"

using namespace vrel;

namespace corvan {

namespace {

// ---- Sort fields: the first letter of "sort" chooses, upper or lower case.

const char *const HostSortNames[] = {"led", "hostname", "events", "cpu", "mem", "status"};
const char *const ServiceSortNames[] = {"led", "type", "name", "status", "events"};

// Each letter string spells the initials of its name array in the array's order: L, H, E, C, M, S
// for led, hostname, events, cpu, mem, status.
int parseHostSort(const char *word) { return Sort::fieldOfLetter(word, "LHECMS"); }
int parseServiceSort(const char *word) { return Sort::fieldOfLetter(word, "LTNSE"); }

const char *describeHostSort(int id) { return Sort::fieldName(HostSortNames, std::size(HostSortNames), id); }
const char *describeServiceSort(int id) {
    return Sort::fieldName(ServiceSortNames, std::size(ServiceSortNames), id);
}

// ---- Filters: every non-empty value of a parameter counts ("hostid=&hostid=5" filters on host 5).

struct Filters {
    // The by-flags are kept apart from the sets so that a filter stays on when none of its values
    // named a host, as with hostid=-1, and then admits nothing.
    bool byHost = false;
    Bit hosts;
    bool byGroup = false;
    Bit groupHosts;
    bool byLed = false;
    // One bit per LED value, set by readLeds: led=1&led=3 gives 2|8 = 10.
    int leds = 0;
    const char *hostpattern = nullptr;
    const char *servicepattern = nullptr;

    // A host passes when every filter that is on contains it; a filter that is off admits any id.
    bool admits(long long hostId) const {
        return (!byHost || hosts.member(hostId)) && (!byGroup || groupHosts.member(hostId));
    }
    // With the LED filter on, an LED below 0 or above 3 never passes, since no bit for it can be
    // in the mask.
    bool admitsLed(int led) const { return !byLed || (led >= 0 && led <= 3 && (leds & (1 << led))); }
    /** Whether any host can pass: a filter whose values name nothing admits none. */
    bool admitsAny() const { return (!byHost || hosts.length() > 0) && (!byGroup || groupHosts.length() > 0); }
};

// Copies out only the non-null, non-empty values, in the order the request gives them.
std::vector<const char *> values(HttpRequest *req, const char *name) {
    std::vector<const char *> all = req->getParameterValues("%s", name), kept;
    for (const char *v : all)
        if (v && *v)
            kept.push_back(v);
    return kept;
}

/** Host ids below 0 name no host: they keep the filter on without admitting anything. */
void readHostIds(HttpRequest *req, Filters &f) {
    for (const char *v : values(req, "hostid")) {
        f.byHost = true;
        if (long long id = Str::parseLLong(v); id >= 0)
            f.hosts.put(id);
    }
}

/** The members of every named group that exists, each group borrowed only while they are read. */
void readHostGroups(HttpRequest *req, Filters &f) {
    for (const char *v : values(req, "hostgroupid")) {
        f.byGroup = true;
        // A group id that matches no existing group still turns the filter on; if no named group
        // yields a member, admitsAny is false and the list comes back empty.
        if (HostGroupObject::Read G = HostGroupObject::getForRead(Str::parseLLong(v)))
            for (const auto &[hostId, member] : G->members)
                if (!(member->flags & GroupedHostObject::Removed) && hostId >= 0)
                    f.groupHosts.put(hostId);
    }
}

void readLeds(HttpRequest *req, Filters &f) {
    for (const char *v : values(req, "led")) {
        int led = Str::parseInt(v);
        // An out-of-range value fails the whole request instead of being skipped.
        if (led < Led_Red || led > Led_Grey)
            THROW(ServletException, "Invalid LED parameter: %d", led);
        f.byLed = true;
        f.leds |= 1 << led;
    }
}

const char *pattern(HttpRequest *req, const char *name) {
    std::vector<const char *> v = values(req, name);
    // Only the first non-empty value counts; later ones are ignored.
    return v.empty() ? nullptr : v.front();
}

/** Contains the pattern, without regard to case; no pattern admits everything. */
bool matches(const char *text, const char *pattern) { return !pattern || (text && Str::sub(text, pattern)); }

using Service::json;

/** Writes what was rendered in memory, gzip level 6 when the client takes it. */
OutputStream &startAnswer(ServiceContext &t) {
    OutputStream &out = *t.res->getOutputStream();
    out.startCompress(Service::GzipLevel);
    return out;
}

void write(OutputStream &out, const StringBuffer &text) { out.write(text.toString(), text.length()); }

// ---- The host list

void list(ServiceContext &t) {
    Filters f;
    readHostIds(t.req, f);
    f.hostpattern = pattern(t.req, "hostpattern");
    readHostGroups(t.req, f);
    readLeds(t.req, f);
    Pagination p;
    p.get(*t.req, 15, 0);
    Sort s;
    s.get(*t.req, parseHostSort, HostObjectIndex_Led, SortDirection_Descending);
    // One set per request: the walk asks no permission question of its own.
    AccessManager::AllowedHosts allowed = Access_Manager->listAllowedHosts(t.userid, AccessManager::View);
    // The kept rows in order, copied out under the order's mutex: no host borrowed, nothing sorted.
    long long rows = HostObject::number();
    // Only the page's rows are buffered when the page has an end: 1000 hosts with startIndex 0 and
    // endIndex 15 reserve 15 * 200 + 16 = 3016 bytes; the max keeps a negative difference from
    // wrapping.
    if (p.endIndex >= 0)
        rows = std::min<long long>(rows, p.endIndex - p.startIndex);
    JSON::Text records(static_cast<size_t>(std::max<long long>(rows, 0)) * 200 + 16);
    std::function<bool(const HostView &)> admit; // none: every host passes, and is counted at once
    // The predicate is installed only when some check can reject a host: the user's set is partial
    // or any filter is on.
    if (!allowed.all || f.byHost || f.byGroup || f.hostpattern || f.byLed)
        admit = [&](const HostView &host) {
            return allowed.allows(host.id) && f.admits(host.id) && matches(host.name.c_str(), f.hostpattern) &&
                   f.admitsLed(host.led);
        };
    // When the user may view no host or a filter names none, the walk is skipped and the records
    // array stays empty.
    if (!allowed.isEmpty() && f.admitsAny())
        p.totalRecords = HostObject::selectSorted(s.field, s.direction, admit, p.startIndex, p.endIndex,
                                                  [&](const HostView &host) {
                                                      // recordsReturned is 0 only for the first row, so
                                                      // every later row gets a leading comma; the host's
                                                      // row text is appended as it is.
                                                      records.raw(p.recordsReturned++ ? "," : "").raw(host.row);
                                                  });
    OutputStream &out = startAnswer(t);
    // The answer is {"records":[...],<pagination>,<sort>}, the two trailing parts printed by their
    // own objects.
    out.print("{\"records\":[");
    records.writeTo(out);
    out.print("],");
    p.print(out);
    out.print(",");
    s.print(out, describeHostSort);
    out.print("}");
}

// ---- One host

void schedule(const ServiceObject &S, StringBuffer &text) {
    text.clear();
    // everytype 0 means every cycle; 1 waits a count of cycles, so 5 gives "Wait for 5 cycles"; 2
    // and 3 print the cron text with or without "not".
    if (S.everytype == 0) {
        text.append("Every cycle");
        return;
    }
    text.append("Wait for ");
    switch (S.everytype) {
    case 1: text.append("%d cycles", S.everycyclenumber); break;
    case 2: text.append("every cron '%s'", S.everycron.c_str()); break;
    case 3: text.append("not every cron '%s'", S.everycron.c_str()); break;
    default: break;
    }
}

void printStatistics(const ServiceObject &S, Arena *A, StringBuffer &out) {
    // A service with the EventKind_Existence status bit writes no statistics, leaving its array
    // empty.
    if (S.status & EventKind_Existence)
        return;
    // By type, ascending: the order the service keeps them in.
    const char *separator = "";
    for (const auto &[type, first] : S.statistics)
        for (const Statistics *T = first.get(); T; T = const_cast<Statistics *>(T)->next().get()) {
            out.append("%s{\"id\":%lld,\"type\":%d,\"descriptor\":\"%s\",\"value\":", separator, T->getId(), T->getType(),
                       json(A, T->getDescriptor()));
            // Null for a value that has not come since the start: never a 0 that nobody measured.
            if (T->getData().isRead())
                T->getData().print(out, A, 0);
            else
                out.append("null");
            out.append("}");
            separator = ",";
        }
}

void get(ServiceContext &t) {
    const char *idText = t.req->getParameter("id");
    // A missing or empty id becomes -1, which then goes through the permission check like any
    // other id.
    long long id = idText && *idText ? Str::parseLLong(idText) : -1;
    if (!Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
        THROW(ServletException, "Permission denied to host %lld", id);
    // Checked on its own so the page can tell the client, as serviceactions, whether service
    // actions are allowed.
    bool actions = Access_Manager->checkHostPermission(id, t.userid, AccessManager::ServiceActions);
    Arena *A = t.res->getArena();
    StringBuffer document(8192);
    Pagination p;
    Sort s;
    {
        // H stays borrowed until the closing brace, covering the header and the whole service
        // walk.
        HostObject::Read H = HostObject::getForRead(id);
        if (!H) {
            // The host can vanish between the permission check and this read; that case answers
            // 404 instead of a record.
            Service::sendError(t, 404, "Host %lld does not exist\n", id);
            return;
        }
        Filters f;
        readLeds(t.req, f);
        f.servicepattern = pattern(t.req, "servicepattern");
        p.get(*t.req, 100000, 0);
        s.get(*t.req, parseServiceSort, ServiceObjectIndex_Type, SortDirection_Descending);
        char status[256], platformUptime[Time::UptimeSize], agentUptime[Time::UptimeSize];
        *status = *platformUptime = *agentUptime = 0;
        H->getStatus(status, sizeof status);
        int led = H->getLed();
        if (H->uptime >= 0)
            Time::uptime(H->uptime, agentUptime);
        // Platform uptime is shown only when known and the host's LED is neither grey nor red.
        if (H->platformuptime > 0 && led != Led_Grey && led != Led_Red)
            Time::uptime(H->platformuptime, platformUptime);
        document.append(
            "{\"records\":{\"serviceactions\":%s,\"host\":{\"id\":%lld,\"name\":\"%s\",\"led\":%d,\"status\":\"%s\","
            "\"statusid\":%d,\"heartbeat\":%d,\"platform\":{\"name\":\"%s\",\"release\":\"%s\",\"version\":\"%s\","
            "\"machine\":\"%s\"},\"cpu\":{\"count\":%d},\"memory\":{\"size\":%lld},\"swap\":{\"size\":%lld},"
            "\"uptime\":\"%s\",\"vigil\":{\"id\":\"%s\",\"version\":\"%s\",\"controlfile\":\"%s\",\"poll\":%d,"
            "\"startdelay\":%d,\"uptime\":%s},\"services\":[",
            actions ? "true" : "false", H->id, json(A, Name::string(H->nameid)), led, json(A, status), H->status,
            H->statusheartbeat, json(A, H->platformname.c_str()), json(A, H->platformrelease.c_str()),
            json(A, H->platformversion.c_str()), json(A, H->platformmachine.c_str()), H->platformcpu,
            H->platformmemory, H->platformswap, json(A, platformUptime), json(A, H->vigilid.c_str()),
            json(A, H->version.c_str()), json(A, Name::string(H->controlfilenameid)), H->poll, H->startdelay,
            // Null until the agent's uptime has come since the start.
            H->uptime >= 0 ? vrel::Str::cat(A, "\"%s\"", json(A, agentUptime)) : "null");
        StringBuffer every(64);
        H->mapServices(s.field, s.direction, [&](ServiceObject &S) {
            const char *name = Name::string(S.nameid);
            int serviceLed = S.getLed();
            // Filtered services never reach listItem, which gives the separator for a service on
            // the page or null to skip it.
            if (!matches(name, f.servicepattern) || !f.admitsLed(serviceLed))
                return;
            const char *separator = Service::listItem(p);
            if (!separator)
                return;
            char serviceStatus[ServiceObject::StatusSize];
            schedule(S, every);
            const char *type = Config::getDescriptionService(S.type);
            document.append("%s{\"id\":%lld,\"name\":\"%s\",\"nameid\":%lld,\"type\":\"%s\",\"typeid\":%d,"
                            "\"monitorstate\":%d,\"monitormode\":%d,\"onreboot\":%d,\"status\":\"%s\",\"led\":%d,"
                            "\"events\":%d,\"every\":\"%s\",\"statistics\":[",
                            separator, S.id, json(A, name), S.nameid, json(A, type), S.type, S.monitoringstate,
                            S.monitoringmode, S.onreboot, json(A, S.getStatus(serviceStatus)), serviceLed, S.events,
                            json(A, every.toString()));
            printStatistics(S, A, document);
            document.append("]}");
        });
        // The host goes back here, before a byte is written.
    }
    // The stream is taken only after the host went back; the writes then close the services array,
    // the host object and the records object with "]}}".
    OutputStream &out = startAnswer(t);
    write(out, document);
    out.print("]}},");
    p.print(out);
    out.print(",");
    s.print(out, describeServiceSort);
    out.print("}");
}

// ---- The summary

void summary(ServiceContext &t) {
    // The summary filters only by host ids and groups; LED and pattern parameters do not apply
    // here.
    Filters f;
    readHostIds(t.req, f);
    readHostGroups(t.req, f);
    AccessManager::AllowedHosts allowed = Access_Manager->listAllowedHosts(t.userid, AccessManager::View);
    // Every host without a filter: the kept counts; else one pass over the kept views.
    std::array<int, HostHealth_Count> health{};
    // Without any restriction, countHealth gives all counts at once; otherwise each viewable,
    // admitted host adds one to its health bucket.
    if (allowed.all && !f.byHost && !f.byGroup)
        health = HostObject::countHealth();
    else if (!allowed.isEmpty() && f.admitsAny())
        HostObject::mapViews([&](const HostView &host) {
            if (allowed.allows(host.id) && f.admits(host.id))
                health[host.health]++;
        });
    int total = 0;
    for (int n : health)
        total += n;
    int failed = health[HostHealth_Failed], servicesFailed = health[HostHealth_ServicesFailed],
        someFailed = health[HostHealth_SomeFailed], ok = health[HostHealth_Ok], inactive = health[HostHealth_Inactive],
        ignored = health[HostHealth_Ignored];
    OutputStream &out = startAnswer(t);
    out.print("{\"status\":[");
    // With no host counted, the status array stays empty.
    if (total)
        out.print("{\"label\":\"failed\",\"data\":%d},{\"label\":\"services failed\",\"data\":%d},"
                  "{\"label\":\"some services failed/unmonitored\",\"data\":%d},{\"label\":\"ok\",\"data\":%d},"
                  "{\"label\":\"inactive\",\"data\":%d},{\"label\":\"ignored\",\"data\":%d}",
                  failed, servicesFailed, someFailed, ok, inactive, ignored);
    // 0 when any host failed or has failed services, else 1 when some failed, else 2 when any is
    // ok or none was counted, else 3: failed 0, servicesFailed 0, someFailed 2, ok 5 gives 1.
    int system = failed + servicesFailed > 0 ? 0 : someFailed > 0 ? 1 : ok > 0 || total == 0 ? 2 : 3;
    out.print("],\"system\":%d}", system);
}

// ---- Dispatch by the end of the URI, so that the "/api/2/" twin behaves as the plain path.

const struct {
    const char *suffix;
    ServiceContext::Function service;
} Services[] = {{"/get", get}, {"/list", list}, {"/summary", summary}};

// A host the user may view but that is gone (removed since the link was made) is no page at all.
void detailPage(ServiceContext &t) { Service::mayShowHosts(t, "id"); }

void handle(HttpRequest *req, HttpResponse *res, bool post) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    const char *uri = req->getRequestURI();
    for (const auto &s : Services)
        if (Str::endsWith(uri, s.suffix)) {
            t.json = true;
            t.service = s.service;
            Service::doService(t);
            return;
        }
    // POST reaches only the services; any other POST path gets a JSON 404.
    if (post) {
        t.json = true;
        Service::sendError(t, 404, "No such service\n");
        return;
    }
    const char *id = req->getParameter("id");
    // The detail template needs both the /detail suffix and a non-empty id; without either the
    // index page is rendered, and only the detail page runs detailPage.
    bool detail = Str::endsWith(uri, "/detail") && id && *id;
    t.template_ = detail ? "/status/hosts/detail.csp" : "/status/hosts/index.csp";
    if (detail)
        t.service = detailPage;
    Service::doPage(t);
}

void doGet(HttpRequest *req, HttpResponse *res) { handle(req, res, false); }
void doPost(HttpRequest *req, HttpResponse *res) { handle(req, res, true); }

} // namespace

void CreateStatusServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
