// Statements, binds, result sets and transactions, each run against SQLite, PostgreSQL and MariaDB.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "TestDatabase.hpp"

using namespace marlo;
using namespace marlo::test;

namespace {

// Each test gets its own pool of up to four connections and one lent connection, db_, with marlo_t
// dropped; types_ gives the dialect's column types for text, real and blob.
class ConnectionTest : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        dialect_ = GetParam();
        url_ = urlOf(dialect_);
        MARLO_REQUIRE_DATABASE(url_, dialect_);
        types_ = typesOf(dialect_);
        pool_ = std::make_unique<ConnectionPool>(url_);
        pool_->setInitialConnections(1);
        pool_->setMaxConnections(4);
        pool_->start();
        db_ = pool_->getConnectionOrException();
        // Dropping first removes a table left behind by an earlier run, so CREATE TABLE can
        // succeed.
        db_.execute("DROP TABLE IF EXISTS marlo_t");
    }

    void TearDown() override {
        // Only a live handle is cleaned up: an open transaction is rolled back before the table is
        // dropped, so the drop is not undone along with it. The handle is closed before the pool
        // is freed.
        if (db_) {
            db_.clear();
            db_.rollback();
            db_.execute("DROP TABLE IF EXISTS marlo_t");
        }
        db_.close();
        pool_.reset();
    }

    void createKeyValueTable() {
        db_.execute("CREATE TABLE marlo_t (k INTEGER PRIMARY KEY, v %s)", types_.text);
    }

    long long count(Connection &db) {
        // The count is read as a 64-bit value.
        ResultSet &r = db.executeQuery("SELECT COUNT(*) FROM marlo_t");
        EXPECT_TRUE(r.next());
        return r.getLLong(1);
    }

    bool is(const char *dialect) const { return dialect_ == dialect; }

    std::string dialect_;
    std::string url_;
    Types types_{};
    std::unique_ptr<ConnectionPool> pool_;
    Connection db_;
};

// All 256 byte values, then a 7-byte tail with NULs inside and at its end; the explicit length
// stops the string constructor from ending at the first NUL, which gives 263 bytes in all.
std::string allBytes() {
    std::string bytes;
    for (int i = 0; i < 256; i++)
        bytes += (char)i;
    return bytes + std::string("\0\0tail\0", 7);
}

struct Row {
    long long id;
    const char *text; // null: SQL NULL
    int number;
    long long big;
    double real;
    std::string blob;
    // True only where the blob column should be SQL NULL; an empty blob with false must stay
    // empty, not become NULL.
    bool blobIsNull;
};

// Each row probes edges: row 2 has text with quotes, a semicolon, a comment marker and a '?',
// INT_MAX, 2147483653 (just past 32 bits) and a blob with a NUL inside; row 3 has non-ASCII text,
// INT_MIN, -2^40 and every byte value; row 4 has NULL text and blob with LLONG_MAX; row 5 has
// empty text, LLONG_MIN and 70000 NUL bytes.
const Row Rows[] = {
    {1, "plain", 0, 0, 0.0, "", false},
    {2, "it's a 'quote'; DROP TABLE marlo_t; -- ?", INT_MAX, (1LL << 31) + 5, 0.1, std::string("a\0b", 3), false},
    {3, "grüße ✓", INT_MIN, -(1LL << 40), -2.5e-300, allBytes(), false},
    {4, nullptr, -1, LLONG_MAX, 1e300, "", true},
    {5, "", 42, LLONG_MIN, M_PI, std::string(70000, '\0'), false},
};

