// The alert rules administration through a running corvan on each dialect, as the pages and API clients
// use it: form login, the session's CSRF token on every POST, curl as the client. Rules are created,
// changed, switched and deleted with rows and actions of every code, and the tables read after each
// step; the rule manager acts on every change at the next event of a posted agent report. The try-outs
// send real messages to the scripted mail server and to prosody, and run real programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "../notification/SMTPPeer.hpp"
#include "../notification/XMPPServer.hpp"
#include "descriptions/Codes.hpp"
#include "support/InterfaceServer.hpp"
#include "support/OlderOptions.hpp"

namespace corvan::test {
namespace {

// The rule table and each of its child tables.
const std::map<std::string, std::string> ChildTables = {
    {"rule", "SELECT COUNT(*) FROM rule"},
    {"rulerow", "SELECT COUNT(*) FROM rulerow"},
    {"rulerowhost", "SELECT COUNT(*) FROM rulerowhost"},
    {"rulerowhostgroup", "SELECT COUNT(*) FROM rulerowhostgroup"},
    {"rulerowservice", "SELECT COUNT(*) FROM rulerowservice"},
    {"rulerowservicegroup", "SELECT COUNT(*) FROM rulerowservicegroup"},
    {"rulerowstate", "SELECT COUNT(*) FROM rulerowstate"},
    {"rulerowevent", "SELECT COUNT(*) FROM rulerowevent"},
    {"actionrow", "SELECT COUNT(*) FROM actionrow"},
    {"actionrowtarget", "SELECT COUNT(*) FROM actionrowtarget"},
    {"actionrowoption", "SELECT COUNT(*) FROM actionrowoption"},
    {"actionqueue", "SELECT COUNT(*) FROM actionqueue"},
};

class AlertRules : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        // The administrator (id 7) can be a target of the mail and instant-message actions.
        execute("UPDATE users SET email='admin@example.org', imname='admin@localhost', imtype='Jabber' WHERE id=7");
        execute("UPDATE messageformat SET senderaddress='alerts@monitor.example' WHERE id IN (1, 2)");
    }

    /** The error text of a JSON error answer. */
    std::string error(const Reply &r) {
        JsonText v = json(r.body);
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << r.body;
        return v.str("/error");
    }
    /** The rows of the rules and of every child table of theirs, on one connection. */
    std::map<std::string, long long> counts() {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        std::map<std::string, long long> n;
        for (const auto &[table, sql] : ChildTables) {
            marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
            n[table] = r.next() ? r.getLLong(1) : -1;
        }
        return n;
    }
    /** A created alert service's id. */
    long long alertService(WebClient &admin, const std::string &name, const std::string &script) {
        Reply r = admin.post("/admin/alert/service/create", {"name=" + name, "script=" + script});
        EXPECT_EQ(r.status, 200) << r.body;
        return (long long)json(r.body).num("/id");
    }
    /** The one action of a rule form with a row that matches every event. */
    static std::vector<std::string> oneAction(const std::string &description, int code, const std::string &target,
                                              const std::vector<std::string> &more = {}) {
        std::vector<std::string> form = {"description=" + description, "operator=0", "rulerowscount=1", "actionrowscount=1",
                                         "action0=" + std::to_string(code), "repetition0=0", "timeout0=30",
                                         "targets0=" + target};
        form.insert(form.end(), more.begin(), more.end());
        return form;
    }
    /** The agent's first report, then one report per failing service, each carrying one event. */
    void events(AgentReportOptions &o, std::initializer_list<int> failing) {
        if (!reported_) {
            ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
        }
        reported_ = true;
        for (int index : failing) {
            o.seed++;
            o.events = {AgentEvent{agentServiceName(o, index), EventKind_Existence, EventState_Failed, Action_Alert,
                                   ServiceType_Process, "process is not running", 1700000000 + index}};
            ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
        }
    }
    static AgentReportOptions agent() {
        AgentReportOptions o;
        o.vigilid = "agent-rules";
        o.services = 6;
        o.poll = 3600;
        return o;
    }
    static std::string lines(const std::string &file) { return vrel::test::fileExists(file) ? readFile(file) : ""; }

    bool reported_ = false;
};

