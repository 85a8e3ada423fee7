// The analytics report through the running server on each dialect: hosts made by agent reports whose
// running aggregates the statistics manager stored at the stop, and a series seeded in the hourly
// table with a hole and a negative average; every range code from 1 to 11, the window when "timefrom"
// is after "timeto", the refused codes, host order and the host, group, type and permission filters.
// Every answer is read by python3's JSON parser.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "statistics/StatisticsAggregate.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class Analytics : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        home->start();
        ids = reportHosts(3, "an-", [](int i, AgentReportOptions &o) {
            if (i == 1)
                o.hostgroups = {"charted"};
        });
        ASSERT_EQ(ids.size(), 3u);
        // The stop stores the running aggregates of every level.
        ASSERT_EQ(home->stop(), 0);
        stored = value("SELECT COUNT(*) FROM statistics_aggregate_2m");
        seed();
        addUser(1000, "viewer", {2}, {ids[2]});
        home->start();
    }

    /** Hourly points of one aggregate statistic of host 0: three, a hole, two; a negative one inside
     *  the hole; all in the last day. */
    void seed() {
        statistic = value("SELECT statistics.id FROM statistics, service WHERE statistics.serviceid=service.id AND service.hostid=" +
                          std::to_string(ids[0]) + " AND statistics.datatype=6 ORDER BY statistics.id LIMIT 1");
        ASSERT_GT(statistic, 0);
        type = static_cast<int>(value("SELECT type FROM statistics WHERE id=" + std::to_string(statistic)));
        long long hour = time(nullptr) / 3600 * 3600;
        const struct {
            int hoursAgo;
            const char *value;
        } Rows[] = {{20, "1.5"}, {19, "2.25"}, {18, "3"}, {15, "-1"}, {10, "4.5"}, {9, "0"}};
        for (const auto &r : Rows) {
            long long at = hour - r.hoursAgo * 3600LL;
            points.push_back(at);
            execute("INSERT INTO statistics_aggregate_1h (statisticsid, collectedsec, value_avg, count) VALUES (" +
                    std::to_string(statistic) + ", " + std::to_string(at) + ", " + r.value + ", 1)");
        }
    }

    JsonText call(WebClient &c, const std::string &query, int status = 200) {
        Reply r = c.get("/reports/analytics/get?" + query);
        EXPECT_EQ(r.status, status) << query << "\n" << r.body;
        JsonText j = json(r.body);
        EXPECT_TRUE(j.ok()) << j.error() << "\n" << r.body;
        return j;
    }
    static std::vector<long long> hostIds(const JsonText &j) {
        std::vector<long long> v;
        for (int i = 0; i < j.size("/records/hosts"); i++)
            v.push_back(static_cast<long long>(j.num("/records/hosts/" + std::to_string(i) + "/id")));
        return v;
    }
    /** The path of the seeded statistic's series, "" when it is not there. */
    std::string series(const JsonText &j) {
        for (int h = 0; h < j.size("/records/hosts"); h++)
            for (int s = 0; s < j.size("/records/hosts/" + std::to_string(h) + "/services"); s++) {
                std::string at = "/records/hosts/" + std::to_string(h) + "/services/" + std::to_string(s);
                if (j.num(at + "/id") != value("SELECT serviceid FROM statistics WHERE id=" + std::to_string(statistic)))
                    continue;
                for (int k = 0; k < j.size(at + "/statistics"); k++)
                    if (j.num(at + "/statistics/" + std::to_string(k) + "/type") == type)
                        return at + "/statistics/" + std::to_string(k) + "/data";
            }
        return "";
    }

    std::vector<long long> ids;
    long long statistic = 0, stored = 0;
    int type = 0;
    std::vector<long long> points;
};