TEST_P(ConnectionTest, BoundValuesComeBackExactlyThroughBothQueryPaths) {
    db_.execute("CREATE TABLE marlo_t (id BIGINT PRIMARY KEY, s %s, i INTEGER, ll BIGINT, d %s, b %s)", types_.text,
                types_.real, types_.blob);
    PreparedStatement &insert = db_.prepareStatement("INSERT INTO marlo_t (id, s, i, ll, d, b) VALUES (?, ?, ?, ?, ?, ?)");
    for (const Row &row : Rows) {
        insert.setLLong(1, row.id);
        insert.setString(2, row.text);
        insert.setInt(3, row.number);
        insert.setLLong(4, row.big);
        insert.setDouble(5, row.real);
        // A null pointer asks for SQL NULL; the blob length is passed as an int.
        insert.setBlob(6, row.blobIsNull ? nullptr : row.blob.data(), (int)row.blob.size());
        insert.execute();
        EXPECT_EQ(db_.rowsChanged(), 1);
    }

    PreparedStatement &select = db_.prepareStatement("SELECT id, s, i, ll, d, b FROM marlo_t WHERE id >= ? ORDER BY id");
    // The WHERE id >= 0 gives the prepared path a real bound parameter while still matching all
    // five rows, as the plain query does.
    select.setInt(1, 0);
    ResultSet &prepared = select.executeQuery();
    ResultSet &plain = db_.executeQuery("SELECT id, s, i, ll, d, b FROM marlo_t ORDER BY id");
    // Both result sets are open at once on the same connection, and each must give the same five
    // rows in order.
    for (ResultSet *r : {&prepared, &plain}) {
        SCOPED_TRACE(r == &prepared ? "prepared statement" : "plain query");
        for (const Row &row : Rows) {
            SCOPED_TRACE(row.id);
            ASSERT_TRUE(r->next());
            EXPECT_EQ(r->getLLong(1), row.id);
            const char *text = r->getString(2);
            if (row.text) {
                ASSERT_NE(text, nullptr);
                EXPECT_STREQ(text, row.text);
            } else {
                EXPECT_EQ(text, nullptr);
                EXPECT_TRUE(r->isnull(2));
            }
            EXPECT_EQ(r->getInt(3), row.number);
            EXPECT_EQ(r->getIntByName("I"), row.number); // names match without regard to case
            EXPECT_EQ(r->getLLong(4), row.big);
            // EXPECT_DOUBLE_EQ allows a few ulps of difference, so values such as 0.1 and M_PI
            // need not come back bit for bit.
            EXPECT_DOUBLE_EQ(r->getDouble(5), row.real);
            int size = -1;
            const void *blob = r->getBlobByName("b", &size);
            if (row.blobIsNull) {
                EXPECT_EQ(blob, nullptr);
                EXPECT_EQ(size, 0);
            } else {
                ASSERT_NE(blob, nullptr);
                ASSERT_EQ(size, (int)row.blob.size());
                EXPECT_EQ(memcmp(blob, row.blob.data(), row.blob.size()), 0);
            }
            // Reading the other columns leaves values already read from this row intact.
            if (row.text) {
                EXPECT_STREQ(text, row.text);
            }
            // An integer column read as a string gives its decimal text; row 4 gives "4".
            EXPECT_STREQ(r->getStringByName("id"), std::to_string(row.id).c_str());
        }
        // Past the last row, next() keeps returning false.
        EXPECT_FALSE(r->next());
        EXPECT_FALSE(r->next());
    }
}

TEST_P(ConnectionTest, NullPointersStoreSqlNullAndEmptyValuesStayEmpty) {
    db_.execute("CREATE TABLE marlo_t (k INTEGER PRIMARY KEY, s %s, b %s)", types_.text, types_.blob);
    PreparedStatement &insert = db_.prepareStatement("INSERT INTO marlo_t (k, s, b) VALUES (?, ?, ?)");
    insert.setInt(1, 1);
    insert.setString(2, nullptr);
    insert.setBlob(3, nullptr, 0);
    insert.execute();
    insert.setInt(1, 2);
    insert.setString(2, "");
    insert.setBlob(3, "", 0);
    insert.execute();
    insert.setInt(1, 3); // parameters 2 and 3 keep their values from the execution before
    insert.execute();

    ResultSet &r = db_.executeQuery("SELECT k, s, b, s IS NULL, b IS NULL FROM marlo_t ORDER BY k");
    ASSERT_TRUE(r.next());
    EXPECT_TRUE(r.isnull(2));
    EXPECT_TRUE(r.isnull(3));
    // The SQL IS NULL tests come back as 1 for the first row and 0 for the others.
    EXPECT_EQ(r.getInt(4), 1);
    EXPECT_EQ(r.getInt(5), 1);
    // A NULL read as a number gives 0 rather than an exception.
    EXPECT_EQ(r.getInt(2), 0);
    EXPECT_EQ(r.getDouble(2), 0.0);
    for (int k = 2; k <= 3; k++) {
        ASSERT_TRUE(r.next());
        EXPECT_FALSE(r.isnull(2));
        EXPECT_STREQ(r.getString(2), "");
        EXPECT_EQ(r.getInt(5), 0);
        int size = -1;
        // An empty blob that is not NULL comes back as a non-null pointer with size 0, which tells
        // it apart from NULL.
        EXPECT_NE(r.getBlob(3, &size), nullptr);
        EXPECT_EQ(size, 0);
    }
}

