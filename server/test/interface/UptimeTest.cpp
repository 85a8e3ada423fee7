// The uptime reports through the running server on each dialect: hosts made by agent reports, then
// heartbeat and service events seeded in a past custom range, so that every figure is known: per host
// (a failure and its recovery, a first event that is a recovery, duplicate failures and an outage open
// at the end, an inactive host left out of the averages), per service of one host (duplicates closed
// by the last recovery, the agent's restart closing the others), the range codes, the error texts,
// what a viewer of one host sees, and the pages with the host id as a number.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

/** The custom range: D0 to D0 + 100000, long before the hosts reported. */
constexpr long long D0 = 1750000000LL;
constexpr long long FirstEvent = 7000000000LL;

class Uptime : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        mkdir(home->home.file("docroot/reports").c_str(), 0755);
        mkdir(home->home.file("docroot/reports/uptime").c_str(), 0755);
        mkdir(home->home.file("docroot/reports/uptime/host").c_str(), 0755);
        writeFile(home->home.file("docroot/reports/uptime/index.csp"),
                  "overview user <?cs var:Request.Param.RemoteUserId ?> agents <?cs var:VigilNameId ?> max <?cs var:RangeMax ?>\n");
        writeFile(home->home.file("docroot/reports/uptime/host/index.csp"),
                  "host [<?cs var:Host.id ?>] [<?cs var:Host.name ?>] max <?cs var:RangeMax ?>\n");
        home->start();
        ids = reportHosts(4, "up-");
        ASSERT_EQ(ids.size(), 4u);
        ASSERT_EQ(home->stop(), 0);
        seed();
        home->start();
    }

    void event(long long host, long long nameid, int type, int kind, long long at, int state) {
        execute("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, state,"
                " action, message, active, hasnotice) VALUES (" +
                std::to_string(FirstEvent + events++) + ", " + std::to_string(host) + ", 0, " + std::to_string(at) + ", 0, " +
                std::to_string(nameid) + ", " + std::to_string(type) + ", " + std::to_string(kind) + ", " + std::to_string(state) +
                ", 1, 'm', 1, 0)");
    }
    long long nameId(const std::string &name) { return value("SELECT id FROM name WHERE name='" + name + "'"); }

    void seed() {
        execute("UPDATE host SET created_at=" + std::to_string(D0 - 1000));
        execute("UPDATE service SET created_at=" + std::to_string(D0 - 1000));
        execute("UPDATE host SET status=1 WHERE id=" + std::to_string(ids[3]));
        const int Heartbeat = 0x100000, F = 1, S = 0;
        long long agent = nameId("up-host-0");
        auto beat = [&](int host, long long at, int state) { event(ids[host], agent, 5, Heartbeat, D0 + at, state); };
        beat(0, 2000, F);
        beat(0, 5000, S);
        beat(1, 11000, S); // a first event that is a recovery: down since the range began
        beat(2, 2000, F);
        beat(2, 3000, F); // a duplicate: the outage ends at the first recovery
        beat(2, 5000, S);
        beat(2, 8000, S);
        beat(2, 91000, F); // open at the end
        // Host 0's services: duplicates closed by the last recovery; the agent's restart closes the rest.
        process = nameId("process-1");
        file = nameId("file-3");
        event(ids[0], process, 3, 0x200, D0 + 2000, F);
        event(ids[0], process, 3, 0x200, D0 + 3000, F);
        event(ids[0], process, 3, 0x200, D0 + 5000, S);
        event(ids[0], process, 3, 0x200, D0 + 7000, S);
        event(ids[0], file, 2, 0x1, D0 + 4000, F);
        event(ids[0], agent, 5, 0x10000, D0 + 9000, 2);
        addUser(1000, "viewer", {2}, {ids[0]});
        addUser(1001, "late", {2}, {ids[3]}); // sees only the host without events
    }

    JsonText call(WebClient &c, const std::string &path, int status = 200) {
        Reply r = c.get(path);
        EXPECT_EQ(r.status, status) << path << "\n" << r.body;
        JsonText j = json(r.body);
        EXPECT_TRUE(j.ok()) << j.error() << "\n" << r.body;
        return j;
    }
    struct Item {
        int active;
        std::string name, downtime;
        double uptime;
        int events;
    };
    static std::map<long long, Item> items(const JsonText &j) {
        std::map<long long, Item> m;
        for (int i = 0; i < j.size("/items"); i++) {
            std::string at = "/items/" + std::to_string(i);
            long long id = static_cast<long long>(j.num(at + "/id"));
            EXPECT_FALSE(m.count(id)) << id << " twice";
            m[id] = {static_cast<int>(j.num(at + "/active")), j.str(at + "/name"), j.str(at + "/downtime"), j.num(at + "/uptime"),
                     static_cast<int>(j.num(at + "/events"))};
        }
        return m;
    }
    std::string custom() const { return "range=11&datefrom=" + std::to_string(D0) + "&dateto=" + std::to_string(D0 + 100000); }

    std::vector<long long> ids;
    long long process = 0, file = 0;
    int events = 0;
};

