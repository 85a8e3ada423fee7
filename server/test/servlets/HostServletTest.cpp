// The hosts administration through a running corvan, as the pages and API clients use it: form login,
// the session's CSRF token on every POST, curl as the client, hosts made by posted agent reports, the
// stub agent for actions and tests, and the database read after the write-behind.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "support/AgentReport.hpp"
#include "support/ReportingServer.hpp"
#include "support/StubAgent.hpp"
#include "util/Base64.hpp"

namespace corvan::test {
namespace {

/** A status and a body as curl gave them. */
struct Answer {
    int status = 0;
    std::string body;
};

/** The JSON document as path=value pairs ("records.0.hostname" -> text), read by Python's parser
 *  (strict: a control byte in a string is an error); "!error" holds the parser's complaint. */
std::map<std::string, std::string> parsed(const vrel::test::TempDir &dir, const std::string &json) {
    // The JSON goes to a file rather than a command-line argument, so any byte or length of body
    // reaches the parser unchanged; both files are overwritten on every call in the same
    // directory.
    writeFile(dir.file("answer.json"), json);
    // The script prints one NUL-terminated "path=value" per leaf, dropping the trailing dot from
    // the path. For example {"records":[{"id":7}],"totalRecords":1} gives "records.#=1",
    // "records.0.id=7" and "totalRecords=1". Non-strings go through json.dumps, so numbers, true
    // and null become "7", "true" and "null", while strings come out raw. An empty object prints
    // "prefix{}" with no '=', which the C++ loop below drops.
    writeFile(dir.file("flatten.py"), R"(import json, sys
def walk(prefix, v):
    if isinstance(v, dict):
        print(prefix + "{}" if not v else "", end="\0" if not v else "")
        for k, x in v.items(): walk(prefix + k + ".", x)
    elif isinstance(v, list):
        print(prefix + "#=" + str(len(v)), end="\0")
        for i, x in enumerate(v): walk(prefix + str(i) + ".", x)
    else:
        text = json.dumps(v) if not isinstance(v, str) else v
        print(prefix[:-1] + "=" + text, end="\0")
try:
    walk("", json.loads(open(sys.argv[1], encoding="utf-8").read()))
except Exception as e:
    print("!error=" + str(e), end="\0")
)");
    std::string out;
    // The script's standard output lands in out; a parse failure still arrives through it as the
    // single "!error=" pair rather than as a failed run.
    vrel::test::run({"python3", dir.file("flatten.py"), dir.file("answer.json")}, dir.file("flatten.out"), &out);
    std::map<std::string, std::string> values;
    // Splits out at each NUL; each piece is split at its first '=' only, so a value that itself
    // holds '=' stays whole.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\0', at);
        std::string pair = out.substr(at, end - at);
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            values[pair.substr(0, eq)] = pair.substr(eq + 1);
        // A last piece with no terminating NUL is taken up to the end of out, and the loop stops.
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return values;
}

// Fixture for a running server with form-logged-in sessions. Every request is a separate curl
// process, and database state is checked by polling, because stored rows appear only after the
// write-behind.
class HostAdministration : public ReportingServer {
protected:
    // The server is started only after its configuration is rewritten, because the client TLS
    // settings are read when it starts. A skip from the base SetUp leaves the server unstarted.
    void SetUp() override {
        ReportingServer::SetUp();
        if (IsSkipped())
            return;
        // The stub agent's certificate is trusted as an agent's would be, by the host's client TLS settings.
        home->setServerXml(replaced(home->serverXml(), "<Context path=\"\" docBase=\"docroot\"/>",
                                    "<SSLClientConfig><CACertificatePath path=\"" + StubAgent::certificate() +
                                        "\"/></SSLClientConfig>\n<Context path=\"\" docBase=\"docroot\"/>"));
        home->start();
    }

