/*
 * Answers "/get" with one JSON document of time series and serves the report page for other GETs.
 * get turns the range or an explicit time window into a Report that holds the window, the
 * aggregate level and the step. printStatistics then picks the hosts and prepares one select for
 * the whole request, and for each viewable cached host it copies the host with copyHost and hands
 * the copy to printHost. printHost walks the rows, which arrive ordered by service, statistic and
 * time, and writes services, statistics and points in that order. The open brackets are closed
 * lazily through the counters kept in Report, and live aggregate points are appended after each
 * statistic's stored rows.
 */
#include "interface/reports/AnalyticsServlet.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/GroupedHostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "kernel/Wrapper.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "roles/AccessManager.hpp"
#include "statistics/Statistics.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "template/Service.hpp"
#include "template/Statement.hpp"
#include "util/Bit.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "util/Time.hpp"

using namespace vrel;

namespace corvan {

namespace {

using Service::json;

// ---- The copy of a host that the report reads

struct StatisticCopy {
    long long id = 0;
    int type = 0;
    std::string label;
    // True when the statistic's data is of the aggregate kind; only then are the live fields
    // filled and can a live point be printed.
    bool aggregate = false;
    /** The live aggregate of the report's level: its time, value and JSON text. */
    int64_t liveTime = 0;
    // Stays -1 when not filled; live() prints no point for a negative value, matching the select's
    // value_avg>=0.
    double liveValue = -1;
    std::string liveText;
};

struct ServiceCopy {
    long long id = 0;
    int type = 0;
    std::string name;
    // Sorted by id once copied; findStatistic searches them linearly.
    std::vector<StatisticCopy> statistics;
};

struct HostCopy {
    long long id = 0;
    std::string name;
    int cpu = 0;
    long long memory = 0, swap = 0;
    std::vector<ServiceCopy> services;
    /** Service id to its index. */
    std::unordered_map<long long, size_t> serviceIndex;
};

// Turns a null name into an empty string, so a missing name entry never reaches a std::string as
// null.
std::string text(const char *s) { return s ? s : ""; }

/** False when the host is not cached. */
bool copyHost(long long id, int level, Arena *A, HostCopy &c) {
    // The host is held only while this copy is made; everything the report needs afterwards is
    // taken out here.
    HostObject::Read H = HostObject::getForRead(id);
    if (!H)
        return false;
    c.id = H->id;
    c.name = text(Name::string(H->nameid));
    c.cpu = H->platformcpu;
    c.memory = H->platformmemory;
    c.swap = H->platformswap;
    for (const auto &s : H->services) {
        ServiceCopy sc;
        sc.id = s->id;
        sc.type = s->type;
        sc.name = text(Name::string(s->nameid));
        for (const auto &[type, first] : s->statistics)
            for (Statistics *st = first.get(); st; st = st->next().get()) {
                StatisticCopy x;
                x.id = st->getId();
                x.type = st->getType();
                const char *descriptor = st->getDescriptor();
                // The statistic's own descriptor labels it when non-empty; otherwise the
                // description of its type does.
                x.label = descriptor && *descriptor ? descriptor : text(Statistics::getTypeDescription(x.type));
                const StatisticsData &d = st->getData();
                x.aggregate = d.getType() == StatisticsData::Aggregate;
                if (x.aggregate) {
                    // The slot of the report's level gives the live point: its timeframe as time,
                    // its average as value, and print renders the same slot as the text that
                    // live() writes verbatim.
                    const StatisticsData::Slot &slot = d.slot(level);
                    x.liveTime = slot.timeframe;
                    x.liveValue = slot.average;
                    StringBuffer value(32);
                    d.print(value, A, level);
                    x.liveText = value.toString();
                }
                sc.statistics.push_back(std::move(x));
            }
        std::sort(sc.statistics.begin(), sc.statistics.end(),
                  [](const StatisticCopy &a, const StatisticCopy &b) { return a.id < b.id; });
        // The index is taken before the push, so it is the new service's position in services.
        c.serviceIndex[sc.id] = c.services.size();
        c.services.push_back(std::move(sc));
    }
    return true;
}

// ---- The report

struct Report {
    Report(ServiceContext &c, OutputStream &o) : t(c), out(o) {}
    ServiceContext &t;
    OutputStream &out;
    // 1 to 11 as sent back in the header; get sets 11 for an explicit window.
    int range = 2;
    // Aggregate level of the stored points; at 0 no select runs and only live points are printed.
    int level = 0;
    // The window in seconds, and the spacing expected between stored points, which decides where
    // gaps go.
    int64_t from = 0, to = 0, step = 60;
    // Requested service ids and statistic types; an empty set means no restriction.
    Bit services, types;
    /** Statistic and service ids printed for the current host. */
    Bit printedServices, printedStatistics;
    // What has been opened so far, which decides the separators and the closing brackets still
    // owed.
    int hostCount = 0, serviceCount = 0, statisticsCount = 0, pointCount = 0;
    /** The time of the series' previous point. */
    int64_t previous = 0;

