// Statistics in memory: the timeframe starts of every level (epoch multiples, Mondays, the
// day-of-year cycles that restart on 1 January) and the start after each, the finest level for a
// range, the running mean and count of an aggregate with its history of closed timeframes, logged
// strings, the JSON of every data type (NaN and infinities as null), the errors, and the per-host
// table by id. The stores are tested on the three databases in StatisticsStoreTest.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../../vrel/test/support/Raises.hpp"
#include "../support/Printed.hpp"
#include "exceptions/Exception.hpp"
#include "statistics/Statistics.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "statistics/StatisticsTable.hpp"
#include "util/Arena.hpp"
#include "util/Time.hpp"

using namespace corvan;
using corvan::test::printed;
namespace Aggregate = corvan::StatisticsAggregate;

namespace {

// A moment in seconds from calendar fields, as vrel::Time::build gives it; every expected start
// below is written with it.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return vrel::Time::build(year, month, day, hour, minute, second);
}

// Seconds in a day.
constexpr int64_t Day = 86400;

/** The 14 timeframe starts of a moment, as the collector computes them for a report. */
struct Frames {
    // Index n holds the start of level n's timeframe for the moment.
    int64_t t[Aggregate::Levels];
    explicit Frames(int64_t moment) {
        for (int n = 0; n < Aggregate::Levels; n++)
            t[n] = Aggregate::getCurrentTimeframe(moment, n);
    }
};

// An aggregate statistic of type 0 with no descriptor, owned by the caller.
std::unique_ptr<Statistics> aggregate() {
    return std::make_unique<Statistics>(0, StatisticsData::Aggregate, nullptr);
}

// A forward_list has no size(), so the entries are counted by walking it.
long entries(const std::forward_list<StatisticsData::Entry> &history) {
    return std::distance(history.begin(), history.end());
}

// ---- Levels and timeframes ----

TEST(StatisticsAggregateTest, LevelTable) {
    // Widths and retentions are in seconds: 1209600 is 14 days, 16070400 is 186 days, 31536000 is
    // 365 days and 94608000 three times that. Level 0 has no table, width or retention.
    struct Case {
        int level;
        const char *table;
        int64_t width, retention;
    } cases[] = {
        {0, nullptr, 0, 0},
        {1, "statistics_aggregate_1m", 60, 1209600},
        {3, "statistics_aggregate_15m", 900, 16070400},
        {5, "statistics_aggregate_1h", 3600, 31536000},
        {9, "statistics_aggregate_1d", 86400, 94608000},
        {11, "statistics_aggregate_7d", 604800, 94608000},
        {13, "statistics_aggregate_4w", 2419200, 94608000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(Aggregate::getTable(c.level), c.table);
        EXPECT_EQ(Aggregate::getTimeframeWidth(c.level), c.width);
        EXPECT_EQ(Aggregate::getRetention(c.level), c.retention);
    }
    // -1 and 14 fall outside levels 0 to 13 and assert with the condition's text.
    for (int level : {-1, 14})
        EXPECT_TRUE(raises<vrel::AssertException>([&] { Aggregate::getTable(level); }, "level >= 0 && level <= Last"));
}

TEST(StatisticsAggregateTest, CurrentTimeframeOfEachLevel) {
    // Wednesday 4 January 2023, 8:47:35, the moment of most cases.
    const int64_t wednesday = utc(2023, 1, 4, 8, 47, 35);
    struct Case {
        const char *what;
        int64_t time;
        int level;
        int64_t start;
    } cases[] = {
        {"level 0 is the time itself", wednesday, 0, wednesday},
        {"1 minute", wednesday, 1, utc(2023, 1, 4, 8, 47)},
        {"2 minutes since the epoch", wednesday, 2, utc(2023, 1, 4, 8, 46)},
        {"15 minutes", wednesday, 3, utc(2023, 1, 4, 8, 45)},
        {"30 minutes", wednesday, 4, utc(2023, 1, 4, 8, 30)},
        {"1 hour", wednesday, 5, utc(2023, 1, 4, 8)},
        {"2 hours", wednesday, 6, utc(2023, 1, 4, 8)},
        {"4 hours", wednesday, 7, utc(2023, 1, 4, 8)},
        {"12 hours", wednesday, 8, utc(2023, 1, 4)},
        {"1 day", wednesday, 9, utc(2023, 1, 4)},
        {"a boundary is its own start", utc(2023, 1, 4), 9, utc(2023, 1, 4)},
        // Day-of-year cycles restart on 1 January.
        {"3 days: 1 January", utc(2023, 1, 1, 13, 45, 10), 10, utc(2023, 1, 1)},
        {"14 days: 1 January", utc(2023, 1, 1, 13, 45, 10), 12, utc(2023, 1, 1)},
        {"4 weeks: 1 January", utc(2023, 1, 1, 13, 45, 10), 13, utc(2023, 1, 1)},
        {"3 days: 4 January begins a cycle", wednesday, 10, utc(2023, 1, 4)},
        {"14 days: 4 January", wednesday, 12, utc(2023, 1, 1)},
        {"3 days: 31 December (day 364)", utc(2023, 12, 31, 23, 59, 59), 10, utc(2023, 12, 30)},
        {"14 days: 31 December (day 364)", utc(2023, 12, 31, 23, 59, 59), 12, utc(2023, 12, 31)},
        {"4 weeks: 31 December (day 364)", utc(2023, 12, 31, 23, 59, 59), 13, utc(2023, 12, 31)},
        {"3 days: leap year's 31 December (day 365)", utc(2024, 12, 31, 12), 10, utc(2024, 12, 29)},
        {"14 days: leap year's 31 December", utc(2024, 12, 31, 12), 12, utc(2024, 12, 30)},
        {"4 weeks: leap year's 31 December", utc(2024, 12, 31, 12), 13, utc(2024, 12, 30)},
        {"3 days: 29 February (day 59)", utc(2024, 2, 29, 6), 10, utc(2024, 2, 27)},
        {"4 weeks: 29 February", utc(2024, 2, 29, 6), 13, utc(2024, 2, 26)},
        // Weeks begin on Monday.
        {"a Sunday gives the Monday six days earlier", utc(2023, 1, 1, 13, 45, 10), 11, utc(2022, 12, 26)},
        {"a Monday gives itself", utc(2023, 1, 2, 23, 59, 59), 11, utc(2023, 1, 2)},
        {"a Wednesday", wednesday, 11, utc(2023, 1, 2)},
        {"weeks run across the new year", utc(2024, 12, 31, 12), 11, utc(2024, 12, 30)},
        {"no such level", wednesday, 14, 0},
        {"no such level", wednesday, -1, 0},
    };
    // Widths up to a day are multiples of the width since the epoch: 8:47 is an odd minute, so the
    // 2-minute start is 8:46. Day-of-year levels count days from 1 January. For 31 December 2023,
    // day 364, 3-day cycles give 364 − 364 mod 3 = 363, that is 30 December, while 364 is itself a
    // multiple of 14 and 28. In leap 2024, day 365 gives 363 (29 December) and 364 (30 December).
    // Out-of-range levels give 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Aggregate::getCurrentTimeframe(c.time, c.level), c.start);
    }
}

