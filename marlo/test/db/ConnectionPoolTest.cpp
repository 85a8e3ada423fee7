// Lending, limits, the abort handler, the reaper and recovery from dropped connections and a
// restarted server, against SQLite, PostgreSQL and MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "TestDatabase.hpp"

using namespace marlo;
using namespace marlo::test;
using namespace std::chrono_literals;

namespace {

// Fixture run once per entry of Dialects: SetUp fills dialect_ and url_ from the test parameter
// before any test body runs, and both stay fixed for the whole test.
class ConnectionPoolTest : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        dialect_ = GetParam();
        url_ = urlOf(dialect_);
        MARLO_REQUIRE_DATABASE(url_, dialect_);
    }

    // Settings are applied before start(), and each call builds a separate pool on the same URL,
    // so a test can hold a second pool apart from the one under test. Every test but the reaper
    // test keeps the reaper argument at 0.
    std::unique_ptr<ConnectionPool> makePool(int initial, int max, int reaper = 0) {
        auto pool = std::make_unique<ConnectionPool>(url_);
        pool->setInitialConnections(initial);
        pool->setMaxConnections(max);
        pool->setReaper(reaper);
        pool->start();
        return pool;
    }

    // Any dialect other than "sqlite" counts as having a server; the drop and restart tests skip
    // on SQLite by this.
    bool isServer() const { return dialect_ != "sqlite"; }

    /** Waits (bounded) until the condition holds; the test then checks the state, not the time it took. */
    template <typename Condition> static bool eventually(Condition condition) {
        for (int i = 0; i < 300; i++) {
            if (condition())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }

    // Gives -1 when the query yields no row, so a caller comparing with 1 sees an empty result as
    // a failure.
    static int selectOne(Connection &db) {
        ResultSet &r = db.executeQuery("SELECT 1");
        return r.next() ? r.getInt(1) : -1;
    }

    std::string dialect_;
    std::string url_;
};

TEST_P(ConnectionPoolTest, LimitsGiveAnEmptyHandleOrRaise) {
    auto pool = makePool(1, 2);
    // With initial 1, start() opens one connection and lends none.
    EXPECT_EQ(pool->size(), 1);
    EXPECT_EQ(pool->active(), 0);
    Connection a = pool->getConnection();
    // The second lend opens a new connection, which brings size to the maximum of 2.
    Connection b = pool->getConnection();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->size(), 2);
    EXPECT_EQ(pool->active(), 2);
    // At the limit, getConnection gives an empty handle at once, while the OrException variant
    // throws.
    Connection none = pool->getConnection();
    EXPECT_FALSE(none);
    EXPECT_THROW(pool->getConnectionOrException(), SQLException);
    // close() gives the connection back and empties the handle, so it converts to false
    // afterwards.
    a.close();
    EXPECT_FALSE(a);
    EXPECT_EQ(pool->active(), 1);
    // The lend reuses the returned connection rather than opening a third, as the size check below
    // confirms.
    Connection c = pool->getConnectionOrException();
    EXPECT_EQ(selectOne(c), 1);
    EXPECT_EQ(pool->size(), 2) << "the given-back connection is lent again";
    EXPECT_EQ(pool->getInitialConnections(), 1);
    EXPECT_EQ(pool->getMaxConnections(), 2);
}

// A type of its own lets the abort-handler test tell an error routed through the handler from an
// SQLException the pool throws itself.
struct HandlerRaise : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Abort handler that turns each error it gets into a HandlerRaise carrying the error text, so the
// test can find the table name in it.
void raisingHandler(const char *error) {
    throw HandlerRaise(error);
}

// Writers that wait for a connection while a burst holds every one each get one as the others come
// back; a wait that sees none come back ends with an empty handle.
TEST_P(ConnectionPoolTest, AWaitingLendTakesAConnectionGivenBack) {
    auto pool = makePool(1, 2);
    Connection a = pool->getConnectionOrException();
    Connection b = pool->getConnectionOrException();
    // Both connections are lent and none is given back, so this short wait ends with an empty
    // handle.
    EXPECT_FALSE(pool->waitForConnection(50)) << "none came back";
    std::atomic<int> served{0}, refused{0};
    std::vector<std::thread> writers;
    // Eight writers of 20 rounds each compete for at most two connections; each handle goes back
    // at the end of its round when db leaves scope, which lets the next waiter take it.
    for (int i = 0; i < 8; i++)
        writers.emplace_back([&] {
            for (int round = 0; round < 20; round++) {
                Connection db = pool->waitForConnection(60000);
                if (db && selectOne(db) == 1)
                    served++;
                else
                    refused++;
            }
        });
    // The connections are given back only after the writers exist, so the first lends have to wait
    // rather than find a free connection.
    a.close();
    b.close();
    for (auto &t : writers)
        t.join();
    // 160 served means no wait ran out: the long timeout outlasts the whole burst.
    EXPECT_EQ(served, 8 * 20);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(pool->active(), 0);
    EXPECT_LE(pool->size(), 2);
}