TEST_P(AlertRules, CreateUpdateSwitchAndDelete) {
    addHosts({11, 12});
    addHostGroups({21});
    addNames({31, 41});
    home->start();
    WebClient admin = client();
    long long service = alertService(admin, "pager", "true");
    std::map<std::string, long long> empty = counts();

    // A rule with two rows and an action of every code.
    std::vector<std::string> form = {"description=night <shift> \"ops\"", "operator=1", "rulerowscount=2",
                                     "hosts0=11", "hosts0=12", "hostgroups0=21", "services0=31", "servicegroups0=41",
                                     "states0=1", "states0=2", "events0=1", "states1=0", "actionrowscount=6"};
    const std::vector<std::pair<int, std::string>> targets = {
        {0, "7"}, {1, "ops@example.org"}, {2, "7"}, {3, "alice@localhost"}, {4, "logger -t corvan"}, {5, std::to_string(service)}};
    for (size_t i = 0; i < targets.size(); i++) {
        std::string n = std::to_string(i);
        form.insert(form.end(), {"action" + n + "=" + std::to_string(targets[i].first), "repetition" + n + "=" + std::to_string(60 * i),
                                 "timeout" + n + "=" + std::to_string(i), "targets" + n + "=" + targets[i].second});
    }
    form.push_back("options4=A=1; B = two");
    Reply created = admin.post("/admin/alerts/create", form);
    ASSERT_EQ(created.status, 200) << created.body;
    long long id = (long long)json(created.body).num("/id");
    ASSERT_GT(id, 0) << created.body;
    std::map<std::string, long long> n = counts();
    std::map<std::string, long long> expected = {{"rulerow", 2}, {"rulerowhost", 2}, {"rulerowhostgroup", 1}, {"rulerowservice", 1},
                                                 {"rulerowservicegroup", 1}, {"rulerowstate", 3}, {"rulerowevent", 1},
                                                 {"actionrow", 6}, {"actionrowtarget", 6}, {"actionrowoption", 1}, {"actionqueue", 0}};
    for (const auto &[table, rows] : expected)
        EXPECT_EQ(n[table] - empty[table], rows) << table;

    // The listing, as the rule manager has it after the change.
    Reply list = admin.get("/admin/alerts/list");
    ASSERT_EQ(list.status, 200) << list.body;
    JsonText v = json(WebClient::inflated(list));
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << WebClient::inflated(list);
    ASSERT_EQ(v.size(""), 1);
    EXPECT_EQ(v.num("/0/id"), id);
    EXPECT_EQ(v.str("/0/description"), "night <shift> \"ops\"");
    EXPECT_EQ(v.raw("/0/active"), "btrue");
    EXPECT_EQ(v.num("/0/operator"), 1);
    ASSERT_EQ(v.size("/0/rulerows"), 2);
    EXPECT_EQ(v.size("/0/rulerows/0/hosts"), 2);
    EXPECT_EQ(v.str("/0/rulerows/0/hostgroups/0"), "21");
    EXPECT_EQ(v.str("/0/rulerows/0/servicegroups/0"), "41");
    EXPECT_EQ(v.size("/0/rulerows/0/states"), 2);
    EXPECT_EQ(v.str("/0/rulerows/1/states/0"), "0");
    EXPECT_EQ(v.size("/0/rulerows/1/hosts"), 0);
    ASSERT_EQ(v.size("/0/actionrows"), 6);
    for (int i = 0; i < 6; i++) {
        std::string a = "/0/actionrows/" + std::to_string(i) + "/";
        int code = std::stoi(v.str(a + "action"));
        EXPECT_EQ(v.num(a + "repetition"), 60 * code);
        EXPECT_EQ(v.num(a + "timeout"), code);
        EXPECT_EQ(v.str(a + "targets/0"), targets[code].second) << code;
        if (code == 4) {
            EXPECT_EQ(v.str(a + "options/0/name"), "environment");
            EXPECT_EQ(v.str(a + "options/0/value"), "A=1; B = two");
        }
    }
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/alerts/list?id=" + std::to_string(id)))).size(""), 1);
    EXPECT_EQ(WebClient::inflated(admin.get("/admin/alerts/list?id=42")), "[]");

    // Names are unique: a second rule may not take it, the rule itself keeps it through an update.
    Reply again = admin.post("/admin/alerts/create", oneAction("night <shift> \"ops\"", 1, "x@example.org"));
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(error(again), "ServletException: Rule exists already. Please choose another name");
    Reply day = admin.post("/admin/alerts/create", oneAction("day", 1, "day@example.org"));
    ASSERT_EQ(day.status, 200) << day.body;
    std::vector<std::string> rewrite = oneAction("night <shift> \"ops\"", 4, "logger rewritten");
    rewrite.push_back("id=" + std::to_string(id));
    Reply updated = admin.post("/admin/alerts/update", rewrite);
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.body, "");
    Reply taken = admin.post("/admin/alerts/update", oneAction("day", 4, "logger rewritten", {"id=" + std::to_string(id)}));
    EXPECT_EQ(error(taken), "ServletException: Rule exists already. Please choose another name");
    // The rewrite left only its new rows: one row and one action for each of the two rules.
    n = counts();
    expected = {{"rulerow", 2}, {"rulerowhost", 0}, {"rulerowhostgroup", 0}, {"rulerowservice", 0}, {"rulerowservicegroup", 0},
                {"rulerowstate", 0}, {"rulerowevent", 0}, {"actionrow", 2}, {"actionrowtarget", 2}, {"actionrowoption", 0}};
    for (const auto &[table, rows] : expected)
        EXPECT_EQ(n[table] - empty[table], rows) << table;
    v = json(WebClient::inflated(admin.get("/admin/alerts/list?id=" + std::to_string(id))));
    EXPECT_EQ(v.str("/0/actionrows/0/targets/0"), "logger rewritten");
    EXPECT_EQ(v.num("/0/operator"), 0);

    // Switched off, its queued actions go; on again, it keeps none of them.
    long long action = value("SELECT id FROM actionrow WHERE ruleid=" + std::to_string(id));
    execute("INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (" + std::to_string(action) +
            ", 1, 0, 4000000000)");
    Reply off = admin.post("/admin/alerts/updateactive", {"id=" + std::to_string(id), "active=0"});
    EXPECT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(value("SELECT COUNT(*) FROM actionqueue"), 0);
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/alerts/list?id=" + std::to_string(id)))).raw("/0/active"), "bfalse");
    EXPECT_EQ(admin.post("/admin/alerts/updateactive", {"id=" + std::to_string(id), "active=1"}).status, 200);
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/alerts/list?id=" + std::to_string(id)))).raw("/0/active"), "btrue");
    Reply noId = admin.post("/admin/alerts/updateactive", {"active=0"});
    EXPECT_EQ(noId.status, 400);
    EXPECT_EQ(error(noId), "Missing required rule id");

    // Deleted with everything of it, queued actions included.
    execute("INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (" + std::to_string(action) +
            ", 1, 0, 4000000000)");
    for (const std::string &rule : {std::to_string(id), std::to_string((long long)json(day.body).num("/id"))}) {
        Reply deleted = admin.post("/admin/alerts/delete", {"id=" + rule});
        EXPECT_EQ(deleted.status, 200) << deleted.body;
        EXPECT_EQ(deleted.body, "");
    }
    EXPECT_EQ(counts(), empty);
    EXPECT_EQ(value("SELECT COUNT(*) FROM rule"), 0);
    EXPECT_EQ(WebClient::inflated(admin.get("/admin/alerts/list")), "[]");

    const struct {
        const char *path;
        std::vector<std::string> form;
        int status;
        const char *error;
    } refused[] = {
        {"/admin/alerts/update", {"description=x"}, 500, "ServletException: Missing required rule id parameter"},
        {"/admin/alerts/update", {"id=987654321", "description=x"}, 500, "ServletException: Rule 987654321 not found"},
        {"/admin/alerts/delete", {}, 500, "ServletException: Missing required rule id parameter"},
        {"/admin/alerts/create", {"operator=0"}, 500, "ServletException: Please set the rule name"},
        {"/admin/alerts/rename", {"id=1"}, 404, "No such service"},
    };
    for (const auto &c : refused) {
        Reply r = admin.post(c.path, c.form);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(error(r), c.error) << c.path;
    }
}