    /** A session of the user, logged in through the form: its id, which is also its CSRF token. */
    std::string login(const std::string &user, const std::string &password) {
        // One cookie jar per user name, so two logins of different users in one test keep separate
        // sessions.
        std::string jar = home->home.file("jar-" + user);
        std::string out;
        // The first GET only obtains a session cookie in the jar. The second request posts the
        // login form with that cookie, and the jar is then rewritten with the session the login
        // leaves.
        run(home->home, {"curl", "-s", "-o", "/dev/null", "-c", jar, "--max-time", "30", home->url("/admin/hosts/")}, &out);
        run(home->home, {"curl", "-s", "-o", "/dev/null", "-b", jar, "-c", jar, "--max-time", "30", "--data-urlencode",
                         "v_username=" + user, "--data-urlencode", "v_password=" + password, home->url("/v_security_check")},
            &out);
        std::string cookies = readFile(jar);
        // curl's jar is tab-separated with the cookie name followed by a tab and its value. The
        // value runs to the end of that line.
        size_t at = cookies.find("vsessionid\t");
        EXPECT_NE(at, std::string::npos) << cookies;
        // Without the cookie the test has already failed, and the empty session then makes every
        // later request unauthenticated.
        if (at == std::string::npos)
            return "";
        at += strlen("vsessionid\t");
        return cookies.substr(at, cookies.find_first_of("\r\n", at) - at);
    }

    /** curl on the path with the session's cookie and more arguments. */
    Answer ask(const std::string &session, const std::string &path, std::vector<std::string> more = {}) {
        // The body goes to one shared file and only the "%{http_code}" text to standard output, so
        // calls must not overlap. Each call overwrites the previous body.
        std::vector<std::string> argv = {"curl", "-s", "-o", home->home.file("body"), "-w", "%{http_code}", "--max-time", "60",
                                         "-b", "vsessionid=" + session};
        argv.insert(argv.end(), more.begin(), more.end());
        // The URL is appended last, after any extra arguments, so curl options in more apply to
        // it.
        argv.push_back(home->url(path));
        std::string out;
        run(home->home, argv, &out);
        // atoi of curl's "000" (no HTTP answer, for example a timeout) gives status 0.
        return {atoi(out.c_str()), readFile(home->home.file("body"))};
    }
    Answer get(const std::string &session, const std::string &path) { return ask(session, path); }
    /** A POST of the form fields (urlencoded by curl) with the session's CSRF token. */
    Answer post(const std::string &session, const std::string &path, const std::vector<std::string> &fields) {
        // The token goes first and the fields after it. Any --data-urlencode turns the request
        // into a urlencoded POST, so even an empty fields list posts.
        std::vector<std::string> more = {"--data-urlencode", "CSRFToken=" + session};
        for (const std::string &f : fields)
            more.insert(more.end(), {"--data-urlencode", f});
        return ask(session, path, more);
    }
    std::map<std::string, std::string> json(const std::string &body) { return parsed(home->home, body); }
    /** The error text of a JSON error answer. */
    std::string error(const Answer &a) {
        // A body that is not JSON fails the expectation, and then yields "" since the map has no
        // "error" key.
        auto v = json(a.body);
        EXPECT_EQ(v.count("!error"), 0u) << a.body;
        return v["error"];
    }