TEST_P(Analytics, EveryRangeGivesItsWindowAndHostsInIdOrder) {
    WebClient admin = client();
    EXPECT_GT(stored, 0) << "the statistics manager stored no aggregate rows";
    const struct {
        int range;
        long long span;
        int level;
    } Ranges[] = {{2, 3600, 2},      {3, 86400, 5},     {4, 604800, 7},     {5, 2678400, 9}, {6, 8035200, 10},
                  {7, 16070400, 11}, {8, 31536000, 12}, {9, 94608000, 13}, {10, 94608000, 13}};
    for (const auto &r : Ranges) {
        JsonText j = call(admin, "range=" + std::to_string(r.range));
        EXPECT_EQ(j.num("/records/range"), r.range);
        EXPECT_EQ(j.num("/records/to") - j.num("/records/from"), r.span * 1000.0) << r.range;
        EXPECT_EQ(j.num("/records/step"), StatisticsAggregate::getTimeframeWidth(r.level) * 1000.0) << r.range;
        EXPECT_EQ(j.num("/records/max") - j.num("/records/min"), StatisticsAggregate::getRetention(r.level) * 1000.0) << r.range;
        EXPECT_EQ(hostIds(j), ids) << r.range;
        // What the statistics manager stored (or the live point of the same timeframe) is charted.
        bool charted = false;
        for (int s = 0; s < j.size("/records/hosts/1/services") && !charted; s++)
            for (int k = 0; k < j.size("/records/hosts/1/services/" + std::to_string(s) + "/statistics") && !charted; k++)
                charted = j.size("/records/hosts/1/services/" + std::to_string(s) + "/statistics/" + std::to_string(k) + "/data") > 0;
        EXPECT_TRUE(charted) << r.range;
    }
    // Range 1: the live points only, one at most per statistic, inside the window.
    JsonText live = call(admin, "range=1");
    EXPECT_EQ(live.num("/records/step"), 60000);
    for (int s = 0; s < live.size("/records/hosts/0/services"); s++) {
        std::string at = "/records/hosts/0/services/" + std::to_string(s) + "/statistics";
        for (int k = 0; k < live.size(at); k++) {
            std::string data = at + "/" + std::to_string(k) + "/data";
            ASSERT_LE(live.size(data), 1) << data;
            if (live.size(data) == 1) {
                EXPECT_GT(live.num(data + "/0/0"), live.num("/records/from"));
                EXPECT_LE(live.num(data + "/0/0"), live.num("/records/to"));
            }
        }
    }
    // "timefrom" after "timeto": ten minutes ending at "timeto".
    long long to = time(nullptr) - 3600;
    JsonText window = call(admin, "timefrom=" + std::to_string(to + 500) + "&timeto=" + std::to_string(to));
    EXPECT_EQ(window.num("/records/range"), 11);
    EXPECT_EQ(window.num("/records/to"), to * 1000.0);
    EXPECT_EQ(window.num("/records/from"), (to - 600) * 1000.0);
    // Codes outside 1 to 11 are refused.
    const struct {
        const char *range, *error;
    } Refused[] = {{"0", "invalid range value (0)"}, {"-3", "invalid range value (-3)"}, {"12", "invalid range value: 12"}};
    for (const auto &r : Refused)
        EXPECT_EQ(call(admin, std::string("range=") + r.range, 500).str("/error"), std::string("ServletException: ") + r.error);
    Reply post = admin.post("/reports/analytics/list", {});
    EXPECT_EQ(post.status, 404) << post.body;
}

