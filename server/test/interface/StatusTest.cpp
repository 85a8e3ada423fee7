// Host status through the running server on each dialect, over hosts made by posted agent reports
// whose names hold quotes, backslashes, control bytes and "</script>": the host list with its paging,
// sort fields and directions and filters, one host's details, the summary, what a user with "View" on
// some hosts sees, the pages and the /api/2 twins. Every JSON answer is read by python3's parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "descriptions/Codes.hpp"
#include "marlo/PreparedStatement.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

/** Host names, control bytes among them: the agents report plain names, and the test sets these in the
 *  database before the server starts again. */
const char *const Names[] = {"quote\"host", "back\\slash\\\\host", "ctl\x01\x1f\x7f\t\nend", "</script><b>x", "Plain-Host"};
constexpr int Hosts = 5;

class Status : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        home->start();
        for (int i = 0; i < Hosts; i++) {
            AgentReportOptions o;
            o.vigilid = "agent-" + std::to_string(i);
            o.localhostname = "host-" + std::to_string(i);
            o.services = 10 + i;
            o.seed = 7 + i;
            // Hosts 0 and 1 in a group of their own; host 3 has a service that is gone (0x200) and one
            // that failed: its LED differs from the others'.
            if (i < 2)
                o.hostgroups = {"pair"};
            if (i == 3)
                o.events = {AgentEvent{agentServiceName(o, 2), 0x200, 1, 1, Filesystem, "filesystem does not exist"}};
            std::string answer;
            ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << i << " " << answer;
        }
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", Hosts));
        for (int i = 0; i < Hosts; i++)
            ids[i] = hostId("agent-" + std::to_string(i));
        // The control bytes go into the name's row while the server is stopped; it reads them at start.
        ASSERT_EQ(home->stop(), 0);
        {
            marlo::ConnectionPool pool(url);
            pool.start();
            marlo::Connection con = pool.getConnectionOrException();
            for (int i = 0; i < Hosts; i++) {
                marlo::PreparedStatement &p = con.prepareStatement("UPDATE name SET name=? WHERE name=?;");
                p.setString(1, Names[i]);
                p.setString(2, ("host-" + std::to_string(i)).c_str());
                p.execute();
            }
        }
        beforeStart();
        home->start();
    }
    /** What a test sets in the database before the server starts again. */
    virtual void beforeStart() {}

    /** The list answer, parsed; fails the test when it is no JSON. */
    JsonText list(WebClient &c, const std::string &query, int status = 200) {
        Reply r = c.get("/api/2/status/hosts/list?" + query);
        EXPECT_EQ(r.status, status) << query << "\n" << r.body;
        JsonText j = json(r.body);
        EXPECT_TRUE(j.ok()) << j.error() << "\n" << r.body;
        return j;
    }
    /** The host names of a list answer in order. */
    static std::vector<std::string> names(const JsonText &j) {
        std::vector<std::string> v;
        for (int i = 0; i < j.size("/records"); i++)
            v.push_back(j.str("/records/" + std::to_string(i) + "/hostname"));
        return v;
    }
    std::string id(int i) const { return std::to_string(ids[i]); }

    long long ids[Hosts] = {};
};