    /** Posts a report of the agent; its host's id. */
    long long report(const AgentReportOptions &o) {
        // The agent report is posted through the base fixture's overload taking a document; this
        // fixture's post needs a session. The host row appears only after the write-behind, hence
        // the polling.
        EXPECT_EQ(post(agentReport(o)), 200);
        long long id = -1;
        // id is assigned inside the predicate so the last lookup is kept. If it never turns
        // positive, -1 is returned after the failed expectation.
        EXPECT_TRUE(waitUntil([&] { return (id = hostId(o.vigilid)) > 0; }, 30));
        return id;
    }
    /** The first row's columns joined by "|", "" without a row. */
    std::string row(const std::string &sql) {
        // A fresh pool and connection per call, so each poll reads what the database holds at that
        // moment and not a cached view.
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        // The SQL is passed as an argument to "%s" so any '%' in it is not read as a format
        // directive.
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        std::string text;
        if (r.next())
            for (int c = 1; c <= r.getColumnCount(); c++) {
                const char *v = r.getString(c);
                // Columns are numbered from 1. A NULL column adds an empty text, so "a|NULL|b"
                // reads "a||b".
                text += (c > 1 ? "|" : "") + std::string(v ? v : "");
            }
        return text;
    }
    bool eventuallyRow(const std::string &sql, const std::string &expected) {
        // Polls because stored rows appear only after the write-behind. It returns false if the
        // row never matches within the limit.
        return waitUntil([&] { return row(sql) == expected; }, 30);
    }
    static AgentReportOptions agent(const std::string &vigilid, const std::string &name) {
        AgentReportOptions o;
        o.vigilid = vigilid;
        o.localhostname = name;
        // Reports made from these options carry 4 services; the tests here rely only on the name
        // and the vigil id.
        o.services = 4;
        return o;
    }
};

TEST_P(HostAdministration, ListGetUpdateDelete) {
    // Two hosts are made by reports before logging in, so the list starts with exactly these two.
    long long alpha = report(agent("agent-1", "alpha.example.org"));
    long long bravo = report(agent("agent-2", "bravo.example.org"));
    std::string admin = login("admin", "marigolds");

    // The list, on both paths.
    Answer list = get(admin, "/admin/hosts/list");
    // The list's HTML path and API path must give byte-identical bodies.
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(get(admin, "/api/2/admin/hosts/list").body, list.body);
    auto v = json(list.body);
    ASSERT_EQ(v.count("!error"), 0u) << list.body;
    // "records.#" is the array length written by the flattener, so it counts the rows actually
    // sent, while "totalRecords" is the server's own count.
    EXPECT_EQ(v["records.#"], "2");
    EXPECT_EQ(v["totalRecords"], "2");
    EXPECT_EQ(v["inactive"], "0");
    // Record order is not assumed: each row's id picks which host name it must carry.
    for (int i = 0; i < 2; i++) {
        std::string r = "records." + std::to_string(i) + ".";
        long long id = std::stoll(v[r + "id"]);
        EXPECT_TRUE(id == alpha || id == bravo);
        EXPECT_EQ(v[r + "hostname"], id == alpha ? "alpha.example.org" : "bravo.example.org");
        EXPECT_EQ(v[r + "ipaddr"], "127.0.0.1");
        EXPECT_EQ(v[r + "vigilversion"], "5.33.0");
        EXPECT_EQ(v[r + "status"], "Active");
    }
    // The agent's password from the report must not appear anywhere in the list.
    EXPECT_EQ(list.body.find("agent-secret"), std::string::npos);

    // One host: everything but the agent's password, which it only says is set.
    Answer one = get(admin, "/admin/hosts/get?id=" + std::to_string(alpha));
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(get(admin, "/api/2/admin/hosts/get?id=" + std::to_string(alpha)).body, one.body);
    EXPECT_EQ(one.body.find("agent-secret"), std::string::npos) << one.body;
    v = json(one.body);
    EXPECT_EQ(v["id"], std::to_string(alpha));
    EXPECT_EQ(v["hostname"], "alpha.example.org");
    EXPECT_EQ(v["vigilid"], "agent-1");
    EXPECT_EQ(v["vigiluser"], "admin");
    // The password is returned empty while the separate flag reports that one is stored.
    EXPECT_EQ(v["vigilpassword"], "");
    EXPECT_EQ(v["vigilpasswordset"], "1");
    EXPECT_EQ(v["ipaddrin"], "127.0.0.1");
    EXPECT_EQ(v["portin"], "2812");
    // -1 is what a host with no outbound port set reads back as.
    EXPECT_EQ(v["portout"], "-1");
    EXPECT_EQ(v["status"], "0");
    EXPECT_EQ(v["poll"], "30");
    // An unchanged skew reads back as the default skew value.
    EXPECT_EQ(v["skew"], v["defaultskew"]);
    const struct {
        const char *query;
        const char *error;
    } missing[] = {
        {"", "ServletException: Missing required host id parameter"},
        {"?id=-3", "ServletException: Missing required host id parameter"},
        {"?id=987654321", "ServletException: Host 987654321 not found"},
    };
    // A negative id is refused as if no id were given, while an unknown positive id reaches the
    // lookup and is reported as not found; both answer 500 with a JSON error.
    for (const auto &m : missing) {
        Answer a = get(admin, std::string("/admin/hosts/get") + m.query);
        EXPECT_EQ(a.status, 500) << m.query;
        EXPECT_EQ(error(a), m.error) << m.query;
    }

    // Each check refuses the form and writes nothing.
    std::string id = "id=" + std::to_string(alpha);
    // A minimal form that passes every check. Each case below changes one field of it.
    std::vector<std::string> good = {id, "hostname=alpha", "vigiluser=admin", "vigilpassword=", "status=0"};
    // fields is taken by value, so good is never changed. Every field whose text starts with the
    // name and '=' is removed, then the new field is appended. For example with(good, "hostname=")
    // drops "hostname=alpha" and adds "hostname=".
    auto with = [&](std::vector<std::string> fields, const std::string &field) {
        std::string name = field.substr(0, field.find('='));
        for (auto it = fields.begin(); it != fields.end();)
            it = it->rfind(name + "=", 0) == 0 ? fields.erase(it) : it + 1;
        fields.push_back(field);
        return fields;
    };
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
        {"keepname=truly", "keepname: Input too long (max 5 characters)"},
    };
    // The trace shows at most 40 characters of the field, since several cases are hundreds of
    // characters long.
    for (const auto &c : checks) {
        SCOPED_TRACE(c.field.substr(0, 40));
        Answer a = post(admin, "/admin/hosts/update", with(good, c.field));
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(error(a), std::string("ServletException: ") + c.error);
    }
    // After all the refused posts the stored name is still the reported one.
    EXPECT_EQ(json(get(admin, "/admin/hosts/get?" + id).body)["hostname"], "alpha.example.org") << "nothing written";