TEST_P(Uptime, HostsFromTheirHeartbeatEvents) {
    WebClient admin = client();
    for (const char *path : {"/reports/uptime/list?", "/api/2/reports/uptime/get?"}) {
        JsonText j = call(admin, path + custom());
        std::map<long long, Item> m = items(j);
        ASSERT_EQ(m.size(), 4u) << path;
        const struct {
            int host;
            int active;
            double uptime;
            const char *downtime;
            int events;
        } Expected[] = {
            {0, 1, 97.00, "50m", 2},     // 3000 s
            {1, 1, 89.00, "3h, 3m", 1},  // 11000 s from the range's start
            {2, 1, 88.00, "3h, 20m", 5}, // 3000 s, then 9000 s open at the end
            {3, 0, 0.00, "0m", 0},       // inactive: shown, not averaged
        };
        for (const auto &e : Expected) {
            const Item &i = m[ids[e.host]];
            EXPECT_EQ(i.active, e.active) << e.host;
            EXPECT_DOUBLE_EQ(i.uptime, e.uptime) << e.host;
            EXPECT_EQ(i.downtime, e.downtime) << e.host;
            EXPECT_EQ(i.events, e.events) << e.host;
            EXPECT_EQ(i.name, "up-host-" + std::to_string(e.host));
        }
        EXPECT_EQ(j.num("/range"), 11);
        EXPECT_EQ(j.num("/datefrom"), D0);
        EXPECT_EQ(j.num("/dateto"), D0 + 100000);
        EXPECT_DOUBLE_EQ(j.num("/uptime"), 91.33);
        EXPECT_EQ(j.str("/downtime"), "2h, 24m"); // 26000 s over three hosts
    }
    // A viewer of host 0 sees host 0 alone.
    WebClient viewer = client("viewer");
    std::map<long long, Item> mine = items(call(viewer, "/api/2/reports/uptime/list?" + custom()));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine.count(ids[0]), 1u);
}

TEST_P(Uptime, ServicesOfOneHost) {
    WebClient admin = client();
    JsonText j = call(admin, "/api/2/reports/uptime/host/get?id=" + std::to_string(ids[0]) + "&" + custom());
    std::map<long long, Item> m = items(j);
    ASSERT_TRUE(m.count(process) && m.count(file)) << "items by service name id";
    EXPECT_EQ(m[process].name, "process-1");
    EXPECT_EQ(m[process].downtime, "1h, 23m"); // 5000 s
    EXPECT_DOUBLE_EQ(m[process].uptime, 95.00);
    EXPECT_EQ(m[process].events, 4);
    EXPECT_EQ(m[file].downtime, "1h, 23m"); // 5000 s, up to the agent's restart
    EXPECT_DOUBLE_EQ(m[file].uptime, 95.00);
    EXPECT_EQ(m[file].events, 1);
    long long agent = value("SELECT id FROM name WHERE name='up-host-0'");
    // The agent's service: its heartbeat outage of 3000 s, and the restart.
    EXPECT_DOUBLE_EQ(m[agent].uptime, 97.00);
    EXPECT_EQ(m[agent].events, 3);
    // Every other service without events, under its own id, up all the range.
    long long services = value("SELECT COUNT(*) FROM service WHERE hostid=" + std::to_string(ids[0]));
    EXPECT_EQ(static_cast<long long>(m.size()), services);
    EXPECT_NEAR(j.num("/uptime"), (95.0 + 95.0 + 97.0 + 100.0 * (services - 3)) / services, 0.005);
    // The viewer may not ask for another host's services.
    WebClient viewer = client("viewer");
    std::string other = std::to_string(ids[1]);
    EXPECT_EQ(call(viewer, "/reports/uptime/host/list?id=" + other + "&" + custom(), 500).str("/error"),
              "ServletException: Permission denied for host " + other);
}