TEST_P(Status, HostListNamesPagingAndTwins) {
    WebClient admin = client();
    JsonText all = list(admin, "results=100");
    ASSERT_EQ(all.size("/records"), Hosts);
    EXPECT_EQ(all.num("/totalRecords"), Hosts);
    EXPECT_EQ(all.num("/recordsReturned"), Hosts);
    EXPECT_EQ(all.num("/pageSize"), 100);
    EXPECT_EQ(all.num("/startIndex"), 0);
    EXPECT_EQ(all.str("/sort"), "led");
    EXPECT_EQ(all.str("/dir"), "desc");
    // Every name comes back byte for byte, and none breaks out of a script element.
    std::vector<std::string> got = names(all), want(std::begin(Names), std::end(Names));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (int i = 0; i < Hosts; i++) {
        std::string at = "/records/" + std::to_string(i);
        EXPECT_GT(all.num(at + "/id"), 0);
        EXPECT_NE(all.raw(at + "/cpu"), "<missing>");
        EXPECT_EQ(all.num(at + "/statusid"), 0);
        EXPECT_EQ(all.num(at + "/heartbeat"), 1);
    }
    Reply raw = admin.get("/status/hosts/list");
    EXPECT_EQ(raw.body.find("</script>"), std::string::npos) << raw.body;
    EXPECT_EQ(raw.body.find('\x01'), std::string::npos);
    // The default page: 15 from 0.
    JsonText page = list(admin, "");
    EXPECT_EQ(page.num("/pageSize"), 15);
    EXPECT_EQ(names(page), names(all));
    // startindex 2 with results 1 is the third host; the total still counts every match.
    JsonText third = list(admin, "results=1&startindex=2");
    EXPECT_EQ(names(third), std::vector<std::string>{names(all)[2]});
    EXPECT_EQ(third.num("/totalRecords"), Hosts);
    EXPECT_EQ(third.num("/recordsReturned"), 1);
    JsonText middle = list(admin, "results=2&startindex=1");
    EXPECT_EQ(names(middle), (std::vector<std::string>{names(all)[1], names(all)[2]}));
    JsonText beyond = list(admin, "startindex=10");
    EXPECT_EQ(beyond.size("/records"), 0);
    EXPECT_EQ(beyond.num("/totalRecords"), Hosts);
    // The twins are one servlet: the same answer on both paths; gzip when asked, the same inside.
    EXPECT_EQ(admin.get("/status/hosts/list?results=3").body, admin.get("/api/2/status/hosts/list?results=3").body);
    Reply zipped = admin.get("/status/hosts/list?results=3", {"-H", "Accept-Encoding: gzip"});
    EXPECT_NE(zipped.head.find("Content-Encoding: gzip"), std::string::npos) << zipped.head;
    EXPECT_EQ(WebClient::inflated(zipped), admin.get("/status/hosts/list?results=3").body);
    // Paging refusals.
    for (const char *bad : {"results=0", "startindex=-1"}) {
        JsonText e = list(admin, bad, 500);
        EXPECT_EQ(e.str("/error"), std::string("ServletException: Invalid &#39;") + (bad[0] == 'r' ? "results" : "startindex") +
                                       "&#39; parameter: " + std::string(strchr(bad, '=') + 1))
            << bad;
    }
}

TEST_P(Status, EverySortFieldAndDirection) {
    WebClient admin = client();
    const struct {
        const char *word;
        const char *field;
        const char *key; // the record's member the order follows
        bool text;
    } fields[] = {{"led", "led", "led", false},         {"Hostname", "hostname", "hostname", true},
                  {"events", "events", "events", false}, {"CPU", "cpu", "cpu", false},
                  {"m", "mem", "mem", false},            {"status", "status", "status", true}};
    for (const auto &f : fields)
        for (const char *dir : {"asc", "D"}) {
            SCOPED_TRACE(std::string(f.word) + " " + dir);
            JsonText j = list(admin, std::string("sort=") + f.word + "&dir=" + dir);
            bool descending = tolower(dir[0]) == 'd';
            EXPECT_EQ(j.str("/sort"), f.field);
            EXPECT_EQ(j.str("/dir"), descending ? "desc" : "asc");
            ASSERT_EQ(j.size("/records"), Hosts);
            for (int i = 1; i < Hosts; i++) {
                std::string a = "/records/" + std::to_string(i - 1) + "/", b = "/records/" + std::to_string(i) + "/";
                int c;
                if (f.text)
                    c = j.str(a + f.key).compare(j.str(b + f.key));
                else
                    c = j.num(a + f.key) < j.num(b + f.key) ? -1 : j.num(a + f.key) > j.num(b + f.key) ? 1 : 0;
                if (descending)
                    c = -c;
                EXPECT_LE(c, 0) << i;
                // ties by name ascending
                if (c == 0) {
                    EXPECT_LE(j.str(a + "hostname").compare(j.str(b + "hostname")), 0) << i;
                }
            }
        }
    JsonText bad = list(admin, "sort=xyz", 500);
    EXPECT_EQ(bad.str("/error"), "ServletException: Invalid &#39;sort&#39; parameter value: xyz");
    JsonText badDir = list(admin, "dir=up", 500);
    EXPECT_EQ(badDir.str("/error"), "ServletException: Invalid &#39;dir&#39; parameter value: up");
}