// Every invalid target, action code and oversized list refuses the whole rule: nothing of it is stored,
// not even the rows and actions before the one that failed.
TEST_P(AlertRules, AnInvalidPartRollsTheWholeRuleBack) {
    std::vector<long long> hosts;
    for (long long id = 1; id <= 100; id++)
        hosts.push_back(id);
    addHosts(hosts);
    home->start();
    WebClient admin = client();
    long long service = alertService(admin, "pager", "true");
    std::map<std::string, long long> before = counts();
    auto many = [](const std::string &name, int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++)
            v.push_back(name + "=" + std::to_string(i + 1));
        return v;
    };
    const struct {
        int code;
        std::string target;
        std::vector<std::string> more;
        std::string error;
    } cases[] = {
        {0, "987654321", {}, "Invalid user"},
        {0, "admin", {}, "Invalid user"},
        {2, "987654321", {}, "Invalid user"},
        {1, "no address", {}, "Invalid email address"},
        {1, "ops@example.org\r\nRCPT TO:<x@example.org>", {}, "Invalid email address"},
        {3, "alice @localhost", {}, "Invalid jabber id"},
        {4, "", {}, "Invalid Program"},
        {5, "-1", {}, "Invalid Alert Service"},
        {5, "pager", {}, "Invalid Alert Service"},
        {5, std::to_string(service + 1000), {}, "Invalid Alert Service"},
        {6, "x", {}, "Invalid action: 6"},
        {-1, "x", {}, "Invalid action: -1"},
        {1, "ops@example.org", {"rulerowscount=101"}, "Too many rule rows (max 100)"},
        {1, "ops@example.org", {"actionrowscount=101"}, "Too many action rows (max 100)"},
        {1, "ops@example.org", many("hosts1", 101), "Too many values in hosts1 (max 100)"},
        {1, "ops@example.org", many("targets1", 101), "Too many values in targets1 (max 100)"},
        {1, "ops@example.org", many("options1", 101), "Too many values in options1 (max 100)"},
        {1, "ops@example.org", {"states0=failed"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.target + " " + c.error);
        // A valid first row and action, then the part under test.
        std::vector<std::string> form = {"description=broken", "rulerowscount=2", "hosts0=5", "states0=1",
                                         "actionrowscount=2", "action0=1", "targets0=first@example.org",
                                         "action1=" + std::to_string(c.code), "targets1=" + c.target};
        for (const std::string &field : c.more) {
            std::string name = field.substr(0, field.find('=') + 1);
            if (name == "rulerowscount=" || name == "actionrowscount=")
                std::erase_if(form, [&](const std::string &f) { return f.rfind(name, 0) == 0; });
            form.push_back(field);
        }
        Reply r = admin.post("/admin/alerts/create", form);
        EXPECT_EQ(r.status, 500) << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error(r), "ServletException: " + c.error);
        }
        EXPECT_EQ(counts(), before);
    }
    // Exactly the limits pass.
    std::vector<std::string> full = many("hosts0", 100);
    for (const std::string &f : many("targets0", 100))
        full.push_back("targets0=" + std::to_string(1000 + std::stoi(f.substr(9))) + "@example.org");
    full.insert(full.end(), {"description=full", "rulerowscount=100", "actionrowscount=1", "action0=1"});
    Reply r = admin.post("/admin/alerts/create", full);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(value("SELECT COUNT(*) FROM rulerow") - before["rulerow"], 100);
    EXPECT_EQ(value("SELECT COUNT(*) FROM rulerowhost") - before["rulerowhost"], 100);
    EXPECT_EQ(value("SELECT COUNT(*) FROM actionrowtarget") - before["actionrowtarget"], 100);
}