TEST_P(Uptime, RangesAndTheirErrors) {
    WebClient admin = client();
    const std::string d = std::to_string(D0);
    const struct {
        std::string query, error;
    } Refused[] = {
        {"range=11&datefrom=" + d + "&dateto=" + d, "Range from (" + d + ") has to be smaller then range to value (" + d + ")"},
        {"range=11&datefrom=-5&dateto=" + d, "Invalid range from value: -5"},
        {"range=11&datefrom=" + std::to_string(D0 + 1) + "&dateto=" + d,
         "Range from (" + std::to_string(D0 + 1) + ") has to be smaller then range to value (" + d + ")"},
    };
    for (const auto &r : Refused)
        EXPECT_EQ(call(admin, "/api/2/reports/uptime/list?" + r.query, 500).str("/error"), "ServletException: " + r.error);
    // Codes without a meaning of their own are today, reported as 0.
    for (int code : {0, 1, 2, 3, 9, 12}) {
        JsonText j = call(admin, "/reports/uptime/list?range=" + std::to_string(code));
        EXPECT_EQ(j.num("/range"), 0) << code;
        EXPECT_EQ(static_cast<long long>(j.num("/datefrom")) % 86400, 0) << code;
    }
    for (int code : {4, 5, 6, 7, 8})
        EXPECT_EQ(call(admin, "/reports/uptime/list?range=" + std::to_string(code)).num("/range"), code);
    // The whole history begins at the first event: of all hosts, or of the one host.
    EXPECT_EQ(call(admin, "/reports/uptime/list?range=10").num("/datefrom"), value("SELECT MIN(collectedsec) FROM event"));
    EXPECT_EQ(call(admin, "/reports/uptime/host/list?range=10&id=" + std::to_string(ids[1])).num("/datefrom"),
              value("SELECT MIN(collectedsec) FROM event WHERE hostid=" + std::to_string(ids[1])));
    // An id that is not all digits is refused, never cut to its number nor put into SQL.
    for (const std::string &bad : {std::to_string(ids[0]) + "%20OR%201=1", std::to_string(ids[0]) + "x", std::string("%20")})
        EXPECT_EQ(call(admin, "/reports/uptime/host/list?id=" + bad, 500).str("/error"), "ServletException: Invalid host id parameter") << bad;
}

// The whole history (code 10) begins at the first event of the hosts the asker may see: an older event
// of another host does not show through. Asking for another host's history tells nothing either.
TEST_P(Uptime, WholeHistoryBeginsAtTheAskersFirstEvent) {
    event(ids[1], nameId("up-host-1"), 5, 0x100000, D0 - 5000, 1);
    WebClient admin = client();
    EXPECT_EQ(call(admin, "/reports/uptime/list?range=10").num("/datefrom"), D0 - 5000);
    WebClient viewer = client("viewer");
    long long mine = value("SELECT MIN(collectedsec) FROM event WHERE hostid=" + std::to_string(ids[0]));
    ASSERT_GT(mine, D0 - 5000);
    EXPECT_EQ(call(viewer, "/reports/uptime/list?range=10").num("/datefrom"), mine);
    EXPECT_EQ(call(viewer, "/reports/uptime/host/list?range=10&id=" + std::to_string(ids[0])).num("/datefrom"), mine);
    std::string other = std::to_string(ids[1]);
    EXPECT_EQ(call(viewer, "/reports/uptime/host/list?range=10&id=" + other, 500).str("/error"),
              "ServletException: Permission denied for host " + other);
}