TEST_P(ConnectionPoolTest, AbortHandlerTakesEveryDatabaseError) {
    auto pool = makePool(1, 1);
    // Set after start(), the handler receives the statement error and the limit error below.
    pool->setAbortHandler(raisingHandler);
    Connection db = pool->getConnectionOrException();
    try {
        db.execute("SELECT * FROM marlo_no_such_table");
        FAIL() << "no error";
    } catch (const HandlerRaise &e) {
        EXPECT_NE(std::string(e.what()).find("marlo_no_such_table"), std::string::npos) << e.what();
    }
    // The error went through the handler while the connection stayed usable: the same connection
    // still runs a query.
    EXPECT_EQ(selectOne(db), 1) << "the connection is still usable";
    // With max 1 and db lent, the non-throwing lend returns empty without the handler taking over,
    // while the OrException variant hands its error to the handler, so HandlerRaise comes out
    // instead of SQLException.
    EXPECT_FALSE(pool->getConnection()) << "the variant without exception only gives an empty handle";
    EXPECT_THROW(pool->getConnectionOrException(), HandlerRaise);
}

TEST_P(ConnectionPoolTest, ReaperClosesIdleSurplusConnections) {
    // Max 6 with reaper argument 1: five lends open four connections beyond the initial one.
    auto pool = makePool(1, 6, 1);
    {
        // All five go back to the pool when the vector leaves this block.
        std::vector<Connection> lent;
        for (int i = 0; i < 5; i++)
            lent.push_back(pool->getConnectionOrException());
        EXPECT_EQ(pool->size(), 5);
    }
    EXPECT_EQ(pool->active(), 0);
    // The reaper then closes the idle surplus down to the initial count; eventually() allows for
    // its timing.
    EXPECT_TRUE(eventually([&] { return pool->size() == 1; })) << "size " << pool->size();
    Connection db = pool->getConnectionOrException();
    EXPECT_EQ(selectOne(db), 1);
}