// An id that nothing can have, or that no host, group or name has, and a state or event kind that the
// engine does not know, are refused with 400 by create and update alike, and nothing of the rule is
// stored or changed: such a value once stopped every later reload and the next start.
TEST_P(AlertRules, ValuesThatNameNothingAreRefusedWith400) {
    addHosts({11});
    addHostGroups({21});
    addNames({31, 41});
    home->start();
    WebClient admin = client();
    // A valid rule, and the form of its update with a valid first row.
    std::vector<std::string> form = {"description=kept", "rulerowscount=2", "hosts0=11",   "hostgroups0=21",
                                     "services0=31",     "servicegroups0=41", "states0=1", "events0=1",
                                     "actionrowscount=1", "action0=1",        "targets0=ops@example.org"};
    Reply created = admin.post("/admin/alerts/create", form);
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = "id=" + std::to_string((long long)json(created.body).num("/id"));
    std::string listed = WebClient::inflated(admin.get("/admin/alerts/list"));
    std::map<std::string, long long> before = counts();
    const Refusal refusals[] = {
        {"hosts1=-5", "Unknown host id -5 in hosts1"},
        {"hosts1=0", "Unknown host id 0 in hosts1"},
        {"hosts1=987654", "Unknown host id 987654 in hosts1"},
        {"hostgroups1=-1", "Unknown host group id -1 in hostgroups1"},
        {"hostgroups1=987654", "Unknown host group id 987654 in hostgroups1"},
        {"hostgroups1=11", "Unknown host group id 11 in hostgroups1"},
        {"services1=-1", "Unknown service name id -1 in services1"},
        {"services1=987654", "Unknown service name id 987654 in services1"},
        {"servicegroups1=-3", "Unknown service group name id -3 in servicegroups1"},
        {"servicegroups1=987654", "Unknown service group name id 987654 in servicegroups1"},
        {"states1=-1", "Unknown event state -1 in states1"},
        {"states1=5", "Unknown event state 5 in states1"},
        {"events1=-1", "Unknown event kind -1 in events1"},
        {"events1=3", "Unknown event kind 3 in events1"},
    };
    for (const Refusal &r : refusals)
        for (const char *path : {"/admin/alerts/create", "/admin/alerts/update"}) {
            SCOPED_TRACE(std::string(path) + " " + r.field);
            std::vector<std::string> fields = with(with(form, "description=" + std::string(path)), r.field);
            if (std::string(path) == "/admin/alerts/update")
                fields.push_back(id);
            Reply a = admin.post(path, fields);
            EXPECT_EQ(a.status, 400) << a.body;
            EXPECT_EQ(error(a), r.error);
            EXPECT_EQ(counts(), before);
        }
    EXPECT_EQ(WebClient::inflated(admin.get("/admin/alerts/list")), listed) << "the rule as it was";
    EXPECT_EQ(value("SELECT COUNT(*) FROM rule"), 1);
    // Still in force: the rules reload and the server starts again.
    Reply again = admin.post("/admin/alerts/create", with(form, "description=second"));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(home->errorLog().find("n >= 0"), std::string::npos) << home->errorLog();
}

// A database written by hand or by an older release, with a rule row and a role grant that hold
// negative ids: the server starts, logs each once (not at every reload), leaves out the rule (which
// would queue for every event) and the grant (which, without its host, would cover every host), and
// every other rule and grant works.
TEST_P(AlertRules, RowsThatCannotBeReadAreLeftOutAndTheServerStarts) {
    std::string good = home->home.file("good.txt"), bad = home->home.file("bad.txt");
    auto rule = [&](long long id, const char *name, int op, const std::string &file) {
        std::string i = std::to_string(id);
        execute("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (" + i + ", 0, 0, '" + name +
                "', 1, " + std::to_string(op) + ")");
        execute("INSERT INTO rulerow (id, ruleid) VALUES (" + std::to_string(id + 1) + ", " + i + ")");
        execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + std::to_string(id + 2) + ", " + i +
                ", 4, 0, 30)");
        execute("INSERT INTO actionrowtarget (actionrowid, target) VALUES (" + std::to_string(id + 2) + ", 'echo \"$VIGIL_SERVICE\" >> " +
                file + "')");
    };
    rule(900030, "unreadable", 1, bad);
    execute("INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (900031, -1)");
    execute("INSERT INTO rulerowhost (rulerowid, hostid) VALUES (900031, -5)");
    rule(900040, "good", 0, good);
    addUser(1001, "narrow", {2}, {-1}); // View on host -1 only
    addUser(1002, "wide", {2});         // View on every host
    home->start();
    AgentReportOptions o = agent();
    events(o, {1});
    ASSERT_TRUE(waitUntil([&] { return lines(good) == agentServiceName(o, 1) + "\n"; }, 40)) << lines(good) << home->errorLog();

    WebClient narrow = client("narrow", Password), wide = client("wide", Password);
    auto visible = [&](WebClient &c) {
        Reply r = c.get("/status/hosts/list");
        EXPECT_EQ(r.status, 200) << r.body;
        return (int)json(WebClient::inflated(r)).num("/totalRecords");
    };
    EXPECT_EQ(visible(narrow), 0) << "the unreadable grant grants nothing";
    EXPECT_EQ(visible(wide), 1);
    // Reloads of the rules and the roles.
    WebClient admin = client();
    ASSERT_EQ(admin.post("/admin/alerts/create", oneAction("another", 1, "ops@example.org")).status, 200);
    ASSERT_EQ(admin.post("/admin/roles/create", {"name=another", "admin=0", "active=1"}).status, 200);
    EXPECT_EQ(visible(narrow), 0);
    events(o, {2});
    ASSERT_TRUE(waitUntil([&] { return lines(good) == agentServiceName(o, 1) + "\n" + agentServiceName(o, 2) + "\n"; }, 40))
        << lines(good) << home->errorLog();
    EXPECT_EQ(lines(bad), "");
    std::string log = home->errorLog();
    for (const std::string &line : {std::string("Rule 900030 is not used: its row 900031 lists "),
                                    std::string("Role 1001: grant 1001 is not used: it lists host id -1")}) {
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << line << "\n" << log;
    }
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/alerts/list"))).size(""), 2) << "good and another";
}

