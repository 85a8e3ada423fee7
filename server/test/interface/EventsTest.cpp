// The events report through the running server on each dialect, over events raised by posted agent
// reports and a seeded table that includes the events of a deleted host: filters, sort letters, a walk
// of all pages against the count the database's own client finds, "active" 1 and 2, details with
// notes, the summary's series, the note checks, dismissing, what a user sees with "View" on some hosts
// or none, and users whose names are SQL: each sees exactly their own undismissed active events.
// Every JSON answer is read by python3's parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "marlo/PreparedStatement.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

constexpr long long FirstEvent = 6000000000LL;
constexpr int Seeded = 36;
/** A host id no host row has: its events stay after the host was deleted. */
constexpr long long GoneHost = 5999999999LL;

/** Users whose names are SQL, made with bound values, each no longer than a login name may be (20
 *  bytes); each has "View" on every host. */
const char *const Hostile[] = {"\\' OR 1=1#", "' OR '1'='1", "x' UNION SELECT 1--"};
constexpr long long HostileId = 1100;

class Events : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        for (const char *d : {"docroot/reports", "docroot/reports/events"})
            mkdir(home->home.file(d).c_str(), 0755);
        writeFile(home->home.file("docroot/reports/events/index.csp"), "events index\n");
        writeFile(home->home.file("docroot/reports/events/details.csp"), "events details\n");
        home->start();
        for (int i = 0; i < 2; i++) {
            AgentReportOptions o;
            o.vigilid = "agent-" + std::to_string(i);
            o.localhostname = "host-" + std::to_string(i);
            o.services = 4;
            o.seed = 3 + i;
            o.events = {AgentEvent{agentServiceName(o, 1), 0x200, 1, 1, 3, "raised \"by\" a report"}};
            std::string answer;
            ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << answer;
        }
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event", 2));
        ids[0] = hostId("agent-0");
        ids[1] = hostId("agent-1");
        ASSERT_EQ(home->stop(), 0);
        seed();
        home->start();
    }

    void seed() {
        long long service0 = value("SELECT nameid FROM service WHERE hostid=" + std::to_string(ids[0]) + " ORDER BY id LIMIT 1");
        long long service1 = value("SELECT nameid FROM service WHERE hostid=" + std::to_string(ids[1]) + " ORDER BY id LIMIT 1");
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        for (int i = 0; i < Seeded; i++) {
            marlo::PreparedStatement &p = con.prepareStatement(
                "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event,"
                " state, action, message, active, hasnotice) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, 1, ?, ?, 0)");
            p.setLLong(1, FirstEvent + i);
            p.setLLong(2, i % 3 == 2 ? GoneHost : ids[i % 3]);
            p.setLLong(3, 1700000000LL + (i / 2) * 100); // pairs share a second: the usec and id orders count
            p.setLLong(4, i);
            p.setLLong(5, i % 2 ? service1 : service0);
            p.setInt(6, i % 4);
            p.setInt(7, i % 5 ? 0x1 : 0x200);
            p.setInt(8, i % 3);
            p.setString(9, ("msg " + std::string(1, static_cast<char>('a' + (i * 7) % 26)) + " \"q\" \\ " + std::to_string(i)).c_str());
            p.setInt(10, i % 4 ? 1 : 0);
            p.execute();
        }
        // Users: one with View on host 0, one with View on no host, and the hostile names.
        addUser(1000, "viewer", {2}, {ids[0]});
        addUser(1001, "blind", {1});
        for (int u = 0; u < 3; u++) {
            long long id = HostileId + u;
            std::string i = std::to_string(id);
            marlo::PreparedStatement &p = con.prepareStatement(
                "INSERT INTO users (id, uname, password, fullname, refresh) SELECT ?, ?, password, 'x', 0 FROM users WHERE uname='admin'");
            p.setLLong(1, id);
            p.setString(2, Hostile[u]);
            p.execute();
            con.execute("INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (%lld, 'role %lld', '', 0, 1, 0)", id, id);
            con.execute("INSERT INTO rolerow (id, roleid) VALUES (%lld, %lld)", id, id);
            con.execute("INSERT INTO rolerowpermission (rolerowid, permission) VALUES (%lld, 2)", id);
            con.execute("INSERT INTO userroles (userid, roleid) VALUES (%lld, %lld)", id, id);
            // Each dismissed a different few active events.
            for (int e = u + 1; e < Seeded; e += 4 + u)
                con.execute("INSERT INTO eventfilter (eventid, userid) VALUES (%lld, %lld)", FirstEvent + e, id);
        }
    }

    JsonText call(WebClient &c, const std::string &path, int status = 200) {
        Reply r = c.get("/api/2/reports/events/" + path);
        EXPECT_EQ(r.status, status) << path << "\n" << r.body;
        JsonText j = json(r.body);
        EXPECT_TRUE(j.ok()) << j.error() << "\n" << r.body;
        return j;
    }
    /** The error text without the exception's name, with quotes as the client would show them. */
    static std::string error(const JsonText &j) {
        std::string e = replaced(j.str("/error"), "&#39;", "'");
        return e.rfind("ServletException: ", 0) == 0 ? e.substr(18) : e;
    }
    static std::vector<long long> eventIds(const JsonText &j) {
        std::vector<long long> v;
        for (int i = 0; i < j.size("/records"); i++)
            v.push_back(static_cast<long long>(j.num("/records/" + std::to_string(i) + "/id")));
        return v;
    }
    /** Every row of the filter, page by page (page size 7). */
    std::vector<long long> walk(WebClient &c, const std::string &query, int *total = nullptr) {
        std::vector<long long> all;
        for (int start = 0;; start += 7) {
            JsonText j = call(c, "list?results=7&startindex=" + std::to_string(start) + "&" + query);
            if (total)
                *total = static_cast<int>(j.num("/totalRecords"));
            std::vector<long long> page = eventIds(j);
            all.insert(all.end(), page.begin(), page.end());
            if (page.size() < 7 || start > 400)
                return all;
        }
    }
    /** COUNT(*) run by the database's own command-line client. */
    long long clientCount(const std::string &where) {
        std::string sql = "SELECT COUNT(*) FROM event WHERE " + where;
        std::string dialect = GetParam(), script;
        if (dialect == "sqlite")
            script = "sqlite3 \"$2\" \"$3\"";
        else if (dialect == "postgresql")
            script = "pg_split_password \"$2\"; psql -X -q -At -d \"$pg_target\" -c \"$3\"";
        else
            script = "mysql_options \"$2\" \"$4\"; \"$(mysql_client)\" --defaults-extra-file=\"$4\" -N -B \"$mysql_database\" -e \"$3\"";
        std::string target = dialect == "sqlite" ? home->home.file("db/corvan.db") : url;
        std::string out;
        int rc = run(home->home, {"bash", "-c", "die() { echo \"$*\" >&2; exit 1; }; source \"$1\"; " + script, "count",
                                  source("scripts/db-url.sh"), target, sql, home->home.file("client.cnf")},
                     &out);
        EXPECT_EQ(rc, 0) << out;
        return atoll(out.c_str());
    }

    long long ids[2] = {};
};