TEST_P(Status, Filters) {
    WebClient admin = client();
    auto count = [&](const std::string &query) { return list(admin, query).num("/totalRecords"); };
    // hostid: several values; empty ones are skipped, not taken as "no filter on anything".
    EXPECT_EQ(count("hostid=" + id(0) + "&hostid=" + id(4)), 2);
    EXPECT_EQ(count("hostid=&hostid=" + id(4)), 1);
    EXPECT_EQ(names(list(admin, "hostid=&hostid=" + id(4))), std::vector<std::string>{Names[4]});
    EXPECT_EQ(count("hostid="), Hosts);
    EXPECT_EQ(count("hostid=999999999"), 0);
    // hostpattern: a part of the name, without regard to case.
    EXPECT_EQ(names(list(admin, "hostpattern=PLAIN")), std::vector<std::string>{"Plain-Host"});
    EXPECT_EQ(names(list(admin, "hostpattern=%22")), std::vector<std::string>{Names[0]});
    EXPECT_EQ(count("hostpattern=nothing-like-it"), 0);
    // hostgroupid: the members of the named groups; a group that does not exist admits nobody.
    long long pair = value("SELECT id FROM hostgroup WHERE nameid IN (SELECT id FROM name WHERE name='pair')");
    ASSERT_GT(pair, 0);
    EXPECT_EQ(count("hostgroupid=" + std::to_string(pair)), 2);
    EXPECT_EQ(count("hostgroupid=&hostgroupid=" + std::to_string(pair) + "&hostid=" + id(1)), 1);
    EXPECT_EQ(count("hostgroupid=987654321"), 0);
    // led: the hosts whose LED is one of the values; each LED counted once over the values 0 to 3.
    JsonText all = list(admin, "results=100");
    std::map<int, int> byLed;
    for (int i = 0; i < Hosts; i++)
        byLed[static_cast<int>(all.num("/records/" + std::to_string(i) + "/led"))]++;
    EXPECT_GE(byLed.size(), 2u) << "the failing host's LED differs";
    int sum = 0;
    for (int led = 0; led <= 3; led++) {
        int n = static_cast<int>(count("led=" + std::to_string(led)));
        EXPECT_EQ(n, byLed[led]) << led;
        sum += n;
    }
    EXPECT_EQ(sum, Hosts);
    EXPECT_EQ(count("led=&led=0&led=1&led=2&led=3"), Hosts);
    for (const char *bad : {"4", "-1"}) {
        JsonText e = list(admin, std::string("led=") + bad, 500);
        EXPECT_EQ(e.str("/error"), std::string("ServletException: Invalid LED parameter: ") + bad);
    }
    // The summary takes hostid and hostgroupid too.
    JsonText s = json(admin.get("/status/hosts/summary?hostgroupid=" + std::to_string(pair)).body);
    int total = 0;
    for (int i = 0; i < 6; i++)
        total += static_cast<int>(s.num("/status/" + std::to_string(i) + "/data"));
    EXPECT_EQ(total, 2);
    JsonText none = json(admin.get("/status/hosts/summary?hostgroupid=987654321").body);
    EXPECT_EQ(none.size("/status"), 0);
    EXPECT_EQ(none.num("/system"), 2);
}