// A database made before the options of an action had their id: the start adds the column, once. The
// editor writes the pairs in the order given, so that of two with one name the later reaches the program.
TEST_P(AlertRules, OptionsAreWrittenInTheOrderGivenAlsoInAnOlderDatabase) {
    execute("ALTER TABLE actionrowoption DROP COLUMN id");
    home->start();
    EXPECT_EQ(vrel::test::occurrences(home->output(), "Added the column id"), 1u) << home->output();
    std::string file = home->home.file("pairs.txt");
    WebClient admin = client();
    Reply created = admin.post("/admin/alerts/create", oneAction("ordered", 4, "echo \"A=$A B=$B\" >> " + file,
                                                                 {"options0=A=early", "options0=B=1", "options0=A=late"}));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(column("SELECT value FROM actionrowoption ORDER BY id"), "A=early,B=1,A=late");
    AgentReportOptions o = agent();
    events(o, {1});
    ASSERT_TRUE(waitUntil([&] { return lines(file) == "A=late B=1\n"; }, 40)) << lines(file) << home->errorLog();
    ASSERT_EQ(home->stop(), 0) << home->output();
    home->start();
    EXPECT_EQ(vrel::test::occurrences(home->output(), "Added the column id"), 0u) << home->output();
}

// A database of a server that read an action's options in the database's own order of rows, which
// updates, vacuums and rebuilds had set apart from the order written (support/OlderOptions.hpp). The
// start gives them ids in the order that server read them: the editor lists them so, a save of what it
// lists keeps it, and each program gets the pair that won before.
TEST_P(AlertRules, OptionsKeepTheOrderAnOlderServerReadThemIn) {
    constexpr int Rules = 20;
    std::string file = home->home.file("pairs.txt");
    execute("ALTER TABLE actionrowoption DROP COLUMN id");
    std::vector<long long> actions;
    for (int i = 0; i < Rules; i++) {
        std::string rule = std::to_string(900000 + 10 * i), action = std::to_string(900000 + 10 * i + 2);
        execute("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (" + rule +
                ", 0, 0, 'older-" + std::to_string(i) + "', 1, 0)");
        execute("INSERT INTO rulerow (id, ruleid) VALUES (" + std::to_string(900000 + 10 * i + 1) + ", " + rule + ")");
        execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (" + action + ", " + rule + ", 4, 0, 30)");
        execute("INSERT INTO actionrowtarget (actionrowid, target) VALUES (" + action + ", 'echo \"older-" + std::to_string(i) +
                " $A\" >> " + file + "')");
        actions.push_back(900000 + 10 * i + 2);
    }
    OlderOptions::write(GetParam(), actions, [this](const std::string &sql) { execute(sql); });
    std::vector<std::string> before;
    int apart = 0;
    for (long long action : actions) {
        before.push_back(column(OlderOptions::readBefore(action)));
        apart += before.back() != "A=early,B=1,A=late";
    }
    ASSERT_GE(apart, 5) << "the database keeps most actions' rows in the order written";
    home->start();
    EXPECT_EQ(vrel::test::occurrences(home->output(), "Added the column id"), 1u) << home->output();
    WebClient admin = client();

    // The editor's list: each rule's options, found by its name.
    auto listed = [&] {
        std::vector<std::string> options(Rules);
        JsonText v = json(WebClient::inflated(admin.get("/admin/alerts/list")));
        EXPECT_TRUE(v.ok()) << v.error();
        for (int r = 0; r < v.size(""); r++) {
            std::string at = "/" + std::to_string(r);
            int i = std::stoi(v.str(at + "/description").substr(6));
            for (int o = 0; o < v.size(at + "/actionrows/0/options"); o++)
                options[i] += (o ? "," : "") + v.str(at + "/actionrows/0/options/" + std::to_string(o) + "/value");
        }
        return options;
    };
    EXPECT_EQ(listed(), before);

    // Each saved as the editor shows it, half of them.
    for (int i = 0; i < Rules; i += 2) {
        std::vector<std::string> form = oneAction("older-" + std::to_string(i), 4,
                                                  "echo \"older-" + std::to_string(i) + " $A\" >> " + file,
                                                  {"id=" + std::to_string(900000 + 10 * i)});
        std::string shown = listed()[i];
        for (size_t at = 0, end; at < shown.size(); at = end + 1) {
            end = std::min(shown.find(',', at), shown.size());
            form.push_back("options0=" + shown.substr(at, end - at));
        }
        Reply saved = admin.post("/admin/alerts/update", form);
        ASSERT_EQ(saved.status, 200) << saved.body;
    }
    EXPECT_EQ(listed(), before);

    // One event: every rule's program, with the pairs of its action.
    AgentReportOptions o = agent();
    events(o, {1});
    ASSERT_TRUE(waitUntil([&] { return vrel::test::occurrences(lines(file), "\n") == (size_t)Rules; }, 60))
        << lines(file) << home->errorLog();
    std::string ran = lines(file);
    for (int i = 0; i < Rules; i++) {
        std::string line = "older-" + std::to_string(i) + " " + OlderOptions::winner(before[i], "A") + "\n";
        EXPECT_NE(ran.find(line), std::string::npos) << line << " in\n" << ran;
    }
}