TEST_P(ConnectionTest, QuestionMarksInQuotesAndCommentsAreNotParameters) {
    createKeyValueTable();
    // Only two real parameters: the '?' inside the block comment and the one after -- are not
    // counted, so index 3 is out of range.
    PreparedStatement &insert = db_.prepareStatement("INSERT INTO marlo_t (k, v) VALUES (? /* a ? here */, ?) -- and ?");
    insert.setInt(1, 7);
    insert.setString(2, "?x");
    insert.execute();
    EXPECT_THROW(insert.setString(3, "no such parameter"), SQLException);
    EXPECT_THROW(insert.setString(0, "parameters count from 1"), SQLException);
    // The doubled quote stands for one quote inside the literal, and the '?' there is text, so
    // only the one after "k =" is a parameter.
    PreparedStatement &select = db_.prepareStatement("SELECT 'it''s ?', v FROM marlo_t WHERE k = ?");
    select.setInt(1, 7);
    ResultSet &r = select.executeQuery();
    ASSERT_TRUE(r.next());
    EXPECT_STREQ(r.getString(1), "it's ?");
    EXPECT_STREQ(r.getString(2), "?x");
}

TEST_P(ConnectionTest, RollbackDropsAndCommitKeeps) {
    createKeyValueTable();
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'one')");
    db_.rollback();
    EXPECT_EQ(count(db_), 0);

    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'one')");
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (2, 'two')");
    db_.commit();
    EXPECT_EQ(count(db_), 2);

    // A connection given back with its transaction open has it rolled back.
    {
        Connection other = pool_->getConnectionOrException();
        other.beginTransaction();
        other.execute("INSERT INTO marlo_t (k, v) VALUES (3, 'three')");
    }
    EXPECT_EQ(count(db_), 2);
    Connection again = pool_->getConnectionOrException();
    again.execute("INSERT INTO marlo_t (k, v) VALUES (3, 'three')"); // not inside a leftover transaction
    again.close();
    EXPECT_EQ(count(db_), 3);
}

TEST_P(ConnectionTest, TransactionBegunByHandDoesNotReachTheNextBorrower) {
    createKeyValueTable();
    {
        Connection other = pool_->getConnectionOrException();
        // BEGIN is sent as plain SQL, not through beginTransaction(), yet the count below expects
        // the uncommitted row gone and only the next borrowers' two rows kept.
        other.execute("BEGIN");
        other.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'never committed')");
    }
    for (int i = 0; i < 2; i++) {
        Connection next = pool_->getConnectionOrException();
        next.execute("INSERT INTO marlo_t (k, v) VALUES (%d, 'committed')", 10 + i);
    }
    EXPECT_EQ(count(db_), 2);
}

TEST_P(ConnectionTest, FailedStatementInTransactionNeverReportsACommitThatDidNotHappen) {
    createKeyValueTable();
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'one')");
    EXPECT_THROW(db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'duplicate')"), SQLException);
    if (is("postgresql")) {
        // The server aborted the whole transaction: its COMMIT is a rollback, which must not pass for success.
        EXPECT_THROW(db_.execute("INSERT INTO marlo_t (k, v) VALUES (2, 'two')"), SQLException);
        EXPECT_THROW(db_.commit(), SQLException);
        // 0 rows: the first insert went down with the aborted transaction.
        EXPECT_EQ(count(db_), 0);
    } else {
        // Here only the failed statement was undone; the transaction goes on.
        db_.commit();
        // The first insert survived the failed duplicate.
        EXPECT_EQ(count(db_), 1);
    }
}