    bool typeWanted(int type) const { return types.length() == 0 || types.member(type); }

    // Closes the previous statistic's data and the previous service first: after one service with
    // one statistic it writes "]}]}," before the new object, then opens this service's statistics
    // array.
    void serviceHead(const ServiceCopy &s) {
        out.print("%s%s{\"id\":%lld,\"type\":%d,\"name\":\"%s\",\"statistics\":[", statisticsCount ? "]}" : "",
                  serviceCount ? "]}," : "", s.id, s.type, json(t.res->getArena(), s.name.c_str()));
        serviceCount++;
        statisticsCount = 0;
        printedServices.put(s.id);
    }
    // Resetting previous to from is how printHost knows that no point has been printed yet for
    // this statistic.
    void statisticHead(const StatisticCopy &x) {
        out.print("%s{\"label\":\"%s\",\"type\":%d,\"data\":[", statisticsCount ? "]}," : "",
                  json(t.res->getArena(), x.label.c_str()), x.type);
        statisticsCount++;
        pointCount = 0;
        previous = from;
        printedStatistics.put(x.id);
    }
    // Times go out in milliseconds: 1700000000 seconds becomes 1700000000000.
    void point(int64_t time, double value) {
        out.print("%s[%lld,%.6f]", pointCount++ ? "," : "", static_cast<long long>(time) * 1000, value);
    }
    void gap(int64_t time) { out.print("%s[%lld,null]", pointCount++ ? "," : "", static_cast<long long>(time) * 1000); }
    // A gap is more than one and a half steps: with step 60, points at 1000 and 1091 are 91 apart
    // and get a null between them, while 1000 and 1090 do not.
    bool isGap(int64_t time, int64_t after) const { return static_cast<double>(time - after) > 1.5 * static_cast<double>(step); }