TEST_P(Events, FiltersSortsAndPagesMatchTheDatabaseCount) {
    WebClient admin = client();
    // The default: 15 from 0, newest first; the total counts the reported and seeded events, the
    // deleted host's included.
    JsonText first = call(admin, "list");
    EXPECT_EQ(first.num("/pageSize"), 15);
    EXPECT_EQ(first.num("/recordsReturned"), 15);
    EXPECT_EQ(first.str("/sort"), "date");
    EXPECT_EQ(first.str("/dir"), "desc");
    EXPECT_EQ(first.num("/totalRecords"), Seeded + 2);
    const std::string h0 = std::to_string(ids[0]), h1 = std::to_string(ids[1]);
    const std::vector<std::pair<std::string, std::string>> filters = {
        {"", "1=1"},
        {"hostid=" + h0, "hostid=" + h0},
        {"hostid=" + h0 + "&hostid=" + h1, "hostid IN (" + h0 + "," + h1 + ")"},
        {"servicetype=2", "servicetype=2"},
        {"eventtype=512", "event=512"},
        {"state=1", "state=1"},
        {"datefrom=1700000500&dateto=1700001200", "collectedsec>=1700000500 AND collectedsec<=1700001200"},
        {"active=1", "active=1"},
        {"active=1&state=2&hostid=" + h1, "active=1 AND state=2 AND hostid=" + h1},
        {"servicenameid=" + std::to_string(value("SELECT service_nameid FROM event WHERE id=" + std::to_string(FirstEvent + 1))),
         "service_nameid=" + std::to_string(value("SELECT service_nameid FROM event WHERE id=" + std::to_string(FirstEvent + 1)))},
    };
    // The whole unfiltered list walked page by page under each sort letter (many rows share their sort
    // values): no row twice, none missing. Each filter's count and rows against the database client.
    for (const char *sort : {"date", "Hostname", "servicename", "e", "note"}) {
        int total = -1;
        std::vector<long long> rows = walk(admin, std::string("sort=") + sort + "&dir=asc", &total);
        std::set<long long> distinct(rows.begin(), rows.end());
        EXPECT_EQ(total, Seeded + 2) << sort;
        EXPECT_EQ(static_cast<int>(distinct.size()), Seeded + 2) << sort;
        EXPECT_EQ(rows.size(), distinct.size()) << sort;
    }
    for (const auto &[query, where] : filters) {
        JsonText j = call(admin, "list?results=100&" + query);
        long long expected = clientCount(where);
        EXPECT_EQ(j.num("/totalRecords"), expected) << query;
        EXPECT_EQ(j.size("/records"), expected) << query;
        // Newest first.
        for (int i = 1; i < j.size("/records"); i++)
            EXPECT_GE(std::stoll(j.str("/records/" + std::to_string(i - 1) + "/date")),
                      std::stoll(j.str("/records/" + std::to_string(i) + "/date")));
    }
    // Sorting by "event" orders by the message text.
    JsonText byMessage = call(admin, "list?results=100&sort=e&dir=asc");
    for (int i = 1; i < byMessage.size("/records"); i++)
        EXPECT_LE(byMessage.str("/records/" + std::to_string(i - 1) + "/event"), byMessage.str("/records/" + std::to_string(i) + "/event"));
    // Rows carry their values, the deleted host's with an empty name.
    // An administrator may name a host that is gone and gets its events.
    JsonText gone = call(admin, "list?results=100&hostid=" + std::to_string(GoneHost));
    EXPECT_EQ(gone.num("/totalRecords"), clientCount("hostid=" + std::to_string(GoneHost)));
    EXPECT_EQ(gone.num("/totalRecords"), Seeded / 3);
    JsonText all = call(admin, "list?results=100&sort=date&dir=asc");
    bool sawGone = false;
    for (int i = 0; i < all.size("/records"); i++) {
        std::string at = "/records/" + std::to_string(i);
        if (all.num(at + "/hostid") == GoneHost) {
            sawGone = true;
            EXPECT_EQ(all.str(at + "/hostname"), "");
        }
    }
    EXPECT_TRUE(sawGone);
    // A bad sort letter and a value that is no number are refused.
    EXPECT_EQ(error(call(admin, "list?sort=x", 500)), "Invalid 'sort' parameter value: x");
    EXPECT_EQ(call(admin, "list?state=1%20OR%201=1", 200).num("/totalRecords"), clientCount("state=1"));
    call(admin, "list?servicetype=abc", 500);
}

