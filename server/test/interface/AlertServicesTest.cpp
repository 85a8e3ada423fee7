// The alert services administration through a running corvan on each dialect: form login, the CSRF
// token on every POST, curl as the client, the table read after each step. The endpoint and the API key
// reach a script only through its environment: a key written to do harm is handed over byte for byte
// and runs nothing, when a rule's action runs the script for a posted event and when it is tried.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "descriptions/Codes.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class AlertServices : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (home)
            home->start();
    }
    std::string error(const Reply &r) {
        JsonText v = json(r.body);
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << r.body;
        return v.str("/error");
    }
    /** The first row's first column as text, "" without a row or for NULL. */
    std::string text(const std::string &sql) {
        marlo::ConnectionPool pool(url);
        pool.start();
        marlo::Connection con = pool.getConnectionOrException();
        marlo::ResultSet &r = con.executeQuery("%s", sql.c_str());
        const char *s = r.next() ? r.getString(1) : nullptr;
        return s ? s : "";
    }
};

TEST_P(AlertServices, CreateListUpdateAndDelete) {
    WebClient admin = client();
    const std::string script = "curl -s \"$ENDPOINT\" -H \"Authorization: $APIKEY\"";
    const struct {
        std::vector<std::string> form;
        const char *error;
    } refused[] = {
        {{"script=true"}, "ServletException: Service Name is required"},
        {{"name=pager"}, "ServletException: A script entry is required"},
        {{"name=pager", "script="}, "ServletException: A script entry is required"},
    };
    for (const auto &c : refused) {
        Reply r = admin.post("/admin/alert/service/create", c.form);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(error(r), c.error);
        EXPECT_EQ(error(admin.post("/admin/alert/service/update", [&] {
                      std::vector<std::string> f = c.form;
                      f.push_back("id=1");
                      return f;
                  }())),
                  c.error);
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM alertservice"), 0);

    Reply created = admin.post("/admin/alert/service/create", {"name=pager", "description=the <night> pager",
                                                                "endpoint=https://pager.example/v1?a=1&b=2",
                                                                "apikey=s3cret-key", "script=" + script});
    ASSERT_EQ(created.status, 200) << created.body;
    long long id = (long long)json(created.body).num("/id");
    ASSERT_GT(id, 0);
    std::string where = " FROM alertservice WHERE id=" + std::to_string(id);
    // Stored as written: the text that runs is the script itself.
    EXPECT_EQ(text("SELECT script" + where), script);
    EXPECT_EQ(text("SELECT expanded" + where), script);
    EXPECT_EQ(text("SELECT apikey" + where), "s3cret-key");

    // The list tells whether a key is set, never the key.
    Reply list = admin.get("/admin/alert/service/list");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body.find("s3cret"), std::string::npos) << list.body;
    JsonText v = json(list.body);
    ASSERT_TRUE(v.ok()) << v.error() << list.body;
    ASSERT_EQ(v.size(""), 1);
    EXPECT_EQ(v.num("/0/id"), id);
    EXPECT_EQ(v.str("/0/name"), "pager");
    EXPECT_EQ(v.str("/0/description"), "the <night> pager");
    EXPECT_EQ(v.str("/0/endpoint"), "https://pager.example/v1?a=1&b=2");
    EXPECT_EQ(v.str("/0/apikey"), "");
    EXPECT_EQ(v.num("/0/apikeyset"), 1);
    EXPECT_EQ(v.str("/0/script"), script);

    // An update without a key keeps the stored one and takes the time of the update.
    execute("UPDATE alertservice SET created_at=5 WHERE id=" + std::to_string(id));
    std::vector<std::string> form = {"id=" + std::to_string(id), "name=pager 2", "endpoint=https://pager.example/v2",
                                     "apikey=", "script=echo \"$ENDPOINT\""};
    Reply updated = admin.post("/admin/alert/service/update", form);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(json(updated.body).num("/id"), id);
    EXPECT_EQ(text("SELECT apikey" + where), "s3cret-key");
    EXPECT_EQ(text("SELECT name" + where), "pager 2");
    EXPECT_EQ(text("SELECT expanded" + where), "echo \"$ENDPOINT\"");
    EXPECT_GT(value("SELECT created_at" + where), 5);
    form[3] = "apikey=n3w key";
    EXPECT_EQ(admin.post("/admin/alert/service/update", form).status, 200);
    EXPECT_EQ(text("SELECT apikey" + where), "n3w key");
    Reply noId = admin.post("/admin/alert/service/update", {"name=x", "script=true"});
    EXPECT_EQ(error(noId), "ServletException: Service Id is required");
    Reply unknown = admin.post("/admin/alert/service/update", {"id=987654321", "name=x", "script=true"});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error(unknown), "Alert service 987654321 not found");
    EXPECT_EQ(value("SELECT COUNT(*) FROM alertservice WHERE name='x'"), 0);
    Reply noKey = admin.post("/admin/alert/service/create", {"name=keyless", "script=true"});
    ASSERT_EQ(noKey.status, 200);
    v = json(admin.get("/admin/alert/service/list").body);
    EXPECT_EQ(v.str("/0/name"), "keyless");
    EXPECT_EQ(v.num("/0/apikeyset"), 0);

    // A rule's action names it until it is deleted; then the listing leaves the target out, the action stays.
    Reply rule = admin.post("/admin/alerts/create", {"description=page", "rulerowscount=1", "actionrowscount=1", "action0=5",
                                                     "targets0=" + std::to_string(id)});
    ASSERT_EQ(rule.status, 200) << rule.body;
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/alerts/list"))).str("/0/actionrows/0/targets/0"), std::to_string(id));
    Reply deleted = admin.post("/admin/alert/service/delete", {"id=" + std::to_string(id)});
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(value("SELECT COUNT(*)" + where), 0);
    EXPECT_EQ(json(WebClient::inflated(admin.get("/admin/alerts/list"))).size("/0/actionrows/0/targets"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM actionrowtarget WHERE target='" + std::to_string(id) + "'"), 1);
    EXPECT_EQ(error(admin.post("/admin/alert/service/delete", {})), "ServletException: Service Id is required");

    for (std::string path : {"/admin/alert/service/get", "/admin/alert/service/"}) {
        Reply r = admin.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(error(r), "No such service") << path;
    }
    EXPECT_EQ(admin.post("/admin/alert/service/rename", {"id=1"}).status, 404);
}

// A key that would end a quote and run commands if it were pasted into the script's text, and an
// endpoint that would run one inside double quotes: the script finds both in its environment, byte for
// byte, quoted as its author quoted them, and nothing else runs.
TEST_P(AlertServices, AHostileKeyIsOnlyEverData) {
    WebClient admin = client();
    const std::string key = "'; touch pwned; '$(touch pwned2)";
    const std::string endpoint = "https://pager.example/\"$(touch pwned3)\"`touch pwned4`";
    // dir is where the script works, so that anything the key ran would land there.
    auto script = [](const std::string &dir) {
        return "cd " + dir + " && printf '%s' \"$APIKEY\" > key && printf '%s' \"$ENDPOINT\" > endpoint && "
                             "printf '%s' '$APIKEY' > quoted";
    };
    auto harmless = [&](const std::string &dir) {
        for (const char *f : {"pwned", "pwned2", "pwned3", "pwned4"}) {
            EXPECT_FALSE(vrel::test::fileExists(dir + "/" + f)) << dir << "/" << f;
            EXPECT_FALSE(vrel::test::fileExists(home->home.file(f))) << f;
        }
    };
    std::string alert = home->home.file("alert"), tried = home->home.file("tried"), stored = home->home.file("stored");
    for (const std::string &d : {alert, tried, stored})
        mkdir(d.c_str(), 0755);

    Reply created = admin.post("/admin/alert/service/create",
                               {"name=pager", "endpoint=" + endpoint, "apikey=" + key, "script=" + script(alert)});
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = std::to_string((long long)json(created.body).num("/id"));
    Reply rule = admin.post("/admin/alerts/create",
                            {"description=page", "rulerowscount=1", "actionrowscount=1", "action0=5", "targets0=" + id});
    ASSERT_EQ(rule.status, 200) << rule.body;
    AgentReportOptions o;
    o.vigilid = "agent-services";
    o.services = 3;
    o.poll = 3600;
    ASSERT_EQ(post(agentReport(o)), 200);
    o.seed++;
    o.events = {AgentEvent{agentServiceName(o, 1), EventKind_Existence, EventState_Failed, Action_Alert, ServiceType_Process,
                           "process is not running", 1700000001}};
    ASSERT_EQ(post(agentReport(o)), 200);
    ASSERT_TRUE(waitUntil([&] { return vrel::test::fileExists(alert + "/quoted"); }, 40)) << home->errorLog();
    EXPECT_EQ(readFile(alert + "/key"), key);
    EXPECT_EQ(readFile(alert + "/endpoint"), endpoint);
    EXPECT_EQ(readFile(alert + "/quoted"), "$APIKEY");
    harmless(alert);

    // The same through the try-out, with the form's key, and with the stored one when the form has none.
    const struct {
        std::string dir;
        std::vector<std::string> form;
    } tries[] = {
        {tried, {"apikey=" + key}},
        {stored, {"apikey=", "id=" + id}},
    };
    for (const auto &t : tries) {
        std::vector<std::string> form = t.form;
        form.insert(form.end(), {"endpoint=" + endpoint, "script=" + script(t.dir)});
        Reply r = admin.post("/admin/alert/service/test", form);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "[No output]\r\n");
        EXPECT_EQ(readFile(t.dir + "/key"), key) << t.dir;
        EXPECT_EQ(readFile(t.dir + "/endpoint"), endpoint);
        EXPECT_EQ(readFile(t.dir + "/quoted"), "$APIKEY");
        harmless(t.dir);
    }
    Reply echoed = admin.post("/admin/alert/service/test", {"script=echo \"$VIGIL_HOST $APIKEY\""});
    EXPECT_EQ(echoed.body, "localhost \n");
    EXPECT_EQ(error(admin.post("/admin/alert/service/test", {"apikey=x"})), "ServletException: A script entry is required");
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertServices, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