    // An update: the rows after the write-behind. An empty password keeps the stored one.
    std::vector<std::string> form = {id,
                                     "hostname=alpha \"renamed\"",
                                     "ipaddrout=127.0.0.1",
                                     "portout=2813",
                                     "vigiluser=ad@min/x",
                                     "vigilpassword=",
                                     "sslout=1",
                                     "description=the <first> host",
                                     "status=0",
                                     "skew=3",
                                     "keepname=on"};
    // The API update answers 200 with an empty body. The form holds quotes, '@', '/' and angle
    // brackets to show they are stored verbatim.
    Answer updated = post(admin, "/api/2/admin/hosts/update", form);
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.body, "");
    std::string columns = "SELECT name.name, host.ipaddrout, host.portout, host.uname, host.password, host.sslout, "
                          "host.description, host.status, host.serviceskew, host.keepname FROM host, name "
                          "WHERE host.nameid=name.id AND host.id=" +
                          std::to_string(alpha);
    // Expected: the name with its quotes, the outbound address and port, the user as posted, the
    // stored "agent-secret" kept because the password was empty, sslout 1, the description
    // unescaped, status 0, skew 3, and keepname "on" stored as 1.
    EXPECT_TRUE(eventuallyRow(columns, "alpha \"renamed\"|127.0.0.1|2813|ad@min/x|agent-secret|1|the <first> host|0|3|1"))
        << row(columns);
    v = json(get(admin, "/admin/hosts/get?" + id).body);
    EXPECT_EQ(v["hostname"], "alpha \"renamed\"");
    EXPECT_EQ(v["description"], "the <first> host");
    EXPECT_EQ(v["keepname"], "1");
    EXPECT_EQ(v["skew"], "3");
    // A new password is stored; a skew equal to the default, and a status other than 0, as given.
    form = with(form, "vigilpassword=n3w:p@ss/w");
    form = with(form, "skew=" + v["defaultskew"]);
    form = with(form, "status=2");
    form = with(form, "keepname=");
    EXPECT_EQ(post(admin, "/admin/hosts/update", form).status, 200);
    std::string counters = "SELECT password, serviceskew, status, keepname, serviceup, servicedown, serviceunmonitorauto, "
                           "serviceunmonitormanual FROM host WHERE id=" +
                           std::to_string(alpha);
    // A skew equal to the default is stored as -1. Status 2 is kept, an empty keepname is stored
    // as 0, and the four service counters read 0.
    EXPECT_TRUE(eventuallyRow(counters, "n3w:p@ss/w|-1|2|0|0|0|0|0")) << row(counters);
    v = json(get(admin, "/admin/hosts/list").body);
    // Status 2 does not count toward the inactive number.
    EXPECT_EQ(v["inactive"], "0") << "ignored is not inactive";
    // A host that went meanwhile: an empty answer.
    Answer gone = post(admin, "/admin/hosts/update", with(good, "id=987654321"));
    // An update of an unknown id is not an error: 200 with an empty body, like a successful
    // update.
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, "");

    // Deletion by ids.
    Answer deleted = post(admin, "/admin/hosts/delete", {"id=" + std::to_string(bravo)});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, "");
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(bravo), 0));
    EXPECT_EQ(json(get(admin, "/admin/hosts/list").body)["totalRecords"], "1");
    // With neither an id nor an inactive value the request is refused.
    Answer neither = post(admin, "/admin/hosts/delete", {});
    EXPECT_EQ(neither.status, 500);
    EXPECT_EQ(error(neither), "ServletException: Missing required host id parameter or inactive value");
}