TEST_P(ConnectionTest, SavepointLetsATransactionGoOnAfterAFailedStatement) {
    createKeyValueTable();
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'one')");
    db_.execute("SAVEPOINT before_duplicate");
    EXPECT_THROW(db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'duplicate')"), SQLException);
    // Rolling back to the savepoint also ends PostgreSQL's aborted state, so the next insert and
    // the commit work on every dialect.
    db_.execute("ROLLBACK TO SAVEPOINT before_duplicate");
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (2, 'two')");
    db_.commit();
    EXPECT_EQ(count(db_), 2);
}

// A transaction begun inside another is a savepoint: its rollback undoes only its own rows, also after
// a failed statement (which aborts the whole transaction on PostgreSQL without one), and its commit
// keeps them only as far as the outer transaction does.
TEST_P(ConnectionTest, NestedTransactionIsASavepointOfTheOuterOne) {
    createKeyValueTable();
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'outer')");
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (2, 'inner, kept')");
    db_.beginTransaction(); // two deep
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (3, 'innermost, kept')");
    // Each commit closes one level; after two, the outer transaction still holds rows 1 to 3
    // uncommitted.
    db_.commit();
    db_.commit();
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (4, 'inner, undone')");
    EXPECT_THROW(db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'duplicate')"), SQLException);
    // Undoes row 4 together with the failed duplicate; the outer transaction goes on, so the next
    // insert works.
    db_.rollback();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (5, 'after the inner rollback')");
    db_.commit();
    ResultSet &r = db_.executeQuery("SELECT k FROM marlo_t ORDER BY k");
    std::string keys;
    while (r.next())
        keys += std::to_string(r.getLLong(1)) + " ";
    // Each key comes with a trailing space from the loop.
    EXPECT_EQ(keys, "1 2 3 5 ");

    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (6, 'outer, undone')");
    db_.beginTransaction();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (7, 'inner, undone with the outer')");
    db_.commit();
    // The inner commit kept row 7 only within the outer transaction, so this rollback removes 6
    // and 7, and 4 rows (1, 2, 3, 5) remain.
    db_.rollback();
    EXPECT_EQ(count(db_), 4);
}

TEST_P(ConnectionTest, DeadlockVictimCannotCommit) {
    if (is("sqlite"))
        GTEST_SKIP() << "SQLite writers take the lock at BEGIN and wait for each other, so they cannot deadlock";
    createKeyValueTable();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'a'), (2, 'b')");
    Connection other = pool_->getConnectionOrException();
    // Each transaction locks one row and then asks for the row the other holds, closing a lock
    // cycle.
    db_.beginTransaction();
    other.beginTransaction();
    db_.execute("UPDATE marlo_t SET v = 'db' WHERE k = 1");
    other.execute("UPDATE marlo_t SET v = 'other' WHERE k = 2");
    // Each now waits for the row the other holds; the server picks one of them as the victim.
    bool otherFailed = false;
    // other's update blocks, so it runs in its own thread while this thread sends the second half
    // of the cycle.
    std::thread t([&] {
        try {
            other.execute("UPDATE marlo_t SET v = 'other' WHERE k = 1");
        } catch (const SQLException &) {
            otherFailed = true;
        }
    });
    bool dbFailed = false;
    try {
        db_.execute("UPDATE marlo_t SET v = 'db' WHERE k = 2");
    } catch (const SQLException &) {
        dbFailed = true;
    }
    t.join();
    ASSERT_NE(dbFailed, otherFailed) << "exactly one transaction is the victim";
    Connection &victim = dbFailed ? db_ : other;
    Connection &survivor = dbFailed ? other : db_;
    // The server cancelled the victim's transaction, so its commit has to throw instead of
    // reporting success.
    EXPECT_THROW(victim.commit(), SQLException);
    survivor.commit();
    // Ends the failed transaction on the victim, so the connection holds nothing open afterwards.
    victim.rollback();
    ResultSet &r = db_.executeQuery("SELECT v FROM marlo_t ORDER BY k");
    // The survivor's writes end up in both rows.
    const char *expected = dbFailed ? "other" : "db";
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(r.next());
        EXPECT_STREQ(r.getString(1), expected) << "row " << i + 1;
    }
}

