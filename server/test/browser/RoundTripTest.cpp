// Every editor of the administration round-trips: roundtrip.mjs stores, through the JSON API from the
// administrator's own session, one object of each kind with the widest values the API accepts (alert
// rules with every event kind, state and action, roles with every permission, a user, hosts' settings,
// a host group, an alert service, mail and XMPP servers, the message format with each content type, the
// settings), opens each in its page, saves it unchanged with the page's own button, and finds the API's
// answer the same as before. corvan runs on SQLite with the shipped docroot; two hosts with services,
// service groups and host groups come from posted agent reports, so that rules and roles can name them.
// Screenshots of the editors at both widths are kept under browser-artefacts/roundtrip.
#include <gtest/gtest.h>

#include <string>

#include "ShippedPages.hpp"

namespace corvan::test {
namespace {

class RoundTrip : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        home->start();
        for (int i = 0; i < 2; i++) {
            AgentReportOptions o;
            o.vigilid = "agent-" + std::to_string(i);
            o.localhostname = "host-" + std::to_string(i) + ".example.org";
            o.services = 10;
            o.seed = 5 + i;
            o.hostgroups = {"reported-group-" + std::to_string(i)};
            // No host falls silent while the browser walks.
            o.poll = 3600;
            std::string answer;
            ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << i << " " << answer;
        }
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", 2));
    }
};

TEST_P(RoundTrip, EveryEditorSavesWhatItWasGiven) {
    if (!home)
        return;
    walkAsAdministrator("roundtrip.mjs", "roundtrip");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RoundTrip, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
