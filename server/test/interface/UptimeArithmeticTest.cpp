// The uptime reports' arithmetic on synthetic event rows: the ranges of the range codes (also on a day
// when the local clock jumps at midnight), outages of hosts from heartbeat failures and recoveries, of
// services from all their events, and the items that had no event in the range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "descriptions/Codes.hpp"
#include "exceptions/Exception.hpp"
#include "interface/reports/Uptime.hpp"
#include "util/Time.hpp"

namespace corvan::test {
namespace {

using Uptime::Range;
using Uptime::Row;

// Seconds in a day (24 × 3600), used to move whole days back from a UTC midnight.
constexpr int64_t Day = 86400;

/** A range from 1000 to 101000 (code 11). */
Range custom() { return Uptime::range(Uptime::Range_Custom, 200000, 1000, 101000, 0); }

// Each call passes custom dates 5000 and 9000 and a first event at 123456, so the table shows
// which codes read them: only code 11 takes the dates and only code 10 takes the first event.
// Codes 0–3, 9 and 12 fall back to today and report 0. Code 4 goes seven days back, while codes
// 5–8 go back by calendar months or a year.
TEST(UptimeRange, CodesGiveTheirFromAndTo) {
    const int64_t now = vrel::Time::build(2026, 3, 31, 15, 20, 0);
    const int64_t today = vrel::Time::build(2026, 3, 31, 0, 0, 0);
    const struct {
        int code;
        int reported;
        int64_t from, to;
    } Cases[] = {
        {0, 0, today, now},
        {1, 0, today, now},
        {2, 0, today, now},
        {3, 0, today, now},
        {4, 4, today - 7 * Day, now},
        {5, 5, vrel::Time::build(2026, 3, 3, 0, 0, 0), now}, // 31 February normalises to 3 March
        {6, 6, vrel::Time::build(2025, 12, 31, 0, 0, 0), now},
        {7, 7, vrel::Time::build(2025, 10, 1, 0, 0, 0), now}, // 31 September
        {8, 8, vrel::Time::build(2025, 3, 31, 0, 0, 0), now},
        {9, 0, today, now},
        {10, 10, 123456, now},
        {11, 11, 5000, 9000},
        {12, 0, today, now},
    };
    // Every code, whatever its from, also has r.today set to the UTC midnight of now's day.
    for (const auto &c : Cases) {
        Range r = Uptime::range(c.code, now, 5000, 9000, 123456);
        EXPECT_EQ(r.code, c.reported) << c.code;
        EXPECT_EQ(r.from, c.from) << c.code;
        EXPECT_EQ(r.to, c.to) << c.code;
        EXPECT_EQ(r.today, today) << c.code;
    }
    // Without any event the whole history starts at 0.
    EXPECT_EQ(Uptime::range(10, now, 0, 0, 0).from, 0);
}

// The whole history (code 10) is answered whatever the first event's time: one not before now (this
// second's, or an agent's clock ahead) gives the last second, a range whose figures stay defined.
TEST(UptimeRange, WholeHistoryWhateverTheFirstEventsTime) {
    // A first event before now becomes from. One at or after now gives now − 1, so from stays
    // below to.
    const int64_t now = vrel::Time::build(2026, 3, 31, 15, 20, 0);
    const struct {
        const char *name;
        int64_t first, from;
    } Cases[] = {
        {"no events", 0, 0},
        {"long ago", now - 90 * Day, now - 90 * Day},
        {"a second ago", now - 1, now - 1},
        {"this second", now, now - 1},
        {"an agent's clock ahead", now + 3600, now - 1},
    };
    for (const auto &c : Cases) {
        Range r = Uptime::range(Uptime::Range_All, now, 0, 0, c.first);
        EXPECT_EQ(r.code, Uptime::Range_All) << c.name;
        EXPECT_EQ(r.from, c.from) << c.name;
        EXPECT_EQ(r.to, now) << c.name;
        // An item with no event in it was up the whole time.
        Uptime::Result x = Uptime::result(r, c.first, 0);
        EXPECT_EQ(x.uptime, 100) << c.name;
        EXPECT_EQ(x.downtime, 0) << c.name;
    }
}

// From must be strictly smaller than to, so equal bounds are refused like reversed ones. A
// negative from is refused with its own text, and the texts are compared verbatim.
TEST(UptimeRange, BadBoundsAreRefusedWithTheirTexts) {
    const struct {
        int64_t from, to;
        const char *text;
    } Cases[] = {
        {500, 500, "Range from (500) has to be smaller then range to value (500)"},
        {600, 500, "Range from (600) has to be smaller then range to value (500)"},
        {-1, 500, "Invalid range from value: -1"},
    };
    for (const auto &c : Cases) {
        try {
            // Now (1000000) plays no part here; only the custom bounds are checked.
            Uptime::range(Uptime::Range_Custom, 1000000, c.from, c.to, 0);
            // Reached only if range() did not throw. An exception of another type escapes the
            // catch and fails the test.
            ADD_FAILURE() << c.text;
        } catch (const vrel::ServletException &e) {
            EXPECT_STREQ(e.message(), c.text);
        }
    }
}

/** A zone whose clock jumps from 24:00 to 01:00 on the first Saturday night of September and back in
 *  April (as some real zones do), set for one test. */
class LocalZone : public ::testing::Test {
protected:
    // Saves TZ before overwriting it and keeps whether it was set at all, so TearDown can tell an
    // unset TZ from an empty one and restore it exactly.
    void SetUp() override {
        const char *tz = getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "XST3XDT,M9.1.6/24,M4.1.6/24", 1);
        // tzset makes the C library reread TZ. Without it, localtime_r could keep using the
        // previous zone.
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(LocalZone, MidnightJumpLeavesTheRangesOnTheUtcCalendar) {
    // 6 September 2026: the local clock skipped from 00:00 to 01:00 (03:00 UTC).
    const int64_t now = vrel::Time::build(2026, 9, 6, 12, 0, 0);
    // The assert stops the test if the zone did not take effect. Otherwise the UTC checks below
    // would pass without any jump being exercised.
    struct tm local {};
    time_t t = static_cast<time_t>(now);
    localtime_r(&t, &local);
    ASSERT_EQ(local.tm_isdst, 1) << "the zone's summer time is in force";
    // Today is the UTC midnight. The expected froms for the week, one month, three months and a
    // year back all sit on UTC midnights, never on the shifted local one.
    const int64_t today = vrel::Time::build(2026, 9, 6, 0, 0, 0);
    const struct {
        int code;
        int64_t from;
    } Cases[] = {{0, today},
                 {4, today - 7 * Day},
                 {5, vrel::Time::build(2026, 8, 6, 0, 0, 0)},
                 {6, vrel::Time::build(2026, 6, 6, 0, 0, 0)},
                 {8, vrel::Time::build(2025, 9, 6, 0, 0, 0)}};
    for (const auto &c : Cases) {
        Range r = Uptime::range(c.code, now, 0, 0, 0);
        EXPECT_EQ(r.today, today) << c.code;
        EXPECT_EQ(r.from, c.from) << c.code;
    }
    // A week that holds the jump still spans seven whole days of downtime when nothing reported.
    Range week = Uptime::range(4, now, 0, 0, 0);
    // The last report is 10 s before the week began and created is 0, so the item counts as down
    // for the whole range.
    std::optional<Uptime::Result> x = Uptime::silent(week, 0, week.from - 10, 60, 3);
    ASSERT_TRUE(x);
    // 7 × 86400 = 604800 s. The hour the local clock skipped is not taken off, because the range
    // is measured in UTC seconds.
    EXPECT_EQ(x->downtime, 7 * Day);
}

// ---- Hosts

Row heartbeat(long long host, int64_t at, int state, int64_t created = 0) {
    // Builds one heartbeat row for a host. The name id is host + 100, so each host has its own
    // name. Service name 7, the system type and the heartbeat kind are shared by all such rows.
    Row r;
    r.id = host;
    r.created = created;
    r.nameid = host + 100;
    r.collectedsec = at;
    r.service_nameid = 7;
    r.servicetype = ServiceType_System;
    r.event = EventKind_VigilHeartbeat;
    r.state = state;
    return r;
}

// The figures one host's callback hands back, kept so each case can check them after the walk.
struct HostOutcome {
    int64_t downtime;
    int events;
    double uptime;
};

// Rows go to the walk in the given order, with each host's rows together. The callback stores each
// finished host, and the expectation inside it catches a host reported twice.
std::map<long long, HostOutcome> walkHosts(const Range &range, const std::vector<Row> &rows) {
    std::map<long long, HostOutcome> out;
    Uptime::HostWalk walk(range, [&](const Uptime::HostWalk::Host &h, const Uptime::Result &x) {
        EXPECT_FALSE(out.count(h.id)) << "host " << h.id << " finished twice";
        out[h.id] = {x.downtime, h.tally.events, x.uptime};
    });
    for (const Row &r : rows)
        walk.add(r);
    // end() closes the walk. The cases expect every host's figures, including the last host's, to
    // have arrived by then.
    walk.end();
    return out;
}

// Short names for the failed, succeeded and changed states used in the cases below.
constexpr int F = EventState_Failed, S = EventState_Succeeded, C = EventState_Changed;
/** The event kind of the services' failures. */
constexpr int Kind = EventKind_Existence;

// Uptime is 100 − downtime × 100 / span, e.g. 3000 of 100000 s gives 97. For the host made at
// 51000, the span runs from 51000 to 101000 (50000 s), so the 10000 s down before its recovery at
// 61000 give 80.
TEST(UptimeHosts, HeartbeatOutagesAddUp) {
    Range r = custom(); // 1000 .. 101000: a span of 100000 s
    const struct {
        const char *name;
        std::vector<Row> rows;
        int64_t downtime;
        int events;
        double uptime;
    } Cases[] = {
        {"failure and recovery", {heartbeat(1, 2000, F), heartbeat(1, 5000, S)}, 3000, 2, 97.0},
        {"two outages", {heartbeat(1, 2000, F), heartbeat(1, 5000, S), heartbeat(1, 9000, F), heartbeat(1, 10000, S)}, 4000, 4, 96.0},
        {"first event a recovery: down since from", {heartbeat(1, 3000, S)}, 2000, 1, 98.0},
        {"first event a recovery of a host made in the range", {heartbeat(1, 61000, S, 51000)}, 10000, 1, 80.0},
        {"duplicate failures end at the first recovery",
         {heartbeat(1, 2000, F), heartbeat(1, 3000, F), heartbeat(1, 5000, S), heartbeat(1, 8000, S)},
         3000,
         4,
         97.0},
        {"outage open at the end counts up to to", {heartbeat(1, 91000, F)}, 10000, 1, 90.0},
        {"recovery after to closes at to and is not counted", {heartbeat(1, 81000, F), heartbeat(1, 150000, S)}, 20000, 1, 80.0},
        {"failure after to adds nothing", {heartbeat(1, 150000, F)}, 0, 0, 100.0},
        {"down all the time is cut to the span", {heartbeat(1, 1000, F)}, 100000, 1, 0.0},
        {"changed states are ignored", {heartbeat(1, 2000, EventState_Changed)}, 0, 0, 100.0},
    };
    // Even when every row is ignored (a changed state, or a failure after to), the host is still
    // reported, at 100 %.
    for (const auto &c : Cases) {
        auto out = walkHosts(r, c.rows);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[1].downtime, c.downtime) << c.name;
        EXPECT_EQ(out[1].events, c.events) << c.name;
        EXPECT_NEAR(out[1].uptime, c.uptime, 1e-9) << c.name;
    }
}

// Host 2's first event is a recovery at 3000, so it was down from 1000, giving 2000 s. Its outage
// from 4000 to 6000 adds another 2000 s.
TEST(UptimeHosts, EachHostKeepsItsOwnOutages) {
    // Host 1's outage is still open when host 2 begins: it ends at to for host 1 and is not host 2's.
    auto out = walkHosts(custom(), {heartbeat(1, 91000, F), heartbeat(2, 3000, S), heartbeat(2, 4000, F), heartbeat(2, 6000, S)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].downtime, 10000);
    EXPECT_EQ(out[2].downtime, 2000 + 2000);
    EXPECT_EQ(out[2].events, 3);
}

// ---- Services

Row serviceEvent(long long nameid, int type, int event, int64_t at, int state) {
    // Id, name id and service name id are all the same value, so each tally is keyed by the
    // service's name id.
    Row r;
    r.id = nameid;
    r.nameid = nameid;
    r.collectedsec = at;
    r.service_nameid = nameid;
    r.servicetype = type;
    r.event = event;
    r.state = state;
    return r;
}

// Unlike the host walk, there is no callback: end() returns pairs of name id and tally, copied
// here into a map.
std::map<long long, Uptime::Tally> walkServices(const Range &range, const std::vector<Row> &rows) {
    Uptime::ServiceWalk walk(range);
    for (const Row &r : rows)
        walk.add(r);
    std::map<long long, Uptime::Tally> out;
    for (const auto &[nameid, tally] : walk.end())
        out[nameid] = tally;
    return out;
}

// Services differ from hosts on duplicates: A's outage runs from 2000 to the last recovery at
// 7000, giving 5000 s. An agent restart at 4000 closes A after 2000 s and B after 1000 s, and the
// agent gets its own tally with no downtime. An open outage runs to to, e.g. 2000 to 101000 gives
// 99000 s.
TEST(UptimeServices, OutagesPerServiceAddUp) {
    constexpr long long A = 11, B = 12, Agent = 13;
    constexpr int Process = ServiceType_Process, System = ServiceType_System;
    auto a = [&](int64_t at, int state, int event = Kind) { return serviceEvent(A, Process, event, at, state); };
    auto b = [&](int64_t at, int state, int event = Kind) { return serviceEvent(B, Process, event, at, state); };
    const struct {
        const char *name;
        std::vector<Row> rows;
        std::map<long long, std::pair<int64_t, int>> expected; // downtime, events
    } Cases[] = {
        {"failure and recovery", {a(2000, F), a(5000, S)}, {{A, {3000, 2}}}},
        {"duplicate failures end at the recovery of the last", {a(2000, F), a(3000, F), a(5000, S), a(7000, S)}, {{A, {5000, 4}}}},
        {"first event a recovery: down since from", {a(4000, S)}, {{A, {3000, 1}}}},
        {"outage open at the end", {a(2000, F), b(91000, F)}, {{A, {99000, 1}}, {B, {10000, 1}}}},
        {"the agent's restart ends every outage",
         {a(2000, F), b(3000, F), serviceEvent(Agent, System, EventKind_VigilInstance, 4000, C)},
         {{A, {2000, 1}}, {B, {1000, 1}}, {Agent, {0, 1}}}},
        {"an action ends its own service's outages only",
         {a(2000, F), b(3000, F), a(4000, C, EventKind_Action)},
         {{A, {2000, 2}}, {B, {98000, 1}}}},
        {"an action of the same name but another type ends nothing",
         {a(2000, F), serviceEvent(A, ServiceType_File, EventKind_Action, 4000, C)},
         {{A, {99000, 2}}}},
        {"a changed event of another kind ends nothing", {a(2000, F), a(4000, C, EventKind_Checksum)}, {{A, {99000, 2}}}},
    };
    // The map sizes must match, so only services with events get a tally.
    for (const auto &c : Cases) {
        auto out = walkServices(custom(), c.rows);
        EXPECT_EQ(out.size(), c.expected.size()) << c.name;
        for (const auto &[nameid, e] : c.expected) {
            EXPECT_EQ(out[nameid].downtime, e.first) << c.name << " service " << nameid;
            EXPECT_EQ(out[nameid].events, e.second) << c.name << " service " << nameid;
        }
    }
}

// ---- Items without events

TEST(UptimeQuiet, SilentItemsAreDownFromTheirLastReport) {
    // Now is noon, so today spans 43200 s. Silence for the last 3600 s leaves 100 − 3600 × 100 /
    // 43200 = 100 − 100/12 ≈ 91.67 %.
    const int64_t now = vrel::Time::build(2026, 3, 31, 12, 0, 0);
    Range today = Uptime::range(0, now, 0, 0, 0), week = Uptime::range(4, now, 0, 0, 0);
    const struct {
        const char *name;
        Range range;
        int64_t created, last;
        bool silent;
        int64_t downtime;
        double uptime;
    } Cases[] = {
        {"silent since before today: down until now", today, 0, today.from - 50, true, 12 * 3600, 0},
        // An active host of range 4 that has not reported since before the range: down until today began.
        {"silent since before the week: down until today began", week, 0, week.from - 50, true, 7 * Day, 0},
        {"made inside the range", week, week.from + Day, week.from - 50, true, 6 * Day, 0},
        {"late by more than poll times skew", today, 0, now - 3600, true, 3600, 100.0 - 100.0 / 12},
        {"within poll times skew", today, 0, now - 100, false, 0, 100},
    };
    // With 60 and 3 passed, a last report 100 s ago gives no result, while one 3600 s ago gives
    // downtime. No result means the item is not silent, and its case has no figures to check.
    for (const auto &c : Cases) {
        std::optional<Uptime::Result> x = Uptime::silent(c.range, c.created, c.last, 60, 3);
        ASSERT_EQ(x.has_value(), c.silent) << c.name;
        if (!x)
            continue;
        EXPECT_EQ(x->downtime, c.downtime) << c.name;
        EXPECT_NEAR(x->uptime, c.uptime, 1e-9) << c.name;
    }
}

} // namespace
} // namespace corvan::test
