// A host after the server stopped and started again, in a real browser: corvan on SQLite with the shipped
// docroot and one host whose second report failed a service; the server stops cleanly and starts, and
// restart.mjs reads the host list and the host page before the agent reports again. Screenshots under
// browser-artefacts/restart.
#include <gtest/gtest.h>

#include <string>

#include "ShippedPages.hpp"
#include "descriptions/Codes.hpp"

namespace corvan::test {
namespace {

class Restart : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        home->start();
        AgentReportOptions o;
        o.vigilid = "agent-restart";
        o.localhostname = "restart-host.example.net";
        o.services = 3;
        o.servicegroups = 0;
        o.poll = 3600;
        std::string answer;
        ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << answer;
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM service", 4));
        // The same incarnation: only the process's state changes.
        o.seed = 2;
        o.events = {AgentEvent{agentServiceName(o, 1), EventKind_Existence, EventState_Failed, Action_Alert,
                               ServiceType_Process, "process is not running", o.incarnation + 10}};
        ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << answer;
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM event", 1));
        ASSERT_EQ(home->stop(), 0);
        home->start();
    }
};

TEST_P(Restart, InABrowser) {
    if (!home)
        return;
    walkAsAdministrator("restart.mjs", "restart");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Restart, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
