// The hosts administration through a running corvan, as the pages and API clients use it: form login,
// the session's CSRF token on every POST, curl as the client, hosts made by posted agent reports, the
// stub agent for actions and tests, and the database read after the write-behind.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "support/DocsExample.hpp"
#include "support/InterfaceServer.hpp"
#include "support/StubAgent.hpp"
#include "util/Base64.hpp"

namespace corvan::test {
namespace {

// What an action or a test of an agent without an address answers.
const std::string NoAgentAddress =
    "No agent address: the agent of this host reported no address and port for its web interface, and none is set. "
    "Set them as Agent address and Agent port on the page of this host under Admin, Hosts";

class HostAdministration : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        // The stub agent's certificate is trusted as an agent's would be, by the host's client TLS settings.
        std::string xml = home->serverXml();
        home->setServerXml(replaced(xml, "</Host>",
                                    "<SSLClientConfig><CACertificatePath path=\"" + StubAgent::certificate() +
                                        "\"/></SSLClientConfig>\n</Host>"));
        ASSERT_NE(home->serverXml(), xml);
        home->start();
    }

    /** Posts a report of the agent; its host's id. */
    long long report(const AgentReportOptions &o) {
        EXPECT_EQ(post(agentReport(o)), 200);
        long long id = -1;
        EXPECT_TRUE(waitUntil([&] { return (id = hostId(o.vigilid)) > 0; }, 30));
        return id;
    }
    bool eventuallyRow(const std::string &sql, const std::string &expected) {
        return waitUntil([&] { return row(sql) == expected; }, 30);
    }
    static AgentReportOptions agent(const std::string &vigilid, const std::string &name) {
        AgentReportOptions o;
        o.vigilid = vigilid;
        o.localhostname = name;
        o.services = 4;
        // A poll cycle long enough that no host loses its heartbeat while a test runs.
        o.poll = 3600;
        return o;
    }
};