// "inactive": the hosts not active (or without heartbeat) whose last report is older than the cut-off.
TEST_P(HostAdministration, DeleteInactive) {
    // Three hosts by reports; only the first will be aged past the cut-off.
    long long old = report(agent("agent-old", "old.example.org"));
    long long recent = report(agent("agent-recent", "recent.example.org"));
    long long active = report(agent("agent-active", "active.example.org"));
    std::string admin = login("admin", "marigolds");
    // Setting status 1 on two of the hosts makes them count as inactive, which the list then
    // reports as 2.
    for (long long id : {old, recent}) {
        Answer a = post(admin, "/admin/hosts/update",
                        {"id=" + std::to_string(id), "hostname=h" + std::to_string(id), "vigiluser=admin", "status=1"});
        ASSERT_EQ(a.status, 200) << a.body;
    }
    EXPECT_EQ(json(get(admin, "/admin/hosts/list").body)["inactive"], "2");
    // The old host's last report two days back: written while the server is down, which loads it so.
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE status=1", 2));
    // The timestamp is edited only while the server is down, so the server loads the aged value
    // when it starts.
    ASSERT_EQ(home->stop(), 0);
    // 172800 seconds is two days, which puts the old host past the one-day (86400 s) cut-off used
    // below. The recent host stays within it.
    execute("UPDATE host SET servicemodified=servicemodified-172800 WHERE id=" + std::to_string(old));
    home->start();
    // A new session is taken after the restart and used for every request that follows.
    admin = login("admin", "marigolds");
    Answer a = post(admin, "/api/2/admin/hosts/delete", {"inactive=86400"});
    ASSERT_EQ(a.status, 200) << a.body;
    // Only old is both inactive and older than 86400 seconds. recent is inactive but too new, and
    // active is not inactive at all.
    EXPECT_EQ(json(a.body)["deleted"], "1");
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(old), 0));
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE id IN (" + std::to_string(recent) + "," + std::to_string(active) + ")"), 2);
    // Running the same cut-off again finds nothing left to delete.
    EXPECT_EQ(json(post(admin, "/admin/hosts/delete", {"inactive=86400"}).body)["deleted"], "0");
}