// The rule manager acts on each change at the next event: a new rule runs its program, a rewritten one
// its new program, one switched off nothing (not even later), one switched on again its program, and a
// deleted one nothing.
TEST_P(AlertRules, TheRuleManagerActsOnEachChangeAtTheNextEvent) {
    home->start();
    WebClient admin = client();
    std::string a = home->home.file("a.txt"), b = home->home.file("b.txt"), c = home->home.file("c.txt");
    Reply created = admin.post("/admin/alerts/create", oneAction("watch", 4, "echo \"$VIGIL_SERVICE\" >> " + a));
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = "id=" + std::to_string((long long)json(created.body).num("/id"));
    AgentReportOptions o = agent();
    events(o, {1});
    ASSERT_TRUE(waitUntil([&] { return lines(a) == agentServiceName(o, 1) + "\n"; }, 40)) << lines(a) << home->errorLog();

    std::vector<std::string> rewrite = oneAction("watch", 4, "echo \"$VIGIL_SERVICE\" >> " + b, {id});
    ASSERT_EQ(admin.post("/admin/alerts/update", rewrite).status, 200);
    events(o, {2});
    ASSERT_TRUE(waitUntil([&] { return lines(b) == agentServiceName(o, 2) + "\n"; }, 40)) << lines(b) << home->errorLog();

    ASSERT_EQ(admin.post("/admin/alerts/updateactive", {id, "active=0"}).status, 200);
    events(o, {3});
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event", 3));
    ASSERT_EQ(admin.post("/admin/alerts/updateactive", {id, "active=1"}).status, 200);
    events(o, {4});
    // The event of the time it was off was never queued, so only the next one follows.
    ASSERT_TRUE(waitUntil([&] { return lines(b) != agentServiceName(o, 2) + "\n"; }, 40)) << home->errorLog();
    EXPECT_EQ(lines(b), agentServiceName(o, 2) + "\n" + agentServiceName(o, 4) + "\n");

    ASSERT_EQ(admin.post("/admin/alerts/delete", {id}).status, 200);
    // A second rule witnesses that the next event was handled.
    ASSERT_EQ(admin.post("/admin/alerts/create", oneAction("witness", 4, "echo \"$VIGIL_SERVICE\" >> " + c)).status, 200);
    events(o, {5});
    ASSERT_TRUE(waitUntil([&] { return lines(c) == agentServiceName(o, 5) + "\n"; }, 40)) << lines(c) << home->errorLog();
    EXPECT_EQ(lines(a), agentServiceName(o, 1) + "\n");
    EXPECT_EQ(lines(b), agentServiceName(o, 2) + "\n" + agentServiceName(o, 4) + "\n");
}

// An alert program still running at the stop (here with a program of its own in the background): the
// stop gives it a bounded time, then ends its process group and frees it. The stop ends well, with no
// leak and no program left behind, and the log names the program that was ended.
TEST_P(AlertRules, AProgramStillRunningAtTheStopIsEndedAndFreed) {
    home->start();
    std::string started = home->home.file("started.pid");
    WebClient admin = client();
    std::string program = "sleep 60 & echo $! > " + started + ".tmp; mv " + started + ".tmp " + started + "; wait";
    Reply created = admin.post("/admin/alerts/create", oneAction("long", 4, program));
    ASSERT_EQ(created.status, 200) << created.body;
    AgentReportOptions o = agent();
    events(o, {1});
    ASSERT_TRUE(waitUntil([&] { return !lines(started).empty(); }, 40)) << home->errorLog();
    int background = atoi(lines(started).c_str());
    ASSERT_GT(background, 0);
    EXPECT_EQ(home->stop(), 0) << home->output();
    std::string log = home->errorLog() + home->output();
    EXPECT_NE(log.find("still runs at the stop after 10 s -- killing its process group"), std::string::npos) << log;
    // Ended, or a zombie that nobody reaps yet.
    auto gone = [&] {
        std::string stat = lines("/proc/" + std::to_string(background) + "/stat");
        size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
    };
    EXPECT_TRUE(waitUntil(gone, 10)) << "the alert program's background program outlived the server";
    if (!gone())
        kill(background, SIGKILL);
}