TEST_P(ConnectionTest, RowsChangedCountsMatchedRows) {
    createKeyValueTable();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'a'), (2, 'a'), (3, 'b')");
    EXPECT_EQ(db_.rowsChanged(), 3);
    db_.execute("UPDATE marlo_t SET v = 'a' WHERE v = 'a'"); // matched, though nothing changes
    // 2 rows match v = 'a', and the count includes them although their values do not change.
    EXPECT_EQ(db_.rowsChanged(), 2);
    PreparedStatement &update = db_.prepareStatement("UPDATE marlo_t SET v = ? WHERE k > ?");
    update.setString(1, "c");
    update.setInt(2, 1);
    update.execute();
    // k > 1 matches keys 2 and 3.
    EXPECT_EQ(db_.rowsChanged(), 2);
    update.setInt(2, 100);
    update.execute();
    // k > 100 matches nothing, and the count shows 0 instead of keeping the earlier value.
    EXPECT_EQ(db_.rowsChanged(), 0);
    db_.execute("DELETE FROM marlo_t");
    EXPECT_EQ(db_.rowsChanged(), 3);
}

// The writes run the same statements on a connection over and over, and a driver may keep them on the
// server between borrows: they still run after the connection went back to the pool, inside a failed
// and rolled-back transaction, and after their table was changed or made again; a query sees new columns.
TEST_P(ConnectionTest, StatementsRunAgainAcrossBorrowsFailuresAndTableChanges) {
    createKeyValueTable();
    const char *insert = "INSERT INTO marlo_t (k, v) VALUES (?, ?)";
    // Prepares the same SQL text each time, so a driver that keeps statements on the server
    // between borrows is exercised on its reuse.
    auto add = [&](Connection &db, int k) {
        PreparedStatement &p = db.prepareStatement(insert);
        p.setInt(1, k);
        p.setString(2, "x");
        p.execute();
    };
    add(db_, 1);
    db_.close();
    // A fresh borrow; the pool may hand back the same connection or another.
    db_ = pool_->getConnectionOrException();
    add(db_, 2);
    db_.beginTransaction();
    // Key 2 already exists, so this fails inside the transaction; after the rollback the same
    // statement has to run again.
    EXPECT_THROW(add(db_, 2), SQLException);
    db_.rollback();
    add(db_, 3);
    const char *all = "SELECT * FROM marlo_t WHERE k > ?";
    PreparedStatement &before = db_.prepareStatement(all);
    before.setInt(1, 0);
    ResultSet &r = before.executeQuery();
    ASSERT_TRUE(r.next());
    // The table has only two columns, so column 3 is out of range.
    EXPECT_THROW(r.isnull(3), SQLException);
    // Reads the result to its end before the table is altered.
    while (r.next()) {
    }
    db_.execute("ALTER TABLE marlo_t ADD COLUMN w INTEGER");
    add(db_, 4);
    // The same SQL prepared after the ALTER has to see the new column w, which is NULL in the
    // existing rows.
    PreparedStatement &after = db_.prepareStatement(all);
    after.setInt(1, 0);
    ResultSet &s = after.executeQuery();
    ASSERT_TRUE(s.next());
    EXPECT_TRUE(s.isnull(3));
    while (s.next()) {
    }
    db_.execute("DROP TABLE marlo_t");
    createKeyValueTable();
    add(db_, 5);
    EXPECT_EQ(count(db_), 1);
}