TEST_P(HostAdministration, ListGetUpdateDelete) {
    long long alpha = report(agent("agent-1", "alpha.example.org"));
    long long bravo = report(agent("agent-2", "bravo.example.org"));
    WebClient admin = client();

    // The list, on both paths.
    Reply list = admin.get("/admin/hosts/list");
    ASSERT_EQ(list.status, 200) << list.body;
    Reply twin = admin.get("/api/2/admin/hosts/list");
    EXPECT_EQ(WebClient::inflated(twin), WebClient::inflated(list));
    JsonText v = json(WebClient::inflated(list));
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << list.body;
    EXPECT_EQ(v.size("/records"), 2);
    EXPECT_EQ(v.num("/totalRecords"), 2);
    EXPECT_EQ(v.num("/inactive"), 0);
    for (int i = 0; i < 2; i++) {
        std::string r = "/records/" + std::to_string(i) + "/";
        long long id = (long long)v.num(r + "id");
        EXPECT_TRUE(id == alpha || id == bravo) << id;
        EXPECT_EQ(v.str(r + "hostname"), id == alpha ? "alpha.example.org" : "bravo.example.org");
        EXPECT_EQ(v.str(r + "ipaddr"), "127.0.0.1");
        EXPECT_EQ(v.str(r + "vigilversion"), "5.33.0");
        EXPECT_EQ(v.str(r + "status"), "Active");
        EXPECT_TRUE(v.has(r + "led"));
    }
    EXPECT_EQ(WebClient::inflated(list).find("agent-secret"), std::string::npos);

    // One host: everything but the agent's password, of which it only says that one is set.
    std::string id = "id=" + std::to_string(alpha);
    Reply one = admin.get("/admin/hosts/get?" + id);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(admin.get("/api/2/admin/hosts/get?" + id).body, one.body);
    EXPECT_EQ(one.body.find("agent-secret"), std::string::npos) << one.body;
    v = json(one.body);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << one.body;
    EXPECT_EQ(v.num("/id"), alpha);
    EXPECT_EQ(v.str("/hostname"), "alpha.example.org");
    EXPECT_EQ(v.str("/vigilid"), "agent-1");
    EXPECT_EQ(v.str("/vigiluser"), "admin");
    EXPECT_EQ(v.str("/vigilpassword"), "");
    EXPECT_EQ(v.num("/vigilpasswordset"), 1);
    EXPECT_EQ(v.str("/ipaddrin"), "127.0.0.1");
    EXPECT_EQ(v.num("/portin"), 2812);
    EXPECT_EQ(v.num("/portout"), -1);
    EXPECT_EQ(v.num("/status"), 0);
    EXPECT_EQ(v.num("/poll"), 3600);
    EXPECT_EQ(v.num("/skew"), v.num("/defaultskew"));
    std::string defaultSkew = std::to_string((int)v.num("/defaultskew")), skew = std::to_string((int)v.num("/defaultskew") + 2);
    const struct {
        const char *query;
        int status;
        const char *error;
    } missing[] = {
        {"", 500, "ServletException: Missing required host id parameter"},
        {"?id=-3", 500, "ServletException: Missing required host id parameter"},
        // No such host is no fault of the server's.
        {"?id=987654321", 404, "Host 987654321 not found"},
    };
    for (const auto &m : missing) {
        Reply a = admin.get(std::string("/admin/hosts/get") + m.query);
        EXPECT_EQ(a.status, m.status) << m.query;
        EXPECT_EQ(error(a), m.error) << m.query;
    }

    std::vector<std::string> good = {id, "hostname=alpha", "vigiluser=admin", "vigilpassword=", "status=0"};
    // An update, in the rows after the write-behind. An empty password keeps the stored one.
    std::vector<std::string> form = {id,
                                     "hostname=alpha \"renamed\"",
                                     "ipaddrout=127.0.0.1",
                                     "portout=2813",
                                     "vigiluser=ad@min/x",
                                     "vigilpassword=",
                                     "sslout=1",
                                     "description=the <first> host",
                                     "status=0",
                                     "skew=" + skew,
                                     "keepname=on"};
    Reply updated = admin.post("/api/2/admin/hosts/update", form);
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.body, "");
    std::string columns = "SELECT name.name, host.ipaddrout, host.portout, host.uname, host.password, host.sslout, "
                          "host.description, host.status, host.serviceskew, host.keepname FROM host, name "
                          "WHERE host.nameid=name.id AND host.id=" +
                          std::to_string(alpha);
    EXPECT_TRUE(eventuallyRow(columns, "alpha \"renamed\"|127.0.0.1|2813|ad@min/x|agent-secret|1|the <first> host|0|" + skew + "|1"))
        << row(columns);
    v = json(admin.get("/admin/hosts/get?" + id).body);
    EXPECT_EQ(v.str("/hostname"), "alpha \"renamed\"");
    EXPECT_EQ(v.str("/description"), "the <first> host");
    EXPECT_EQ(v.num("/keepname"), 1);
    EXPECT_EQ(std::to_string((int)v.num("/skew")), skew);
    // A new password is stored; a skew equal to the default stores -1; a status other than 0 clears the
    // service counters.
    form = with(form, "vigilpassword=n3w:p@ss/w");
    form = with(form, "skew=" + defaultSkew);
    form = with(form, "status=2");
    form = with(form, "keepname=");
    EXPECT_EQ(admin.post("/admin/hosts/update", form).status, 200);
    std::string counters = "SELECT password, serviceskew, status, keepname, serviceup, servicedown, serviceunmonitorauto, "
                           "serviceunmonitormanual FROM host WHERE id=" +
                           std::to_string(alpha);
    EXPECT_TRUE(eventuallyRow(counters, "n3w:p@ss/w|-1|2|0|0|0|0|0")) << row(counters);
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/hosts/list"))).num("/inactive"), 0) << "ignored is not inactive";
    // A host that went meanwhile: delete's error.
    Reply gone = admin.post("/admin/hosts/update", with(good, "id=987654321"));
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(error(gone), "ServletException: Host not found (id=987654321)");

    // Deletion by ids.
    Reply deleted = admin.post("/admin/hosts/delete", {"id=" + std::to_string(bravo)});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, "");
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(bravo), 0));
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/hosts/list"))).num("/totalRecords"), 1);
    Reply neither = admin.post("/admin/hosts/delete", {});
    EXPECT_EQ(neither.status, 500);
    EXPECT_EQ(error(neither), "ServletException: Missing required host id parameter or inactive value");
    Reply unknown = admin.post("/admin/hosts/rename", {id});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error(unknown), "No such service");
}

