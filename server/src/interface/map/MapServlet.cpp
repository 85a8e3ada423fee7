#include "interface/map/MapServlet.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/host/HostObject.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "cache/name/Name.hpp"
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
#include "statistics/Statistics.hpp"
#include "template/Service.hpp"
#include "template/Statement.hpp"
#include "util/Str.hpp"
#include "values/JSON.hpp"
#include "values/Sort.hpp"

using namespace vrel;

namespace corvan {

namespace {

using Service::json;

enum Direction { IdToName = 0, NameToId = 1 };

struct Map {
    Map(ServiceContext &c, JSON::Text &o) : t(c), out(o) {}
    ServiceContext &t;
    /** The whole answer is made here and written once made: no lock or cursor is held while it goes out. */
    JSON::Text &out;
    Direction direction = IdToName;
    /** Elements printed in the current block: the first goes without a separator. */
    int count = 0;
    /** The viewable hosts' views and groups (id, name), read once for both directions of the whole map. */
    std::optional<std::vector<std::shared_ptr<const HostView>>> hosts;
    /** The same views in ascending id order. */
    std::vector<std::pair<long long, const HostView *>> byId;
    std::optional<std::vector<std::pair<long long, std::string>>> groups;
    /** The distinct platform names and machines, queried once for both directions. */
    std::optional<std::vector<std::string>> platforms, machines;

