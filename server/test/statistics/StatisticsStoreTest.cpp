// Statistics rows on each dialect against the shipped schema: save with an id from the sequence,
// update, delete; a failed insert that keeps its id and succeeds on the next try; the store of a
// level that writes closed timeframes (from the history, or closed by the clock) and leaves the running
// one to accumulate until shut-down, so no value of a minute or of a year's short last timeframe is
// dropped; logged strings; a failing row that is logged and dropped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/SchemaTables.hpp"
#include "db/Sequence.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "statistics/Statistics.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "util/Time.hpp"

namespace {

using corvan::Statistics;
using corvan::StatisticsData;
namespace Aggregate = corvan::StatisticsAggregate;

// The sequence's tables, and the statistics' own.
const std::vector<const char *> Tables = {
    "actionrow", "rulerow", "rule", "host", "hostgroup", "service", "servicegroup", "statistics", "name", "event",
    "message", "messageformat", "users", "roles", "rolerow", "mailserver", "jabberserver", "alertservice", "corvan",
    "statistics_aggregate_1m", "statistics_aggregate_3d", "statistics_aggregate_14d", "statistics_aggregate_4w",
    "statistics_string"};

// A moment in seconds built from calendar fields by vrel::Time::build; expected rows and timeframe
// starts are written with it, so they come from the same clock arithmetic as the code under test.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return vrel::Time::build(year, month, day, hour, minute, second);
}

// The start of every level's timeframe for one moment, in the array form that setAggregate takes;
// a report at m+5 thus carries minute m for level 1.
struct Frames {
    // Index n holds the start of level n's timeframe.
    int64_t t[Aggregate::Levels];
    explicit Frames(int64_t moment) {
        for (int n = 0; n < Aggregate::Levels; n++)
            t[n] = Aggregate::getCurrentTimeframe(moment, n);
    }
};

/** One row of a value table: collectedsec, the value as text, count. */
struct Row {
    long long collectedsec;
    double average;
    long long count;
    // Averages are compared exactly: every expected mean here, such as 20 from 10, 20 and 30, is
    // exact in a double.
    bool operator==(const Row &o) const {
        return collectedsec == o.collectedsec && average == o.average && count == o.count;
    }
};

// Lets gtest print a mismatched Row as {collectedsec, average, count}.
std::ostream &operator<<(std::ostream &out, const Row &r) {
    return out << "{" << r.collectedsec << ", " << r.average << ", " << r.count << "}";
}

// Each test runs once for every dialect in marlo::test::Dialects, the parameter being the
// dialect's name.
class StatisticsStoreTest : public ::testing::TestWithParam<const char *> {
protected:
    // Builds the sequence's tables and the statistics tables afresh and records schema version 26.
    // Only then is the sequence initialised, so the first id a test draws on these empty tables is
    // 1.
    void SetUp() override {
        dialect_ = GetParam();
        std::string url = marlo::test::urlOf(dialect_);
        MARLO_REQUIRE_DATABASE(url, dialect_);
        pool_ = std::make_unique<marlo::ConnectionPool>(url);
        pool_->setInitialConnections(1);
        pool_->setMaxConnections(4);
        pool_->start();
        // One connection from the pool serves the setup, the helpers' queries and every prepared
        // statement the tests make.
        db_ = pool_->getConnectionOrException();
        vrel::test::makeTables(db_, dialect_, Tables);
        db_.execute("INSERT INTO corvan (schemaversion) VALUES (26);");
        corvan::Sequence::init(*pool_);
    }

    // Drops the tables only while the connection is valid, and closes the connection before the
    // pool that handed it out is reset.
    void TearDown() override {
        if (db_)
            vrel::test::dropTables(db_, Tables);
        db_.close();
        pool_.reset();
    }

    /** A statistic with its row, of service 7. */
    std::unique_ptr<Statistics> stored(int dataType) {
        // Saved under a fresh id with serviceid 7. A failed save marks the test failed but still
        // returns the statistic, so the later checks report their own mismatch.
        auto S = std::make_unique<Statistics>(0, dataType, nullptr);
        S->setServiceId(7);
        EXPECT_TRUE(S->executeSave(Statistics::prepareSave(db_)));
        return S;
    }