TEST_P(Status, HostDetailsAndGoneServices) {
    WebClient admin = client();
    Reply r = admin.get("/status/hosts/get?id=" + id(3));
    EXPECT_EQ(r.status, 200);
    JsonText j = json(r.body);
    ASSERT_TRUE(j.ok()) << j.error() << "\n" << r.body;
    EXPECT_EQ(j.raw("/records/serviceactions"), "btrue");
    EXPECT_EQ(j.str("/records/host/name"), Names[3]);
    EXPECT_EQ(j.num("/records/host/id"), ids[3]);
    EXPECT_EQ(j.str("/records/host/platform/name"), "Linux");
    EXPECT_EQ(j.str("/records/host/vigil/id"), "agent-3");
    EXPECT_EQ(j.str("/records/host/vigil/controlfile"), "/etc/agentrc");
    EXPECT_EQ(j.num("/records/host/cpu/count"), 8);
    // The report's 13 services and the agent's own.
    EXPECT_EQ(j.num("/totalRecords"), 14);
    EXPECT_EQ(j.str("/sort"), "type");
    // The gone service (0x200) prints no statistics; the others print theirs.
    int gone = 0, withStatistics = 0;
    for (int i = 0; i < j.size("/records/host/services"); i++) {
        std::string at = "/records/host/services/" + std::to_string(i);
        if (j.str(at + "/name") == "filesystem-2") {
            gone++;
            EXPECT_EQ(j.size(at + "/statistics"), 0);
        } else if (j.size(at + "/statistics") > 0) {
            withStatistics++;
        }
        EXPECT_NE(j.str(at + "/every"), "<missing>");
    }
    EXPECT_EQ(gone, 1);
    EXPECT_GT(withStatistics, 5);
    // The System service carries the host's own name: escaped like every other string.
    bool system = false;
    for (int i = 0; i < j.size("/records/host/services"); i++)
        system |= j.str("/records/host/services/" + std::to_string(i) + "/name") == std::string("</script><b>x");
    EXPECT_TRUE(system);
    EXPECT_EQ(r.body.find("</script>"), std::string::npos);
    // Paging, patterns and LEDs of services; refusals.
    JsonText one = json(admin.get("/status/hosts/get?id=" + id(3) + "&servicepattern=FILESYSTEM-2&results=5").body);
    EXPECT_EQ(one.num("/totalRecords"), 1);
    EXPECT_EQ(one.str("/records/host/services/0/name"), "filesystem-2");
    JsonText bad = json(admin.get("/status/hosts/get?id=987654321").body);
    EXPECT_EQ(bad.str("/error"), "Host 987654321 does not exist");
    JsonText sortBad = json(admin.get("/status/hosts/get?id=" + id(3) + "&sort=q").body);
    EXPECT_EQ(sortBad.str("/error"), "ServletException: Invalid &#39;sort&#39; parameter value: q");
    JsonText ledBad = json(admin.get("/status/hosts/get?id=" + id(3) + "&led=9").body);
    EXPECT_EQ(ledBad.str("/error"), "ServletException: Invalid LED parameter: 9");
    for (const char *letter : {"l", "T", "n", "S", "e"}) {
        JsonText sorted = json(admin.get("/status/hosts/get?id=" + id(3) + "&sort=" + letter + "&dir=asc").body);
        EXPECT_TRUE(sorted.ok()) << letter;
        EXPECT_EQ(sorted.num("/totalRecords"), 14) << letter;
        EXPECT_EQ(sorted.str("/dir"), "asc");
    }
}

TEST_P(Status, SummaryLabelsAndSystemDigit) {
    WebClient admin = client();
    Reply r = admin.get("/status/hosts/summary");
    JsonText j = json(r.body);
    ASSERT_TRUE(j.ok()) << j.error() << "\n" << r.body;
    const char *labels[] = {"failed", "services failed", "some services failed/unmonitored", "ok", "inactive", "ignored"};
    ASSERT_EQ(j.size("/status"), 6);
    int total = 0;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(j.str("/status/" + std::to_string(i) + "/label"), labels[i]);
        total += static_cast<int>(j.num("/status/" + std::to_string(i) + "/data"));
    }
    EXPECT_EQ(total, Hosts);
    // One host has a failed service among working ones, the rest are fine: "1".
    EXPECT_EQ(j.num("/status/2/data"), 1) << r.body;
    EXPECT_EQ(j.num("/status/3/data"), Hosts - 1) << r.body;
    EXPECT_EQ(j.num("/system"), 1);
    EXPECT_EQ(admin.get("/api/2/status/hosts/summary").body, r.body);
}

// A user whose role grants "View" on two of the five hosts sees those two, and counts only them.
class StatusForViewer : public Status {
    void beforeStart() override {
        addUser(1001, "viewer", {2}, {ids[1], ids[4]});
        addUser(1002, "nobody", {1});
    }
};