// The whole history of a host whose first event is not before now (it came this second, or its agent's
// clock runs ahead) is the last second, answered like any other range, never refused. The cases run in
// this order on one host, each event older than the last, so each is the host's first event in turn.
TEST_P(Uptime, WholeHistoryWhateverTheFirstEventsTime) {
    WebClient admin = client(), late = client("late");
    const long long host = ids[3], agent = nameId("up-host-0");
    const std::string service = "/reports/uptime/host/list?range=10&id=" + std::to_string(host);
    const struct {
        const char *name;
        long long first; // 0: no event
    } Cases[] = {
        {"no events", 0},
        {"an agent's clock an hour ahead", time(nullptr) + 3600},
        {"this second", time(nullptr)},
        {"long ago", D0 - 20000},
    };
    const struct {
        WebClient *asker;
        std::string path;
    } Asks[] = {{&admin, service}, {&late, service}, {&late, "/reports/uptime/list?range=10"}};
    for (const auto &c : Cases) {
        if (c.first)
            event(host, agent, 5, 0x100000, c.first, 1);
        for (const auto &a : Asks) {
            std::string what = std::string(c.name) + ": " + a.path;
            JsonText j = call(*a.asker, a.path);
            long long from = static_cast<long long>(j.num("/datefrom")), to = static_cast<long long>(j.num("/dateto"));
            EXPECT_EQ(j.num("/range"), 10) << what;
            EXPECT_LE(to, time(nullptr)) << what;
            EXPECT_EQ(from, c.first < to ? c.first : to - 1) << what;
            EXPECT_GT(j.size("/items"), 0) << what;
        }
    }
}

// Custom dates are bounded so that no sum of downtimes can overflow: past the end of the year 9999 a
// date is refused (400) before anything is computed; the last second of that year still gives whole
// figures.
TEST_P(Uptime, CustomDatesAreBounded) {
    WebClient admin = client();
    const std::string d = std::to_string(D0), last = "253402300799", past = "253402300800";
    const struct {
        std::string query, error;
    } Refused[] = {
        {"range=11&datefrom=" + d + "&dateto=4611686018427387904", "Invalid range to value: 4611686018427387904"},
        {"range=11&datefrom=" + d + "&dateto=" + past, "Invalid range to value: " + past},
        {"range=11&datefrom=" + past + "&dateto=" + past + "1", "Invalid range from value: " + past},
    };
    for (const auto &r : Refused)
        for (const std::string &path : {std::string("/reports/uptime/list?"), "/api/2/reports/uptime/host/get?id=" + std::to_string(ids[0]) + "&"}) {
            JsonText j = call(admin, path + r.query, 400);
            EXPECT_EQ(j.str("/error"), r.error) << path << r.query;
        }
    for (const std::string &path : {std::string("/reports/uptime/list?"), "/reports/uptime/host/list?id=" + std::to_string(ids[0]) + "&"}) {
        JsonText j = call(admin, path + "range=11&datefrom=0&dateto=" + last);
        EXPECT_EQ(j.num("/dateto"), 253402300799.0);
        ASSERT_GT(j.size("/items"), 0) << path;
        for (int i = 0; i < j.size("/items"); i++) {
            std::string at = "/items/" + std::to_string(i);
            EXPECT_FALSE(j.str(at + "/downtime").empty()) << path << at;
            EXPECT_GE(j.num(at + "/uptime"), 0) << path << at;
            EXPECT_LE(j.num(at + "/uptime"), 100) << path << at;
        }
        EXPECT_FALSE(j.str("/downtime").empty()) << path;
        EXPECT_GE(j.num("/uptime"), 0) << path;
    }
    // Dates of other codes are not read.
    EXPECT_EQ(call(admin, "/reports/uptime/list?range=4&dateto=4611686018427387904").num("/range"), 4);
}