TEST(StatisticsAggregateTest, NextTimeframeFollowsTheCalendar) {
    struct Case {
        const char *what;
        int64_t start;
        int level;
        int64_t next;
    } cases[] = {
        {"1 minute", utc(2023, 1, 4, 8, 47), 1, utc(2023, 1, 4, 8, 48)},
        {"1 day", utc(2023, 1, 4), 9, utc(2023, 1, 5)},
        {"3 days within the year", utc(2023, 1, 4), 10, utc(2023, 1, 7)},
        {"3 days: the year's last is 2 days long", utc(2023, 12, 30), 10, utc(2024, 1, 1)},
        {"3 days: a leap year's last is 3 days long", utc(2024, 12, 29), 10, utc(2025, 1, 1)},
        {"14 days: the year's last is 1 day long", utc(2023, 12, 31), 12, utc(2024, 1, 1)},
        {"4 weeks: a leap year's last is 2 days long", utc(2024, 12, 30), 13, utc(2025, 1, 1)},
        {"4 weeks within the year", utc(2023, 1, 1), 13, utc(2023, 1, 29)},
        {"weeks do not restart", utc(2024, 12, 30), 11, utc(2025, 1, 6)},
        {"level 0 has no next", 1000, 0, 1000},
    };
    // The next start is the current start plus the width, except that a day-of-year level stops at
    // 1 January. 30 December 2023 plus 3 days would be 2 January, so that timeframe ends after 2
    // days. Weeks run from Monday to Monday across the year.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Aggregate::getNextTimeframe(c.start, c.level), c.next);
        // Each next start must itself be a start of its level, so a step that lands inside a
        // timeframe fails here.
        if (c.level > 0) { // the next start is a start of the level
            EXPECT_EQ(Aggregate::getCurrentTimeframe(c.next, c.level), c.next);
        }
    }
}