TEST_P(ConnectionPoolTest, ManyThreadsShareAFewConnections) {
    auto pool = makePool(2, 4);
    std::atomic<int> errors{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                // A busy retry on the non-waiting lend: with eight threads and four connections,
                // an empty handle is common and only means try again.
                Connection db = pool->getConnection();
                while (!db) {
                    std::this_thread::yield();
                    db = pool->getConnection();
                }
                try {
                    PreparedStatement &p = db.prepareStatement("SELECT ?");
                    // Each bound value is unique across threads (t below 8, i below 50), so a
                    // reply meant for another thread shows as a mismatch; thread 3 in round 7
                    // binds 3007.
                    p.setInt(1, t * 1000 + i);
                    ResultSet &r = p.executeQuery();
                    if (!r.next() || r.getInt(1) != t * 1000 + i)
                        errors++;
                } catch (const SQLException &) {
                    errors++;
                }
                done++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(errors, 0);
    // 8 threads times 50 rounds.
    EXPECT_EQ(done, 400);
    EXPECT_EQ(pool->active(), 0);
    EXPECT_LE(pool->size(), 4);
}

TEST_P(ConnectionPoolTest, ConnectionGivenBackAfterThePoolIsFreedIsClosed) {
    auto pool = makePool(1, 2);
    Connection db = pool->getConnectionOrException();
    // The pool is freed while db is still lent: the connection keeps answering, and close()
    // afterwards has to work with the pool gone.
    pool.reset();
    EXPECT_EQ(selectOne(db), 1);
    db.close();
}

// The server side of a connection goes away: PostgreSQL backends are processes, MariaDB's threads.
void dropOnServer(ConnectionPool &admin, const std::string &dialect, long long id) {
    // The kill goes out on a connection of a separate pool, so the session being dropped is never
    // the one sending it.
    Connection db = admin.getConnectionOrException();
    if (dialect == "postgresql") {
        // id is the backend's process id from serverId; the loop below waits until that process is
        // gone.
        db.execute("SELECT pg_terminate_backend(%lld)", id);
        // the backend's socket closes when its process ends
        for (int i = 0; i < 300 && !(kill((pid_t)id, 0) != 0 && errno == ESRCH); i++)
            std::this_thread::sleep_for(50ms);
    } else {
        // The process list is then polled until the id no longer appears, again at most 300 tries
        // of 50 ms.
        db.execute("KILL CONNECTION %lld", id);
        for (int i = 0; i < 300; i++) {
            ResultSet &r = db.executeQuery("SELECT COUNT(*) FROM information_schema.processlist WHERE id = %lld", id);
            if (r.next() && r.getInt(1) == 0)
                break;
            std::this_thread::sleep_for(50ms);
        }
    }
}

long long serverId(Connection &db, const std::string &dialect) {
    // The server's id for the session behind db: the backend pid on PostgreSQL, the connection id
    // otherwise. These are the ids dropOnServer takes.
    ResultSet &r = db.executeQuery(dialect == "postgresql" ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
    EXPECT_TRUE(r.next());
    return r.getLLong(1);
}

TEST_P(ConnectionPoolTest, ConnectionsDroppedByTheServerAreNotLentAgain) {
    if (!isServer())
        GTEST_SKIP() << "an SQLite file has no server to drop a connection";
    auto pool = makePool(2, 3);
    auto admin = makePool(1, 1);
    // idle goes back to the pool before the drop, so it waits there dead, while inUse stays lent.
    Connection idle = pool->getConnectionOrException();
    Connection inUse = pool->getConnectionOrException();
    long long idleId = serverId(idle, dialect_), inUseId = serverId(inUse, dialect_);
    idle.close();
    dropOnServer(*admin, dialect_, idleId);
    dropOnServer(*admin, dialect_, inUseId);

    EXPECT_THROW(selectOne(inUse), SQLException) << "the lent one fails on use";
    inUse.close();
    // Three lends, matching max 3: each must give a live connection whose id differs from both
    // dropped ones, so neither dead session is lent out again.
    for (int i = 0; i < 3; i++) {
        Connection db = pool->getConnectionOrException();
        EXPECT_EQ(selectOne(db), 1) << "attempt " << i;
        long long id = serverId(db, dialect_);
        EXPECT_NE(id, idleId);
        EXPECT_NE(id, inUseId);
    }
    EXPECT_LE(pool->size(), 3);
}

TEST_P(ConnectionPoolTest, PoolRecoversFromAServerRestart) {
    if (!isServer())
        GTEST_SKIP() << "an SQLite file has no server to restart";
    std::string dir = serverDir();
    if (dir.empty())
        GTEST_SKIP() << "CORVAN_TEST_DB_DIR not set: the servers were not started by scripts/db-servers.sh";
    auto pool = makePool(3, 5);
    Connection held = pool->getConnectionOrException();
    // The open transaction on held is cut by the restart below.
    held.beginTransaction();
    EXPECT_EQ(selectOne(held), 1);

    std::string command = serversScript() + " restart " + dir + (dialect_ == "postgresql" ? " pg" : " mariadb");
    ASSERT_EQ(system(command.c_str()), 0) << command;

    EXPECT_THROW(selectOne(held), SQLException);
    EXPECT_THROW(held.commit(), SQLException) << "a transaction cut by the restart never reports a commit";
    held.close();
    std::vector<Connection> lent;
    // Five lends reach the maximum, beyond the three opened at start, and every one must answer,
    // so connections the restart broke are replaced.
    for (int i = 0; i < 5; i++) {
        lent.push_back(pool->getConnectionOrException());
        EXPECT_EQ(selectOne(lent.back()), 1) << "connection " << i;
    }
    EXPECT_EQ(pool->size(), 5);
}

TEST_P(ConnectionPoolTest, FailuresToConnectNeverShowThePassword) {
    std::string bad;
    const std::string secret = "Wr0ngSecret-4711";
    if (isServer()) {
        size_t scheme = url_.find("://") + 3, at = url_.find('@'), colon = url_.find(':', scheme);
        bad = url_.substr(0, colon + 1) + secret + url_.substr(at);
    } else {
        // SQLite cannot create a file in a folder that does not exist, so the connect fails with
        // the password parameter in the URL.
        bad = "sqlite://" + scratchDir() + "/no/such/folder/x.db?password=" + secret;
    }
    ConnectionPool pool(bad);
    pool.setInitialConnections(1);
    try {
        // With one initial connection, start() connects at once and has to throw.
        pool.start();
        FAIL() << "started";
    } catch (const SQLException &e) {
        EXPECT_EQ(std::string(e.message()).find(secret), std::string::npos) << e.message();
    }
    ConnectionPool lazy(bad);
    // With no initial connections, start() succeeds and the failure comes only at the first lend.
    lazy.setInitialConnections(0);
    lazy.start();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lazy.getConnection());
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("cannot connect"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    try {
        lazy.getConnectionOrException();
        FAIL() << "connected";
    } catch (const SQLException &e) {
        EXPECT_EQ(std::string(e.message()).find(secret), std::string::npos) << e.message();
    }
}

// Runs every test once per entry of Dialects, with dialectName naming each instance.
INSTANTIATE_TEST_SUITE_P(Dialects, ConnectionPoolTest, ::testing::ValuesIn(Dialects), dialectName);

} // namespace
