// The statistics manager on each dialect, with cached hosts and a clock of the test's: each level is
// stored when its timeframe closes and not a second before; a restart in the middle of an hour carries
// the hour's average on and deletes only the rows it put back; the hourly cleanup prunes by each
// level's retention and the analytics retention; the per-minute event counts; a host whose store fails
// in a batch loses only its own rows; the optimizer task exists only on SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../support/EngineDatabase.hpp"
#include "cache/CacheManager.hpp"
#include "corvan/EngineServices.hpp"
#include "cache/host/HostObject.hpp"
#include "cache/name/Name.hpp"
#include "cron/StatisticsManager.hpp"
#include "db/Sequence.hpp"
#include "marlo/SQLException.hpp"
#include "services/Services.hpp"
#include "statistics/StatisticsAggregate.hpp"
#include "thread/Observable.hpp"
#include "thread/Scheduler.hpp"

using namespace corvan;

namespace {

// The manager's clock: what the test sets.
int64_t Now = 0;
int64_t clock() { return Now; }

// An hour boundary (2023-11-14 22:00:00 UTC), a Tuesday.
constexpr int64_t Hour = 1700000000 - 1700000000 % 3600;

class StatisticsManagerTest : public test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, test::HostTables);
        vrel::test::makeTables(db_, dialect_, {"statistics_events"});
        Sequence::init(*pool_);
        observable_ = std::make_unique<vrel::Observable>();
        corvan::Observable = observable_.get();
        cache_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
        Now = Hour;
    }

    void TearDown() override {
        manager_.reset();
        if (cache_)
            CacheManager::free(cache_);
        corvan::Observable = nullptr;
        observable_.reset();
        if (db_) {
            vrel::test::dropTables(db_, {"statistics_events"});
            vrel::test::dropTables(db_, test::HostTables);
        }
        EngineDatabaseTest::TearDown();
    }

    void startManager(vrel::Scheduler *scheduler = nullptr) {
        manager_ = std::make_unique<StatisticsManager>(*pool_, scheduler, observable_.get(), clock);
    }

    /** Shut-down and start-up of the manager and the cache, at the clock's time. */
    void restart() {
        manager_.reset();
        CacheManager::free(cache_);
        cache_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
        startManager();
    }

    /** A stored host with one monitored service; gives its id. */
    long long newHost(const char *vigilid) {
        auto H = std::make_unique<HostObject>();
        H->vigilid = vigilid;
        H->nameid = Name::id(vigilid);
        H->poll = 60;
        ServiceObject &S = H->addService(Name::id("system"));
        S.type = ServiceType_System;
        S.monitoringstate = MonitoringState_Monitored;
        H->id = Sequence::next();
        long long id = H->id;
        HostObject::save(std::move(H));
        return id;
    }

    /** Adds the value to the host's aggregate of the type, as a report at time t does. */
    void report(long long host, int type, int64_t t, double value, long long presetId = 0) {
        int64_t frames[StatisticsAggregate::Levels];
        for (int n = 0; n < StatisticsAggregate::Levels; n++)
            frames[n] = StatisticsAggregate::getCurrentTimeframe(t, n);
        HostObject::Write H = HostObject::getForWrite(host);
        ASSERT_TRUE(H);
        ServiceObject *S = H->getServiceByNameId(Name::id("system"));
        S->setAggregate(type, nullptr, frames, value);
        if (presetId)
            S->getStatistics(type, nullptr)->setId(presetId);
        H.reset();
    }

    long long statisticsId(long long host, int type) {
        HostObject::Read H = HostObject::getForRead(host);
        Statistics *S = H->getServiceByNameId(Name::id("system"))->getStatistics(type, nullptr);
        long long id = S && S->isStored() ? S->getId() : 0;
        H.reset();
        return id;
    }

    StatisticsData::Slot slot(long long host, int type, int level) {
        HostObject::Read H = HostObject::getForRead(host);
        StatisticsData::Slot copy;
        Statistics *S = H->getServiceByNameId(Name::id("system"))->getStatistics(type, nullptr);
        static_cast<StatisticsData::Entry &>(copy) = S->getData().slot(level);
        H.reset();
        return copy;
    }

    long long rows(const char *table, const std::string &where = "1=1") {
        return number(("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + where + ";").c_str());
    }

    std::unique_ptr<vrel::Observable> observable_;
    std::unique_ptr<CacheManager> cache_;
    std::unique_ptr<StatisticsManager> manager_;
};

TEST_P(StatisticsManagerTest, EachLevelIsStoredWhenItsTimeframeCloses) {
    long long host = newHost("agent-1");
    startManager();
    int64_t t = Hour + 10;
    report(host, StatisticsType_LoadAverage, t, 10);
    report(host, StatisticsType_LoadAverage, t + 20, 20);
    for (int level = 1; level <= StatisticsAggregate::Last; level++) {
        SCOPED_TRACE(StatisticsAggregate::getTable(level));
        const char *table = StatisticsAggregate::getTable(level);
        int64_t start = StatisticsAggregate::getCurrentTimeframe(t, level);
        int64_t closes = StatisticsAggregate::getNextTimeframe(start, level);
        manager_->store(level, closes - 1);
        EXPECT_EQ(rows(table), 0) << "still running one second before it closes";
        manager_->store(level, closes);
        ASSERT_EQ(rows(table), 1);
        marlo::ResultSet &r = db_.executeQuery("SELECT statisticsid, collectedsec, value_avg, count FROM %s;", table);
        ASSERT_TRUE(r.next());
        EXPECT_EQ(r.getLLong(1), statisticsId(host, StatisticsType_LoadAverage));
        EXPECT_EQ(r.getLLong(2), start);
        EXPECT_DOUBLE_EQ(r.getDouble(3), 15);
        EXPECT_EQ(r.getLLong(4), 2);
        manager_->store(level, closes + StatisticsAggregate::getTimeframeWidth(level));
        EXPECT_EQ(rows(table), 1) << "a stored timeframe is not stored again";
    }
}

TEST_P(StatisticsManagerTest, RestartInTheMiddleOfAnHourContinuesTheHoursAggregate) {
    long long host = newHost("agent-1");
    startManager();
    report(host, StatisticsType_LoadAverage, Hour + 600, 10);
    manager_->store(1, Hour + 660); // the statistic's row, and its first minute
    long long id = statisticsId(host, StatisticsType_LoadAverage);
    ASSERT_NE(id, 0);
    // A row of the running hour whose statistic no cached host holds: start-up must leave it.
    db_.execute("INSERT INTO statistics_aggregate_1h (statisticsid, collectedsec, value_avg, count) "
                "VALUES (424242, %lld, 7, 3);",
                (long long)Hour);

    Now = Hour + 1200;
    manager_.reset(); // shut-down stores the running hour with its partial average
    EXPECT_EQ(rows("statistics_aggregate_1h", "statisticsid=" + std::to_string(id)), 1);

    Now = Hour + 1800;
    restart();
    EXPECT_EQ(rows("statistics_aggregate_1h", "statisticsid=" + std::to_string(id)), 0)
        << "the row put back into the host is deleted";
    EXPECT_EQ(rows("statistics_aggregate_1h", "statisticsid=424242"), 1) << "a row not put back stays";
    StatisticsData::Slot hour = slot(host, 0, 5);
    EXPECT_EQ(hour.timeframe, Hour);
    EXPECT_EQ(hour.count, 1);
    EXPECT_DOUBLE_EQ(hour.average, 10);
    EXPECT_TRUE(hour.flags & StatisticsData::Changed);

    report(host, StatisticsType_LoadAverage, Hour + 2400, 30);
    manager_->store(5, Hour + 3605);
    marlo::ResultSet &r = db_.executeQuery(
        "SELECT collectedsec, value_avg, count FROM statistics_aggregate_1h WHERE statisticsid=%lld;", id);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.getLLong(1), Hour);
    EXPECT_DOUBLE_EQ(r.getDouble(2), 20) << "the hour's average over both runs";
    EXPECT_EQ(r.getLLong(3), 2);
    EXPECT_FALSE(r.next());
}