// "inactive": the hosts not active (or without heartbeat) whose last report is older than the cut-off.
TEST_P(HostAdministration, DeleteInactive) {
    long long old = report(agent("agent-old", "old.example.org"));
    long long recent = report(agent("agent-recent", "recent.example.org"));
    long long active = report(agent("agent-active", "active.example.org"));
    {
        WebClient admin = client();
        for (long long id : {old, recent}) {
            Reply a = admin.post("/admin/hosts/update",
                                 {"id=" + std::to_string(id), "hostname=h" + std::to_string(id), "vigiluser=admin", "status=1"});
            ASSERT_EQ(a.status, 200) << a.body;
        }
        EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/hosts/list"))).num("/inactive"), 2);
    }
    // The old host's last report two days back: written while the server is down, which loads it so.
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE status=1", 2));
    ASSERT_EQ(home->stop(), 0);
    execute("UPDATE host SET servicemodified=servicemodified-172800 WHERE id=" + std::to_string(old));
    home->start();
    WebClient admin = client();
    Reply a = admin.post("/api/2/admin/hosts/delete", {"inactive=86400"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json(a.body).num("/deleted"), 1) << a.body;
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(old), 0));
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE id IN (" + std::to_string(recent) + "," + std::to_string(active) + ")"), 2);
    EXPECT_EQ(json(admin.post("/admin/hosts/delete", {"inactive=86400"}).body).num("/deleted"), 0);
}

// A host's first write waits up to three seconds on the write-behind. A delete in that time waits for
// the write and deletes the host; one whose write the database refused is taken out of the cache, where
// alone it was. Neither is refused as a delete in progress.
TEST_P(HostAdministration, DeleteRightAfterTheFirstReport) {
    WebClient admin = client();
    auto cachedId = [&](const std::string &name) {
        JsonText v = json(WebClient::inflated(admin.get("/admin/hosts/list")));
        for (int i = 0; i < v.size("/records"); i++)
            if (v.str("/records/" + std::to_string(i) + "/hostname") == name)
                return (long long)v.num("/records/" + std::to_string(i) + "/id");
        return -1LL;
    };
    ASSERT_EQ(post(agentReport(agent("agent-new", "new.example.org"))), 200);
    long long fresh = cachedId("new.example.org");
    ASSERT_GT(fresh, 0);
    Reply deleted = admin.post("/admin/hosts/delete", {"id=" + std::to_string(fresh)});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(cachedId("new.example.org"), -1);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE vigilid='agent-new'", 0));
    EXPECT_EQ(value("SELECT COUNT(*) FROM service WHERE hostid=" + std::to_string(fresh)), 0);

    // The write refused: the host table is away while the agent reports for the first time.
    execute("ALTER TABLE host RENAME TO host_away");
    ASSERT_EQ(post(agentReport(agent("agent-refused", "refused.example.org"))), 200);
    ASSERT_TRUE(waitUntil([&] { return home->errorLog().find("vigilid=agent-refused") != std::string::npos; }, 30))
        << home->errorLog();
    long long refused = cachedId("refused.example.org");
    ASSERT_GT(refused, 0);
    deleted = admin.post("/admin/hosts/delete", {"id=" + std::to_string(refused)});
    execute("ALTER TABLE host_away RENAME TO host");
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(cachedId("refused.example.org"), -1);
    // Its agent's next report makes the host anew, and it is stored.
    ASSERT_EQ(post(agentReport(agent("agent-refused", "refused.example.org"))), 200);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE vigilid='agent-refused'", 1));
}

