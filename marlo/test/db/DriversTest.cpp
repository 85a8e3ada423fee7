// The SQLite driver's locking, and the rewriting of '?' parameters for PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "TestDatabase.hpp"
#include "drivers/Drivers.hpp"

using namespace marlo;
using namespace std::chrono_literals;

namespace {

TEST(PostgreSQLParameters, OnlyQuestionMarksOutsideQuotesAndCommentsAreNumbered) {
    struct Case {
        const char *sql;
        const char *numbered;
        int count;
    } cases[] = {
        {"SELECT 1", "SELECT 1", 0},
        {"SELECT ?, ?", "SELECT $1, $2", 2},
        {"SELECT '?' || ?", "SELECT '?' || $1", 1},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
        {"SELECT \"odd?name\" FROM t WHERE a = ?", "SELECT \"odd?name\" FROM t WHERE a = $1", 1},
        {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
        {"SELECT /* ? */ ? /* ?", "SELECT /* ? */ $1 /* ?", 1},
        {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
        {"INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?,?)", "INSERT INTO t VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)", 11},
    };
    for (const Case &c : cases) {
        int count = -1;
        EXPECT_EQ(detail::numberParameters(c.sql, count), c.numbered) << c.sql;
        EXPECT_EQ(count, c.count) << c.sql;
    }
}

class SQLiteDriver : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = std::make_unique<ConnectionPool>(test::urlOf("sqlite"));
        pool_->setInitialConnections(2);
        pool_->start();
        Connection db = pool_->getConnectionOrException();
        db.execute("DROP TABLE IF EXISTS marlo_t; CREATE TABLE marlo_t (k INTEGER PRIMARY KEY, v TEXT)");
    }

    static long long count(Connection &db) {
        ResultSet &r = db.executeQuery("SELECT COUNT(*) FROM marlo_t");
        EXPECT_TRUE(r.next());
        return r.getLLong(1);
    }

    std::unique_ptr<ConnectionPool> pool_;
};

TEST_F(SQLiteDriver, ConnectionsUseWriteAheadLogAndForeignKeys) {
    Connection db = pool_->getConnectionOrException();
    ResultSet &mode = db.executeQuery("PRAGMA journal_mode");
    ASSERT_TRUE(mode.next());
    EXPECT_STREQ(mode.getString(1), "wal");
    ResultSet &keys = db.executeQuery("PRAGMA foreign_keys");
    ASSERT_TRUE(keys.next());
    EXPECT_EQ(keys.getInt(1), 1);
}

TEST_F(SQLiteDriver, ReadersDoNotWaitForAWriter) {
    Connection writer = pool_->getConnectionOrException();
    Connection reader = pool_->getConnectionOrException();
    writer.beginTransaction();
    writer.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'uncommitted')");
    EXPECT_EQ(count(reader), 0);
    writer.commit();
    EXPECT_EQ(count(reader), 1);
}

TEST_F(SQLiteDriver, SecondWriterWaitsInsteadOfFailing) {
    Connection first = pool_->getConnectionOrException();
    Connection second = pool_->getConnectionOrException();
    first.beginTransaction();
    first.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'first')");
    std::atomic<bool> failed{false};
    std::thread t([&] {
        try {
            second.beginTransaction(); // waits for the first writer's lock
            second.execute("INSERT INTO marlo_t (k, v) VALUES (2, 'second')");
            second.commit();
        } catch (const SQLException &) {
            failed = true;
        }
    });
    std::this_thread::sleep_for(300ms); // give the second writer time to be waiting
    first.commit();
    t.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(count(first), 2);
}

// One writer runs transactions back to back, as a busy write-behind does; the others (a transaction, a
// write outside one) get their turns and never fail with "database is locked", however long the busy
// one goes on. SQLite's own busy wait alone polls, and a poller can miss every gap between the busy
// writer's transactions until its time-out passes.
TEST_F(SQLiteDriver, WritersTakeTurnsWithOneThatNeverPauses) {
    std::atomic<bool> stop{false};
    std::atomic<int> busyRows{0};
    std::thread busy([&] {
        Connection db = pool_->getConnectionOrException();
        auto end = std::chrono::steady_clock::now() + 60s; // bounded, should the others hang
        for (int k = 1000000; !stop && std::chrono::steady_clock::now() < end; k++) {
            db.beginTransaction();
            db.execute("INSERT INTO marlo_t (k, v) VALUES (%d, 'busy')", k);
            std::this_thread::sleep_for(10ms); // the lock held most of the time, given up for a moment
            db.commit();
            busyRows++;
        }
    });
    while (busyRows < 10)
        std::this_thread::sleep_for(1ms);
    constexpr int Writes = 20;
    std::atomic<int> failures{0};
    std::string firstError;
    std::mutex errorMutex;
    auto writer = [&](int first, bool transaction) {
        try {
            Connection db = pool_->getConnectionOrException();
            for (int k = first; k < first + Writes; k++) {
                if (transaction)
                    db.beginTransaction();
                db.execute("INSERT INTO marlo_t (k, v) VALUES (%d, 'turn')", k);
                if (transaction)
                    db.commit();
            }
        } catch (const SQLException &e) {
            std::lock_guard lock(errorMutex);
            if (failures++ == 0)
                firstError = e.message();
        }
    };
    std::thread a(writer, 1, true);
    std::thread b(writer, 1000, false);
    a.join();
    b.join();
    stop = true;
    busy.join();
    EXPECT_EQ(failures, 0) << firstError;
    Connection db = pool_->getConnectionOrException();
    ResultSet &r = db.executeQuery("SELECT COUNT(*) FROM marlo_t WHERE v = 'turn'");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.getInt(1), 2 * Writes);
}

TEST_F(SQLiteDriver, AHalfReadResultDoesNotPinAnOldSnapshot) {
    Connection a = pool_->getConnectionOrException();
    Connection b = pool_->getConnectionOrException();
    a.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'one'), (2, 'two')");
    ResultSet &half = a.executeQuery("SELECT k FROM marlo_t ORDER BY k");
    ASSERT_TRUE(half.next()); // one row read, one left
    b.execute("INSERT INTO marlo_t (k, v) VALUES (3, 'three')");
    // With the read still open, this write would fail at once: its snapshot predates b's commit.
    a.execute("UPDATE marlo_t SET v = 'seen' WHERE k = 3");
    EXPECT_EQ(a.rowsChanged(), 1);
    EXPECT_EQ(count(a), 3);
    ASSERT_TRUE(half.next());
    EXPECT_EQ(half.getInt(1), 2);
    EXPECT_FALSE(half.next());
}

} // namespace
