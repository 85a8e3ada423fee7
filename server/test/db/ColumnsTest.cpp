// The column that an older database gains when the server starts, on each dialect: the options of
// an action get their id, and the rows already there get ids of the sequence in the order in which the
// server read them before (the database's own order of rows, which updates, vacuums and rebuilds have
// set apart from the order written), so that the pair that won in a program before wins after. Rows
// that a start cut short left without an id get theirs at the next; two servers starting on the
// database at once number each row once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Wait.hpp"
#include "../support/EngineDatabase.hpp"
#include "../support/OlderOptions.hpp"
#include "db/Columns.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"

namespace {

using corvan::test::OlderOptions;

class ColumnsTest : public corvan::test::EngineDatabaseTest {
protected:
    void SetUp() override {
        EngineDatabaseTest::SetUp();
        if (IsSkipped())
            return;
        vrel::test::makeTables(db_, dialect_, {"actionrowoption"});
    }
    void TearDown() override {
        if (db_)
            vrel::test::dropTables(db_, {"actionrowoption"});
        EngineDatabaseTest::TearDown();
    }

    /** Rules of one program action each; the actions' ids. */
    std::vector<long long> actions(int n, long long first) {
        std::vector<long long> ids;
        for (int i = 0; i < n; i++) {
            long long rule = first + 10 * i;
            db_.execute("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (%lld, 0, 0, "
                        "'rule %lld', 1, 0);",
                        rule, rule);
            db_.execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (%lld, %lld, 4, 0, 30);",
                        rule + 1, rule);
            ids.push_back(rule + 1);
        }
        return ids;
    }
    void write(const std::vector<long long> &ids) {
        OlderOptions::write(dialect_, ids, [this](const std::string &sql) { db_.execute("%s", sql.c_str()); });
    }
    std::string column(const std::string &sql) {
        std::string text;
        marlo::ResultSet &r = db_.executeQuery("%s", sql.c_str());
        for (bool first = true; r.next(); first = false) {
            const char *v = r.getString(1);
            text += (first ? "" : ",") + std::string(r.isnull(1) ? "NULL" : v);
        }
        return text;
    }
    /** Each action's options in the order the older server read them. */
    std::map<long long, std::string> readBefore(const std::vector<long long> &ids) {
        std::map<long long, std::string> order;
        for (long long action : ids)
            order[action] = column(OlderOptions::readBefore(action));
        return order;
    }
    /** Each action's options in the order the server reads them now. */
    std::map<long long, std::string> readNow(const std::vector<long long> &ids) {
        std::map<long long, std::string> order;
        for (long long action : ids)
            order[action] = column("SELECT value FROM actionrowoption WHERE actionrowid=" + std::to_string(action) +
                                   " ORDER BY id");
        return order;
    }
    /** Every row with its id, as a text to compare. */
    std::string rows() {
        return column("SELECT " + std::string(dialect_ == "mysql" ? "CONCAT(id, ':', actionrowid, ':', value)"
                                                                  : "id || ':' || actionrowid || ':' || value") +
                      " FROM actionrowoption ORDER BY id, actionrowid, value");
    }
    /** How many of the actions the database keeps apart from the order written. */
    static int apart(const std::map<long long, std::string> &order) {
        int n = 0;
        for (const auto &[action, values] : order)
            n += values != "A=early,B=1,A=late";
        return n;
    }
    void add() { corvan::Columns::addMissing(*pool_); }
};