// Mail (action 1) reaches the scripted mail server and an instant message (action 3) a prosody account,
// from a rule made through the interface and a posted report's failing event; the try-out sends format
// 2's test message to both the same way, and refuses what is neither.
TEST_P(AlertRules, AlertsAndTestMessagesReachRealPeers) {
    SMTPPeer mail;
    XMPPServer xmpp({"corvan@localhost", "alice@localhost", "bob@localhost"});
    home->setServerXml(replaced(home->serverXml(), "<Host name=\"localhost\" appBase=\".\">",
                                "<Host name=\"localhost\" appBase=\".\"><SSLClientConfig><CACertificatePath path=\"" +
                                    xmpp.ca() + "\"/></SSLClientConfig>"));
    execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES (900001, 'localhost', " +
            std::to_string(mail.starttls) + ", '', '', 0, 1)");
    execute("INSERT INTO jabberserver (id, hostname, port, uname, password, isdefault) VALUES (900002, 'localhost', " +
            std::to_string(xmpp.port()) + ", 'corvan@localhost', '" + XMPPServer::Password + "', 1)");
    execute("UPDATE messagequeue SET flush=1");
    home->start();
    WebClient admin = client();

    // The try-outs first: nothing else is sent yet.
    Reply sent = admin.post("/admin/alerts/testmessage", {"action=1", "targets=ops@example.org", "targets=night@example.org"});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.body, "Message sent to ops@example.org, night@example.org:\nSuccess");
    ASSERT_TRUE(waitUntil([&] { return mail.messages() == 1; }, 20));
    std::string message = mail.message(1);
    EXPECT_NE(message.find("alerts@monitor.example"), std::string::npos) << message;
    EXPECT_EQ(mail.recorded({"\"RCPT\"", "<night@example.org>"}).size(), 1u);
    Reply bad = admin.post("/admin/alerts/testmessage", {"action=0", "targets=not an address"});
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.body, "Message sent to not an address:\nInvalid address");
    EXPECT_EQ(mail.messages(), 1);
    for (const char *action : {"action=7", "action=4"}) {
        Reply refused = admin.post("/admin/alerts/testmessage", {action, "targets=ops@example.org"});
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(error(refused), std::string("ServletException: Unsupported action type: ") + (action + 7));
    }
    auto bob = xmpp.peer("bob@localhost", 60);
    Reply im = admin.post("/admin/alerts/testmessage", {"action=3", "targets=bob@localhost"});
    EXPECT_EQ(im.body, "Message sent to bob@localhost:\nSuccess") << home->errorLog();

    // A rule's actions for a posted event.
    Reply created = admin.post("/admin/alerts/create",
                               {"description=peers", "rulerowscount=1", "actionrowscount=2", "action0=1",
                                "targets0=oncall@example.org", "action1=3", "targets1=alice@localhost"});
    ASSERT_EQ(created.status, 200) << created.body;
    AgentReportOptions o = agent();
    events(o, {2});
    ASSERT_TRUE(waitUntil([&] { return mail.recorded({"\"RCPT\"", "<oncall@example.org>"}).size() == 1; }, 40))
        << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return mail.messages() == 2; }, 20));
    EXPECT_NE(mail.message(2).find(agentServiceName(o, 2)), std::string::npos) << mail.message(2);
    auto alice = xmpp.peer("alice@localhost", 60);
    EXPECT_TRUE(waitUntil([&] { return alice->output().find(agentServiceName(o, 2)) != std::string::npos; }, 60))
        << alice->output() << home->errorLog();
    EXPECT_TRUE(waitUntil([&] { return bob->output().find("MESSAGE") != std::string::npos; }, 60)) << bob->output();
}

// Only administrators, only POST with the token: whatever is refused runs nothing.
TEST_P(AlertRules, OnlyAdministratorsWithTheToken) {
    home->start();
    std::string marker = home->home.file("ran");
    std::vector<std::string> form = {"id=1", "description=x", "rulerowscount=0", "actionrowscount=0", "active=0",
                                     "action=1", "targets=ops@example.org", "program=touch " + marker,
                                     "name=x", "script=touch " + marker};
    WebClient user = client("vigil", "vigil");
    for (std::string path : {"/admin/alerts/create", "/admin/alerts/update", "/admin/alerts/delete", "/admin/alerts/updateactive",
                             "/admin/alerts/testmessage", "/admin/alerts/testprogram", "/admin/alerts/unknown",
                             "/admin/alert/service/create", "/admin/alert/service/update", "/admin/alert/service/delete",
                             "/admin/alert/service/test", "/admin/alert/service/unknown"}) {
        Reply r = user.post(path, form);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "{\"error\":\"Permission denied\"}") << path;
    }
    for (std::string path : {"/admin/alerts/list", "/admin/alerts/", "/admin/alert/service/list", "/admin/alert/service/x"})
        EXPECT_EQ(user.get(path).status, 403) << path;
    WebClient admin = client();
    for (std::string path : {"/admin/alerts/testprogram", "/admin/alert/service/test"}) {
        EXPECT_EQ(admin.post(path, form, false).status, 403) << path;
        // A GET never runs anything: it may show the area's page, and the marker below stays absent.
        admin.get(path + "?program=touch+" + marker + "&script=touch+" + marker);
    }
    Reply get = admin.get("/admin/alert/service/test");
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(error(get), "No such service");
    EXPECT_FALSE(vrel::test::fileExists(marker));
    EXPECT_EQ(value("SELECT COUNT(*) FROM rule") + value("SELECT COUNT(*) FROM alertservice"), 0);
    // The administrator with the token runs it.
    EXPECT_EQ(admin.post("/admin/alerts/testprogram", {"program=touch " + marker}).body, "[No output]\r\n");
    EXPECT_TRUE(vrel::test::fileExists(marker));
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertRules, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Program try-outs. The database plays no part: SQLite only.