// Every route but the action is the administrators': another user is refused and nothing runs. The
// action is refused by its own check to a user without Service Actions on the host.
TEST_P(HostAdministration, OnlyAdministrators) {
    long long id = report(agent("agent-1", "alpha.example.org"));
    WebClient user = client("vigil", "vigil");
    std::string host = "id=" + std::to_string(id);
    for (std::string prefix : {"/admin/hosts", "/api/2/admin/hosts"}) {
        for (std::string path : {"/get?" + host, std::string("/list"), std::string("/test")}) {
            Reply a = user.get(prefix + path);
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
        std::vector<std::string> fields = {host, "hostname=x", "vigiluser=x", "status=1", "action=stop",
                                           "service=alpha.example.org", "ipaddr=127.0.0.1", "port=2812"};
        for (std::string path : {"/delete", "/update", "/test", "/unknown"}) {
            Reply a = user.post(prefix + path, fields);
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
        Reply a = user.post(prefix + "/action", fields);
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(error(a), "ServletException: Permission denied");
        for (std::string path : {"/", "/edit"})
            EXPECT_EQ(user.get(prefix + path).status, 403) << prefix + path;
    }
    WebClient admin = client();
    JsonText v = json(admin.get("/admin/hosts/get?" + host).body);
    EXPECT_EQ(v.str("/hostname"), "alpha.example.org");
    EXPECT_EQ(v.num("/status"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE status=0 AND id=" + std::to_string(id)), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, HostAdministration, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Agent actions and tests. They do not touch the database, so SQLite only; the agent over HTTP and
// HTTPS, each case with a host whose outbound address is the stub's.

class AgentRequests : public HostAdministration {
protected:
    void SetUp() override {
        HostAdministration::SetUp();
        if (!home)
            return;
        EXPECT_EQ(post(reportWithServicesAB()), 200);
        ASSERT_TRUE(waitUntil([&] { return (host = hostId("agent-1")) > 0; }, 30));
        admin = std::make_unique<WebClient>(client());
    }
    /** A report of agent-1 whose services include two named a and b. */
    static std::string reportWithServicesAB(const std::string &version = "5.33.0") {
        AgentReportOptions o = agent("agent-1", "alpha.example.org");
        o.version = version;
        std::string xml = agentReport(o);
        for (auto [from, to] : {std::pair{"\"process-1\"", "\"a\""}, {">process-1<", ">a<"}, {"\"filesystem-2\"", "\"b\""},
                                {">filesystem-2<", ">b<"}})
            xml = replaced(xml, from, to);
        return xml;
    }
    /** A fresh stub agent, and the host's outbound address, port, TLS flag and credentials set to it. */
    void useStub(bool tls) {
        stub = std::make_unique<StubAgent>(tls);
        Reply a = admin->post("/admin/hosts/update",
                              {id(), "hostname=alpha", "ipaddrout=127.0.0.1", "portout=" + std::to_string(stub->port()),
                               "vigiluser=ad@min/x", "vigilpassword=p:a@s/s", std::string("sslout=") + (tls ? "1" : "0")});
        ASSERT_EQ(a.status, 200) << a.body;
    }
    std::string id() const { return "id=" + std::to_string(host); }
    std::string at() const { return "127.0.0.1:" + std::to_string(stub->port()); }
    static std::string credentials(const std::string &authorization) {
        EXPECT_EQ(authorization.rfind("Basic ", 0), 0u) << authorization;
        return vrel::Base64::decode(authorization.substr(6).c_str());
    }

    std::unique_ptr<StubAgent> stub;
    long long host = -1;
    std::unique_ptr<WebClient> admin;
};

TEST_P(AgentRequests, Action) {
    // Refused before any connection.
    useStub(false);
    const struct {
        std::vector<std::string> fields;
        const char *error;
    } refused[] = {
        {{id(), "action=restart&service=x", "service=a"}, "ServletException: Invalid action"},
        {{id(), "action=restarting", "service=a"}, "ServletException: Invalid action"},
        {{id(), "action=", "service=a"}, "ServletException: Invalid action"},
        {{id(), "service=a"}, "ServletException: Invalid action"},
        {{id(), "action=stop"}, "ServletException: Service name is required"},
        {{"action=stop", "service=a"}, "ServletException: Host id is required"},
        {{id(), "action=stop", "service=a", "service=no such service"}, "ServletException: Service name not found"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.error);
        Reply e = admin->post("/api/2/admin/hosts/action", c.fields);
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(error(e), c.error);
    }
    Reply gone = admin->post("/admin/hosts/action", {"id=987654321", "action=stop", "service=a"});
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(error(gone), "ServletException: Host not found (id=987654321)");
    EXPECT_EQ(stub->requests().size(), 0u) << "no refused action reached the agent";

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        useStub(tls);
        stub->answer(StubAgent::Answer::Line, "");
        Reply a = admin->post("/admin/hosts/action", {id(), "action=Restart", "service=a", "service=b"});
        ASSERT_EQ(a.status, 200) << a.body;
        JsonText v = json(a.body);
        EXPECT_EQ(v.num("/status"), 2);
        EXPECT_EQ(v.str("/description"), "OK");
        ASSERT_EQ(stub->requests().size(), 1u);
        StubAgent::Request r = stub->requests()[0];
        EXPECT_EQ(r.method, "POST");
        // The URL client sends a POST's query as the form body.
        std::smatch m;
        std::string arrived = r.target + "?" + r.body;
        ASSERT_TRUE(std::regex_match(arrived, m,
                                     std::regex("/_doaction\\?action=restart&service=a&service=b&securitytoken=([0-9a-f]{32})")))
            << arrived;
        EXPECT_EQ(r.cookie, "securitytoken=" + m[1].str());
        EXPECT_EQ(credentials(r.authorization), "ad@min/x:p:a@s/s");
        EXPECT_EQ(r.host, at());

        stub->answer(StubAgent::Answer::Unauthorized);
        Reply denied = admin->post("/admin/hosts/action", {id(), "action=monitor", "service=b"});
        EXPECT_EQ(denied.status, 500);
        EXPECT_EQ(error(denied), "Cannot connect to Vigil at " + at() +
                                     " -- Invalid username or password. Please check the agent address, port, connection, user and password on the page of this host under Admin, Hosts");
        stub->stop();
        Reply down = admin->post("/admin/hosts/action", {id(), "action=start", "service=b"});
        EXPECT_EQ(down.status, 500);
        std::string text = error(down);
        EXPECT_EQ(text.rfind("Cannot connect to Vigil at " + at() + " -- ", 0), 0u) << text;
        EXPECT_NE(text.find("refused. Please check the agent address, port, connection, user and password on the page of this host under Admin, Hosts"), std::string::npos) << text;
    }
}

TEST_P(AgentRequests, Test) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        useStub(tls);
        std::vector<std::string> form = {"ipaddr=127.0.0.1", "port=" + std::to_string(stub->port()),
                                         std::string("ssl=") + (tls ? "1" : "0"), "vigiluser=ad@min/x", "vigilpassword=p:a@s/s"};
        const struct {
            StubAgent::Answer answer;
            std::string line;
            const char *status;
            std::string description;
        } answers[] = {
            {StubAgent::Answer::Line, "pong", "green", "Connection to Vigil OK"},
            {StubAgent::Answer::Line, "Vigil is starting \"now\"", "red", "Vigil is starting \"now\""},
            {StubAgent::Answer::Unauthorized, "", "red",
             "Cannot establish connection to Vigil at [" + at() + "] Invalid username or password\n"},
        };
        for (const auto &c : answers) {
            SCOPED_TRACE(c.description);
            stub->answer(c.answer, c.line);
            size_t before = stub->requests().size();
            Reply a = admin->post("/admin/hosts/test", form);
            EXPECT_EQ(a.status, 200);
            JsonText v = json(a.body);
            EXPECT_EQ(v.str("/status"), c.status) << a.body;
            EXPECT_EQ(v.str("/description"), c.description);
            ASSERT_EQ(stub->requests().size(), before + 1);
            StubAgent::Request r = stub->requests().back();
            EXPECT_EQ(r.method + " " + r.target, "GET /_ping");
            EXPECT_EQ(credentials(r.authorization), "ad@min/x:p:a@s/s");
            EXPECT_EQ(r.host, at());
        }
        stub->stop();
        JsonText v = json(admin->post("/api/2/admin/hosts/test", form).body);
        EXPECT_EQ(v.str("/status"), "red");
        EXPECT_EQ(v.str("/description").rfind("Cannot establish connection to Vigil at [" + at() + "] ", 0), 0u)
            << v.str("/description");
    }
    // What is no host name or address, or no port, never makes a connection.
    useStub(false);
    size_t before = stub->requests().size();
    std::string port = std::to_string(stub->port());
    const struct {
        std::string ipaddr, port;
        const char *why;
    } invalid[] = {
        {"ad@127.0.0.1", port, "Invalid host name or address"},
        {"127.0.0.1/_ping?", port, "Invalid host name or address"},
        {"127.0.0.1:" + port, port, "Invalid host name or address"},
        {"[::1]", port, "Invalid host name or address"},
        {"127.0.0.1", "0", "Invalid port number"},
        {"127.0.0.1", "65536", "Invalid port number"},
        {"127.0.0.1", port + "/x", "Invalid port number"},
    };
    for (const auto &c : invalid) {
        SCOPED_TRACE(c.ipaddr + " " + c.port);
        Reply a = admin->post("/admin/hosts/test", {"ipaddr=" + c.ipaddr, "port=" + c.port, "ssl=0"});
        EXPECT_EQ(a.status, 200);
        JsonText v = json(a.body);
        EXPECT_EQ(v.str("/status"), "red");
        EXPECT_EQ(v.str("/description"),
                  "Cannot establish connection to Vigil at [" + c.ipaddr + ":" + c.port + "] " + c.why + "\n");
    }
    // No address or no port, as the page sends them for an agent that reported none: said so, and where to set them.
    for (const auto &[ipaddr, port] : {std::pair{"127.0.0.1", ""}, {"", port.c_str()}, {"", ""}}) {
        SCOPED_TRACE(std::string(ipaddr) + " " + port);
        JsonText v = json(admin->post("/admin/hosts/test", {std::string("ipaddr=") + ipaddr, std::string("port=") + port, "ssl=0"}).body);
        EXPECT_EQ(v.str("/status"), "red");
        EXPECT_EQ(v.str("/description"), NoAgentAddress);
    }
    EXPECT_EQ(stub->requests().size(), before);
    // An IPv6 agent: brackets in the URL and the Host header.
    StubAgent six(false, "::1");
    JsonText v = json(admin->post("/admin/hosts/test", {"ipaddr=::1", "port=" + std::to_string(six.port()), "ssl=0"}).body);
    EXPECT_EQ(v.str("/status"), "green");
    ASSERT_EQ(six.requests().size(), 1u);
    EXPECT_EQ(six.requests()[0].host, "[::1]:" + std::to_string(six.port()));
    // It makes the server connect out: never on a GET.
    for (std::string path : {std::string("/admin/hosts/test"), "/api/2/admin/hosts/test?ipaddr=::1&port=" + std::to_string(six.port())}) {
        Reply a = admin->get(path);
        EXPECT_EQ(a.status, 405) << path;
        EXPECT_EQ(error(a), "Method: GET not allowed for this URL");
    }
    EXPECT_EQ(six.requests().size(), 1u);
}

// An agent that takes an action and does not finish answering holds none of its host: the host's next
// report is answered and stored while the action still waits.
TEST_P(AgentRequests, PendingActionHoldsNoHost) {
    useStub(false);
    stub->answer(StubAgent::Answer::Stall);
    vrel::test::Child action({"curl", "-s", "-o", home->home.file("action.body"), "-w", "%{http_code}", "--max-time", "120",
                              "-b", home->home.file("client-admin.cookies"), "-H", "CSRFToken: " + admin->token, "-d", id(),
                              "-d", "action=restart", "-d", "service=a", home->url("/admin/hosts/action")},
                             home->home.file("action.out"));
    ASSERT_TRUE(stub->waitForRequests(1));
    ASSERT_EQ(stub->held(), 1);
    EXPECT_EQ(post(reportWithServicesAB("5.34.0")), 200);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE version='5.34.0' AND id=" + std::to_string(host), 1));
    EXPECT_EQ(stub->held(), 1) << "the action is still waiting for the agent";
    stub->release();
    EXPECT_EQ(action.wait(), 0);
    EXPECT_EQ(action.output(), "200");
    EXPECT_EQ(readFile(home->home.file("action.body")), "{\"status\":2,\"description\":\"OK\"}");
}

// Each check of the form refuses it with its text and writes nothing (the database plays no part: SQLite only).
TEST_P(AgentRequests, UpdateChecks) {
    std::string id = "id=" + std::to_string(host);
    std::vector<std::string> good = {id, "hostname=alpha", "vigiluser=admin", "vigilpassword=", "status=0"};
    const struct {
        std::string field;
        const char *error;
    } checks[] = {
        {"hostname=", "hostname: require a value."},
        {"hostname=" + std::string(256, 'h'), "hostname: Input too long (max 255 characters)"},
        {"ipaddrout=no-such-host.invalid", "Outbound IP-Address does not resolve"},
        {"ipaddrout=127.0.0.1", "portout: require a value."},
        {"portout=1234567", "portout: Input too long (max 6 characters)"},
        {"vigiluser=", "vigiluser: require a value."},
        {"vigilpassword=" + std::string(256, 'p'), "vigilpassword: Input too long (max 255 characters)"},
        {"sslout=100", "sslout: Input too long (max 2 characters)"},
        {"description=" + std::string(1025, 'd'), "description: Input too long (max 1024 characters)"},
        {"status=" + std::string(21, '1'), "status: Input too long (max 20 characters)"},
        {"skew=1234567", "skew: Input too long (max 6 characters)"},
        {"keepname=truely", "keepname: Input too long (max 5 characters)"},
    };
    for (const auto &c : checks) {
        SCOPED_TRACE(c.field.substr(0, 40));
        Reply a = admin->post("/admin/hosts/update", with(good, c.field));
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(error(a), std::string("ServletException: ") + c.error);
    }
    EXPECT_EQ(json(admin->get("/admin/hosts/get?" + id).body).str("/hostname"), "alpha.example.org") << "nothing written";
}

// A form with a value that is no number, or a status the list and summary have no word for, is refused
// and leaves the host as it was, though its other values would rename and change it.
TEST_P(AgentRequests, ARefusedUpdateChangesNothing) {
    std::string id = "id=" + std::to_string(host);
    std::vector<std::string> changing = {id,           "hostname=renamed", "ipaddrout=127.0.0.1", "portout=2813",
                                         "vigiluser=other", "vigilpassword=n3w", "sslout=1", "description=changed",
                                         "status=1",   "skew=7",           "keepname=on"};
    const std::string use = " -- use 0 (active), 1 (inactive) or 2 (ignored)";
    const struct {
        std::string field;
        int status;
        std::string error;
    } refused[] = {
        {"portout=abc", 500, "NumberFormatException: For input string abc"},
        {"sslout=x", 500, "NumberFormatException: For input string x"},
        {"status=on", 500, "NumberFormatException: For input string on"},
        {"skew=abc", 500, "NumberFormatException: For input string abc"},
        {"status=7", 400, "Invalid status: 7" + use},
        {"status=-1", 400, "Invalid status: -1" + use},
    };
    auto settings = [&] {
        JsonText v = json(admin->get("/admin/hosts/get?" + id).body);
        std::string text;
        for (const char *s : {"/hostname", "/ipaddrout", "/vigiluser", "/description"})
            text += v.str(s) + "|";
        for (const char *n : {"/portout", "/sslout", "/status", "/skew", "/keepname"})
            text += std::to_string((long long)v.num(n)) + "|";
        return text;
    };
    auto listed = [&] {
        JsonText v = json(WebClient::inflated(admin->get("/admin/hosts/list")));
        return v.str("/records/0/hostname") + "|" + v.str("/records/0/description") + "|" + v.str("/records/0/status");
    };
    const std::string before = settings(), listedBefore = listed();
    ASSERT_EQ(listedBefore, "alpha.example.org||Active");
    for (const auto &c : refused) {
        SCOPED_TRACE(c.field);
        Reply a = admin->post("/admin/hosts/update", with(changing, c.field));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(error(a), c.error);
        EXPECT_EQ(settings(), before);
        EXPECT_EQ(listed(), listedBefore);
    }
    // Each status the engine knows is taken.
    for (const char *status : {"1", "2", "0"}) {
        Reply a = admin->post("/admin/hosts/update", with(changing, std::string("status=") + status));
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(json(admin->get("/admin/hosts/get?" + id).body).num("/status"), atoi(status));
    }
    EXPECT_EQ(listed(), "renamed|changed|Active");
}

// The form comes back without the password "/get" never sends: empty keeps a stored one, but a host
// whose agent has none set needs one.
TEST_P(AgentRequests, PasswordNeededWhereNoneIsStored) {
    AgentReportOptions o = agent("agent-2", "bravo.example.org");
    o.password = "";
    EXPECT_EQ(post(agentReport(o)), 200);
    long long bravo = -1;
    ASSERT_TRUE(waitUntil([&] { return (bravo = hostId("agent-2")) > 0; }, 30));
    std::string id = "id=" + std::to_string(bravo);
    EXPECT_EQ(json(admin->get("/admin/hosts/get?" + id).body).num("/vigilpasswordset"), 0);
    Reply a = admin->post("/admin/hosts/update", {id, "hostname=bravo", "vigiluser=admin", "vigilpassword="});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(error(a), "ServletException: vigilpassword: require a value.");
    a = admin->post("/admin/hosts/update", {id, "hostname=bravo", "vigiluser=admin", "vigilpassword=s3cret"});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json(admin->get("/admin/hosts/get?" + id).body).num("/vigilpasswordset"), 1);
    a = admin->post("/admin/hosts/update", {id, "hostname=bravo", "vigiluser=admin", "vigilpassword="});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(eventuallyRow("SELECT password, uname FROM host WHERE id=" + std::to_string(bravo), "s3cret|admin"));
}

// Service Actions on a host let a user who is no administrator send actions to its agent, through the
// same request and with the CSRF token; nothing else of the hosts administration. A user without them,
// or with them on another host only, is refused and nothing reaches the agent.
TEST_P(AgentRequests, ServiceActionsOfAUserWithThePermission) {
    ASSERT_EQ(home->stop(), 0);
    addUser(1000, "actor", {2, 4}, {host});
    addUser(1001, "viewer", {2}, {host});
    addUser(1002, "elsewhere", {2, 4}, {host + 1000});
    home->start();
    admin = std::make_unique<WebClient>(client());
    useStub(false);
    stub->answer(StubAgent::Answer::Line, "");
    WebClient actor = client("actor"), viewer = client("viewer"), elsewhere = client("elsewhere");
    EXPECT_EQ(json(actor.get("/api/2/status/hosts/get?" + id()).body).raw("/records/serviceactions"), "btrue");
    const std::vector<std::string> stop = {id(), "action=stop", "service=a"};
    for (WebClient *refused : {&viewer, &elsewhere}) {
        Reply a = refused->post("/api/2/admin/hosts/action", stop);
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(error(a), "ServletException: Permission denied");
    }
    EXPECT_EQ(actor.post("/api/2/admin/hosts/action", stop, false).status, 403) << "without the CSRF token";
    EXPECT_EQ(stub->requests().size(), 0u);

    Reply sent = actor.post("/api/2/admin/hosts/action", stop);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.body, "{\"status\":2,\"description\":\"OK\"}");
    ASSERT_EQ(stub->requests().size(), 1u);
    std::string arrived = stub->requests()[0].target + "?" + stub->requests()[0].body;
    EXPECT_EQ(arrived.rfind("/_doaction?action=stop&service=a&securitytoken=", 0), 0u) << arrived;

    // The rest stays the administrators'.
    for (std::string path : {"/get?" + id(), std::string("/list"), std::string("/"), std::string("/edit?") + id()})
        EXPECT_EQ(actor.get("/admin/hosts" + path).status, 403) << path;
    for (std::string path : {"/update", "/delete", "/test"}) {
        Reply a = actor.post("/api/2/admin/hosts" + path, {id(), "hostname=x", "vigiluser=x", "ipaddr=127.0.0.1",
                                                            "port=" + std::to_string(stub->port())});
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << path;
    }
    EXPECT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(json(admin->get("/admin/hosts/get?" + id()).body).str("/hostname"), "alpha");
}