    /** The live point of the statistic when it is newer than after and within the range. */
    void live(const StatisticCopy &x, int64_t after) {
        // Nothing when the statistic is not an aggregate, when its live time is not after the last
        // printed point, or when it lies past the window's end.
        if (!x.aggregate || x.liveTime <= after || x.liveTime > to)
            return;
        if (isGap(x.liveTime, after))
            gap(pointCount ? after + step : from);
        // A negative average prints no point, though a gap may already have been written.
        if (x.liveValue >= 0)
            out.print("%s[%lld,%s]", pointCount++ ? "," : "", static_cast<long long>(x.liveTime) * 1000, x.liveText.c_str());
    }
    /** The service's aggregate statistics of a wanted type not yet printed, each with its live point. */
    void remainingLive(const ServiceCopy &s) {
        // Covers statistics that had no stored rows in the window and services for which the
        // select returned nothing.
        for (const StatisticCopy &x : s.statistics)
            if (x.aggregate && typeWanted(x.type) && !printedStatistics.member(x.id)) {
                statisticHead(x);
                live(x, from);
            }
    }
};

// Null when the row's statistic is not among the service's copied statistics.
const StatisticCopy *findStatistic(const ServiceCopy &s, long long id) {
    for (const StatisticCopy &x : s.statistics)
        if (x.id == id)
            return &x;
    return nullptr;
}

// Writes one host object. Rows must come grouped by service, then statistic, then time; each
// change of service or statistic first flushes the live point of the statistic that ends and the
// live-only statistics of the service that ends.
void printHost(Report &rp, const HostCopy &h, marlo::PreparedStatement *query) {
    OutputStream &out = rp.out;
    out.print("%s{\"id\":%lld,\"name\":\"%s\",\"cpu\":%d,\"memory\":%lld,\"swap\":%lld,\"services\":[", rp.hostCount++ ? "," : "",
              h.id, json(rp.t.res->getArena(), h.name.c_str()), h.cpu, h.memory, h.swap);
    // Counters and printed sets are per host, so each host's brackets open and close on their own.
    rp.serviceCount = rp.statisticsCount = rp.pointCount = 0;
    rp.printedServices.clear();
    rp.printedStatistics.clear();
    // query is null at level 0, where only live points exist.
    if (query) {
        // Parameter 1 is the host placeholder, bound as 0 when the statement was built.
        query->setLLong(1, h.id);
        marlo::ResultSet &r = query->executeQuery();
        const ServiceCopy *service = nullptr;
        const StatisticCopy *statistic = nullptr;
        while (r.next()) {
            long long serviceid = r.getLLong(1), statisticsid = r.getLLong(2);
            int64_t time = r.getLLong(3);
            double value = r.getDouble(4);
            if (!service || service->id != serviceid) {
                if (statistic)
                    rp.live(*statistic, rp.previous);
                if (service)
                    rp.remainingLive(*service);
                auto at = h.serviceIndex.find(serviceid);
                if (at == h.serviceIndex.end())
                    THROW(ServletException, "invalid statistics service id: %lld", serviceid);
                service = &h.services[at->second];
                rp.serviceHead(*service);
                statistic = nullptr;
            }
            if (!statistic || statistic->id != statisticsid) {
                if (statistic)
                    rp.live(*statistic, rp.previous);
                if (!(statistic = findStatistic(*service, statisticsid)))
                    THROW(ServletException, "invalid statistics id: %lld", statisticsid);
                rp.statisticHead(*statistic);
            } else if (rp.previous != rp.from && rp.isGap(time, rp.previous)) {
                rp.gap(rp.previous + rp.step);
            }
            rp.point(time, value);
            rp.previous = time;
        }
        // Flushes the last statistic and service once the rows run out.
        if (statistic)
            rp.live(*statistic, rp.previous);
        if (service)
            rp.remainingLive(*service);
    }
    // Services with no rows at all still appear, with their live points, unless the service filter
    // excludes them.
    for (const ServiceCopy &s : h.services) {
        if (rp.printedServices.member(s.id) || (rp.services.length() && !rp.services.member(s.id)))
            continue;
        rp.serviceHead(s);
        rp.remainingLive(s);
    }
    // Closes whatever is still open, then the services array and the host object.
    out.print("%s%s]}", rp.statisticsCount ? "]}" : "", rp.serviceCount ? "]}" : "");
}

/** The values of a parameter up to its first empty one. */
std::vector<long long> numbers(HttpRequest *req, const char *name) {
    std::vector<long long> v;
    // A request whose first value is empty therefore yields no filter at all.
    for (const char *s : req->getParameterValues("%s", name)) {
        if (!s || !*s)
            break;
        v.push_back(Str::parseLLong(s));
    }
    return v;
}

/** " AND column IN (?,...)" with the values bound; "" for none. */
void in(Statement &q, std::string &filter, const char *column, const std::vector<long long> &ids) {
    if (ids.empty())
        return;
    // Each value adds one placeholder and one bind in the same order: two ids give " AND column IN
    // (?,?)".
    filter += std::string(" AND ") + column + " IN (";
    for (size_t i = 0; i < ids.size(); i++) {
        filter += i ? ",?" : "?";
        q.bind(ids[i]);
    }
    filter += ")";
}

// Fills the filter sets, builds the select for levels above 0, then prints every chosen host in
// ascending id order.
void printStatistics(Report &rp) {
    ServiceContext &t = rp.t;
    std::vector<long long> hostids = numbers(t.req, "hostid"), groupids = numbers(t.req, "hostgroupid"),
                           serviceids = numbers(t.req, "serviceid"), typeids = numbers(t.req, "statisticstype");
    for (long long id : serviceids)
        rp.services.put(id);
    for (long long type : typeids)
        rp.types.put(type);
    marlo::PreparedStatement *query = nullptr;
    if (rp.level != 0) {
        Statement q;
        q.bind(0LL); // the host, bound per host
        std::string filter;
        in(q, filter, "statistics.serviceid", serviceids);
        in(q, filter, "statistics.type", typeids);
        // Binds follow the placeholder order of the text: host, service ids, types, then from and
        // to.
        q.bind(static_cast<long long>(rp.from));
        q.bind(static_cast<long long>(rp.to));
        // The level's aggregate table supplies the points; rows with negative averages are left
        // out, and the ORDER BY gives printHost the grouping it relies on.
        query = &q.prepare(*t.db, std::string("SELECT statistics.serviceid, data.statisticsid, data.collectedsec, data.value_avg "
                                              "FROM service, statistics, ") +
                                      StatisticsAggregate::getTable(rp.level) +
                                      " data WHERE service.hostid=? AND service.id=statistics.serviceid AND "
                                      "statistics.id=data.statisticsid" +
                                      filter +
                                      " AND data.value_avg>=0 AND data.collectedsec>=? AND data.collectedsec<=? ORDER BY "
                                      "statistics.serviceid, data.statisticsid, data.collectedsec");
    }
    std::vector<long long> hosts = hostids;
    // Group members flagged Removed are left out; a group that is not cached adds no hosts.
    for (long long g : groupids)
        if (HostGroupObject::Read G = HostGroupObject::getForRead(g))
            for (const auto &[hostId, member] : G->members)
                if (!(member->flags & GroupedHostObject::Removed))
                    hosts.push_back(hostId);
    // With neither hosts nor groups requested, every cached host is a candidate.
    if (hostids.empty() && groupids.empty())
        HostObject::mapRead([&](HostObject &h) { hosts.push_back(h.id); });
    // Sorting and unique drop duplicates, such as a host both named and in a group, so no host is
    // printed twice.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    for (long long id : hosts) {
        // Hosts the user may not view are skipped without an error.
        if (!Access_Manager->checkHostPermission(id, t.userid, AccessManager::View))
            continue;
        HostCopy h;
        // A host no longer cached is skipped.
        if (!copyHost(id, rp.level, t.res->getArena(), h))
            continue;
        printHost(rp, h, query);
    }
}

/** False, with the request answered 400, when a service id or a statistic type is negative: neither
 *  names anything, and the report keeps both as members of bit sets. */
bool idsValid(ServiceContext &t) {
    for (const char *name : {"serviceid", "statisticstype"})
        for (long long id : numbers(t.req, name))
            if (id < 0) {
                Service::sendError(t, 400, "Invalid %s value: %lld\n", name, id);
                return false;
            }
    return true;
}

// Reads range (default 2, allowed 1 to 11) and the optional window, then writes the JSON header
// and the hosts.
void get(ServiceContext &t) {
    const char *v = t.req->getParameter("range");
    int range = v && *v ? Str::parseInt(v) : 2;
    if (range > 11)
        THROW(ServletException, "invalid range value: %d", range);
    if (range < 1)
        THROW(ServletException, "invalid range value (%d)", range);
    if (!idsValid(t))
        return;
    int64_t now = Time::now();
    v = t.req->getParameter("timefrom");
    int64_t timefrom = v && *v ? Str::parseLLong(v) : 0;
    v = t.req->getParameter("timeto");
    // The end is never later than now; without timeto it is now.
    int64_t timeto = std::min<int64_t>(v && *v ? Str::parseLLong(v) : now, now);
    Report rp(t, *t.res->getOutputStream());
    rp.to = timeto > 0 ? timeto : now;
    // Indexed by range minus 1, giving span in seconds and aggregate level: range 3 covers 86400
    // seconds at level 5. Range 11 never reads it, since it takes the window branch.
    const struct {
        int64_t span;
        int level;
    } Ranges[] = {{60, 0}, {3600, 2}, {86400, 5}, {604800, 7}, {2678400, 9}, {8035200, 10}, {16070400, 11}, {31536000, 12},
                  {94608000, 13}, {94608000, 13}};
    // Both times given, or range 11, selects the window; an empty or reversed window becomes the
    // 600 seconds before to, and the level comes from the window's bounds and now.
    if ((timefrom > 0 && timeto > 0) || range == 11) {
        rp.range = 11;
        rp.from = std::max<int64_t>(0, timefrom);
        if (rp.from >= rp.to)
            rp.from = rp.to - 600;
        rp.level = StatisticsAggregate::getHighestPrecisionForRange(rp.from, rp.to, now);
    } else {
        rp.range = range;
        rp.from = rp.to - Ranges[range - 1].span;
        rp.level = Ranges[range - 1].level;
    }
    // The step is the level's timeframe width, or 60 seconds at level 0.
    rp.step = rp.level ? StatisticsAggregate::getTimeframeWidth(rp.level) : 60;
    // min tells the client how far back stored data reaches at that level, or at the last level
    // for a window.
    int64_t retention = StatisticsAggregate::getRetention(rp.range == 11 ? StatisticsAggregate::Last : rp.level);
    OutputStream &out = rp.out;
    out.startCompress(Service::GzipLevel);
    out.print("{\"records\":{\"range\":%d,\"from\":%lld,\"to\":%lld,\"step\":%lld,\"min\":%lld,\"max\":%lld,\"hosts\":[", rp.range,
              static_cast<long long>(rp.from) * 1000, static_cast<long long>(rp.to) * 1000, static_cast<long long>(rp.step) * 1000,
              static_cast<long long>(now - retention) * 1000, static_cast<long long>(now) * 1000);
    printStatistics(rp);
    out.print("]}}");
}

/** The charts of one host, linked from its page: refused for a host the user may not view, and the 404
 *  page for one that is gone, whose select would otherwise open on another host's charts. */
void page(ServiceContext &t) { Service::mayShowHosts(t, "hostid"); }

// A URI ending in "/get" gets the JSON report, any other POST a 404, and any other GET the page.
void handle(HttpRequest *req, HttpResponse *res, bool post) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    if (Str::endsWith(req->getRequestURI(), "/get")) {
        t.json = true;
        t.service = get;
        Service::doData(t);
    } else if (post) {
        t.json = true;
        Service::sendError(t, 404, "No such service\n");
    } else {
        t.template_ = "/reports/analytics/index.csp";
        t.service = page;
        Service::doPage(t);
    }
}

void doGet(HttpRequest *req, HttpResponse *res) { handle(req, res, false); }
void doPost(HttpRequest *req, HttpResponse *res) { handle(req, res, true); }

} // namespace

void CreateReportsAnalyticsServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(doGet);
    wrapper->setDoPost(doPost);
}

} // namespace corvan