class ProgramTryOuts : public AlertRules {
protected:
    /** Processes of the group that still run (a killed one may linger as a zombie until reaped). */
    static int liveInGroup(pid_t group) {
        int live = 0;
        DIR *proc = opendir("/proc");
        while (dirent *entry = proc ? readdir(proc) : nullptr) {
            std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat"); // "" when gone meanwhile
            size_t end = stat.rfind(')');
            char state = 0;
            int parent = 0, pgrp = 0;
            if (end != std::string::npos && sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &parent, &pgrp) == 3 &&
                pgrp == group && state != 'Z' && state != 'X')
                live++;
        }
        if (proc)
            closedir(proc);
        return live;
    }
};

std::string numbers(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++)
        s += std::to_string(i) + "\n";
    return s;
}

TEST_P(ProgramTryOuts, OutputIsCopiedBoundedAndAloneWithItsPipes) {
    home->start();
    WebClient admin = client();
    const struct {
        const char *program;
        const char *environment;
        std::string expected;
    } cases[] = {
        {"seq 600", "", numbers(1, 500) + "\r\n[Output truncated after 500 lines]\r\n"},
        {"seq 500", "", numbers(1, 500)},
        {"printf 'no newline'", "", "no newline"},
        {"echo only the error >&2; exit 3", "", "only the error\n"},
        {"true", "", "[No output]\r\n"},
        // An error stream far larger than a pipe holds, before the output: read together, neither blocks.
        {"seq 200000 >&2; echo done", "", "done\n"},
        // The shell's own descriptors: the three pipes and nothing of the server's.
        {"ls /proc/$$/fd", "", "0\n1\n2\n"},
        {"echo \"$TEAM|$VIGIL_STATE|$VIGIL_HOST|$VIGIL_SERVICE\"", " TEAM = night ops ; VIGIL_HOST=mine",
         "night ops|1|localhost|The name of the service generating the event\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        Reply r = admin.post("/admin/alerts/testprogram", {std::string("program=") + c.program, std::string("environment=") + c.environment});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.expected);
    }
    // Lines are cut at 255 bytes: a longer one counts as two.
    std::string longLine(300, 'x');
    Reply r = admin.post("/admin/alerts/testprogram", {"program=printf '%300s\\n' '' | tr ' ' x; seq 499"});
    EXPECT_EQ(r.body, longLine + "\n" + numbers(1, 498) + "\r\n[Output truncated after 500 lines]\r\n");
}

// A program that outlives the try-out's deadline goes with everything it started.
TEST_P(ProgramTryOuts, TheDeadlineKillsTheWholeGroup) {
    home->start();
    WebClient admin = client();
    std::string group = home->home.file("group");
    Reply r = admin.post("/admin/alerts/testprogram", {"program=echo $$ > " + group + "; sleep 100 & sleep 100"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[No output]\r\n");
    pid_t leader = (pid_t)std::stol(readFile(group));
    ASSERT_GT(leader, 1);
    // Well before the sleeps would end by themselves.
    EXPECT_TRUE(waitUntil([&] { return liveInGroup(leader) == 0; }, 75));
}

// A shell that ends at once may leave programs behind, with the pipes or without them: they go at the
// deadline all the same, also after the read stopped for silence. The deadline is made 12 s here
// (CORVAN_PROGRAM_DEADLINE), past the 10 s read time-out, so that both ways are taken.
TEST_P(ProgramTryOuts, TheDeadlineKillsWhatTheShellLeftBehind) {
    setenv("CORVAN_PROGRAM_DEADLINE", "12", 1);
    home->start();
    unsetenv("CORVAN_PROGRAM_DEADLINE");
    WebClient admin = client();
    const struct {
        const char *file, *program;
    } Cases[] = {
        {"quiet", " >/dev/null 2>&1 & echo started"},
        {"holding", " & echo started"},
    };
    std::vector<pid_t> leaders;
    for (const auto &c : Cases) {
        std::string group = home->home.file(c.file);
        Reply r = admin.post("/admin/alert/service/test", {"script=echo $$ > " + group + "; sleep 600" + c.program});
        EXPECT_EQ(r.status, 200) << c.file;
        EXPECT_EQ(r.body, "started\n") << c.file;
        leaders.push_back((pid_t)std::stol(readFile(group)));
        ASSERT_GT(leaders.back(), 1);
    }
    for (pid_t leader : leaders)
        EXPECT_TRUE(waitUntil([&] { return liveInGroup(leader) == 0; }, 120)) << leader;
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProgramTryOuts, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
