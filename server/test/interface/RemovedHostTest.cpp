// A removed host through the running server: its pages (its administration, its uptime report, its
// status, its charts) and their /api/2 twins are the 404 page, as is a host that never was, while a user
// who may not view the host is refused its pages alike whether it is there or not; the JSON answers that
// those pages read are 404 with the error object; and its events, which stay until the purge takes
// them, say that their host was removed, in the list and on the event's page, where another host's
// events say it was not. The shipped pages and error page, the hosts made by agent reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class RemovedHost : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        // May view only a host that no agent made: every host's pages are refused alike, there or not.
        addUser(1000, "scoped", {2}, {Elsewhere});
        home->start();
        hosts = reportHosts(2, "rm-", [](int i, AgentReportOptions &o) {
            o.events = {AgentEvent{agentServiceName(o, 1), 0x200, 1, 1, 3, i ? "its host stays" : "its host goes"}};
        });
        ASSERT_EQ(hosts.size(), 2u);
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event", 2));
        WebClient remover(*home, "remover");
        ASSERT_TRUE(remover.login(Admin, Password));
        ASSERT_EQ(remover.post("/admin/hosts/delete", {"id=" + gone()}).status, 200);
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host WHERE id=" + gone(), 0));
    }
    std::string gone() const { return std::to_string(hosts[0]); }
    std::string kept() const { return std::to_string(hosts[1]); }

    std::vector<long long> hosts;
    static constexpr long long Elsewhere = 5555;

    /** The hosts whose charts the analytics answer for the host id holds. */
    std::vector<long long> chartedHosts(WebClient &c, const std::string &id) {
        Reply r = c.get("/reports/analytics/get?hostid=" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        JsonText v = json(WebClient::inflated(r));
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << r.body;
        std::vector<long long> ids;
        for (int i = 0; i < v.size("/records/hosts"); i++)
            ids.push_back((long long)v.num("/records/hosts/" + std::to_string(i) + "/id"));
        return ids;
    }
};

// The pages that show one host, by the host's id.
std::vector<std::string> hostPages(const std::string &id) {
    return {"/admin/hosts/edit?id=" + id,          "/api/2/admin/hosts/edit?id=" + id, "/reports/uptime/host/" + id,
            "/api/2/reports/uptime/host/" + id,    "/status/hosts/detail?id=" + id,    "/api/2/status/hosts/detail?id=" + id,
            "/reports/analytics/?hostid=" + id,    "/reports/analytics/index.csp?hostid=" + id};
}

TEST_P(RemovedHost, ItsPagesAreTheNotFoundPage) {
    WebClient admin = client();
    for (const std::string &id : {gone(), std::string("987654321")}) {
        for (const std::string &path : hostPages(id)) {
            SCOPED_TRACE(path);
            Reply r = admin.get(path);
            EXPECT_EQ(r.status, 404) << r.body;
            EXPECT_TRUE(r.has("Page not found")) << r.body;
            EXPECT_TRUE(r.has("Host " + id + " does not exist: it may have been deleted.")) << r.body;
        }
        // What those pages read.
        const struct {
            std::string path, error;
        } answers[] = {
            {"/admin/hosts/get?id=" + id, "Host " + id + " not found"},
            {"/api/2/admin/hosts/get?id=" + id, "Host " + id + " not found"},
            {"/status/hosts/get?id=" + id, "Host " + id + " does not exist"},
            {"/api/2/status/hosts/get?id=" + id, "Host " + id + " does not exist"},
            {"/reports/uptime/get?id=" + id, "Host id " + id + " not found"},
            {"/api/2/reports/uptime/get?id=" + id + "&range=10", "Host id " + id + " not found"},
        };
        for (const auto &a : answers) {
            SCOPED_TRACE(a.path);
            Reply r = admin.get(a.path);
            EXPECT_EQ(r.status, 404) << r.body;
            EXPECT_EQ(error(r), a.error);
        }
        // The charts that its page reads: none, not another host's.
        EXPECT_EQ(chartedHosts(admin, id), std::vector<long long>{}) << id;
    }
    EXPECT_EQ(chartedHosts(admin, kept()), std::vector<long long>{hosts[1]});
    // The host that stays has its pages, on both paths.
    for (const std::string &path : hostPages(kept())) {
        Reply r = admin.get(path);
        EXPECT_EQ(r.status, 200) << path << "\n" << r.body;
    }
    Reply twin = admin.get("/api/2/reports/uptime/host/" + kept());
    EXPECT_TRUE(twin.has("data-host-id=\"" + kept() + "\"")) << "the host's own page\n" << twin.body;
    EXPECT_EQ(admin.get("/reports/uptime/get?id=" + kept()).status, 200);
}

// A user who may not view a host learns no more of it than before: removed, never there or there, its
// pages are the same refusal, on the analytics page as on the others.
TEST_P(RemovedHost, AUserWhoMayNotViewItIsRefusedAlike) {
    WebClient scoped = client("scoped");
    for (const std::string &id : {gone(), std::string("987654321"), kept()})
        for (const std::string &path : hostPages(id)) {
            if (path.find("/admin/") != std::string::npos)
                continue; // administrators' pages, refused to every other user
            SCOPED_TRACE(path);
            Reply r = scoped.get(path);
            EXPECT_EQ(r.status, 403) << r.body;
            EXPECT_TRUE(r.has("You may not view this host.")) << r.body;
            EXPECT_FALSE(r.has("does not exist")) << r.body;
        }
    for (const std::string &id : {gone(), std::string("987654321"), kept()})
        EXPECT_EQ(chartedHosts(scoped, id), std::vector<long long>{}) << id;
}

TEST_P(RemovedHost, ItsEventsSaySo) {
    WebClient admin = client();
    Reply list = admin.get("/api/2/reports/events/list");
    ASSERT_EQ(list.status, 200);
    JsonText v = json(WebClient::inflated(list));
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << list.body;
    ASSERT_EQ(v.size("/records"), 2);
    for (int i = 0; i < 2; i++) {
        std::string at = "/records/" + std::to_string(i);
        bool removed = std::to_string((long long)v.num(at + "/hostid")) == gone();
        SCOPED_TRACE(v.str(at + "/event"));
        EXPECT_EQ(v.str(at + "/event"), removed ? "its host goes" : "its host stays");
        EXPECT_EQ(v.raw(at + "/hostremoved"), removed ? "btrue" : "bfalse");
        // The name goes with the host; the one that stays keeps its.
        EXPECT_EQ(v.str(at + "/hostname"), removed ? "" : "rm-host-1");
        JsonText one = json(admin.get("/api/2/reports/events/get?id=" + std::to_string((long long)v.num(at + "/id"))).body);
        ASSERT_TRUE(one.ok()) << one.error();
        EXPECT_EQ(one.raw("/hostremoved"), removed ? "btrue" : "bfalse");
        EXPECT_EQ(one.str("/host"), removed ? "" : "rm-host-1");
        EXPECT_EQ(one.str("/message"), removed ? "its host goes" : "its host stays");
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RemovedHost, ::testing::Values("sqlite"), [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