    // The value rows of one statistic in collectedsec order, so a vector of expected rows compares
    // in time order. The table name goes into the SQL as given.
    std::vector<Row> rows(const char *table, long long id) {
        std::vector<Row> out;
        marlo::ResultSet &r = db_.executeQuery(
            "SELECT collectedsec, value_avg, count FROM %s WHERE statisticsid=%lld ORDER BY collectedsec;", table, id);
        while (r.next())
            out.push_back({r.getLLong(1), r.getDouble(2), r.getLLong(3)});
        return out;
    }

    // The logged strings of one statistic, oldest collectedsec first.
    std::vector<std::string> strings(long long id) {
        std::vector<std::string> out;
        marlo::ResultSet &r =
            db_.executeQuery("SELECT value FROM statistics_string WHERE statisticsid=%lld ORDER BY collectedsec;", id);
        while (r.next())
            out.push_back(r.getString(1));
        return out;
    }

    // The first column of the first row, or -1 when the query returns none, so a missing row
    // differs from a count or id of 0. The tests use it both for COUNT(*) and for reading back a
    // serviceid.
    long long count(const char *sql) {
        marlo::ResultSet &r = db_.executeQuery("%s", sql);
        return r.next() ? r.getLLong(1) : -1;
    }

    std::string dialect_;
    // Owns the connections; it is reset only after db_ is closed.
    std::unique_ptr<marlo::ConnectionPool> pool_;
    marlo::Connection db_;
};