// The docs' example report names no agent credentials and no <httpd>: its host's settings can be changed
// without inventing credentials, which stay unset; an action or a test says that the agent's address is
// missing and where to set it, and nothing is marked pending.
TEST_P(AgentRequests, TheDocsExampleHost) {
    std::string report = docsExampleReport();
    ASSERT_NE(report, "");
    ASSERT_EQ(post(report), 200);
    long long example = -1;
    ASSERT_TRUE(waitUntil([&] { return (example = hostId(DocsExampleAgent)) > 0; }, 30));
    std::string id = "id=" + std::to_string(example);
    JsonText v = json(admin->get("/admin/hosts/get?" + id).body);
    ASSERT_EQ(v.str("/vigiluser"), "");
    ASSERT_EQ(v.num("/vigilpasswordset"), 0);

    // What the edit page sends back with a description, then with "Ignored".
    std::vector<std::string> form = {id, "hostname=web-01.example.net", "ipaddrout=", "portout=", "sslout=", "vigiluser=",
                                     "vigilpassword=", "description=the docs' host", "status=0", "skew=" + std::to_string((int)v.num("/skew"))};
    for (const char *status : {"status=0", "status=2"}) {
        Reply a = admin->post("/admin/hosts/update", with(form, status));
        EXPECT_EQ(a.status, 200) << status << " " << a.body;
    }
    std::string stored = "SELECT description, status, COALESCE(uname, ''), COALESCE(password, '') FROM host WHERE id=" +
                         std::to_string(example);
    EXPECT_TRUE(eventuallyRow(stored, "the docs' host|2||")) << row(stored);
    // Credentials given here are a pair, as for any host without a stored password.
    Reply half = admin->post("/admin/hosts/update", with(form, "vigiluser=agent"));
    EXPECT_EQ(half.status, 500);
    EXPECT_EQ(error(half), "ServletException: vigilpassword: require a value.");
    half = admin->post("/admin/hosts/update", with(form, "vigilpassword=s3cret"));
    EXPECT_EQ(error(half), "ServletException: vigiluser: require a value.");
    // A host with credentials stored still needs its user.
    Reply alpha = admin->post("/admin/hosts/update", {"id=" + std::to_string(host), "hostname=alpha", "vigiluser=", "vigilpassword="});
    EXPECT_EQ(error(alpha), "ServletException: vigiluser: require a value.");

    ASSERT_EQ(admin->post("/admin/hosts/update", with(form, "status=0")).status, 200);
    Reply action = admin->post("/api/2/admin/hosts/action", {id, "action=start", "service=nginx"});
    EXPECT_EQ(action.status, 500);
    EXPECT_EQ(error(action), NoAgentAddress);
    // What the page's test sends for it: the address it reported from, no port.
    JsonText test = json(admin->post("/admin/hosts/test", {"ipaddr=127.0.0.1", "port=", "ssl=0", "vigiluser=", "vigilpassword="}).body);
    EXPECT_EQ(test.str("/status"), "red");
    EXPECT_EQ(test.str("/description"), NoAgentAddress);
    std::string services = WebClient::inflated(admin->get("/api/2/status/hosts/get?" + id));
    EXPECT_NE(services.find("\"name\":\"nginx\""), std::string::npos) << services;
    EXPECT_EQ(services.find("pending"), std::string::npos) << "nothing pending for an action that cannot be sent: " << services;
}

INSTANTIATE_TEST_SUITE_P(Dialects, AgentRequests, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