// Every route is the administrators': another user is refused and nothing runs.
TEST_P(HostAdministration, OnlyAdministrators) {
    // One reported host, whose row must survive every refused request.
    long long id = report(agent("agent-1", "alpha.example.org"));
    std::string user = login("vigil", "vigil");
    std::string host = "id=" + std::to_string(id);
    // The same routes are tried under the HTML prefix and the API prefix.
    for (std::string prefix : {"/admin/hosts", "/api/2/admin/hosts"}) {
        for (std::string path : {"/get?" + host, "/list", "/test"}) {
            Answer a = get(user, prefix + path);
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
        // The POST form carries fields for every route, including an unknown one, so a refusal
        // comes from the missing permission and not from a missing field.
        for (std::string path : {"/delete", "/update", "/test", "/action", "/unknown"}) {
            Answer a = post(user, prefix + path,
                            {host, "hostname=x", "vigiluser=x", "action=stop", "service=alpha.example.org",
                             "ipaddr=127.0.0.1", "port=2812"});
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
        // The pages themselves are refused too; only the status is checked for them.
        for (std::string path : {"/", "/edit"})
            EXPECT_EQ(get(user, prefix + path).status, 403) << prefix + path;
    }
    // The row and its name are unchanged after all the refused requests.
    EXPECT_EQ(value("SELECT COUNT(*) FROM host WHERE id=" + std::to_string(id)), 1);
    std::string admin = login("admin", "marigolds");
    EXPECT_EQ(json(get(admin, "/admin/hosts/get?" + host).body)["hostname"], "alpha.example.org");
}

// Each test runs once per database dialect; the name generator makes the parameter part of the
// test name.
INSTANTIATE_TEST_SUITE_P(Dialects, HostAdministration, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Agent actions and tests. They do not touch the database, so SQLite only; the agent over HTTP and
// HTTPS, each case with a host whose outbound address is the stub's.

class AgentRequests : public HostAdministration {
protected:
    // After the base setup, a report with services a and b is posted and its host id awaited, then
    // an administrator logs in. Every test in this fixture starts from that host and session.
    void SetUp() override {
        HostAdministration::SetUp();
        if (IsSkipped())
            return;
        // The base fixture's post of a document; reports carry no session.
        EXPECT_EQ(post(reportWithServicesAB()), 200);
        ASSERT_TRUE(waitUntil([&] { return (host = hostId("agent-1")) > 0; }, 30));
        admin = login("admin", "marigolds");
    }
    /** A report of agent-1 whose services include two named a and b. */
    static std::string reportWithServicesAB(const std::string &version = "5.33.0") {
        // Two services of the report are renamed to a and b, both where they appear quoted as an
        // attribute and as element text, so actions can name them simply. The version parameter
        // lets a later report be told apart in the database.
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
        // Assigning the new stub destroys any previous one, so each call starts with an empty
        // request log on a fresh port.
        stub = std::make_unique<StubAgent>(tls);
        // The update sets the outbound address to the stub. The user and password hold '@', '/'
        // and ':' so the Basic credentials can be checked for exact encoding.
        Answer a = post(admin, "/admin/hosts/update",
                        {id(), "hostname=alpha", "ipaddrout=127.0.0.1", "portout=" + std::to_string(stub->port()),
                         "vigiluser=ad@min/x", "vigilpassword=p:a@s/s", std::string("sslout=") + (tls ? "1" : "0")});
        ASSERT_EQ(a.status, 200) << a.body;
    }
    std::string id() const { return "id=" + std::to_string(host); }
    std::string at() const { return "127.0.0.1:" + std::to_string(stub->port()); }
    static std::string credentials(const std::string &authorization) {
        // The header must start with "Basic ". Its remaining text, after those 6 characters, is
        // decoded.
        EXPECT_EQ(authorization.rfind("Basic ", 0), 0u) << authorization;
        return vrel::Base64::decode(authorization.substr(6).c_str());
    }

    // Owned here so useStub can replace it; it is null until the first useStub.
    std::unique_ptr<StubAgent> stub;
    // Stays -1 unless SetUp found the reported host.
    long long host = -1;
    // Session of the administrator, also used as the CSRF token by post.
    std::string admin;
};

TEST_P(AgentRequests, Action) {
    // Every step runs once over HTTP and once over HTTPS, with a new stub each time.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        useStub(tls);
        // The stub answers every request with a line, empty here.
        stub->answer(StubAgent::Answer::Line, "");
        // "Restart" is sent capitalized and must arrive as "restart"; service is repeated to act
        // on two services.
        Answer a = post(admin, "/admin/hosts/action", {id(), "action=Restart", "service=a", "service=b"});
        ASSERT_EQ(a.status, 200) << a.body;
        auto v = json(a.body);
        EXPECT_EQ(v["status"], "2");
        EXPECT_EQ(v["description"], "OK");
        // One action makes exactly one request to the agent, whatever the number of services.
        ASSERT_EQ(stub->requests().size(), 1u);
        StubAgent::Request r = stub->requests()[0];
        EXPECT_EQ(r.method, "POST");
        // The URL client sends a POST's query as the form body.
        std::smatch m;
        // Target and body are joined with "?" so one pattern checks the action, both services in
        // order, and a 32-hex-digit security token.
        std::string arrived = r.target + "?" + r.body;
        ASSERT_TRUE(std::regex_match(arrived, m,
                                     std::regex("/_doaction\\?action=restart&service=a&service=b&securitytoken=([0-9a-f]{32})")))
            << arrived;
        // The token in the cookie must equal the one in the form.
        EXPECT_EQ(r.cookie, "securitytoken=" + m[1].str());
        // The decoded text is user ':' password. The password keeps its own ':' because only the
        // first ':' separates the two.
        EXPECT_EQ(credentials(r.authorization), "ad@min/x:p:a@s/s");
        EXPECT_EQ(r.host, at());

        // Refused before any connection.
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
        // Each case here fails its check before connecting: the request count is checked after the
        // loop.
        for (const auto &c : refused) {
            SCOPED_TRACE(c.error);
            Answer e = post(admin, "/api/2/admin/hosts/action", c.fields);
            EXPECT_EQ(e.status, 500);
            EXPECT_EQ(error(e), c.error);
        }
        // An unknown host gives 200 with an empty body, like the update, and makes no request.
        Answer gone = post(admin, "/admin/hosts/action", {"id=987654321", "action=stop", "service=a"});
        EXPECT_EQ(gone.status, 200);
        EXPECT_EQ(gone.body, "");
        // Still the single request from the successful action above.
        EXPECT_EQ(stub->requests().size(), 1u) << "no refused action reached the agent";

        // An agent answer of 401 becomes a 500 whose error names the agent's address and port.
        stub->answer(StubAgent::Answer::Unauthorized);
        Answer denied = post(admin, "/admin/hosts/action", {id(), "action=monitor", "service=b"});
        EXPECT_EQ(denied.status, 500);
        EXPECT_EQ(error(denied), "Cannot connect to Vigil at " + at() +
                                     " -- Invalid username or password. Please check [Vigil Network Settings] for this host");
        // With the stub stopped, the connection is refused. Only the start and the ending of the
        // message are fixed, since the middle depends on the connection error text.
        stub->stop();
        Answer down = post(admin, "/admin/hosts/action", {id(), "action=start", "service=b"});
        EXPECT_EQ(down.status, 500);
        std::string text = error(down);
        EXPECT_EQ(text.rfind("Cannot connect to Vigil at " + at() + " -- ", 0), 0u) << text;
        EXPECT_NE(text.find("refused. Please check [Vigil Network Settings] for this host"), std::string::npos) << text;
    }
}

TEST_P(AgentRequests, Test) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        useStub(tls);
        // The test route takes the address, port, TLS flag and credentials from the form itself,
        // not from a stored host.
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
        // Each stub answer must produce exactly one GET /_ping. Only the line "pong" gives green;
        // any other line is returned red as the description, and 401 gives red with the
        // credentials message and a trailing newline.
        for (const auto &c : answers) {
            SCOPED_TRACE(c.description);
            stub->answer(c.answer, c.line);
            // The request count before the post isolates this case's request.
            size_t before = stub->requests().size();
            Answer a = post(admin, "/admin/hosts/test", form);
            EXPECT_EQ(a.status, 200);
            auto v = json(a.body);
            EXPECT_EQ(v["status"], c.status) << a.body;
            EXPECT_EQ(v["description"], c.description);
            ASSERT_EQ(stub->requests().size(), before + 1);
            StubAgent::Request r = stub->requests().back();
            EXPECT_EQ(r.method + " " + r.target, "GET /_ping");
            EXPECT_EQ(credentials(r.authorization), "ad@min/x:p:a@s/s");
            EXPECT_EQ(r.host, at());
        }
        // What is no host name or address, or no port, never makes a connection.
        size_t before = stub->requests().size();
        // Cases refused before any connection. Each description repeats the given address and port
        // as "[ipaddr:port]".
        std::string port = std::to_string(stub->port());
        const struct {
            std::string ipaddr, port;
            const char *why;
        } invalid[] = {
            {"ad@127.0.0.1", port, "Invalid host name or address"},
            {"127.0.0.1/_ping?", port, "Invalid host name or address"},
            {"127.0.0.1:" + port, port, "Invalid host name or address"},
            {"[::1]", port, "Invalid host name or address"},
            {"", port, "Invalid host name or address"},
            {"127.0.0.1", "0", "Invalid port number"},
            {"127.0.0.1", "65536", "Invalid port number"},
            {"127.0.0.1", port + "/x", "Invalid port number"},
            {"127.0.0.1", "", "Invalid port number"},
        };
        // Even invalid input is answered 200 with status red, not as an error.
        for (const auto &c : invalid) {
            SCOPED_TRACE(c.ipaddr + " " + c.port);
            Answer a = post(admin, "/admin/hosts/test", {"ipaddr=" + c.ipaddr, "port=" + c.port, "ssl=0"});
            EXPECT_EQ(a.status, 200);
            auto v = json(a.body);
            EXPECT_EQ(v["status"], "red");
            EXPECT_EQ(v["description"], "Cannot establish connection to Vigil at [" + c.ipaddr + ":" + c.port + "] " + c.why + "\n");
        }
        // None of the refused inputs reached the stub.
        EXPECT_EQ(stub->requests().size(), before);
        // Once the stub is stopped, only the start of the message, which names the address and
        // port, is fixed.
        stub->stop();
        auto v = json(post(admin, "/api/2/admin/hosts/test", form).body);
        EXPECT_EQ(v["status"], "red");
        EXPECT_EQ(v["description"].rfind("Cannot establish connection to Vigil at [" + at() + "] ", 0), 0u) << v["description"];
    }
    // An IPv6 agent: brackets in the URL and the Host header, none in the text of the form.
    StubAgent six(false, "::1");
    // The address is posted without brackets; the request must still reach the stub listening on
    // ::1.
    auto v = json(post(admin, "/admin/hosts/test", {"ipaddr=::1", "port=" + std::to_string(six.port()), "ssl=0"}).body);
    EXPECT_EQ(v["status"], "green");
    ASSERT_EQ(six.requests().size(), 1u);
    EXPECT_EQ(six.requests()[0].host, "[::1]:" + std::to_string(six.port()));
    // It makes the server connect out: never on a GET.
    for (std::string path : {"/admin/hosts/test", "/api/2/admin/hosts/test?ipaddr=::1&port=" + std::to_string(six.port())}) {
        // The API path carries a valid address and port in its query, so a GET that was served
        // would reach the agent. Both paths must answer 405 instead.
        Answer a = get(admin, path);
        EXPECT_EQ(a.status, 405) << path;
        EXPECT_EQ(error(a), "Method: GET not allowed for this URL");
    }
    // Still the single request from the IPv6 test above.
    EXPECT_EQ(six.requests().size(), 1u);
}