TEST_P(ConnectionTest, InnerQueriesRunWhileAnOuterResultIsRead) {
    createKeyValueTable();
    db_.execute("INSERT INTO marlo_t (k, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    // The outer result stays open while other statements run on the same connection.
    ResultSet &outer = db_.executeQuery("SELECT k, v FROM marlo_t ORDER BY k");
    PreparedStatement &inner = db_.prepareStatement("SELECT COUNT(*) FROM marlo_t WHERE k <= ?");
    int rows = 0;
    while (outer.next()) {
        rows++;
        inner.setInt(1, outer.getInt(1));
        ResultSet &r = inner.executeQuery();
        ASSERT_TRUE(r.next());
        // Keys come in order 1, 2, 3, so the count of keys up to the current one equals the row
        // number.
        EXPECT_EQ(r.getInt(1), rows);
        db_.execute("UPDATE marlo_t SET v = 'seen' WHERE k = %d", outer.getInt(1));
    }
    EXPECT_EQ(rows, 3);
    db_.clear();
    ResultSet &check = db_.executeQuery("SELECT COUNT(*) FROM marlo_t WHERE v = 'seen'");
    ASSERT_TRUE(check.next());
    EXPECT_EQ(check.getInt(1), 3);
}

// A streamed read gives what a query gives, row after row, and the connection goes on after its end and
// after a streamed query that fails.
TEST_P(ConnectionTest, StreamedRowsReadAsAQueryAndFreeTheConnectionAtTheirEnd) {
    createKeyValueTable();
    constexpr int Count = 3000;
    db_.transaction([&] {
        PreparedStatement &insert = db_.prepareStatement("INSERT INTO marlo_t (k, v) VALUES (?, ?)");
        for (int k = 1; k <= Count; k++) {
            insert.setInt(1, k);
            // Every seventh value is NULL; the temporary string lives until the full expression
            // ends, so its pointer stays valid for the whole setString call.
            insert.setString(2, k % 7 ? ("value " + std::to_string(k)).c_str() : nullptr);
            insert.execute();
        }
    });
    for (int round = 0; round < 2; round++) {
        db_.beginTransaction();
        ResultSet &r = db_.stream("SELECT k, v, k * 0.5 FROM marlo_t ORDER BY k");
        int k = 0;
        while (r.next()) {
            k++;
            // ASSERT stops the round at the first key out of order, so later checks do not flood
            // the output.
            ASSERT_EQ(r.getInt(1), k);
            if (k % 7) {
                // the first row carries the update of the round before
                std::string v = k == 1 && round ? "round 0" : "value " + std::to_string(k);
                EXPECT_STREQ(r.getString(2), v.c_str());
                EXPECT_STREQ(r.getStringByName("v"), v.c_str());
            } else {
                EXPECT_TRUE(r.isnull(2));
                EXPECT_EQ(r.getString(2), nullptr);
            }
            EXPECT_DOUBLE_EQ(r.getDouble(3), k * 0.5);
        }
        EXPECT_EQ(k, Count);
        EXPECT_FALSE(r.next());
        // The connection takes statements again once the rows are read.
        db_.execute("UPDATE marlo_t SET v = 'round %d' WHERE k = 1", round);
        db_.commit();
        ResultSet &check = db_.executeQuery("SELECT v FROM marlo_t WHERE k = 1");
        ASSERT_TRUE(check.next());
        EXPECT_EQ(std::string(check.getString(1)), "round " + std::to_string(round));
    }
    // An empty result, and a failing query: an error, and the connection still serves.
    db_.beginTransaction();
    ResultSet &none = db_.stream("SELECT k FROM marlo_t WHERE k < 0");
    EXPECT_FALSE(none.next());
    db_.commit();
    // The failure may surface in stream() itself or while rows are read; the block covers both.
    EXPECT_THROW(
        {
            ResultSet &bad = db_.stream("SELECT no_such_column FROM marlo_t");
            while (bad.next()) {
            }
        },
        SQLException);
    db_.clear();
    EXPECT_EQ(count(db_), Count);
}

TEST_P(ConnectionTest, MisuseAndBadValuesRaiseSQLException) {
    db_.execute("CREATE TABLE marlo_t (k INTEGER PRIMARY KEY, v %s, big BIGINT)", types_.text);
    db_.execute("INSERT INTO marlo_t (k, v, big) VALUES (1, 'abc', 5000000000)");
    ResultSet &r = db_.executeQuery("SELECT k, v, big FROM marlo_t");
    // The result set has no current row until next() is called.
    EXPECT_THROW(r.getInt(1), SQLException) << "no current row before next()";
    ASSERT_TRUE(r.next());
    // Each case runs on the current row, and after all of them the same result set still has to
    // answer, which the last check confirms.
    struct Case {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"column 0", [&] { r.getString(0); }},
        {"column past the last", [&] { r.getString(4); }},
        {"unknown name", [&] { r.getStringByName("nope"); }},
        {"text as a number", [&] { r.getInt(2); }},
        {"text as a double", [&] { r.getDouble(2); }},
        {"64-bit value as an int", [&] { r.getInt(3); }},
        {"syntax error", [&] { db_.execute("SELEC 1"); }},
        {"unknown table", [&] { db_.executeQuery("SELECT * FROM marlo_no_such_table"); }},
        {"duplicate key", [&] { db_.execute("INSERT INTO marlo_t (k) VALUES (1)"); }},
    };
    for (const Case &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const SQLException &e) {
            // Every error has to carry a non-empty message.
            EXPECT_STRNE(e.message(), "") << c.what;
        }
    }
    EXPECT_EQ(r.getLLong(3), 5000000000LL) << "the result set is still usable after the errors";
}