TEST_P(StatisticsStoreTest, SaveUpdateAndDeleteTheRow) {
    // Type 15 with no descriptor, so the row's descriptor column reads back as an empty string.
    Statistics S(15, StatisticsData::Aggregate, nullptr);
    S.setServiceId(7);
    ASSERT_TRUE(S.executeSave(Statistics::prepareSave(db_)));
    EXPECT_EQ(S.getId(), 1); // the first id of the sequence
    EXPECT_TRUE(S.isStored());
    marlo::ResultSet &r = db_.executeQuery("SELECT serviceid, type, datatype, descriptor FROM statistics WHERE id=1;");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.getLLong(1), 7);
    EXPECT_EQ(r.getInt(2), 15);
    EXPECT_EQ(r.getInt(3), StatisticsData::Aggregate);
    EXPECT_STREQ(r.getString(4), ""); // no descriptor

    // Only the service id changes, and executeUpdate writes it to the existing row 1.
    S.setServiceId(8);
    EXPECT_TRUE(S.executeUpdate(Statistics::prepareUpdate(db_)));
    EXPECT_EQ(count("SELECT serviceid FROM statistics WHERE id=1;"), 8);

    auto D = std::make_unique<Statistics>(15, StatisticsData::Int, "localhost:80");
    D->setServiceId(7);
    ASSERT_TRUE(D->executeSave(Statistics::prepareSave(db_)));
    marlo::ResultSet &d = db_.executeQuery("SELECT descriptor FROM statistics WHERE id=%lld;", D->getId());
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.getString(1), "localhost:80");
    // executeDelete takes ownership of D. Only the row of S remains afterwards, hence the count of
    // 1.
    EXPECT_TRUE(Statistics::executeDelete(std::move(D), Statistics::prepareDelete(db_)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM statistics;"), 1);
}

TEST_P(StatisticsStoreTest, UnstoredStatisticTouchesNoRow) {
    // A row with the id of a statistic that was never stored: update and delete leave it.
    db_.execute("INSERT INTO statistics (id, serviceid, type, datatype) VALUES (500, 1, 1, 2);");
    // Never saved, so the statistic is not stored even with id 500. The update, aggregate entry,
    // string and delete all return true yet write nothing, and the row keeps serviceid 1.
    auto S = std::make_unique<Statistics>(3, StatisticsData::Int, nullptr);
    S->setId(500);
    S->setServiceId(9);
    EXPECT_TRUE(S->executeUpdate(Statistics::prepareUpdate(db_)));
    StatisticsData::Entry entry{60, 0, 1, 1.0};
    EXPECT_TRUE(S->executeSaveAggregate(Statistics::prepareSaveAggregate(db_, 1), entry));
    EXPECT_TRUE(S->executeSaveString(Statistics::prepareSaveString(db_), 60, "x"));
    EXPECT_TRUE(Statistics::executeDelete(std::move(S), Statistics::prepareDelete(db_)));
    EXPECT_EQ(count("SELECT serviceid FROM statistics WHERE id=500;"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM statistics_aggregate_1m;"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM statistics_string;"), 0);
}

TEST_P(StatisticsStoreTest, FailedSaveKeepsItsIdAndTheNextStoreTriesAgain) {
    // Draws one id and fills the next with a row, so the id the save draws, taken + 1, collides
    // with it.
    long long taken = corvan::Sequence::next();
    db_.execute("INSERT INTO statistics (id, serviceid, type, datatype) VALUES (%lld, 1, 1, 2);", taken + 1);
    Statistics S(4, StatisticsData::Double, nullptr);
    S.setServiceId(7);
    {
        // Scoped so that only the failed insert's error is captured.
        ErrorCapture errors;
        EXPECT_FALSE(S.executeSave(Statistics::prepareSave(db_)));
        std::string expected = "Statistics: database insert error (serviceid=7, statisticsid=" +
                               std::to_string(taken + 1) + ") -- SQLException: ";
        EXPECT_TRUE(errors.contains(expected)) << errors.text();
    }
    // The failed save keeps its id and stays unstored. Once the clashing row is deleted, the retry
    // reuses taken + 1 instead of drawing another id.
    EXPECT_EQ(S.getId(), taken + 1);
    EXPECT_FALSE(S.isStored());
    db_.execute("DELETE FROM statistics;");
    EXPECT_TRUE(S.executeSave(Statistics::prepareSave(db_)));
    EXPECT_EQ(S.getId(), taken + 1);
    EXPECT_TRUE(S.isStored());
}

TEST_P(StatisticsStoreTest, StoreWritesClosedTimeframesAndLetsTheRunningOneAccumulate) {
    auto S = stored(StatisticsData::Aggregate);
    marlo::PreparedStatement &p = Statistics::prepareSaveAggregate(db_, 1);
    const char *table = "statistics_aggregate_1m";
    // Minute m of level 1 starts at 8:00. The values at m+5, m+15 and m+40 all fall in it.
    const int64_t m = utc(2023, 1, 4, 8, 0);
    const StatisticsData::Slot &slot = S->getData().slot(1);
    Statistics::StoreCount counted;

    S->setAggregate(Frames(m + 5).t, 10);
    S->setAggregate(Frames(m + 15).t, 20);
    S->storeAggregate(p, 1, m + 30, false, counted); // the minute still runs: nothing yet
    EXPECT_TRUE(rows(table, S->getId()).empty());
    S->setAggregate(Frames(m + 40).t, 30); // so this value of the same minute still counts
    EXPECT_EQ(slot.count, 3);

    // m+65 lies past the minute's end, so the store closes it itself. It writes one row {m, 20,
    // 3}, where 20 is the mean of 10, 20 and 30, and counts it as a value. The slot then moves to
    // m+60, empty, with average -1 and no Changed mark.
    S->storeAggregate(p, 1, m + 65, false, counted); // closed by the clock
    EXPECT_EQ(rows(table, S->getId()), (std::vector<Row>{{m, 20, 3}}));
    EXPECT_EQ(counted.values, 1u);
    EXPECT_EQ(slot.timeframe, m + 60);
    EXPECT_EQ(slot.count, 0);
    EXPECT_EQ(slot.average, -1);
    EXPECT_FALSE(slot.flags & StatisticsData::Changed);

    S->setAggregate(Frames(m + 70).t, 4); // the next minute begins where the stored one ended
    S->setAggregate(Frames(m + 125).t, 8); // and closes into the history
    // The report at m+125 closed minute m+60 into the history. The store writes it as a snapshot
    // and empties the history, while minute m+120 keeps running.
    S->storeAggregate(p, 1, m + 130, false, counted);
    EXPECT_EQ(rows(table, S->getId()), (std::vector<Row>{{m, 20, 3}, {m + 60, 4, 1}}));
    EXPECT_EQ(counted.snapshots, 1u);
    EXPECT_TRUE(slot.history.empty());

    S->storeAggregate(p, 1, m + 130, true, counted); // shut-down: the running minute so far
    S->storeAggregate(p, 1, m + 131, true, counted); // written once
    EXPECT_EQ(rows(table, S->getId()), (std::vector<Row>{{m, 20, 3}, {m + 60, 4, 1}, {m + 120, 8, 1}}));
    // Only the first shut-down store wrote a row, raising values from 1 to 2.
    EXPECT_EQ(counted.values, 2u);
    EXPECT_EQ(slot.count, 1); // the slot keeps its mean in memory
}

TEST_P(StatisticsStoreTest, YearlyRestartOfTheDayOfYearLevelsLosesNothing) {
    // The day-of-year levels 10 (3 days), 12 (14 days) and 13 (4 weeks). Each year's last
    // timeframe is shorter than the width: 30–31 December 2023 for 3 days, 31 December alone for
    // 14 days, and 30–31 December of leap 2024 for 4 weeks.
    struct Case {
        int level;
        std::vector<int64_t> lastOfYear; // moments in the year's short last timeframe
        int64_t start, storedAt, newYear;
    } cases[] = {
        {10, {utc(2023, 12, 30, 12), utc(2023, 12, 31, 12)}, utc(2023, 12, 30), utc(2024, 1, 1, 0, 0, 5), utc(2024, 1, 1, 10)},
        {12, {utc(2023, 12, 31, 12)}, utc(2023, 12, 31), utc(2024, 1, 1, 0, 0, 5), utc(2024, 1, 1, 10)},
        {13, {utc(2024, 12, 30, 12), utc(2024, 12, 31, 12)}, utc(2024, 12, 30), utc(2025, 1, 1, 0, 0, 5), utc(2025, 1, 1, 10)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        auto S = stored(StatisticsData::Aggregate);
        marlo::PreparedStatement &p = Statistics::prepareSaveAggregate(db_, c.level);
        Statistics::StoreCount counted;
        for (int64_t moment : c.lastOfYear)
            S->setAggregate(Frames(moment).t, 6);
        // storedAt is five seconds into 1 January, after the short timeframe ended, so the clock
        // closes it here.
        S->storeAggregate(p, c.level, c.storedAt, false, counted);
        const StatisticsData::Slot &slot = S->getData().slot(c.level);
        int64_t firstOfYear = utc(vrel::Time::year(c.newYear), 1, 1);
        EXPECT_EQ(slot.timeframe, firstOfYear); // not one width on, past 1 January
        // A count of 1 shows that the new year's value joined the slot's 1 January timeframe
        // rather than starting another.
        S->setAggregate(Frames(c.newYear).t, 2);
        EXPECT_EQ(slot.count, 1);
        // Shut-down writes the running timeframe. This gives two rows: the short timeframe with
        // mean 6 over its values, and 1 January with 2.
        S->storeAggregate(p, c.level, c.newYear, true, counted);
        EXPECT_EQ(rows(Aggregate::getTable(c.level), S->getId()),
                  (std::vector<Row>{{c.start, 6, (long long)c.lastOfYear.size()}, {firstOfYear, 2, 1}}));
    }
}

TEST_P(StatisticsStoreTest, UnstoredStatisticKeepsItsTimeframesUntilSaved) {
    Statistics S(0, StatisticsData::Aggregate, nullptr);
    S.setServiceId(7);
    const int64_t m = utc(2023, 1, 4, 8, 0);
    // The values at m+5 and m+65 leave minute m in level 1's history and minute m+60 running.
    S.setAggregate(Frames(m + 5).t, 10);
    S.setAggregate(Frames(m + 65).t, 20);
    marlo::PreparedStatement &p = Statistics::prepareSaveAggregate(db_, 1);
    Statistics::StoreCount counted;
    // The statistic has no stored row, so the store writes nothing and keeps minute m in the
    // history.
    S.storeAggregate(p, 1, m + 130, false, counted);
    EXPECT_FALSE(S.getData().slot(1).history.empty());
    ASSERT_TRUE(S.executeSave(Statistics::prepareSave(db_)));
    // Once saved, the same store writes minute m from the history as a snapshot. It also closes
    // minute m+60 by the clock at m+130 as a value. The earlier, unstored call counted neither.
    S.storeAggregate(p, 1, m + 130, false, counted);
    EXPECT_EQ(rows("statistics_aggregate_1m", S.getId()), (std::vector<Row>{{m, 10, 1}, {m + 60, 20, 1}}));
    EXPECT_EQ(counted.snapshots, 1u);
    EXPECT_EQ(counted.values, 1u);
}

TEST_P(StatisticsStoreTest, LoggedStringsAreStoredOnceEach) {
    auto S = stored(StatisticsData::String);
    marlo::PreparedStatement &p = Statistics::prepareSaveString(db_);
    Statistics::StoreCount counted;
    S->logString(100, "A");
    S->logString(101, "B");
    S->logString(102, "C");
    // The current value C and the history B, A are written. The two history entries count as
    // snapshots and the current value as a value.
    S->storeString(p, counted);
    EXPECT_EQ(strings(S->getId()), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(counted.snapshots, 2u);
    EXPECT_EQ(counted.values, 1u);
    S->logString(103, "C"); // unchanged: nothing more
    S->storeString(p, counted);
    S->logString(104, ""); // an empty value is not written
    S->storeString(p, counted);
    EXPECT_EQ(strings(S->getId()).size(), 3u);
    // The stores clear the Changed mark, so nothing is left pending.
    EXPECT_FALSE(S->getData().isChanged());
}

TEST_P(StatisticsStoreTest, FailedRowIsLoggedAndDropped) {
    // A table that refuses every row.
    db_.execute("DROP TABLE statistics_aggregate_1m;");
    // The CHECK accepts only negative means, so both positive minutes below are refused.
    db_.execute("CREATE TABLE statistics_aggregate_1m (statisticsid BIGINT NOT NULL, collectedsec BIGINT NOT NULL, "
                "value_avg %s, count BIGINT, CHECK (value_avg < 0));",
                marlo::test::typesOf(dialect_).real);
    auto S = stored(StatisticsData::Aggregate);
    S->setServiceId(7);
    const int64_t m = utc(2023, 1, 4, 8, 0);
    // 15 at m+5 and 5 at m+65. The store at m+125 finds minute m in the history and closes minute
    // m+60 by the clock, and both inserts fail.
    S->setAggregate(Frames(m + 5).t, 15);
    S->setAggregate(Frames(m + 65).t, 5);
    Statistics::StoreCount counted;
    ErrorCapture errors;
    S->storeAggregate(Statistics::prepareSaveAggregate(db_, 1), 1, m + 125, false, counted);
    // The expected text is that of minute m, taken from the history: timestamp m, the mean 15
    // printed with six decimals, and count 1.
    std::string expected = "Statistics aggregate data: database insert error (serviceid=7, statisticsid=" +
                           std::to_string(S->getId()) + ": timestamp=" + std::to_string(m) +
                           ", data=15.000000, count=1) -- SQLException: ";
    EXPECT_TRUE(errors.contains(expected)) << errors.text();
    // Neither refused row is counted. The history is emptied rather than kept for a retry, and the
    // slot has moved on to minute m+120.
    EXPECT_EQ(counted.snapshots + counted.values, 0u);
    EXPECT_TRUE(S->getData().slot(1).history.empty());
    EXPECT_EQ(S->getData().slot(1).timeframe, m + 120);
}

// Names each instance after its dialect through marlo::test::dialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, StatisticsStoreTest, ::testing::ValuesIn(marlo::test::Dialects),
                         marlo::test::dialectName);

} // namespace