// An agent that takes an action and does not finish answering holds none of its host: the host's next
// report is answered and stored while the action still waits.
TEST_P(AgentRequests, PendingActionHoldsNoHost) {
    // The stub stalls, holding the request open without finishing its answer.
    useStub(false);
    stub->answer(StubAgent::Answer::Stall);
    // The action runs in a separate child process, because the request does not return while the
    // stub holds it. Plain -d is enough here since no value needs encoding.
    vrel::test::Child action({"curl", "-s", "-o", home->home.file("action.body"), "-w", "%{http_code}", "--max-time", "120",
                              "-b", "vsessionid=" + admin, "-d", "CSRFToken=" + admin, "-d", id(), "-d", "action=restart",
                              "-d", "service=a", home->url("/admin/hosts/action")},
                             home->home.file("action.out"));
    // Waits until the stub holds the request, so the action is surely pending before the next
    // report is posted.
    ASSERT_TRUE(stub->waitForRequests(1));
    ASSERT_EQ(stub->held(), 1);
    // A report with a new version must be answered and stored while the action still waits for the
    // agent.
    EXPECT_EQ(post(reportWithServicesAB("5.34.0")), 200);
    EXPECT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE version='5.34.0' AND id=" + std::to_string(host), 1));
    EXPECT_EQ(stub->held(), 1) << "the action is still waiting for the agent";
    // Releasing the stub lets the action finish. Its curl must exit 0 and print status 200 with
    // the usual success body.
    stub->release();
    EXPECT_EQ(action.wait(), 0);
    EXPECT_EQ(action.output(), "200");
    EXPECT_EQ(readFile(home->home.file("action.body")), "{\"status\":2,\"description\":\"OK\"}");
}

// Only SQLite, since these requests go to the agent and not to the database.
INSTANTIATE_TEST_SUITE_P(Dialects, AgentRequests, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