TEST_P(ColumnsTest, AnOlderTableGetsTheIdsInTheOrderItsRowsWereReadIn) {
    db_.execute("ALTER TABLE actionrowoption DROP COLUMN id;");
    std::vector<long long> ids = actions(20, 500000);
    write(ids);
    // Texts kept as they were: no name, an empty value.
    long long bare = actions(1, 600000)[0];
    db_.execute("INSERT INTO actionrowoption (actionrowid, name, value) VALUES (%lld, NULL, 'X=1'), (%lld, '', '');",
                bare, bare);
    std::map<long long, std::string> before = readBefore(ids);
    ASSERT_GE(apart(before), 5) << "the database keeps most actions' rows in the order written";
    corvan::Sequence::init(*pool_);
    long long start = number("SELECT MAX(id) FROM actionrow;");

    add();
    EXPECT_EQ(readNow(ids), before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionrowoption;"), 62);
    EXPECT_EQ(number("SELECT COUNT(DISTINCT id) FROM actionrowoption;"), 62) << "each row an id of its own";
    EXPECT_GT(number("SELECT MIN(id) FROM actionrowoption;"), start) << "ids above those handed out";
    long long next = corvan::Sequence::next();
    EXPECT_LT(number("SELECT MAX(id) FROM actionrowoption;"), next) << "ids the sequence will not hand out again";
    EXPECT_EQ(column("SELECT name FROM actionrowoption WHERE actionrowid=" + std::to_string(bare) + " ORDER BY name"),
              dialect_ == "postgresql" ? ",NULL" : "NULL,");
    EXPECT_EQ(column("SELECT value FROM actionrowoption WHERE actionrowid=" + std::to_string(bare) + " ORDER BY id"),
              "X=1,");
    // The next start finds nothing to do.
    std::string numbered = rows();
    add();
    EXPECT_EQ(rows(), numbered);
}

// The column there and some rows still without an id: those of a start cut short after the column was
// added (MySQL commits the ALTER on its own), or written by an older server since. They are numbered in
// the order they were read in; rows numbered already keep their ids.
TEST_P(ColumnsTest, RowsLeftWithoutAnIdAreNumberedAtTheNextStart) {
    std::vector<long long> numbered = actions(4, 700000), left = actions(16, 800000);
    corvan::Sequence::init(*pool_);
    for (long long action : numbered)
        for (const std::string &pair : OlderOptions::Pairs)
            db_.execute("INSERT INTO actionrowoption (actionrowid, name, value, id) VALUES (%lld, 'environment', '%s', %lld);",
                        action, pair.c_str(), corvan::Sequence::next());
    std::string kept = column("SELECT id FROM actionrowoption ORDER BY id");
    write(left);
    std::map<long long, std::string> before = readBefore(left);
    ASSERT_GE(apart(before), 4);
    ASSERT_EQ(number("SELECT COUNT(*) FROM actionrowoption WHERE id=0;"), 48);

    add();
    EXPECT_EQ(readNow(left), before);
    for (const auto &[action, values] : readNow(numbered))
        EXPECT_EQ(values, "A=early,B=1,A=late") << action;
    EXPECT_EQ(column("SELECT id FROM actionrowoption WHERE actionrowid<800000 ORDER BY id"), kept);
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionrowoption WHERE id=0;"), 0);
    EXPECT_EQ(number("SELECT COUNT(DISTINCT id) FROM actionrowoption;"), 60);
}

// Two servers starting on one database at once: each goes on, whichever of them adds the column, and
// every row is there once with its id in the order read before.
TEST_P(ColumnsTest, TwoStartsAtOnceNumberEachRowOnce) {
    db_.execute("ALTER TABLE actionrowoption DROP COLUMN id;");
    std::vector<long long> ids = actions(40, 500000);
    write(ids);
    std::map<long long, std::string> before = readBefore(ids);
    corvan::Sequence::init(*pool_);
    marlo::ConnectionPool other(marlo::test::urlOf(dialect_));
    other.start();
    std::string failures[2];
    auto start = [&](marlo::ConnectionPool &pool, std::string &failure) {
        try {
            corvan::Columns::addMissing(pool);
        } catch (const vrel::Exception &e) {
            failure = std::string(e.name()) + ": " + e.message();
        }
    };
    // On the servers both wait behind a lock on the table until both are there, so that both find the
    // column missing and one of them meets the other's ALTER. SQLite's readers wait for no writer.
    bool server = dialect_ != "sqlite";
    marlo::Connection lock = pool_->getConnectionOrException();
    if (dialect_ == "postgresql") {
        lock.beginTransaction();
        lock.execute("LOCK TABLE actionrowoption IN ACCESS EXCLUSIVE MODE;");
    } else if (server) {
        lock.execute("LOCK TABLES actionrowoption WRITE;");
    }
    std::thread first(start, std::ref(*pool_), std::ref(failures[0]));
    std::thread second(start, std::ref(other), std::ref(failures[1]));
    if (server) {
        const char *waiting = dialect_ == "postgresql"
                                  ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                                    "wait_event_type='Lock';"
                                  : "SELECT COUNT(*) FROM information_schema.processlist WHERE db=DATABASE() AND "
                                    "state LIKE 'Waiting for table metadata lock%';";
        EXPECT_TRUE(waitUntil([&] { return number(waiting) >= 2; }, 60)) << "both starts wait for the table";
        if (dialect_ == "postgresql")
            lock.commit();
        else
            lock.execute("UNLOCK TABLES;");
    }
    first.join();
    second.join();
    lock.close();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(readNow(ids), before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionrowoption WHERE id=0;"), 0);
    EXPECT_EQ(number("SELECT COUNT(DISTINCT id) FROM actionrowoption;"), 120);
    EXPECT_EQ(number("SELECT COUNT(*) FROM actionrowoption;"), 120);
}

CORVAN_DIALECTS(ColumnsTest);

} // namespace