// A writer drops what no retry can store and tries again what may pass later: the connection says which.
TEST_P(ConnectionTest, ErrorsOfTheDataArePermanentOthersMayPass) {
    db_.execute("CREATE TABLE marlo_t (k INTEGER PRIMARY KEY, n INTEGER NOT NULL, c INTEGER CHECK (c < 10), v %s)",
                types_.text);
    db_.execute("INSERT INTO marlo_t (k, n, c) VALUES (1, 1, 1)");
    struct Case {
        const char *what;
        const char *dialects; // where the database refuses it at all
        bool permanent;
        std::function<void()> call;
    } cases[] = {
        {"duplicate key", "sqlite postgresql mysql", true, [&] { db_.execute("INSERT INTO marlo_t (k, n) VALUES (1, 1)"); }},
        {"null in a NOT NULL column", "sqlite postgresql mysql", true, [&] {
             PreparedStatement &p = db_.prepareStatement("INSERT INTO marlo_t (k, n) VALUES (2, ?)");
             p.setString(1, nullptr);
             p.execute();
         }},
        {"check constraint", "sqlite postgresql mysql", true, [&] { db_.execute("INSERT INTO marlo_t (k, n, c) VALUES (3, 1, 20)"); }},
        {"value out of range", "postgresql mysql", true, [&] {
             PreparedStatement &p = db_.prepareStatement("INSERT INTO marlo_t (k, n) VALUES (4, ?)");
             p.setLLong(1, 1LL << 40);
             p.execute();
         }},
        {"invalid encoding", "postgresql", true, [&] {
             PreparedStatement &p = db_.prepareStatement("INSERT INTO marlo_t (k, n, v) VALUES (5, 1, ?)");
             p.setString(1, "caf\xe9");
             p.execute();
         }},
        {"unknown table", "sqlite postgresql mysql", false, [&] { db_.execute("INSERT INTO marlo_no_such_table VALUES (1)"); }},
    };
    for (const Case &c : cases) {
        // Looks up the current dialect's name inside the case's dialect list with strstr and skips
        // the case when it is absent.
        if (!strstr(c.dialects, dialect_.c_str()))
            continue;
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const SQLException &e) {
            // Read right after the failure, so it describes the error just raised.
            EXPECT_EQ(db_.lastErrorIsPermanent(), c.permanent) << c.what << ": " << e.message();
        }
    }
}

// Runs every test once per entry of Dialects, with dialectName naming each instance.
INSTANTIATE_TEST_SUITE_P(Dialects, ConnectionTest, ::testing::ValuesIn(Dialects), dialectName);

} // namespace
