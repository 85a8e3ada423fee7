// What a report's element text says reaches the interface decoded once: a host that its agent names
// "r&amp;d-X" is "r&d-X" in the host list and the host's details (the JSON that the dashboard and the
// host page show as text), and in its stored name. A name that an earlier server stored undecoded is
// corrected by the host's next report.
#include <gtest/gtest.h>

#include <string>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class ReportedNames : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        home->start();
    }
    std::string storedName(long long host) {
        return row("SELECT n.name FROM name n, host h WHERE n.id=h.nameid AND h.id=" + std::to_string(host));
    }
    /** The host's name in the host list and in its details. */
    std::pair<std::string, std::string> shownNames(WebClient &admin, long long host) {
        Reply list = admin.get("/status/hosts/list?results=10");
        JsonText l = json(list.body);
        EXPECT_TRUE(l.ok()) << l.error() << "\n" << list.body;
        Reply detail = admin.get("/status/hosts/get?id=" + std::to_string(host));
        JsonText d = json(detail.body);
        EXPECT_TRUE(d.ok()) << d.error() << "\n" << detail.body;
        return {l.str("/records/0/hostname"), d.str("/records/host/name")};
    }
};

TEST_P(ReportedNames, EntitiesInElementTextAreDecodedOnce) {
    AgentReportOptions o;
    o.vigilid = "agent-rd";
    o.services = 2;
    // What an earlier server stored for the text "r&amp;d-X": the text as it stood.
    o.localhostname = "r&amp;amp;d-X";
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    ASSERT_TRUE(waitUntil([&] { return hostId(o.vigilid) > 0; }, 20)) << home->errorLog();
    long long host = hostId(o.vigilid);
    ASSERT_TRUE(waitUntil([&] { return storedName(host) == "r&amp;d-X"; }, 20)) << storedName(host);

    // The next report corrects it.
    o.localhostname = "r&amp;d-X &lt;east&gt; &#x2713;";
    o.seed = 2;
    ASSERT_EQ(post(agentReport(o)), 200) << home->errorLog();
    const std::string decoded = "r&d-X <east> \xe2\x9c\x93";
    EXPECT_TRUE(waitUntil([&] { return storedName(host) == decoded; }, 20)) << storedName(host);
    WebClient admin = client();
    auto [listed, detailed] = shownNames(admin, host);
    EXPECT_EQ(listed, decoded);
    EXPECT_EQ(detailed, decoded);
    // As the JSON carries it: the ampersand is not escaped again.
    EXPECT_TRUE(admin.get("/status/hosts/get?id=" + std::to_string(host)).has("\"name\":\"r&d-X <east> "));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ReportedNames, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