TEST(StatisticsAggregateTest, HighestPrecisionForRange) {
    // A fixed now lets the cases depend on retention: a range beginning 20 days ago lies beyond
    // the 14 days that levels 1 and 2 keep.
    const int64_t now = utc(2023, 6, 15, 12);
    struct Case {
        const char *what;
        int64_t from, to;
        int level;
    } cases[] = {
        {"the last 24 hours: step 864 s", now - Day, now, 3},
        {"one hour 20 days ago: levels 1 and 2 keep 14 days", now - 20 * Day, now - 20 * Day + 3600, 3},
        {"one hour 10 days ago", now - 10 * Day, now - 10 * Day + 3600, 1},
        {"the last 2 hours: step 72 s", now - 7200, now, 2},
        {"under 100 s from now", now, now + 99, 0},
        {"under 100 s, begun a second ago", now - 1, now + 98, 1},
        {"the last 30 days: step 25920 s", now - 30 * Day, now, 8},
        {"beyond every retention", now - 2000 * Day, now - 1999 * Day, 13},
        {"an empty range now", now, now, 0},
    };
    // Each step in the case texts is the range divided by 100. The chosen level is the finest
    // whose width reaches that step and whose retention still covers from: 864 s gives 900 s at
    // level 3, 72 s gives 120 s at level 2, 25920 s gives 43200 s at level 8. A range older than
    // every retention gets the coarsest level, 13.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Aggregate::getHighestPrecisionForRange(c.from, c.to, now), c.level);
    }
    // The two-argument form reads the clock itself; a day ending now gives level 3, as with the
    // fixed now.
    int64_t clock = vrel::Time::now();
    EXPECT_EQ(Aggregate::getHighestPrecisionForRange(clock - Day, clock), 3);
    // A range that ends before it begins asserts.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { Aggregate::getHighestPrecisionForRange(now, now - 1, now); },
                                              "timefrom <= timeto"));
}

// ---- Aggregates ----

TEST(StatisticsAggregateValuesTest, NewAggregateSlotsCarryTypeAndLevel) {
    auto S = aggregate();
    for (int n = 0; n < Aggregate::Levels; n++) {
        const StatisticsData::Slot &slot = S->getData().slot(n);
        // flags are the data type plus 256 times the level. Each slot also starts with timeframe
        // 0, count 0 and an empty history.
        EXPECT_EQ(slot.flags, StatisticsData::Aggregate + 256 * n);
        EXPECT_EQ(slot.timeframe, 0);
        EXPECT_EQ(slot.count, 0);
        EXPECT_TRUE(slot.history.empty());
    }
}

TEST(StatisticsAggregateValuesTest, RunningMeanAndCountOfOneMoment) {
    struct Case {
        std::vector<double> values;
        int64_t count;
        double average;
    } cases[] = {
        {{5}, 1, 5},
        {{10, 20}, 2, 15},
        {{1, 2, 3, 4}, 4, 2.5},
        {{0, 0, 3}, 3, 1},
        {{0.1, 0.2, 0.3}, 3, 0.2},
        {{1e9, 1e9 + 2}, 2, 1e9 + 1},
    };
    // One report at 8:00:05, so every value falls inside each level's current timeframe.
    const Frames frames(utc(2023, 1, 4, 8, 0, 5));
    // The mean of 0.1, 0.2 and 0.3 is not exact in a double, hence EXPECT_NEAR. The two values
    // near 1e9 check that the mean keeps its last digit.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.values.size());
        auto S = aggregate();
        for (double v : c.values)
            S->setAggregate(frames.t, v);
        for (int n = 0; n < Aggregate::Levels; n++) { // every level, level 0 included, saw all values
            const StatisticsData::Slot &slot = S->getData().slot(n);
            EXPECT_EQ(slot.count, c.count) << "level " << n;
            EXPECT_NEAR(slot.average, c.average, 1e-9) << "level " << n;
            EXPECT_EQ(slot.timeframe, frames.t[n]);
            EXPECT_TRUE(slot.flags & StatisticsData::Changed);
            EXPECT_TRUE(slot.history.empty());
        }
    }
}

TEST(StatisticsAggregateValuesTest, NewTimeframePushesTheClosedOneIntoTheHistory) {
    auto S = aggregate();
    const int64_t minute = utc(2023, 1, 4, 8, 0);
    S->setAggregate(Frames(minute + 5).t, 10);
    S->setAggregate(Frames(minute + 15).t, 20);
    S->setAggregate(Frames(minute + 65).t, 30); // the next minute, before level 1 was stored
    // Minute m holds 10 and 20. The report at m+65 belongs to the next minute, so level 1 moves
    // {m, count 2, mean 15, Changed} into its history and starts m+60 with 30. 8:00 is a multiple
    // of 2 minutes since the epoch, so m+65 is still in level 2's timeframe m, which has seen all
    // three values.
    const StatisticsData &D = S->getData();

    const StatisticsData::Slot &one = D.slot(1);
    ASSERT_EQ(entries(one.history), 1);
    const StatisticsData::Entry &closed = one.history.front();
    EXPECT_EQ(closed.timeframe, minute);
    EXPECT_EQ(closed.count, 2);
    EXPECT_DOUBLE_EQ(closed.average, 15);
    EXPECT_TRUE(closed.flags & StatisticsData::Changed);
    EXPECT_EQ(one.timeframe, minute + 60);
    EXPECT_EQ(one.count, 1);
    EXPECT_DOUBLE_EQ(one.average, 30);

    // Level 0 keeps the latest moment only and never a history; the 2-minute level runs on.
    EXPECT_EQ(D.slot(0).count, 1);
    EXPECT_DOUBLE_EQ(D.slot(0).average, 30);
    EXPECT_TRUE(D.slot(0).history.empty());
    EXPECT_EQ(D.slot(2).count, 3);
    EXPECT_DOUBLE_EQ(D.slot(2).average, 20);
    EXPECT_TRUE(D.slot(2).history.empty());

    // Newest first: a third minute pushes in front of the first.
    S->setAggregate(Frames(minute + 125).t, 40);
    // m+125 begins both minute m+120 and the 2-minute timeframe m+120. Level 1 pushes minute m+60
    // in front, and level 2 closes with the mean 20 of 10, 20 and 30.
    ASSERT_EQ(entries(one.history), 2);
    EXPECT_EQ(one.history.front().timeframe, minute + 60);
    EXPECT_DOUBLE_EQ(one.history.front().average, 30);
    ASSERT_EQ(entries(D.slot(2).history), 1);
    EXPECT_DOUBLE_EQ(D.slot(2).history.front().average, 20);
}