// The deletes of the rows put back run beside the reads on a connection of their own, or after each read
// on the reading one when the pool lends no other: either way every level's running timeframe comes back
// and exactly its rows go, a row of no stored statistic included when it is there; a start whose read
// fails leaves every row stored.
TEST_P(StatisticsManagerTest, RestartDeletesEveryLevelsRowsPutBackAndNoneWhenItFails) {
    long long host = newHost("agent-1");
    Now = Hour + 630;
    startManager();
    report(host, StatisticsType_LoadAverage, Hour + 600, 10);
    report(host, StatisticsType_CpuUser, Hour + 600, 20);
    struct Case {
        const char *name;
        bool onlyConnection, orphan;
    };
    const Case cases[] = {{"beside the reads", false, false},
                          {"beside the reads, with a row of no statistic", false, true},
                          {"on the only connection", true, false},
                          {"on the only connection, with a row of no statistic", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset(); // stores every level's running timeframe
        std::string ours = "statisticsid IN (" + std::to_string(statisticsId(host, StatisticsType_LoadAverage)) + ", " +
                           std::to_string(statisticsId(host, StatisticsType_CpuUser)) + ")";
        for (int level = 1; level <= StatisticsAggregate::Last; level++) {
            const char *table = StatisticsAggregate::getTable(level);
            ASSERT_EQ(rows(table, ours), 2) << table;
            if (c.orphan)
                db_.execute("INSERT INTO %s (statisticsid, collectedsec, value_avg, count) VALUES (424242, %lld, 7, 3);",
                            table, (long long)StatisticsAggregate::getCurrentTimeframe(Now, level));
        }
        // Every connection but one held: the start-up reads on that one and finds none for the deletes.
        std::vector<marlo::Connection> held;
        if (c.onlyConnection) {
            for (marlo::Connection more; (more = pool_->getConnection());)
                held.push_back(std::move(more));
            ASSERT_FALSE(held.empty());
            held.pop_back();
        }
        restart();
        held.clear();
        for (int level = 1; level <= StatisticsAggregate::Last; level++) {
            const char *table = StatisticsAggregate::getTable(level);
            EXPECT_EQ(rows(table, ours), 0) << table;
            EXPECT_EQ(rows(table, "statisticsid=424242"), c.orphan ? 1 : 0) << table;
            db_.execute("DELETE FROM %s WHERE statisticsid=424242;", table);
            StatisticsData::Slot running = slot(host, StatisticsType_CpuUser, level);
            EXPECT_EQ(running.timeframe, StatisticsAggregate::getCurrentTimeframe(Hour + 600, level)) << table;
            EXPECT_DOUBLE_EQ(running.average, 20) << table;
        }
    }

    // The last level cannot be read: the start fails, and the rows of the levels read before stay.
    manager_.reset();
    db_.execute("ALTER TABLE statistics_aggregate_4w RENAME TO statistics_aggregate_gone;");
    CacheManager::free(cache_);
    cache_ = std::make_unique<CacheManager>(*pool_, nullptr, EngineServices::cacheKinds());
    EXPECT_THROW(startManager(), marlo::SQLException);
    db_.execute("ALTER TABLE statistics_aggregate_gone RENAME TO statistics_aggregate_4w;");
    for (int level = 1; level <= StatisticsAggregate::Last; level++)
        EXPECT_EQ(rows(StatisticsAggregate::getTable(level)), 2) << StatisticsAggregate::getTable(level);
}

TEST_P(StatisticsManagerTest, CleanupPrunesByLevelAndAnalyticsRetention) {
    startManager();
    constexpr int64_t Day = 86400;
    const int64_t last = Hour;
    struct Case {
        int code;  // purgeanalytics
        int level; // its table
        int64_t age;
        bool kept;
    } cases[] = {
        {9, 1, 13 * Day, true},   {9, 1, 15 * Day, false},   // level 1 keeps 14 days whatever the setting
        {9, 9, 400 * Day, true},  {9, 13, 1096 * Day, false}, // 1095 days
        {5, 9, 30 * Day, true},   {5, 9, 32 * Day, false},    // 31 days caps the levels that keep longer
        {5, 13, 32 * Day, false}, {5, 2, 13 * Day, true},     // and leaves the shorter ones alone
        {7, 5, 185 * Day, true},  {7, 5, 187 * Day, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " level " << c.level << " age " << c.age / Day);
        manager_->setRetention(c.code);
        const char *table = StatisticsAggregate::getTable(c.level);
        db_.execute("INSERT INTO %s (statisticsid, collectedsec, value_avg, count) VALUES (1, %lld, 1, 1);", table,
                    (long long)(last - c.age));
        manager_->cleanup(last);
        EXPECT_EQ(rows(table), c.kept ? 1 : 0);
        db_.execute("DELETE FROM %s;", table);
    }
    db_.execute("INSERT INTO statistics_string (statisticsid, collectedsec, value) VALUES (1, %lld, 'kept'), "
                "(1, %lld, 'gone');",
                (long long)(last - 3599), (long long)(last - 3601));
    manager_->cleanup(last);
    EXPECT_EQ(rows("statistics_string"), 1) << "logged strings stay one hour";
    EXPECT_EQ(rows("statistics_string", "value='kept'"), 1);
}

TEST_P(StatisticsManagerTest, RetentionCodes) {
    struct Case {
        int stored;
        int code;
        int64_t seconds;
    } cases[] = {{5, 5, 2678400}, {8, 8, 31536000}, {9, 9, 94608000}, {0, 9, 94608000}, {10, 9, 94608000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        db_.execute("UPDATE corvan SET purgeanalytics=%d;", c.stored);
        startManager();
        EXPECT_EQ(manager_->getRetention(), c.code);
        EXPECT_EQ(manager_->getRetentionSeconds(), c.seconds);
        manager_.reset();
    }
    startManager();
    manager_->setRetention(6);
    EXPECT_EQ(number("SELECT purgeanalytics FROM corvan;"), 6);
    manager_->setRetention(4);
    EXPECT_EQ(manager_->getRetention(), 9);
    EXPECT_EQ(number("SELECT purgeanalytics FROM corvan;"), 9);
    manager_.reset();
    db_.execute("DELETE FROM corvan;");
    EXPECT_THROW(startManager(), vrel::AssertException) << "Cannot initialize the analytics purging state";
}

TEST_P(StatisticsManagerTest, EventCountsPerMinuteHostAndStateOfTheLastDay) {
    const int64_t last = Hour;
    struct Event {
        long long hostid;
        int64_t at;
        int state;
    } events[] = {{1, last - 100, 1}, {1, last - 90, 1}, {1, last - 90, 0}, {2, last - 90, 1},
                  {1, last - 86400 - 5, 1}}; // older than a day: not counted
    long long id = 1;
    for (const Event &e : events)
        db_.execute("INSERT INTO event (id, hostid, collectedsec, state) VALUES (%lld, %lld, %lld, %d);", id++, e.hostid,
                    (long long)e.at, e.state);
    Now = last;
    startManager(); // start-up counts them too
    EXPECT_EQ(rows("statistics_events"), 3);
    db_.execute("INSERT INTO event (id, hostid, collectedsec, state) VALUES (99, 2, %lld, 1);", (long long)(last + 10));
    manager_->aggregateEvents(last + 60);
    int64_t minute = (last - 100) - (last - 100) % 60;
    EXPECT_EQ(number(("SELECT count FROM statistics_events WHERE hostid=1 AND state=1 AND timeframe=" +
                      std::to_string(minute) + ";")
                         .c_str()),
              2);
    EXPECT_EQ(rows("statistics_events"), 4);
}

TEST_P(StatisticsManagerTest, HostWhoseStoreFailsLosesOnlyItsOwnRows) {
    long long good = newHost("agent-good"), bad = newHost("agent-bad");
    startManager();
    report(good, StatisticsType_LoadAverage, Hour + 10, 10);
    report(bad, StatisticsType_LoadAverage, Hour + 10, 20);
    manager_->store(1, Hour + 60);
    ASSERT_EQ(rows("statistics_aggregate_1m"), 2);
    // A new statistic of the bad host whose insert fails (its id is taken), in the same batch.
    db_.execute("INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (900001, 1, 1, 6, '');");
    report(good, StatisticsType_LoadAverage, Hour + 70, 30);
    report(bad, StatisticsType_LoadAverage, Hour + 70, 40);
    report(bad, StatisticsType_CpuUser, Hour + 70, 50, 900001);
    {
        ErrorCapture errors;
        manager_->store(1, Hour + 120);
        EXPECT_NE(errors.text().find("Statistics: database insert error"), std::string::npos) << errors.text();
    }
    EXPECT_EQ(rows("statistics_aggregate_1m", "collectedsec=" + std::to_string(Hour + 60)), 2)
        << "both hosts' stored statistics are written";
    EXPECT_EQ(statisticsId(bad, StatisticsType_CpuUser), 0) << "the failed statistic stays unstored";
    EXPECT_EQ(rows("statistics", "id=900001 AND serviceid=1"), 1);
}

// The save at a stop of hosts whose statistics were never stored: every statistic's row and, on every
// level, its running timeframe are there afterwards. One host's new statistic cannot be inserted (its id
// is taken): that host's other new statistics are stored all the same and the failed one is not marked
// stored, so no value row goes without its statistic.
TEST_P(StatisticsManagerTest, StopStoresEveryNewStatisticWithItsRunningTimeframes) {
    db_.execute("INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (900001, 1, 1, 6, '');");
    const int Types[] = {StatisticsType_LoadAverage, StatisticsType_CpuUser, StatisticsType_CpuSystem,
                         StatisticsType_CpuWait, StatisticsType_MemoryPercent};
    struct Case {
        const char *vigilid;
        long long takenId; // preset on CpuUser, 0 for none
    } cases[] = {{"agent-1", 0}, {"agent-2", 900001}, {"agent-3", 0}};
    std::vector<long long> hosts;
    for (const Case &c : cases)
        hosts.push_back(newHost(c.vigilid));
    startManager();
    int64_t t = Hour + 10;
    for (size_t h = 0; h < hosts.size(); h++)
        for (int type : Types)
            report(hosts[h], type, t, 10.0 * (double)(h + 1) + type, type == StatisticsType_CpuUser ? cases[h].takenId : 0);
    {
        ErrorCapture errors;
        Now = t + 5; // no timeframe has closed: only the save at the stop writes them
        manager_.reset();
        EXPECT_NE(errors.text().find("Statistics: database insert error"), std::string::npos) << errors.text();
    }
    long long stored = 0;
    for (size_t h = 0; h < hosts.size(); h++)
        for (int type : Types) {
            SCOPED_TRACE(std::string(cases[h].vigilid) + " type " + std::to_string(type));
            long long id = statisticsId(hosts[h], type);
            if (type == StatisticsType_CpuUser && cases[h].takenId) {
                EXPECT_EQ(id, 0) << "the failed statistic stays unstored";
                continue;
            }
            ASSERT_NE(id, 0);
            stored++;
            EXPECT_EQ(rows("statistics", "id=" + std::to_string(id)), 1);
            for (int level = 1; level <= StatisticsAggregate::Last; level++) {
                marlo::ResultSet &r = db_.executeQuery("SELECT collectedsec, value_avg FROM %s WHERE statisticsid=%lld;",
                                                       StatisticsAggregate::getTable(level), id);
                ASSERT_TRUE(r.next()) << StatisticsAggregate::getTable(level);
                EXPECT_EQ(r.getLLong(1), StatisticsAggregate::getCurrentTimeframe(t, level));
                EXPECT_DOUBLE_EQ(r.getDouble(2), 10.0 * (double)(h + 1) + type);
                EXPECT_FALSE(r.next());
            }
        }
    EXPECT_EQ(stored, 14);
    EXPECT_EQ(rows("statistics"), stored + 1) << "the rows stored and the one taken before";
    for (int level = 1; level <= StatisticsAggregate::Last; level++)
        EXPECT_EQ(rows(StatisticsAggregate::getTable(level)), stored) << StatisticsAggregate::getTable(level);
}

// The agents' requests hold every connection of the pool for a moment (here the test, giving them back
// after a second): the store of a closed timeframe and the store at the stop wait for one instead of
// skipping their work.
TEST_P(StatisticsManagerTest, StoreAndTheStopWaitForAConnectionThatIsLentOut) {
    long long host = newHost("agent-1");
    startManager();
    ErrorCapture errors;
    // Every connection the pool would lend, held for a second on another thread.
    auto holdThePool = [this] {
        auto held = std::make_shared<std::vector<marlo::Connection>>();
        while (marlo::Connection c = pool_->getConnection())
            held->push_back(std::move(c));
        EXPECT_FALSE(held->empty());
        return std::thread([held] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            held->clear();
        });
    };
    report(host, StatisticsType_LoadAverage, Hour + 600, 10);
    std::thread giveBack = holdThePool();
    manager_->store(1, Hour + 660);
    giveBack.join();
    long long id = statisticsId(host, StatisticsType_LoadAverage);
    EXPECT_NE(id, 0) << errors.text();
    EXPECT_EQ(rows(StatisticsAggregate::getTable(1), "statisticsid=" + std::to_string(id)), 1) << errors.text();

    report(host, StatisticsType_LoadAverage, Hour + 700, 30);
    Now = Hour + 1200;
    giveBack = holdThePool();
    manager_.reset();
    giveBack.join();
    EXPECT_EQ(rows("statistics_aggregate_1h", "statisticsid=" + std::to_string(id)), 1) << errors.text();
    EXPECT_EQ(errors.text().find("not available"), std::string::npos) << errors.text();
}

TEST_P(StatisticsManagerTest, TasksAndTheOptimizerOnlyOnSqlite) {
    auto scheduler = std::make_unique<vrel::Scheduler>(2);
    startManager(scheduler.get());
    std::vector<std::string> names = manager_->getTaskNames();
    EXPECT_EQ(names.front(), "StatisticsManager statistics_aggregate_1m store");
    EXPECT_EQ(names[12], "StatisticsManager statistics_aggregate_4w store");
    EXPECT_EQ(names[13], "StatisticsManager cleanup");
    EXPECT_EQ(names[14], "StatisticsManager statistics_events");
    bool optimizer = std::find(names.begin(), names.end(), "StatisticsManager sqlite optimizer") != names.end();
    EXPECT_EQ(optimizer, dialect_ == "sqlite");
    EXPECT_EQ(names.size(), dialect_ == "sqlite" ? 16u : 15u);
    // Each level's store fires 5 s after its timeframes close: levels 1 to 10 on the epoch's grid of their
    // width, levels 11 to 13 at the phase of their timeframe when the manager was made.
    for (int level = 1; level <= StatisticsAggregate::Last; level++) {
        SCOPED_TRACE(StatisticsAggregate::getTable(level));
        vrel::Task *task = manager_->getStoreTask(level);
        ASSERT_NE(task, nullptr);
        int64_t width = StatisticsAggregate::getTimeframeWidth(level);
        int64_t phase = level <= 10 ? 5 : Now - StatisticsAggregate::getCurrentTimeframe(Now, level) + 5;
        EXPECT_EQ(((int64_t)task->nextRun() - phase) % width, 0) << (int64_t)task->nextRun();
    }
    if (dialect_ == "sqlite") {
        ErrorCapture errors;
        manager_->optimizeSqlite();
        EXPECT_EQ(errors.text().find("sqlite optimization"), std::string::npos) << errors.text();
    }
    manager_.reset();
    scheduler.reset();
}

CORVAN_DIALECTS(StatisticsManagerTest);

} // namespace