TEST_P(Analytics, SeriesCarryNullsAfterHolesAndNoNegativeAverages) {
    WebClient admin = client();
    JsonText j = call(admin, "range=3&statisticstype=" + std::to_string(type) + "&hostid=" + std::to_string(ids[0]));
    ASSERT_EQ(j.num("/records/step"), 3600000);
    std::string data = series(j);
    ASSERT_NE(data, "") << "the seeded statistic is not listed";
    // 20, 19, 18 hours ago; a null one step after 18 (15 hours ago was negative: left out); 10 and 9.
    const struct {
        long long at;
        const char *value;
    } Expected[] = {{points[0], "n1.5"}, {points[1], "n2.25"}, {points[2], "n3.0"},
                    {points[2] + 3600, "null"}, {points[4], "n4.5"}, {points[5], "n0.0"}};
    ASSERT_GE(j.size(data), 6);
    for (int i = 0; i < 6; i++) {
        std::string at = data + "/" + std::to_string(i);
        EXPECT_EQ(j.num(at + "/0"), Expected[i].at * 1000.0) << i;
        EXPECT_EQ(j.raw(at + "/1"), Expected[i].value) << i;
    }
    // After the last seeded point comes what the stop stored or the live point, after a null for the hole.
    if (j.size(data) > 6) {
        EXPECT_EQ(j.raw(data + "/6/1"), "null");
        EXPECT_EQ(j.num(data + "/6/0"), (points[5] + 3600) * 1000.0);
    }
    for (int i = 0; i < j.size(data); i++)
        EXPECT_NE(j.raw(data + "/" + std::to_string(i) + "/1").rfind("n-", 0), 0u) << "a negative point at " << i;
    // Only the type asked for.
    for (int s = 0; s < j.size("/records/hosts/0/services"); s++) {
        std::string at = "/records/hosts/0/services/" + std::to_string(s) + "/statistics";
        for (int k = 0; k < j.size(at); k++)
            EXPECT_EQ(j.num(at + "/" + std::to_string(k) + "/type"), type);
    }
}

TEST_P(Analytics, HostFiltersAndPermissions) {
    WebClient admin = client();
    const std::string h0 = std::to_string(ids[0]), h2 = std::to_string(ids[2]);
    const struct {
        std::string query;
        std::vector<long long> hosts;
    } Cases[] = {
        {"", ids},
        {"hostid=" + h2 + "&hostid=" + h0, {ids[0], ids[2]}},
        {"hostgroupid=" + std::to_string(value("SELECT id FROM hostgroup")), {ids[1]}},
        {"hostid=" + h0 + "&hostgroupid=" + std::to_string(value("SELECT id FROM hostgroup")), {ids[0], ids[1]}},
        {"hostid=999999", {}},
    };
    for (const auto &c : Cases)
        EXPECT_EQ(hostIds(call(admin, "range=2&" + c.query)), c.hosts) << c.query;
    WebClient viewer = client("viewer");
    EXPECT_EQ(hostIds(call(viewer, "range=2")), std::vector<long long>{ids[2]});
    EXPECT_EQ(hostIds(call(viewer, "range=2&hostid=" + h0)), std::vector<long long>{});
    // Service ids are numbers bound to the statement: text after one changes nothing.
    JsonText none = call(admin, "range=2&serviceid=1%20OR%201=1");
    EXPECT_EQ(hostIds(none), ids);
    for (int h = 0; h < none.size("/records/hosts"); h++)
        EXPECT_EQ(none.size("/records/hosts/" + std::to_string(h) + "/services"), 0);
}

// Service ids and statistic types are never negative: such a request is refused with a plain text
// (400), and the next one is answered as before.
TEST_P(Analytics, NegativeIdsAreRefused) {
    WebClient admin = client();
    const struct {
        const char *query, *error;
    } Refused[] = {
        {"serviceid=-1", "Invalid serviceid value: -1"},
        {"range=3&statisticstype=-1", "Invalid statisticstype value: -1"},
        {"serviceid=5&serviceid=-7", "Invalid serviceid value: -7"},
        {"range=1&statisticstype=2&statisticstype=-9223372036854775808", "Invalid statisticstype value: -9223372036854775808"},
    };
    for (const auto &r : Refused)
        EXPECT_EQ(call(admin, r.query, 400).str("/error"), r.error) << r.query;
    EXPECT_EQ(hostIds(call(admin, "range=2")), ids);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Analytics, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