TEST_P(StatusForViewer, ViewOnTwoOfFiveHosts) {
    WebClient viewer = client("viewer"), nobody = client("nobody");
    JsonText j = list(viewer, "results=100");
    EXPECT_EQ(j.num("/totalRecords"), 2);
    std::vector<std::string> seen = names(j);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = {Names[1], Names[4]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(list(viewer, "hostid=" + id(0) + "&hostid=" + id(1)).num("/totalRecords"), 1);
    JsonText s = json(viewer.get("/status/hosts/summary").body);
    EXPECT_EQ(s.num("/status/3/data") + s.num("/status/2/data"), 2);
    JsonText detail = json(viewer.get("/status/hosts/get?id=" + id(4)).body);
    EXPECT_EQ(detail.raw("/records/serviceactions"), "bfalse");
    JsonText refused = json(viewer.get("/status/hosts/get?id=" + id(0)).body);
    EXPECT_EQ(refused.str("/error"), "ServletException: Permission denied to host " + id(0));
    // No View at all: an empty list and a summary with nothing in it.
    EXPECT_EQ(list(nobody, "").num("/totalRecords"), 0);
    JsonText empty = json(nobody.get("/status/hosts/summary").body);
    EXPECT_EQ(empty.size("/status"), 0);
    EXPECT_EQ(empty.num("/system"), 2);
}

TEST_P(Status, PagesAndUnknownEnds) {
    WebClient admin = client();
    EXPECT_EQ(admin.get("/index.csp").body, "dashboard user=7 admin=1\n");
    EXPECT_EQ(admin.post("/index.csp").body, "dashboard user=7 admin=1\n");
    EXPECT_EQ(admin.get("/status/hosts/").body, "hosts index user=7 admin=1\n");
    EXPECT_EQ(admin.get("/api/2/status/hosts/anything").body, "hosts index user=7 admin=1\n");
    EXPECT_EQ(admin.get("/status/hosts/detail?id=" + id(2)).body, "hosts detail user=7 admin=1 id=" + id(2) + "\n");
    EXPECT_EQ(admin.get("/status/hosts/detail").body, "hosts index user=7 admin=1\n");
    // A host deleted since the link was made, or never there: no page, the 404.
    ASSERT_EQ(admin.post("/admin/hosts/delete", {"id=" + id(3)}).status, 200);
    for (std::string gone : {id(3), std::string("987654321")}) {
        Reply page = admin.get("/status/hosts/detail?id=" + gone);
        EXPECT_EQ(page.status, 404) << gone << "\n" << page.body;
        EXPECT_NE(page.body.find("Host " + gone + " does not exist: it may have been deleted."), std::string::npos) << page.body;
    }
    Reply post = admin.post("/status/hosts/detail");
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(post.body, "{\"error\":\"No such service\"}");
    // The services answer POST as GET.
    EXPECT_EQ(admin.post("/status/hosts/list", {"results=2"}).body, admin.get("/status/hosts/list?results=2").body);
}

// What a host shows after the server stopped and started again, before its agent reports once more:
// the state its services had at the last report, and no reading made up for values that live in
// memory only (live averages, scalars, the agent's uptime); a failed port test reads as none.
class StatusAcrossRestart : public InterfaceServer {
protected:
    /** The service of that name in a host-details answer, as its path; "" when absent. */
    static std::string serviceAt(const JsonText &j, const std::string &name) {
        for (int i = 0; i < j.size("/records/host/services"); i++) {
            std::string at = "/records/host/services/" + std::to_string(i);
            if (j.str(at + "/name") == name)
                return at;
        }
        return "";
    }
    /** The value of the service's statistic of the type, raw ("n0.12", "null"). */
    static std::string statistic(const JsonText &j, const std::string &service, int type) {
        for (int i = 0; i < j.size(service + "/statistics"); i++) {
            std::string at = service + "/statistics/" + std::to_string(i);
            if (j.num(at + "/type") == type)
                return j.raw(at + "/value");
        }
        return "<missing>";
    }
};

TEST_P(StatusAcrossRestart, ServiceStatesAndReadingsBeforeTheNextReport) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-restart";
    o.localhostname = "restart-host";
    o.services = 3; // the system, process-1, filesystem-2
    o.poll = 3600;
    // A port test that failed: the agent sends -1 for its response time.
    o.extraServices = "<service name=\"www\"><type>4</type><status>0</status><monitor>1</monitor><monitormode>0</monitormode>"
                      "<port><hostname>www.example.org</hostname><portnumber>443</portnumber><request><![CDATA[/]]></request>"
                      "<protocol>HTTP</protocol><type>TCP</type><responsetime>-1</responsetime></port></service>\n";
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
    long long host = hostId(o.vigilid);
    ASSERT_TRUE(eventually(services(host), 5)) << home->errorLog();
    // The next report of the same incarnation: process-1 fails (512, does not exist) and filesystem-2 is no
    // longer monitored; nothing else of the host changes.
    o.seed = 2;
    std::string process = agentServiceName(o, 1), filesystem = agentServiceName(o, 2);
    o.events = {AgentEvent{process, EventKind_Existence, EventState_Failed, Action_Alert, ServiceType_Process,
                           "process is not running", o.incarnation + 10}};
    std::string report = agentReport(o);
    size_t at = report.find("<monitor>1</monitor>", report.find("<service name=\"" + filesystem + "\">"));
    ASSERT_NE(at, std::string::npos);
    report.replace(at, 20, "<monitor>0</monitor>");
    ASSERT_EQ(post(report), 200) << home->errorLog();
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event WHERE hostid=" + std::to_string(host), 1)) << home->errorLog();
    EXPECT_EQ(home->stop(), 0) << home->output();
    std::string h = std::to_string(host);
    EXPECT_EQ(value("SELECT s.status FROM service s, name n WHERE s.nameid=n.id AND n.name='" + process + "' AND s.hostid=" + h),
              EventKind_Existence);
    EXPECT_EQ(value("SELECT s.monitoringstate FROM service s, name n WHERE s.nameid=n.id AND n.name='" + filesystem +
                    "' AND s.hostid=" + h),
              0);
    EXPECT_EQ(value("SELECT servicedown FROM host WHERE id=" + h), 1);

    home->start();
    WebClient admin = client();
    JsonText j = json(admin.get("/api/2/status/hosts/get?id=" + h).body);
    ASSERT_TRUE(j.ok()) << j.error();
    std::string failed = serviceAt(j, process), unmonitored = serviceAt(j, filesystem), system = serviceAt(j, "restart-host"),
                www = serviceAt(j, "www");
    ASSERT_FALSE(failed.empty() || unmonitored.empty() || system.empty() || www.empty());
    EXPECT_EQ(j.num(failed + "/led"), 0) << j.str(failed + "/status");
    EXPECT_EQ(j.num(unmonitored + "/monitorstate"), 0);
    EXPECT_EQ(j.str(unmonitored + "/status"), "Not monitored");
    EXPECT_EQ(j.str("/records/host/status"), "2 out of 4 services are available, 1 not monitored");
    // Live values have not come since the start: none is shown as 0.
    EXPECT_EQ(j.raw("/records/host/vigil/uptime"), "null");
    EXPECT_EQ(statistic(j, system, 1), "null"); // cpu usage user, a live average
    EXPECT_EQ(statistic(j, system, 5), "null"); // memory usage in kB, a scalar
    EXPECT_EQ(statistic(j, www, 15), "null");
    JsonText list = json(admin.get("/api/2/status/hosts/list?hostid=" + h).body);
    EXPECT_EQ(list.raw("/records/0/cpu"), "null");
    EXPECT_EQ(list.raw("/records/0/mem"), "null");

    // The next report brings them; the failed port test reads as not measured (-1), not as 0.
    o.events.clear();
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    j = json(admin.get("/api/2/status/hosts/get?id=" + h).body);
    system = serviceAt(j, "restart-host");
    www = serviceAt(j, "www");
    EXPECT_EQ(j.raw("/records/host/vigil/uptime").substr(0, 1), "s");
    EXPECT_EQ(statistic(j, system, 1).substr(0, 1), "n");
    EXPECT_EQ(statistic(j, system, 5).substr(0, 1), "n");
    EXPECT_EQ(statistic(j, www, 15), "n-1.0");
    list = json(admin.get("/api/2/status/hosts/list?hostid=" + h).body);
    EXPECT_GE(list.num("/records/0/cpu"), 0);
    EXPECT_GE(list.num("/records/0/mem"), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatusAcrossRestart, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, Status, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, StatusForViewer, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