// An item first seen after the range began has its percentage over the time since then, and says from
// when: a file service made 3000 s into the range, down 5000 s of its 97000, reads 94.85 %, counted from
// D0 + 3000; a host made 10000 s in, from then. Items there all along, and those not counted, from the
// range's start.
TEST_P(Uptime, APercentageOverLessThanTheRangeSaysFromWhen) {
    ASSERT_EQ(home->stop(), 0);
    execute("UPDATE service SET created_at=" + std::to_string(D0 + 3000) + " WHERE nameid=" + std::to_string(file) +
            " AND hostid=" + std::to_string(ids[0]));
    execute("UPDATE host SET created_at=" + std::to_string(D0 + 10000) + " WHERE id=" + std::to_string(ids[1]));
    home->start();
    WebClient admin = client();
    auto countedFrom = [](const JsonText &j) {
        std::map<long long, double> m;
        for (int i = 0; i < j.size("/items"); i++) {
            std::string at = "/items/" + std::to_string(i);
            m[static_cast<long long>(j.num(at + "/id"))] = j.num(at + "/countedfrom");
        }
        return m;
    };
    JsonText services = call(admin, "/api/2/reports/uptime/host/get?id=" + std::to_string(ids[0]) + "&" + custom());
    EXPECT_DOUBLE_EQ(items(services)[file].uptime, 94.85);
    EXPECT_EQ(items(services)[file].downtime, "1h, 23m");
    std::map<long long, double> since = countedFrom(services);
    ASSERT_FALSE(since.empty());
    for (const auto &[id, from] : since)
        EXPECT_EQ(from, id == file ? D0 + 3000 : D0) << id;
    EXPECT_EQ(services.num("/datefrom"), D0) << "the range itself is kept";
    since = countedFrom(call(admin, "/reports/uptime/list?" + custom()));
    ASSERT_EQ(since.size(), 4u);
    for (int host = 0; host < 4; host++)
        EXPECT_EQ(since[ids[host]], host == 1 ? D0 + 10000 : D0) << host;
    // Made after the range ended: nothing of the range is counted, from its end.
    JsonText before = call(admin, "/reports/uptime/list?range=11&datefrom=" + std::to_string(D0 - 9000) + "&dateto=" + std::to_string(D0 - 5000));
    EXPECT_EQ(countedFrom(before)[ids[1]], D0 - 5000);
}

TEST_P(Uptime, PagesCarryTheHostIdAsANumber) {
    WebClient admin = client();
    std::string id = std::to_string(ids[0]);
    Reply page = admin.get("/reports/uptime/host/00" + id);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("host [" + id + "] [up-host-0]"), std::string::npos) << page.body;
    for (const std::string &bad : std::vector<std::string>{"/reports/uptime/host/" + id + "x", "/reports/uptime/host/%27%20OR%201=1", "/reports/uptime/host/"}) {
        Reply r = admin.get(bad);
        EXPECT_EQ(r.status, 500) << bad << "\n" << r.body;
        EXPECT_EQ(r.body.find("host ["), std::string::npos) << bad;
    }
    // A host outside the viewer's roles: the page says so in plain words and shows nothing of the host.
    WebClient viewer = client("viewer");
    Reply refused = viewer.get("/reports/uptime/host/" + std::to_string(ids[1]));
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.has("You may not view this host.")) << refused.body;
    EXPECT_EQ(refused.body.find("host ["), std::string::npos) << refused.body;
    // The overview names the agents' user by the id of its name, beside the id of the user who asks.
    Reply overview = admin.get("/reports/uptime/");
    EXPECT_EQ(overview.status, 200);
    EXPECT_NE(overview.body.find("overview user " + std::to_string(value("SELECT id FROM users WHERE uname='admin'")) + " agents " +
                                 std::to_string(value("SELECT id FROM name WHERE name='vigil'"))),
              std::string::npos)
        << overview.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, Uptime, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