TEST(StatisticsAggregateValuesTest, LateValueLeavesLaterTimeframesAlone) {
    auto S = aggregate();
    const int64_t minute = utc(2023, 1, 4, 8, 0);
    S->setAggregate(Frames(minute + 65).t, 30);
    S->setAggregate(Frames(minute + 30).t, 10); // earlier than the 1-minute slot's start
    const StatisticsData &D = S->getData();
    // Level 0 keeps the later moment. Level 1 has already moved to minute m+60 and drops the value
    // of minute m. The 2-minute timeframe m takes it: (30 + 10) / 2 = 20.
    EXPECT_EQ(D.slot(0).timeframe, minute + 65);
    EXPECT_DOUBLE_EQ(D.slot(0).average, 30);
    EXPECT_EQ(D.slot(1).count, 1);
    EXPECT_DOUBLE_EQ(D.slot(1).average, 30);
    EXPECT_TRUE(D.slot(1).history.empty());
    EXPECT_EQ(D.slot(2).count, 2); // same 2-minute timeframe
    EXPECT_DOUBLE_EQ(D.slot(2).average, 20);
}

TEST(StatisticsAggregateValuesTest, NoMeasurementClosesExpiredTimeframesOnly) {
    // -1, NaN and both infinities all count as no measurement.
    const double none[] = {-1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
    const int64_t minute = utc(2023, 1, 4, 8, 0);
    for (double value : none) {
        SCOPED_TRACE(value);
        auto S = aggregate();
        S->setAggregate(Frames(minute + 5).t, 10);
        S->setAggregate(Frames(minute + 65).t, value);
        const StatisticsData &D = S->getData();
        const StatisticsData::Slot &one = D.slot(1);
        // The report at m+65 without a value still closes minute m into the history. It leaves
        // minute m+60 with count 0, average -1 and no Changed mark.
        ASSERT_FALSE(one.history.empty());
        EXPECT_DOUBLE_EQ(one.history.front().average, 10);
        EXPECT_EQ(one.timeframe, minute + 60);
        EXPECT_EQ(one.count, 0);
        EXPECT_EQ(one.average, -1);
        EXPECT_FALSE(one.flags & StatisticsData::Changed);
        // Level 0 takes the moment without a value; the running 2-minute timeframe is untouched.
        EXPECT_EQ(D.slot(0).timeframe, minute + 65);
        EXPECT_EQ(D.slot(0).count, 0);
        EXPECT_EQ(D.slot(2).count, 1);
        EXPECT_DOUBLE_EQ(D.slot(2).average, 10);
        // A later real value starts a clean mean.
        S->setAggregate(Frames(minute + 70).t, 4);
        // Level 1's new minute holds only 4, while level 2 adds it to the earlier 10: (10 + 4) / 2
        // = 7.
        EXPECT_EQ(one.count, 1);
        EXPECT_DOUBLE_EQ(one.average, 4);
        EXPECT_DOUBLE_EQ(D.slot(2).average, 7);
    }
}

// ---- Strings and scalars ----

std::vector<std::string> history(const Statistics &S) {
    // The string history in list order, the most recently pushed value first.
    std::vector<std::string> out;
    for (const StatisticsData::StringEntry &e : S.getData().getStringHistory())
        out.push_back(e.value);
    return out;
}

TEST(StatisticsStringTest, LoggedStringsKeepUnstoredValues) {
    Statistics S(35, StatisticsData::String, "output");
    // Repeating the current text changes nothing, not even the timestamp. Each new text pushes the
    // previous one into the history, so after A, B, C the history reads B then A. The front
    // carries B's timestamp 102, and the record is marked Changed.
    S.logString(100, "A");
    S.logString(101, "A"); // the same text again: nothing
    EXPECT_TRUE(history(S).empty());
    EXPECT_EQ(S.getData().getTimestamp(), 100);
    S.logString(102, "B");
    S.logString(103, "C");
    EXPECT_STREQ(S.getData().getString(), "C");
    EXPECT_EQ(S.getData().getTimestamp(), 103);
    EXPECT_TRUE(S.getData().isChanged());
    EXPECT_EQ(history(S), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(S.getData().getStringHistory().front().timestamp, 102);
}

TEST(StatisticsStringTest, SetStringKeepsNoHistoryAndNoMark) {
    Statistics S(53, StatisticsData::String, nullptr);
    // Until a value is set, the string is null.
    EXPECT_EQ(S.getData().getString(), nullptr);
    // setString replaces the value without a history or a Changed mark. An equal value keeps the
    // earlier timestamp, 101.
    S.setString(100, "zfs");
    S.setString(101, "ufs");
    S.setString(102, "ufs");
    EXPECT_STREQ(S.getData().getString(), "ufs");
    EXPECT_EQ(S.getData().getTimestamp(), 101);
    EXPECT_FALSE(S.getData().isChanged());
    EXPECT_TRUE(history(S).empty());
}

TEST(StatisticsScalarTest, SettersNeverMark) {
    Statistics i(30, StatisticsData::Int, nullptr), ll(29, StatisticsData::LLong, nullptr),
        f(0, StatisticsData::Float, nullptr), d(15, StatisticsData::Double, "localhost:80");
    // Each scalar setter records value and timestamp but leaves the record unmarked; d also keeps
    // its descriptor.
    i.setInt(1, -7);
    ll.setLLong(2, 1LL << 40);
    f.setFloat(3, 0.5f);
    d.setDouble(4, 0.25);
    EXPECT_EQ(i.getData().getInt(), -7);
    EXPECT_EQ(ll.getData().getLLong(), 1LL << 40);
    EXPECT_EQ(f.getData().getFloat(), 0.5f);
    EXPECT_EQ(d.getData().getDouble(), 0.25);
    EXPECT_EQ(d.getData().getTimestamp(), 4);
    EXPECT_STREQ(d.getDescriptor(), "localhost:80");
    for (const Statistics *S : {&i, &ll, &f, &d})
        EXPECT_FALSE(S->getData().isChanged());
}

// ---- JSON ----

TEST(StatisticsPrintTest, EachDataType) {
    // An unset string prints as an empty JSON string, and quotes, backslashes and newlines are
    // escaped. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the long long must
    // print as an integer. Floats and doubles print with six decimals, and NaN and infinities as
    // null. An aggregate prints the average of the level asked for.
    struct Case {
        const char *what;
        int dataType;
        void (*set)(Statistics &);
        int level;
        const char *json;
    } cases[] = {
        {"absent string", StatisticsData::String, [](Statistics &) {}, 0, "\"\""},
        {"escaped string", StatisticsData::String, [](Statistics &S) { S.logString(1, "a \"b\"\\\n"); }, 0,
         "\"a \\\"b\\\"\\\\\\n\""},
        {"int", StatisticsData::Int, [](Statistics &S) { S.setInt(1, -42); }, 0, "-42"},
        {"long long", StatisticsData::LLong, [](Statistics &S) { S.setLLong(1, 9007199254740993LL); }, 0,
         "9007199254740993"},
        {"float", StatisticsData::Float, [](Statistics &S) { S.setFloat(1, 1.5f); }, 0, "1.500000"},
        {"double", StatisticsData::Double, [](Statistics &S) { S.setDouble(1, 2.0 / 3); }, 0, "0.666667"},
        {"float NaN", StatisticsData::Float, [](Statistics &S) { S.setFloat(1, std::nanf("")); }, 0, "null"},
        {"float infinity", StatisticsData::Float, [](Statistics &S) { S.setFloat(1, HUGE_VALF); }, 0, "null"},
        {"double NaN", StatisticsData::Double, [](Statistics &S) { S.setDouble(1, std::nan("")); }, 0, "null"},
        {"double infinity", StatisticsData::Double, [](Statistics &S) { S.setDouble(1, HUGE_VAL); }, 0, "null"},
        {"double -infinity", StatisticsData::Double, [](Statistics &S) { S.setDouble(1, -HUGE_VAL); }, 0, "null"},
        {"aggregate level 0", StatisticsData::Aggregate,
         [](Statistics &S) { S.setAggregate(Frames(utc(2023, 1, 4)).t, 12.5); }, 0, "12.500000"},
        {"aggregate level 13", StatisticsData::Aggregate,
         [](Statistics &S) { S.setAggregate(Frames(utc(2023, 1, 4)).t, 12.5); }, 13, "12.500000"},
        {"aggregate level without a value", StatisticsData::Aggregate,
         [](Statistics &S) {
             S.setAggregate(Frames(utc(2023, 1, 4)).t, 12.5);
             // A -1 one minute later closes level 1's first minute; the new minute has no value,
             // so its average -1 is what prints.
             S.setAggregate(Frames(utc(2023, 1, 4, 0, 1)).t, -1);
         },
         1, "-1.000000"},
        // A failed measurement (the agent's -1) is live as none, not as a 0 or the last one measured.
        {"aggregate level 0 of a failed measurement", StatisticsData::Aggregate,
         [](Statistics &S) { S.setAggregate(Frames(utc(2023, 1, 4)).t, -1); }, 0, "-1.000000"},
        {"aggregate level 0 failed after a measured value", StatisticsData::Aggregate,
         [](Statistics &S) {
             S.setAggregate(Frames(utc(2023, 1, 4)).t, 12.5);
             S.setAggregate(Frames(utc(2023, 1, 4, 0, 1)).t, -1);
         },
         0, "-1.000000"},
        {"aggregate average that is not a number", StatisticsData::Aggregate,
         [](Statistics &S) { S.getData().slot(5).average = std::nan(""); }, 5, "null"},
    };
    // One arena serves the print of every case.
    vrel::Arena arena;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own statistic, so no value carries over between cases.
        Statistics S(0, c.dataType, nullptr);
        c.set(S);
        EXPECT_EQ(printed([&](vrel::OutputStream &out) { S.getData().print(out, &arena, c.level); }), c.json);
    }
}

// A record made empty (as at a start, for every stored statistic) holds no value until one comes, of
// whatever data type; a failed measurement is a reading too.
TEST(StatisticsPrintTest, AValueIsReadOnlyOnceItCame) {
    const struct {
        int dataType;
        void (*set)(Statistics &);
    } cases[] = {
        {StatisticsData::String, [](Statistics &S) { S.setString(1000, ""); }},
        {StatisticsData::String, [](Statistics &S) { S.logString(1000, "x"); }},
        {StatisticsData::Int, [](Statistics &S) { S.setInt(1000, 0); }},
        {StatisticsData::LLong, [](Statistics &S) { S.setLLong(1000, 0); }},
        {StatisticsData::Float, [](Statistics &S) { S.setFloat(1000, 0); }},
        {StatisticsData::Double, [](Statistics &S) { S.setDouble(1000, 0); }},
        {StatisticsData::Aggregate, [](Statistics &S) { S.setAggregate(Frames(1000).t, 0); }},
        {StatisticsData::Aggregate, [](Statistics &S) { S.setAggregate(Frames(1000).t, -1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dataType);
        Statistics S(0, c.dataType, nullptr);
        // A new record is not read. For an aggregate, filling slot 3 directly, as loading a stored
        // running timeframe would, still leaves it unread. Only a setter makes it read, even with
        // an empty string, 0 or -1.
        EXPECT_FALSE(S.getData().isRead());
        if (c.dataType == StatisticsData::Aggregate) { // a stored running timeframe, loaded at a start
            StatisticsData::Slot &slot = S.getData().slot(3);
            slot.timeframe = 900;
            slot.count = 2;
            slot.average = 7.5;
        }
        EXPECT_FALSE(S.getData().isRead());
        c.set(S);
        EXPECT_TRUE(S.getData().isRead());
    }
}

// ---- Errors and descriptions ----

TEST(StatisticsErrorsTest, Construction) {
    // Type 80 is one past the last type and -1 is out of range too. The message shows the type in
    // hex: 0x50 and 0xffffffff.
    EXPECT_TRUE(raises<vrel::AssertException>([] { Statistics S(80, StatisticsData::Int, nullptr); },
                                              "Invalid statistics type: 0x50"));
    EXPECT_TRUE(raises<vrel::AssertException>([] { Statistics S(-1, StatisticsData::Int, nullptr); },
                                              "Invalid statistics type: 0xffffffff"));
    // None, one past Last and -1 are refused by StatisticsData itself.
    for (int dataType : {StatisticsData::None, StatisticsData::Last + 1, -1})
        EXPECT_TRUE(raises<vrel::AssertException>([&] { StatisticsData D(dataType); },
                                                  "type > StatisticsData_None && type <= StatisticsData_Last"));
}

TEST(StatisticsErrorsTest, SetterOnAnotherDataTypeNamesTheRequiredOne) {
    // Frames of moment 1000, shared by every call of the aggregate setter.
    const Frames frames(1000);
    struct Case {
        int dataType;
        void (*set)(Statistics &, const Frames &);
        const char *text;
    } cases[] = {
        {StatisticsData::String, [](Statistics &S, const Frames &) { S.setString(1, "x"); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_String"},
        {StatisticsData::String, [](Statistics &S, const Frames &) { S.logString(1, "x"); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_String"},
        {StatisticsData::Int, [](Statistics &S, const Frames &) { S.setInt(1, 1); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_Int"},
        {StatisticsData::LLong, [](Statistics &S, const Frames &) { S.setLLong(1, 1); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_LLong"},
        {StatisticsData::Float, [](Statistics &S, const Frames &) { S.setFloat(1, 1); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_Float"},
        {StatisticsData::Double, [](Statistics &S, const Frames &) { S.setDouble(1, 1); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_Double"},
        {StatisticsData::Aggregate, [](Statistics &S, const Frames &f) { S.setAggregate(f.t, 1); },
         "(S->data->type & StatisticsData_TypeMask) == StatisticsData_Aggregate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each setter is tried on a statistic of every data type from String to Last. Only its own
        // type passes; the others assert with the condition naming the required type.
        for (int dataType = StatisticsData::String; dataType <= StatisticsData::Last; dataType++) {
            Statistics S(1, dataType, nullptr);
            if (dataType == c.dataType)
                EXPECT_NO_THROW(c.set(S, frames));
            else
                EXPECT_TRUE(raises<vrel::AssertException>([&] { c.set(S, frames); }, c.text)) << dataType;
        }
    }
    Statistics S(35, StatisticsData::String, nullptr);
    // A null value asserts for both string setters.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { S.logString(1, nullptr); }, "value"));
    EXPECT_TRUE(raises<vrel::AssertException>([&] { S.setString(1, nullptr); }, "value"));
}

TEST(StatisticsErrorsTest, TypeDescriptions) {
    // Every named type: the number that rows hold and the type's description.
    struct Case {
        int type, number;
        const char *description;
    } cases[] = {
        {StatisticsType_LoadAverage, 0, "load average"},
        {StatisticsType_CpuUser, 1, "cpu usage user [%]"},
        {StatisticsType_CpuSystem, 2, "cpu usage system [%]"},
        {StatisticsType_CpuWait, 3, "cpu usage wait [%]"},
        {StatisticsType_MemoryPercent, 4, "memory usage [%]"},
        {StatisticsType_MemoryKilobyte, 5, "memory usage [kB]"},
        {StatisticsType_SwapPercent, 6, "swap usage [%]"},
        {StatisticsType_SwapKilobyte, 7, "swap usage [kB]"},
        {StatisticsType_ProcessCpuPercent, 8, "process cpu usage [%]"},
        {StatisticsType_ProcessCpuPercentTotal, 9, "process cpu usage total [%]"},
        {StatisticsType_ProcessMemoryPercent, 10, "process memory usage [%]"},
        {StatisticsType_ProcessMemoryPercentTotal, 11, "process memory usage total [%]"},
        {StatisticsType_ProcessMemoryKilobyte, 12, "process memory usage"},
        {StatisticsType_ProcessMemoryKilobyteTotal, 13, "process memory usage total"},
        {StatisticsType_ProcessChildren, 14, "process children count"},
        {StatisticsType_PortResponseTime, 15, "port response time"},
        {StatisticsType_UnixResponseTime, 16, "unix socket response time"},
        {StatisticsType_PingResponseTime, 17, "ping response time"},
        {StatisticsType_SpacePercent, 18, "space usage [%]"},
        {StatisticsType_SpaceUsage, 19, "space usage [MB]"},
        {StatisticsType_SpaceTotal, 20, "space total [MB]"},
        {StatisticsType_InodePercent, 21, "inode usage [%]"},
        {StatisticsType_InodeUsage, 22, "inode usage"},
        {StatisticsType_InodeTotal, 23, "inode total"},
        {StatisticsType_ProgramStatus, 24, "program status"},
        {StatisticsType_Flags, 25, "flags"},
        {StatisticsType_Mode, 26, "mode"},
        {StatisticsType_Uid, 27, "uid"},
        {StatisticsType_Gid, 28, "gid"},
        {StatisticsType_Size, 29, "size [B]"},
        {StatisticsType_Pid, 30, "pid"},
        {StatisticsType_ParentPid, 31, "parent pid"},
        {StatisticsType_Checksum, 32, "checksum"},
        {StatisticsType_Timestamp, 33, "timestamp"},
        {StatisticsType_ProcessUptime, 34, "process uptime"},
        {StatisticsType_ProgramOutput, 35, "program output"},
        {StatisticsType_LinkState, 36, "link state"},
        {StatisticsType_LinkSpeed, 37, "link speed"},
        {StatisticsType_LinkDuplex, 38, "link duplex"},
        {StatisticsType_DownloadBytes, 39, "download bytes"},
        {StatisticsType_DownloadBytesTotal, 40, "download bytes total"},
        {StatisticsType_DownloadPackets, 41, "download packets"},
        {StatisticsType_DownloadPacketsTotal, 42, "download packets total"},
        {StatisticsType_DownloadErrors, 43, "download errors"},
        {StatisticsType_DownloadErrorsTotal, 44, "download errors total"},
        {StatisticsType_UploadBytes, 45, "upload bytes"},
        {StatisticsType_UploadBytesTotal, 46, "upload bytes total"},
        {StatisticsType_UploadPackets, 47, "upload packets"},
        {StatisticsType_UploadPacketsTotal, 48, "upload packets total"},
        {StatisticsType_UploadErrors, 49, "upload errors"},
        {StatisticsType_UploadErrorsTotal, 50, "upload errors total"},
        {StatisticsType_Downtime, 51, "downtime"},
        {StatisticsType_ProcessThreads, 52, "process threads count"},
        {StatisticsType_FilesystemType, 53, "filesystem type"},
        {StatisticsType_FilesystemReadBytes, 54, "filesystem read"},
        {StatisticsType_FilesystemReadBytesTotal, 55, "filesystem read total"},
        {StatisticsType_FilesystemReadOperations, 56, "filesystem read"},
        {StatisticsType_FilesystemReadOperationsTotal, 57, "filesystem read total"},
        {StatisticsType_FilesystemWriteBytes, 58, "filesystem write"},
        {StatisticsType_FilesystemWriteBytesTotal, 59, "filesystem write total"},
        {StatisticsType_FilesystemWriteOperations, 60, "filesystem write"},
        {StatisticsType_FilesystemWriteOperationsTotal, 61, "filesystem write total"},
        {StatisticsType_FilesystemServiceTimeRead, 62, "filesystem service time (read)"},
        {StatisticsType_FilesystemServiceTimeWrite, 63, "filesystem service time (write)"},
        {StatisticsType_FilesystemServiceTimeWait, 64, "filesystem service time (wait)"},
        {StatisticsType_FilesystemServiceTimeRun, 65, "filesystem service time (run)"},
        {StatisticsType_FilesystemServiceTime, 66, "filesystem service time"},
        {StatisticsType_ProcessReadBytes, 67, "process read [bytes]"},
        {StatisticsType_ProcessReadBytesTotal, 68, "process read total [bytes]"},
        {StatisticsType_ProcessReadOperations, 69, "process read [operations]"},
        {StatisticsType_ProcessReadOperationsTotal, 70, "process read total [operations]"},
        {StatisticsType_ProcessWriteBytes, 71, "process write [bytes]"},
        {StatisticsType_ProcessWriteBytesTotal, 72, "process write total [bytes]"},
        {StatisticsType_ProcessWriteOperations, 73, "process write [operations]"},
        {StatisticsType_ProcessWriteOperationsTotal, 74, "process write total [operations]"},
        {StatisticsType_CertificateValidDays, 75, "certificate valid days"},
        {StatisticsType_AccessTimestamp, 76, "access timestamp"},
        {StatisticsType_ChangeTimestamp, 77, "change timestamp"},
        {StatisticsType_ModificationTimestamp, 78, "modification timestamp"},
        {StatisticsType_IPAddressChange, 79, "IP address change"},
    };
    // One case per type, so a type added past the last one without a case here fails this count.
    ASSERT_EQ(std::size(cases), static_cast<size_t>(StatisticsType_Last + 1));
    for (const Case &c : cases) {
        // Each enumerator must equal the number that rows hold, so renumbering a type fails here.
        EXPECT_EQ(c.type, c.number) << c.description;
        EXPECT_STREQ(Statistics::getTypeDescription(c.type), c.description) << c.type;
    }
    // -1 and 80 lie outside 0 to the last type and assert.
    for (int type : {-1, 80})
        EXPECT_TRUE(raises<vrel::AssertException>([&] { Statistics::getTypeDescription(type); },
                                                  "type >= 0 && type <= Statistics_Last"));
}

// ---- The host's table by id ----

TEST(StatisticsTableTest, GrowsFromNothingAndFindsById) {
    // Starts empty and must hold 70000 entries; get returns the very statistics owned by all.
    StatisticsTable table;
    std::vector<std::unique_ptr<Statistics>> all;
    for (long long id = 1; id <= 70000; id++) { // more than the 65521 buckets a host was once given
        all.push_back(std::make_unique<Statistics>(0, StatisticsData::Int, nullptr));
        all.back()->setId(id);
        table.put(*all.back());
    }
    EXPECT_EQ(table.size(), 70000u);
    EXPECT_EQ(table.get(1), all[0].get());
    EXPECT_EQ(table.get(70000), all.back().get());
    EXPECT_EQ(table.get(70001), nullptr);
    // Removing the statistic with id 42, at index 41, leaves id 42 absent.
    table.remove(*all[41]);
    EXPECT_EQ(table.get(42), nullptr);
    Statistics stranger(0, StatisticsData::Int, nullptr); // same id, another statistic: not removed
    stranger.setId(43);
    // remove matches the statistic itself, not only its id, so a stranger with id 43 leaves the
    // entry in place.
    table.remove(stranger);
    EXPECT_EQ(table.get(43), all[42].get());
    // get asserts on id 0, and put asserts on a statistic that was never given an id.
    EXPECT_TRUE(raises<vrel::AssertException>([&] { table.get(0); }, "id > 0"));
    Statistics unsaved(0, StatisticsData::Int, nullptr);
    EXPECT_TRUE(raises<vrel::AssertException>([&] { table.put(unsaved); }, "statistics->id > 0"));
}

} // namespace
