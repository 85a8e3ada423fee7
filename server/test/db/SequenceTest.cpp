// The id sequence on each dialect against the shipped schema's tables: it starts above the largest id
// of any of its tables and above its stored mark, so no id goes out twice across a restart, even after
// the newest rows were deleted; threads never share an id; it stops short of 2^63-1.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../support/EngineDatabase.hpp"
#include "db/Sequence.hpp"
#include "db/WriteUnit.hpp"
#include "marlo/Connection.hpp"
#include "marlo/SQLException.hpp"

namespace {

using corvan::Sequence::next;

class SequenceTest : public corvan::test::EngineDatabaseTest {
protected:
    long long mark() { return number("SELECT sequencemark FROM corvan;"); }
    void init() { corvan::Sequence::init(*pool_); }
};

TEST_P(SequenceTest, EmptyDatabaseStartsAtOneAndStoresTheFirstMark) {
    init();
    EXPECT_EQ(mark(), corvan::Sequence::Batch);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
}

TEST_P(SequenceTest, LargestIdOfAnyTableGivesTheNext) {
    // The columns each table needs beside its id.
    struct Case {
        const char *table, *insert;
    } cases[] = {
        {"host", "INSERT INTO host (id) VALUES (41);"},
        {"hostgroup", "INSERT INTO hostgroup (id) VALUES (41);"},
        {"service", "INSERT INTO service (id) VALUES (41);"},
        {"servicegroup", "INSERT INTO servicegroup (id) VALUES (41);"},
        {"statistics", "INSERT INTO statistics (id) VALUES (41);"},
        {"name", "INSERT INTO name (id, name) VALUES (41, 'n');"},
        {"event", "INSERT INTO event (id) VALUES (41);"},
        {"message", "INSERT INTO message (id, type) VALUES (41, 0);"},
        {"messageformat", "INSERT INTO messageformat (id) VALUES (41);"},
        {"users", "INSERT INTO users (id, uname) VALUES (41, 'u');"},
        {"roles", "INSERT INTO roles (id, role) VALUES (41, 'r');"},
        {"rolerow", "INSERT INTO rolerow (id, roleid) VALUES (41, 1);"},
        {"rule", "INSERT INTO rule (id) VALUES (41);"},
        {"rulerow", "INSERT INTO rulerow (id, ruleid) VALUES (41, 1);"},
        {"actionrow", "INSERT INTO actionrow (id, ruleid, action) VALUES (41, 1, 0);"},
        {"mailserver", "INSERT INTO mailserver (id) VALUES (41);"},
        {"jabberserver", "INSERT INTO jabberserver (id) VALUES (41);"},
        {"alertservice", "INSERT INTO alertservice (id, name) VALUES (41, 's');"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        db_.execute("INSERT INTO rule (id) VALUES (1);"); // the rows of a rule need one
        db_.execute("%s", c.insert);
        init();
        EXPECT_EQ(next(), 42);
        db_.execute("DELETE FROM %s;", c.table);
        db_.execute("DELETE FROM rule;");
        db_.execute("UPDATE corvan SET sequencemark=0;");
    }
}

TEST_P(SequenceTest, RestartAfterTheNewestRowsWereDeletedHandsOutNoIdTwice) {
    init();
    long long last = 0;
    for (int i = 0; i < 3; i++) {
        last = next();
        db_.execute("INSERT INTO name (id, name) VALUES (%lld, 'n%d');", last, i);
    }
    db_.execute("DELETE FROM name;");
    init(); // a restart: the rows are gone, the mark is not
    long long first = next();
    EXPECT_GT(first, last);
    EXPECT_EQ(first, corvan::Sequence::Batch + 1);
}

TEST_P(SequenceTest, MarkRisesAheadWhenHalfABatchIsLeft) {
    const long long Batch = corvan::Sequence::Batch;
    init();
    for (long long i = 0; i < Batch / 2; i++)
        next();
    EXPECT_EQ(mark(), Batch);
    next();
    EXPECT_TRUE(waitUntil([&] { return mark() == 2 * Batch; }));
}

// On SQLite a write on another connection waits for the caller's own open write transaction: the ids
// keep coming from the reserve while the mark is raised behind, once the transaction ends.
TEST_P(SequenceTest, ACallerInsideAWriteTransactionKeepsGettingIds) {
    const long long Batch = corvan::Sequence::Batch;
    init();
    db_.beginTransaction();
    db_.execute("INSERT INTO host (id) VALUES (%lld);", next());
    long long last = 0;
    for (long long i = 0; i < Batch / 2 + 10; i++)
        ASSERT_NO_THROW(last = next());
    EXPECT_EQ(last, Batch / 2 + 11);
    db_.commit();
    EXPECT_TRUE(waitUntil([&] { return mark() == 2 * Batch; }));
}

// The write-behind's transaction holds the write lock (on SQLite) while its operations take ids, and the
// raise ahead waits for it: a burst past the whole reserve raises the mark itself, and that write must
// not wait for its own thread's transaction until the database gives up. The unit's rows before and
// after the raise are all stored, on the connection the writer held throughout.
TEST_P(SequenceTest, ABurstPastTheReserveInsideTheWriteBehindsTransaction) {
    const long long Batch = corvan::Sequence::Batch;
    init();
    long long last = 0;
    corvan::WriteUnit::run(*pool_, [&] {
        marlo::Connection *con = corvan::WriteUnit::connection();
        ASSERT_TRUE(con);
        con->execute("INSERT INTO name (id, name) VALUES (%lld, 'before');", next());
        for (long long i = 0; i < Batch + 10; i++)
            next();
        last = next();
        con->execute("INSERT INTO name (id, name) VALUES (%lld, 'after');", last);
    });
    EXPECT_EQ(last, Batch + 12);
    EXPECT_EQ(number("SELECT COUNT(*) FROM name;"), 2);
    EXPECT_GE(mark(), last);
}

TEST_P(SequenceTest, ThreadsNeverShareAnId) {
    init();
    constexpr int Threads = 8, Each = 700; // several raises of the mark race
    std::vector<std::vector<long long>> ids(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < Each; i++)
                ids[t].push_back(next());
        });
    for (auto &t : threads)
        t.join();
    std::set<long long> all;
    for (auto &v : ids)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(Threads * Each));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), Threads * Each);
    EXPECT_GE(mark(), Threads * Each);
}

TEST_P(SequenceTest, StopsShortOfTheLargestValue) {
    db_.execute("INSERT INTO event (id) VALUES (%lld);", LLONG_MAX - 3);
    init();
    EXPECT_EQ(next(), LLONG_MAX - 2);
    EXPECT_EQ(next(), LLONG_MAX - 1);
    EXPECT_EQ(mark(), LLONG_MAX - 1);
    for (int i = 0; i < 2; i++) // and every later call the same
        EXPECT_TRUE(raises<vrel::AssertException>(
            [] { next(); },
            "The sequence reached maximum value (9223372036854775807) -- Corvan cannot continue and will exit"));
}

TEST_P(SequenceTest, WithoutTheSettingsRowTheSequenceDoesNotStart) {
    db_.execute("DELETE FROM corvan;");
    EXPECT_TRUE(raises<marlo::SQLException>([this] { init(); }, "Cannot raise the sequence mark -- no settings row"));
}

CORVAN_DIALECTS(SequenceTest);

} // namespace