    const char *separator() { return count++ ? "," : ""; }
    void element(long long id, const char *name) {
        if (direction == IdToName)
            out.raw(separator()).raw("\"").number(id).raw("\":\"").escaped(name ? name : "").raw("\"");
        else
            out.raw(separator()).raw("\"").escaped(name ? name : "").raw("\":\"").number(id).raw("\"");
    }
};

// ---- The description tables

const char *statisticsType(int type) { return Statistics::getTypeDescription(type); }

const struct {
    const char *key;
    int first, last;
    const char *(*describe)(int code);
} Static[] = {{"range", 0, Config::Range_Last, Config::getDescriptionRange},
              {"servicetype", 0, ServiceType_Last, Config::getDescriptionService},
              {"statisticstype", 0, StatisticsType_Last, statisticsType},
              {"statetype", 0, EventState_Last, Config::getDescriptionEventState},
              {"action", 0, Config::ActionSelector_Last, Config::getDescriptionActionSelector},
              {"operator", 0, Config::Operator_Last, Config::getDescriptionOperator},
              {"hoststatus", 0, HostStatus_Last, Config::getDescriptionHostStatus},
              {"permission", 0, Config::Permission_Last, Config::getDescriptionPermission}};

enum StaticIndex { Range, ServiceTypes, StatisticsTypes, StateType, Action, Operator, HostStatus, Permission };

void printStatic(Map &m, int index) {
    const auto &table = Static[index];
    m.out.print("\"%s\":{", table.key);
    m.count = 0;
    for (int code = table.first; code <= table.last; code++) {
        const char *description = table.describe(code);
        if (description && *description)
            m.element(code, description);
    }
    m.out.print("}");
}

// ---- Hosts and host groups the user may view, in ascending id order

void printPairs(Map &m, const char *key, const std::vector<std::pair<long long, std::string>> &pairs) {
    m.out.print("\"%s\":{", key);
    m.count = 0;
    for (const auto &[id, name] : pairs)
        m.element(id, name.c_str());
    m.out.print("}");
}

std::string nameOf(long long nameid) {
    const char *name = Name::string(nameid);
    return name ? name : "";
}

void printHosts(Map &m) {
    if (!m.hosts) {
        AccessManager::AllowedHosts allowed = Access_Manager->listAllowedHosts(m.t.userid, AccessManager::View);
        m.hosts.emplace();
        // The kept views: no host borrowed, and a view's name is its host's as of its last write.
        if (!allowed.isEmpty())
            HostObject::selectSorted(
                HostObjectIndex_Name, SortDirection_Ascending, [&](const HostView &view) { return allowed.allows(view.id); },
                0, -1, *m.hosts);
        m.byId.reserve(m.hosts->size());
        for (const auto &view : *m.hosts)
            m.byId.emplace_back(view->id, view.get());
        std::sort(m.byId.begin(), m.byId.end());
    }
    m.out.print("\"host\":{");
    m.count = 0;
    for (const auto &[id, view] : m.byId)
        m.element(id, view->name.c_str());
    m.out.print("}");
}

void printHostGroups(Map &m) {
    if (!m.groups) {
        std::vector<std::pair<long long, long long>> ids;
        // The permission check borrows host groups: asked after the walk, with none borrowed.
        HostGroupObject::mapRead([&](HostGroupObject &group) { ids.emplace_back(group.id, group.nameid); });
        std::sort(ids.begin(), ids.end());
        m.groups.emplace();
        for (const auto &[id, nameid] : ids)
            if (Access_Manager->checkHostgroupPermission(id, m.t.userid, AccessManager::View))
                m.groups->emplace_back(id, nameOf(nameid));
    }
    printPairs(m, "hostgroup", *m.groups);
}

/** MySQL's order of its binary collation: bytes, the shorter text as if padded with spaces; texts that
 *  differ only by trailing spaces stand shorter first. */
bool mysqlLess(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    if (int c = std::memcmp(a.data(), b.data(), n))
        return c < 0;
    std::string_view rest = a.size() > n ? a.substr(n) : b.substr(n);
    for (unsigned char c : rest)
        if (c != ' ')
            return (c < ' ') == (a.size() > n);
    return a.size() < b.size();
}

/** The distinct values of a host column among the hosts the user may view; the position is the id. */
void printDistinct(Map &m, const char *key, const char *column, std::optional<std::vector<std::string>> &values) {
    if (!values) {
        // MySQL's TEXT columns send DISTINCT through a temporary table on disk, a row written for every
        // host: there the rows are read as they are and made distinct and ordered here, as it would.
        bool mysql = Connection_Pool && Connection_Pool->getType() == marlo::ConnectionPool::MySQL;
        std::string sql = std::string(mysql ? "SELECT " : "SELECT DISTINCT ") + column + " FROM host WHERE " + column +
                          " IS NOT NULL" + Statement::hostFilter(m.t.userid, "host.id");
        if (!mysql)
            sql += std::string(" ORDER BY ") + column;
        marlo::ResultSet &r = Statement{}.prepare(*m.t.db, sql).executeQuery();
        values.emplace();
        std::unordered_set<std::string> seen;
        std::string last;
        while (r.next()) {
            const char *value = r.getString(1);
            if (!value)
                value = "";
            if (!mysql)
                values->emplace_back(value);
            else if ((values->empty() || last != value) && seen.emplace(value).second)
                values->emplace_back(value);
            if (mysql)
                last = value;
        }
        m.t.db->clear();
        if (mysql)
            std::sort(values->begin(), values->end(), [](const std::string &a, const std::string &b) { return mysqlLess(a, b); });
    }
    m.out.print("\"%s\":{", key);
    m.count = 0;
    long long position = 0;
    for (const std::string &value : *values)
        m.element(position++, value.c_str());
    m.out.print("}");
}

void printPlatforms(Map &m) { printDistinct(m, "hostplatform", "platformname", m.platforms); }
void printMachines(Map &m) { printDistinct(m, "hostmachine", "platformmachine", m.machines); }

void printAll(Map &m) {
    for (int i : {Range, ServiceTypes, StatisticsTypes, StateType, Action, Operator}) {
        printStatic(m, i);
        m.out.print(",");
    }
    printHosts(m);
    m.out.print(",");
    printHostGroups(m);
    m.out.print(",");
    printStatic(m, HostStatus);
    m.out.print(",");
    printPlatforms(m);
    m.out.print(",");
    printMachines(m);
    m.out.print(",");
    printStatic(m, Permission);
}

/** One table of "/map/id/..." or "/map/name/...", chosen by the URI's last word; all without one. */
void printTables(Map &m, const char *uri, const char *prefix) {
    const struct {
        const char *word;
        int table; // -1: a function below
    } Words[] = {{"action", Action},         {"host", -1},           {"hostgroup", -2},      {"hostmachine", -3},
                 {"hostplatform", -4},       {"hoststatus", HostStatus}, {"operator", Operator}, {"permission", Permission},
                 {"range", Range},           {"servicetype", ServiceTypes}, {"statetype", StateType},
                 {"statisticstype", StatisticsTypes}};
    for (const auto &w : Words) {
        std::string suffix = std::string(prefix) + w.word;
        if (!Str::endsWith(uri, suffix.c_str()))
            continue;
        switch (w.table) {
        case -1: printHosts(m); break;
        case -2: printHostGroups(m); break;
        case -3: printMachines(m); break;
        case -4: printPlatforms(m); break;
        default: printStatic(m, w.table);
        }
        return;
    }
    printAll(m);
}

// ---- Events, users, alert services, services and service groups

void printEvent(Map &m) {
    int mask = 0;
    std::vector<const char *> types = m.t.req->getParameterValues("servicetypeid");
    if (types.empty())
        mask = ~0;
    for (const char *v : types)
        if (v && *v) {
            int type = Str::parseInt(v);
            if (type >= 0 && type <= ServiceType_Last)
                mask |= 1 << type;
        }
    Arena *A = m.t.res->getArena();
    // Every kind of the event table, in the order of their bits, and "No event"; not the mask of them all.
    std::vector<int> kinds;
    for (const Config::EventRow &row : Config::events())
        if ((row.id & (row.id - 1)) == 0)
            kinds.push_back(row.id);
    std::sort(kinds.begin(), kinds.end());
    m.out.print("\"event\":[");
    const char *separator = "";
    for (int id : kinds) {
        if (!(Config::getEventServiceMap(id) & mask))
            continue;
        m.out.print("%s{\"id\":\"%d\",\"name\":\"%s\"}", separator, id, json(A, Config::getDescriptionEvent(id, -1)));
        separator = ",";
    }
    m.out.print("]");
}

/** "key":[ one element a row of the query ]; rows for administrators only, others get an empty list. */
void printAdminList(Map &m, const char *key, const char *sql, void (*element)(Map &m, marlo::ResultSet &r)) {
    m.out.print("\"%s\":[", key);
    m.count = 0;
    if (Access_Manager->isAdminUser(m.t.userid)) {
        marlo::ResultSet &r = m.t.db->executeQuery("%s", sql);
        while (r.next())
            element(m, r);
        m.t.db->clear();
    }
    m.out.print("]");
}

void printUser(Map &m) {
    printAdminList(m, "user", "SELECT id, uname, email, imtype, imname FROM users ORDER BY uname;", [](Map &m, marlo::ResultSet &r) {
        Arena *A = m.t.res->getArena();
        const char *imtype = r.getString(4);
        bool im = Str::isEqual(imtype, "GTalk") || Str::isEqual(imtype, "Jabber");
        m.out.print("%s{\"id\":%lld,\"name\":\"%s\",\"mail\":\"%s\",\"im\":\"%s\"}", m.separator(), r.getLLong(1),
                    json(A, r.getString(2)), json(A, r.getString(3)), json(A, im ? r.getString(5) : ""));
    });
}

/** Id and name only: an alert service's endpoint and key are secrets of its administrators. */
void printAlertService(Map &m) {
    printAdminList(m, "alertservice", "SELECT id, name FROM alertservice ORDER BY name", [](Map &m, marlo::ResultSet &r) {
        m.out.print("%s{\"id\":%lld,\"name\":\"%s\"}", m.separator(), r.getLLong(1), json(m.t.res->getArena(), r.getString(2)));
    });
}

const char *parameter(ServiceContext &t, const char *name) {
    const char *v = t.req->getParameter("%s", name);
    return v && *v ? v : nullptr;
}

/** The statement of a host's, a host group's or all viewable hosts' rows (the "%s" of all takes the
 *  condition on column); false when the user may not view the named host or group (an empty list, not
 *  an error). */
bool chooseScope(Map &m, Statement &q, const char *byHost, const char *byGroup, const char *all, const char *column) {
    if (const char *v = parameter(m.t, "hostid")) {
        long long id = Str::parseLLong(v);
        if (!Access_Manager->checkHostPermission(id, m.t.userid, AccessManager::View))
            return false;
        q.text = byHost;
        q.bind(id);
    } else if (const char *g = parameter(m.t, "hostgroupid")) {
        long long id = Str::parseLLong(g);
        if (!Access_Manager->checkHostgroupPermission(id, m.t.userid, AccessManager::View))
            return false;
        q.text = byGroup;
        q.bind(id);
    } else {
        q.text = all;
        q.text.replace(q.text.find("%s"), 2, Statement::hostFilter(m.t.userid, column));
    }
    return true;
}

void printService(Map &m) {
    m.out.print("\"service\":[");
    Statement q;
    const char *close = "";
    if (chooseScope(m,
                    q,
                    "SELECT DISTINCT nameid, name, type FROM service, name WHERE service.nameid=name.id AND service.hostid=? "
                    "ORDER BY name, type",
                    "SELECT DISTINCT service.nameid, name.name, service.type FROM hostgroup, groupedhost, service, name "
                    "WHERE hostgroup.id=? AND hostgroup.id=groupedhost.groupid AND groupedhost.hostid=service.hostid AND "
                    "service.nameid=name.id ORDER BY name.name, service.type",
                    // The few distinct pairs first (an index alone serves them), then their names.
                    "SELECT s.nameid, name.name, s.type FROM (SELECT DISTINCT nameid, type FROM service WHERE nameid IS "
                    "NOT NULL%s) s, name WHERE s.nameid=name.id ORDER BY name.name, s.type",
                    "service.hostid")) {
        marlo::ResultSet &r = q.prepare(*m.t.db, q.text).executeQuery();
        long long current = 0;
        bool any = false;
        const char *typeSeparator = "";
        while (r.next()) {
            long long nameid = r.getLLong(1);
            if (!any || nameid != current) {
                m.out.raw(any ? "]},{\"id\":\"" : "{\"id\":\"")
                    .number(nameid)
                    .raw("\",\"name\":\"")
                    .escaped(r.getString(2))
                    .raw("\",\"typeid\":[");
                current = nameid;
                any = true;
                typeSeparator = "";
            }
            m.out.raw(typeSeparator).raw("\"").number(r.getInt(3)).raw("\"");
            typeSeparator = ",";
        }
        close = any ? "]}" : "";
        m.t.db->clear();
    }
    m.out.print("%s]", close);
}

void printServiceGroup(Map &m) {
    m.out.print("\"servicegroup\":[");
    Statement q;
    if (chooseScope(m,
                    q,
                    "SELECT DISTINCT nameid, name FROM servicegroup, name WHERE servicegroup.nameid=name.id AND "
                    "servicegroup.hostid=? ORDER BY name",
                    "SELECT DISTINCT servicegroup.nameid, name.name FROM hostgroup, groupedhost, servicegroup, name WHERE "
                    "hostgroup.id=? AND hostgroup.id=groupedhost.groupid AND groupedhost.hostid=servicegroup.hostid AND "
                    "servicegroup.nameid=name.id ORDER BY name.name",
                    "SELECT DISTINCT nameid, name FROM servicegroup, name WHERE servicegroup.nameid=name.id%s ORDER BY name",
                    "servicegroup.hostid")) {
        Arena *A = m.t.res->getArena();
        marlo::ResultSet &r = q.prepare(*m.t.db, q.text).executeQuery();
        const char *separator = "";
        while (r.next()) {
            m.out.print("%s{\"id\":\"%lld\",\"name\":\"%s\"}", separator, r.getLLong(1), json(A, r.getString(2)));
            separator = ",";
        }
        m.t.db->clear();
    }
    m.out.print("]");
}

// ---- The answer, chosen by the URI

void map(ServiceContext &t) {
    const char *uri = t.req->getRequestURI();
    // The whole map at its size from the start: the doubling of a string grown from small would copy it
    // again and again, and hand the allocator blocks large enough to go back to the system each time.
    bool whole = Str::endsWith(uri, "/map");
    JSON::Text out(whole ? 32768 + 2 * 48 * static_cast<size_t>(HostObject::number()) : 4096);
    Map m(t, out);
    out.print("{\"map\":{");
    if (whole) {
        out.print("\"id\":{");
        printAll(m);
        out.print("},\"name\":{");
        m.direction = NameToId;
        printAll(m);
        out.print("},");
        printEvent(m);
        out.print(",");
        printUser(m);
        out.print(",");
        printService(m);
        out.print(",");
        printServiceGroup(m);
        out.print(",");
        printAlertService(m);
    } else if (Str::endsWith(uri, "/map/event")) {
        printEvent(m);
    } else if (Str::endsWith(uri, "/map/user")) {
        printUser(m);
    } else if (Str::endsWith(uri, "/map/alertservice")) {
        printAlertService(m);
    } else if (Str::endsWith(uri, "/map/user/remote")) {
        const char *user = t.req->getRemoteUser();
        out.print("\"remote-user\":\"%s\"", json(t.res->getArena(), user));
    } else if (Str::endsWith(uri, "/map/service")) {
        printService(m);
    } else if (Str::endsWith(uri, "/map/servicegroup")) {
        printServiceGroup(m);
    } else if (Str::sub(uri, "/map/id")) {
        out.print("\"id\":{");
        printTables(m, uri, "/id/");
        out.print("}");
    } else if (Str::sub(uri, "/map/name")) {
        m.direction = NameToId;
        out.print("\"name\":{");
        printTables(m, uri, "/name/");
        out.print("}");
    }
    out.print("}}");
    OutputStream &stream = *t.res->getOutputStream();
    stream.startCompress(Service::GzipLevel);
    out.writeTo(stream);
}

void handle(HttpRequest *req, HttpResponse *res) {
    ServiceContext t{};
    t.req = req;
    t.res = res;
    t.json = true;
    t.service = map;
    Service::doData(t);
}

} // namespace

void CreateMapServlet(Wrapper *wrapper) {
    VREL_ASSERT(wrapper);
    wrapper->setDoGet(handle);
    wrapper->setDoPost(handle);
}

} // namespace corvan