TEST_P(Events, ViewersSeeTheirHostsOnly) {
    WebClient viewer = client("viewer");
    const std::string h0 = std::to_string(ids[0]);
    int total = -1;
    std::vector<long long> rows = walk(viewer, "", &total);
    EXPECT_EQ(total, clientCount("hostid=" + h0));
    EXPECT_EQ(static_cast<long long>(rows.size()), total);
    JsonText denied = call(viewer, "list?hostid=" + std::to_string(ids[1]), 500);
    EXPECT_EQ(error(denied), "Permission denied for host " + std::to_string(ids[1]));
    // Another host's event is not there for get, dismiss or a note.
    long long foreign = FirstEvent + 1; // host 1
    EXPECT_EQ(error(call(viewer, "get?id=" + std::to_string(foreign), 500)),
              "Event with id " + std::to_string(foreign) + " doesn't exist");
    Reply d = viewer.post("/api/2/reports/events/dismiss", {"id=" + std::to_string(foreign)});
    EXPECT_EQ(d.status, 500) << d.body;
    Reply n = viewer.post("/api/2/reports/events/notice", {"id=" + std::to_string(foreign), "notice=mine"});
    EXPECT_EQ(n.status, 500) << n.body;
    EXPECT_EQ(value("SELECT COUNT(*) FROM eventfilter WHERE userid=1000"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM eventnotice"), 0);
    EXPECT_EQ(value("SELECT hasnotice FROM event WHERE id=" + std::to_string(foreign)), 0);
    // No viewable host: an empty list and empty series.
    WebClient blind = client("blind");
    JsonText none = call(blind, "list");
    EXPECT_EQ(none.num("/totalRecords"), 0);
    EXPECT_EQ(none.size("/records"), 0);
    JsonText s = call(blind, "summary");
    EXPECT_EQ(s.size("/events"), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s.size("/events/" + std::to_string(i) + "/data"), 0);
}

TEST_P(Events, DetailsNotesDismissAndSummary) {
    WebClient admin = client();
    const std::string id = std::to_string(FirstEvent + 5);
    // Note checks: too long, not an id, missing.
    const struct {
        std::vector<std::string> fields;
        std::string error;
    } Refused[] = {
        {{"id=" + id, "notice=" + std::string(10241, 'n')}, "notice: the input is too long (max 10240 characters)"},
        {{"id=12345678901234567890", "notice=x"}, "id: 12345678901234567890 is invalid"},
        {{"id=12a", "notice=x"}, "id: 12a is invalid"},
        {{"id=", "notice=x"}, "id: the field is required"},
    };
    for (const auto &c : Refused) {
        Reply r = admin.post("/api/2/reports/events/notice", c.fields);
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(error(json(r.body)), c.error);
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM eventnotice"), 0);
    // Two notes, the longest allowed one with quotes and a backslash.
    std::string longNote = std::string(10236, 'n') + "\"\\'<";
    ASSERT_EQ(admin.post("/reports/events/notice", {"id=" + id, "notice=first"}).status, 200);
    ASSERT_EQ(admin.post("/api/2/reports/events/notice", {"id=" + id, "notice=" + longNote}).status, 200);
    EXPECT_EQ(admin.post("/api/2/reports/events/notice", {"id=" + id, "notice="}).status, 200);
    JsonText d = call(admin, "get?id=" + id);
    EXPECT_EQ(d.num("/id"), FirstEvent + 5);
    EXPECT_EQ(d.num("/hostid"), GoneHost);
    EXPECT_EQ(d.str("/host"), "");
    EXPECT_EQ(d.str("/date"), "1700000200");
    EXPECT_EQ(d.str("/message"), "msg j \"q\" \\ 5");
    EXPECT_EQ(d.num("/eventstate"), 2);
    ASSERT_EQ(d.size("/note"), 2);
    EXPECT_EQ(d.str("/note/0/uname") + d.str("/note/1/uname"), "adminadmin");
    std::set<std::string> notes = {d.str("/note/0/message"), d.str("/note/1/message")};
    EXPECT_EQ(notes, (std::set<std::string>{"first", longNote}));
    EXPECT_EQ(error(call(admin, "get", 500)), "Event id required");
    EXPECT_EQ(error(call(admin, "get?id=42", 500)), "Event with id 42 doesn't exist");
    JsonText listed = call(admin, "list?sort=note&results=1");
    EXPECT_EQ(listed.num("/records/0/note"), 1);
    // Dismiss: POST only; hides the event from "active" 2 and from nobody else; a second time is no row more.
    for (const char *path : {"/reports/events/dismiss", "/api/2/reports/events/notice"})
        EXPECT_EQ(admin.post(path, {"id=" + id, "notice=x"}, false).status, 403) << path;
    Reply get = admin.get("/api/2/reports/events/dismiss?id=" + id);
    EXPECT_EQ(get.status, 405) << get.body;
    EXPECT_EQ(value("SELECT COUNT(*) FROM eventfilter WHERE userid=1"), 0) << get.body;
    int before = static_cast<int>(call(admin, "list?active=2").num("/totalRecords"));
    EXPECT_EQ(before, clientCount("active=1"));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(admin.post("/reports/events/dismiss", {"id=" + id}).status, 200);
    EXPECT_EQ(value("SELECT COUNT(*) FROM eventfilter WHERE userid=(SELECT id FROM users WHERE uname='admin')"), 1);
    std::vector<long long> active2 = walk(admin, "active=2");
    EXPECT_EQ(static_cast<int>(active2.size()), before - 1);
    EXPECT_EQ(std::count(active2.begin(), active2.end(), FirstEvent + 5), 0);
    EXPECT_EQ(call(admin, "list?active=1").num("/totalRecords"), before);
    // Pages and an unknown POST.
    EXPECT_NE(admin.get("/reports/events/details?id=" + id).body.find("events details"), std::string::npos);
    EXPECT_NE(admin.get("/reports/events/").body.find("events index"), std::string::npos);
    EXPECT_EQ(admin.post("/api/2/reports/events/details", {"id=" + id}).status, 404);
}

// A note's limit counts characters, as the other forms do: two-byte letters are taken up to 10240 of
// them, one more is refused.
TEST_P(Events, NoteLimitCountsCharacters) {
    WebClient admin = client();
    const std::string id = std::to_string(FirstEvent + 5);
    auto letters = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "\xc3\xa9"; // é
        return s;
    };
    Reply over = admin.post("/api/2/reports/events/notice", {"id=" + id, "notice=" + letters(10241)});
    EXPECT_EQ(over.status, 500) << over.body;
    EXPECT_EQ(error(json(over.body)), "notice: the input is too long (max 10240 characters)");
    EXPECT_EQ(value("SELECT COUNT(*) FROM eventnotice"), 0);
    for (int n : {6000, 10240}) {
        Reply r = admin.post("/api/2/reports/events/notice", {"id=" + id, "notice=" + letters(n)});
        EXPECT_EQ(r.status, 200) << n << " letters: " << r.body.substr(0, 200);
    }
    JsonText d = call(admin, "get?id=" + id);
    ASSERT_EQ(d.size("/note"), 2);
    std::set<std::string> notes = {d.str("/note/0/message"), d.str("/note/1/message")};
    EXPECT_EQ(notes, (std::set<std::string>{letters(6000), letters(10240)}));
}

TEST_P(Events, SummaryHasThreeSeriesInHalfHourBuckets) {
    home->stop();
    long long now = time(nullptr), bucket = now - now % 1800;
    // Start-up counts the events table into statistics_events: failures in the current half-hour on
    // both hosts (3 on host 0, 4 on host 1), a change an hour before.
    auto event = [&](int n, long long host, long long sec, int state) {
        execute("INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event,"
                " state, action, message, active, hasnotice) VALUES (" + std::to_string(FirstEvent + 100 + n) + ", " +
                std::to_string(host) + ", 0, " + std::to_string(sec) + ", 0, 0, 0, 1, " + std::to_string(state) +
                ", 1, 'm', 1, 0)");
    };
    for (int n = 0; n < 7; n++)
        event(n, ids[n < 3 ? 0 : 1], bucket, 1);
    event(7, ids[0], bucket - 3600, 2);
    home->start();
    WebClient admin = client();
    JsonText s = call(admin, "summary");
    ASSERT_EQ(s.size("/events"), 3);
    EXPECT_EQ(s.str("/events/0/label"), "Failed");
    EXPECT_EQ(s.str("/events/1/label"), "Changed");
    EXPECT_EQ(s.str("/events/2/label"), "Succeeded");
    EXPECT_EQ(s.num("/dateto") - s.num("/datefrom"), 86400);
    // The seeded failures are the newest bucket of the series.
    int failed = s.size("/events/0/data");
    ASSERT_GE(failed, 1) << "statistics_events rows were not read";
    EXPECT_EQ(s.num("/events/0/data/" + std::to_string(failed - 1) + "/0"), bucket);
    EXPECT_GE(s.num("/events/0/data/" + std::to_string(failed - 1) + "/1"), 7);
}

TEST_P(Events, UsersNamedLikeSqlSeeExactlyTheirOwnActiveEvents) {
    for (int u = 0; u < 3; u++) {
        WebClient c(*home, "hostile-" + std::to_string(u));
        ASSERT_TRUE(c.login(Hostile[u], Password)) << Hostile[u];
        std::string id = std::to_string(HostileId + u);
        std::vector<long long> rows = walk(c, "active=2");
        long long expected = clientCount("active=1 AND id NOT IN (SELECT eventid FROM eventfilter WHERE userid=" + id + ")");
        EXPECT_EQ(static_cast<long long>(rows.size()), expected) << Hostile[u];
        EXPECT_EQ(call(c, "list?active=2").num("/totalRecords"), expected) << Hostile[u];
        EXPECT_LT(expected, clientCount("active=1")) << "each has dismissed some";
        std::set<long long> got(rows.begin(), rows.end());
        for (int e = 0; e < Seeded; e++) {
            bool dismissed = value("SELECT COUNT(*) FROM eventfilter WHERE eventid=" + std::to_string(FirstEvent + e) +
                                   " AND userid=" + id) > 0;
            EXPECT_EQ(got.count(FirstEvent + e) == 1, e % 4 != 0 && !dismissed) << Hostile[u] << " " << e;
        }
        // A note keeps the name as it stands.
        ASSERT_EQ(c.post("/api/2/reports/events/notice", {"id=" + std::to_string(FirstEvent + 1), "notice=n" + id}).status, 200);
        JsonText d = call(c, "get?id=" + std::to_string(FirstEvent + 1));
        ASSERT_EQ(d.size("/note"), u + 1);
        bool mine = false;
        for (int i = 0; i <= u; i++)
            mine |= d.str("/note/" + std::to_string(i) + "/uname") == Hostile[u];
        EXPECT_TRUE(mine) << Hostile[u];
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Events, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
