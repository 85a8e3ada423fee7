// The events page's chart of the last 24 hours in a real browser (eventschart.mjs over browser.mjs): its
// time axis spans the day that the summary names (datefrom to dateto), whether the events fell into one
// half hour or into two far apart, and it draws a bar for each half hour that had events, the failed and
// the succeeded of one half hour stacked so that both counts show; the hover names the half hour under
// the cursor, and the page says how often the counts are updated. corvan runs on SQLite with the shipped
// docroot and one reported host; its events go into the database while the server is stopped (the start
// counts them into statistics_events). Screenshots under browser-artefacts/events-chart-*.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ShippedPages.hpp"

namespace corvan::test {
namespace {

class EventsChart : public ShippedPages {
protected:
    void SetUp() override {
        ShippedPages::SetUp();
        if (!home || HasFatalFailure())
            return;
        home->start();
        AgentReportOptions o;
        o.vigilid = "agent-events";
        // An hour a cycle: the host raises no event of its own while the browser looks.
        o.poll = 3600;
        std::string answer;
        ASSERT_EQ(post(agentReport(o), {}, &answer), 200) << answer;
        ASSERT_TRUE(eventually("SELECT COUNT(*) FROM host", 1));
        host = hostId(o.vigilid);
        ASSERT_EQ(home->stop(), 0);
    }
    /** FAILED failed and SUCCEEDED succeeded events of the host AGO seconds back, stored while the server is stopped. */
    void addEvents(long long ago, int failed = 1, int succeeded = 1) {
        long long when = time(nullptr) - ago;
        std::vector<int> states(failed, 1);
        states.insert(states.end(), succeeded, 0);
        for (int state : states) {
            std::string id = std::to_string(900000 + events++);
            execute("INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, event, state, action, "
                    "message, active) VALUES (" + id + ", " + std::to_string(host) + ", " + std::to_string(when) +
                    ", 0, (SELECT nameid FROM service WHERE hostid=" + std::to_string(host) + " ORDER BY id LIMIT 1), 3, 1, " +
                    std::to_string(state) + ", 1, 'event " + id + "', 1)");
        }
    }
    /** Starts the server and walks the events page, expecting BARS half hours with events. */
    void look(const std::string &name, int bars) {
        home->start();
        vrel::test::TempDir profile;
        std::string out;
        int rc = walk("eventschart.mjs", {home->url(""), Admin, Password, artefacts(name), profile.path(), std::to_string(bars)}, &out);
        EXPECT_EQ(rc, 0) << out << "\nserver:\n" << home->output();
        ASSERT_EQ(home->stop(), 0);
    }
    long long host = 0;
    int events = 0;
};

TEST_P(EventsChart, SpansTheLastDay) {
    if (!home)
        return;
    // Every event of the day in one half hour, twelve hours back: more failed than succeeded, so that
    // the succeeded drawn in front of the failed would hide all but 5 of them.
    addEvents(12 * 3600, 26, 21);
    look("events-chart-one", 1);
    // And one more half hour, an hour back: the axis still spans the day, not the half hours between.
    addEvents(3600);
    look("events-chart-two", 2);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, EventsChart, ::testing::Values("sqlite"));

} // namespace
} // namespace corvan::test
