// Sessions saved in the database at stop and found again after a restart, on each database: the
// table holds only the SHA-256 of an id, times keep 64 bits, expired rows and marks go, broken rows
// fail cleanly, and a session logged out after its restore does not come back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/SessionClock.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "../support/SchemaTables.hpp"
#include "store/Principal.hpp"
#include "store/Realm.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "ssl/Crypto.hpp"
#include "util/Arena.hpp"

using namespace vrel;
using namespace marlo::test;

namespace {

// After 2038: a time cut to 32 bits would not come back.
constexpr int64_t Start = 5000000000LL;

// Runs once per database dialect given at the instantiation below; each test starts with the four
// tables named here and a seeded user 'alice' holding role 'admin', with a request arena set for
// its duration.
class SessionStoreTest : public vrel::test::RealmDatabaseTest {
protected:
    SessionStoreTest() : RealmDatabaseTest({"session", "users", "roles", "userroles"}, 4) {}

    void SetUp() override {
        RealmDatabaseTest::SetUp();
        // A dialect whose database is not available leaves the base fixture skipped, and the
        // seeding statements would have nothing to run against.
        if (IsSkipped())
            return;
        // The ids lie above 2^32 (4294967296), so alice's role is found only if the key columns
        // and the join keep all 64 bits.
        db_.execute("INSERT INTO users (id, uname, password) VALUES (5000000001, 'alice', '!')");
        db_.execute("INSERT INTO roles (id, role) VALUES (5000000002, 'admin')");
        db_.execute("INSERT INTO userroles (userid, roleid) VALUES (5000000001, 5000000002)");
        // Every row this context saves carries "/app" in its context column, and the manager's log
        // lines name it.
        context_.setContextPath("/app");
        Arena::setRequestArena(&requestArena_);
    }

    void TearDown() override {
        // The manager is dropped first, while the base fixture's database is still set up.
        manager_.reset();
        RealmDatabaseTest::TearDown();
        Arena::setRequestArena(nullptr);
    }

    /** A server start: a fresh manager of the context, saving sessions. */
    SessionManager &restart() {
        // Stopping the previous manager is what writes its live sessions to the table; the new one
        // then loads this context's rows as marks at start.
        if (manager_)
            manager_->stop();
        manager_ = std::make_unique<SessionManager>(context_.getArena(), &context_);
        manager_->saveSessions(true);
        manager_->start();
        return *manager_;
    }

    // The where text is spliced into the SQL as it stands; the default "1 = 1" counts every row of
    // every context.
    long long rows(const char *where = "1 = 1") {
        marlo::ResultSet &r = db_.executeQuery("SELECT COUNT(*) FROM session WHERE %s", where);
        r.next();
        return r.getLLong(1);
    }

    // Writes a row as a stopping manager would, keyed by storedKey(id) and not by the id, with
    // creation and access time both set to atime; a null blob is stored with length 0.
    void insertRow(const std::string &id, const char *context, int64_t atime, int itime, const char *blob = nullptr) {
        marlo::PreparedStatement &p = db_.prepareStatement(
            "INSERT INTO session (id, context, ctime, atime, itime, authtype, principal, data) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?)");
        p.setString(1, HttpSession::storedKey(id.c_str()).c_str());
        p.setString(2, context);
        p.setLLong(3, atime);
        p.setLLong(4, atime);
        p.setInt(5, itime);
        p.setBlob(6, blob, blob ? (int)strlen(blob) : 0);
        p.execute();
    }

    Arena requestArena_;
    Context context_;
    std::unique_ptr<SessionManager> manager_;
};

// Of the three sessions made, only the one that was accessed and not invalidated reaches the
// table, keyed by its hash, and it comes back whole on lookup by its plain id.
TEST_P(SessionStoreTest, StoredAtStopAndRestoredByItsId) {
    SessionClock clock(Start);
    SessionManager &first = restart();
    Ref<HttpSession> s = first.createSession();
    std::string id = s->getId();
    // The access five seconds after creation gives ctime Start and atime Start + 5, which the row
    // and the restored session must both show.
    clock.advance(5);
    s->access();
    s->setMaxInactiveInterval(600);
    s->setAttribute("a", "x;y");
    s->setAttribute("b", "1:2");
    s->setAuthType("FORM");
    Ref<Principal> alice = Realm::getInstance()->getPrincipal("alice");
    ASSERT_NE(alice, nullptr);
    s->setPrincipal(alice.get());
    // The session keeps the principal; the row stores only the name "alice", and the restore looks
    // the roles up again, which the hasRole check confirms.
    alice.reset();
    s.reset();
    first.createSession().reset(); // new: nobody came back, not stored
    Ref<HttpSession> gone = first.createSession();
    gone->access();
    gone->invalidate(); // logged out: not stored
    gone.reset();
    clock.advance(5);

    restart();
    ASSERT_EQ(rows(), 1);
    marlo::ResultSet &row = db_.executeQuery("SELECT id, context, ctime, atime, itime, authtype, principal, data FROM session");
    ASSERT_TRUE(row.next());
    EXPECT_EQ(row.getString(1), Crypto::sha256(id.c_str()));
    EXPECT_STREQ(row.getString(2), "/app");
    EXPECT_EQ(row.getLLong(3), Start);
    EXPECT_EQ(row.getLLong(4), Start + 5) << "the latest access";
    EXPECT_EQ(row.getInt(5), 600);
    EXPECT_STREQ(row.getString(6), "FORM");
    EXPECT_STREQ(row.getString(7), "alice");
    int size = 0;
    const void *data = row.getBlob(8, &size);
    // Each name and value is written as its length, a colon, the text and a semicolon, so "x;y"
    // becomes "3:x;y;" and the separators inside values survive the round trip.
    EXPECT_EQ(std::string((const char *)data, (size_t)size), "1:a;3:x;y;1:b;3:1:2;");
    // Columns 1 to 7 are read as text and none may contain the raw id; a NULL column counts as
    // empty.
    for (int column = 1; column <= 7; column++) {
        const char *text = row.getString(column);
        EXPECT_EQ(std::string(text ? text : "").find(id), std::string::npos) << "column " << column << " holds the id";
    }
    db_.clear();

    // The count is the marks loaded at start for this context, here just the one row.
    EXPECT_EQ(manager_->getStoredSessions(), 1);
    // Lookup hashes whatever it is given, so the hash itself, passed as an id, matches no row.
    EXPECT_EQ(manager_->findSession(HttpSession::storedKey(id.c_str()).c_str()), nullptr)
        << "the stored key is not an id";
    Ref<HttpSession> back = manager_->findSession(id.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->getId(), id.c_str());
    EXPECT_TRUE(back->isPersistent());
    EXPECT_FALSE(back->isNew());
    EXPECT_FALSE(back->isDirty());
    EXPECT_EQ(back->getCreationTime(), Start);
    EXPECT_EQ(back->getThisAccessedTime(), Start + 5);
    EXPECT_EQ(back->getMaxInactiveInterval(), 600);
    EXPECT_STREQ(back->getAuthType(), "FORM");
    EXPECT_STREQ(back->getAttribute("a"), "x;y");
    EXPECT_STREQ(back->getAttribute("b"), "1:2");
    ASSERT_NE(back->getPrincipal(), nullptr);
    EXPECT_STREQ(back->getPrincipal()->getName(), "alice");
    EXPECT_TRUE(back->getPrincipal()->hasRole("admin"));
    // Loading deletes the row and its mark, so the count and the table both drop to zero.
    EXPECT_EQ(rows(), 0) << "a loaded session's row is consumed";
    EXPECT_EQ(manager_->getStoredSessions(), 0);
    Ref<HttpSession> again = manager_->findSession(id.c_str());
    // The second lookup is served from memory and returns the very same session object.
    EXPECT_EQ(again, back);
    again.reset();
    // The restored session is used again before the next stop, which saves it once more,
    // attributes included.
    back->access();
    back.reset();

    restart(); // stored again, and found again
    EXPECT_EQ(rows(), 1);
    Ref<HttpSession> third = manager_->findSession(id.c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_STREQ(third->getAttribute("b"), "1:2");
    third.reset();
}

// The restored row was consumed on load, so an invalidated session leaves nothing behind for the
// following start to reload.
TEST_P(SessionStoreTest, LogoutIsNotUndoneByARestart) {
    SessionClock clock(Start);
    Ref<HttpSession> s = restart().createSession();
    std::string id = s->getId();
    s->access();
    s->setAttribute("user", "alice");
    s.reset();
    restart();
    Ref<HttpSession> back = manager_->findSession(id.c_str());
    ASSERT_NE(back, nullptr);
    back->invalidate();
    back.reset();
    restart();
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(manager_->findSession(id.c_str()), nullptr);
}

// Saved sessions come back one by one after a restart, each held to its user's limit: the user's least
// recently used give way, so the saved sessions of one account cannot fill the table either.
TEST_P(SessionStoreTest, RestoredSessionsKeepTheUserLimit) {
    // Four sessions of alice are saved at Start to Start + 3; the limit of 2 is set on the new
    // manager before any lookup, since sessions come back only when looked up.
    SessionClock clock(Start);
    Ref<Principal> alice = Realm::getInstance()->getPrincipal("alice");
    ASSERT_NE(alice, nullptr);
    restart();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; i++) {
        Ref<HttpSession> s = manager_->createSession();
        s->access();
        s->setPrincipal(alice.get());
        ids.push_back(s->getId());
        clock.advance(1);
    }
    restart().setMaxSessionsPerUser(2);
    ASSERT_EQ(rows(), 4);
    ErrorCapture errors;
    // The first pass restores the sessions in creation order: the third pushes out the first and
    // the fourth the second; the second pass reads what is still in memory, and a session that
    // gave way has no row left to reload.
    for (const std::string &id : ids)
        EXPECT_NE(manager_->findSession(id.c_str()), nullptr) << "each comes back";
    std::vector<bool> alive;
    for (const std::string &id : ids)
        alive.push_back(manager_->findSession(id.c_str()) != nullptr);
    EXPECT_EQ(alive, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(errors.text(), "Context '/app': 1 of the oldest sessions of user 'alice' gave way (at most 2 sessions a user)\n");
    alice.reset();
}

// A restored session that is used again ranks by that use against the sessions made since the
// restart, within one second too: the session used last stays.
TEST_P(SessionStoreTest, RestoredSessionRanksByItsLastUse) {
    // The saved session's last use lies 100 s before the restart; after it, a new login and the
    // restored session's next use fall in the same second, so that second alone cannot rank them.
    SessionClock clock(Start);
    Ref<Principal> alice = Realm::getInstance()->getPrincipal("alice");
    ASSERT_NE(alice, nullptr);
    restart();
    Ref<HttpSession> saved = manager_->createSession();
    saved->access();
    saved->setPrincipal(alice.get());
    std::string savedId = saved->getId();
    saved.reset();
    clock.advance(100);
    restart().setMaxSessionsPerUser(2);
    auto login = [&] {
        Ref<HttpSession> s = manager_->createSession();
        s->setPrincipal(alice.get());
        s->access();
        manager_->boundUser(s.get());
        return std::string(s->getId());
    };
    std::string made = login();
    Ref<HttpSession> restored = manager_->findSession(savedId.c_str());
    ASSERT_NE(restored, nullptr);
    restored->access(); // as its request does, in the second the other was made
    restored.reset();
    // The third session of alice exceeds the limit of 2; the one to give way is "made", because
    // the restored session was used after it.
    std::string last = login();
    EXPECT_EQ(manager_->findSession(made.c_str()), nullptr) << "made before the restored one was used";
    EXPECT_NE(manager_->findSession(savedId.c_str()), nullptr);
    EXPECT_NE(manager_->findSession(last.c_str()), nullptr);
    alice.reset();
}

TEST_P(SessionStoreTest, ExpiredRowsAndMarks) {
    SessionClock clock(Start);
    const int interval = SessionManager::DefaultMaxInactiveInterval;
    // Expiry is atime + itime: "soon" at Start + 20, "forever" never with itime -1, and "old" one
    // second before Start, so it is not loaded.
    insertRow("soon", "/app", Start - 100, 120);            // noted, expires 20 s from now
    insertRow("forever", "/app", Start - 5 * interval, -1); // noted, never expires
    insertRow("old", "/app", Start - interval - 1, interval); // not noted, deleted at stop
    insertRow("other", "/other", Start, interval);          // another context's
    SessionManager &manager = restart();
    // Only "soon" and "forever" become marks: "old" has expired and "other" belongs to a different
    // context.
    EXPECT_EQ(manager.getStoredSessions(), 2);

    // Marks never keep a browser out: with room for one live session, two are made beside them.
    manager.setMaxActiveSessions(1);
    std::vector<Ref<HttpSession>> live = {manager.createSession(), manager.createSession()};
    EXPECT_NE(live[0], nullptr);
    EXPECT_NE(live[1], nullptr);
    live.clear();

    // This expects a tenth of the default interval to exceed the 20 s left to "soon".
    clock.advance(SessionManager::DefaultMaxInactiveInterval / 10);
    EXPECT_EQ(manager.findSession("soon"), nullptr) << "its mark expired";
    EXPECT_EQ(manager.getStoredSessions(), 1);
    Ref<HttpSession> forever = manager.findSession("forever");
    ASSERT_NE(forever, nullptr);
    EXPECT_EQ(forever->getMaxInactiveInterval(), -1);
    forever.reset();
    // At stop, rows are judged by the manager's interval and not by their own itime: "old" is
    // deleted, while "soon", only about a tenth of an interval old, stays.
    manager.stop();
    // "old" expired by the manager's interval and went; "soon" is younger than that and stays for
    // now; "forever" was loaded and is written back.
    EXPECT_EQ(rows("context = '/app'"), 2);
    EXPECT_EQ(rows("context = '/app' AND itime < 0"), 1);
    EXPECT_EQ(rows("context = '/other'"), 1);
}

TEST_P(SessionStoreTest, MarksAreSweptWhenTheyExpire) {
    // Each of the five rows expires 20 s after Start; after 60 s, creating a session is what
    // sweeps the stale marks here.
    SessionClock clock(Start);
    for (int i = 0; i < 5; i++)
        insertRow("stale" + std::to_string(i), "/app", Start - 10, 30);
    SessionManager &manager = restart();
    EXPECT_EQ(manager.getStoredSessions(), 5);
    clock.advance(60);
    manager.createSession().reset();
    EXPECT_EQ(manager.getStoredSessions(), 0);
}

TEST_P(SessionStoreTest, BrokenRowFailsCleanly) {
    SessionClock clock(Start);
    // The blob announces a 3-byte value but holds only two bytes before the semicolon, which the
    // loader rejects.
    insertRow("broken", "/app", Start, 60, "3:ab;");
    SessionManager &manager = restart();
    ErrorCapture errors;
    EXPECT_EQ(manager.findSession("broken"), nullptr);
    std::string key = HttpSession::storedKey("broken");
    // The log names the session by the first 8 characters of its stored key and never by its id.
    EXPECT_EQ(errors.text(), "IOException loading Session " + key.substr(0, 8) + " -- Illegal format of Session data blob\n");
    EXPECT_EQ(manager.findSession("broken"), nullptr) << "the mark is gone";
}

// With every pooled connection held, stop can neither save the live session nor delete expired
// rows, and each failure is logged once; the connections are handed back before the manager is
// destroyed.
TEST_P(SessionStoreTest, NoConnectionAtStop) {
    SessionClock clock(Start);
    Ref<HttpSession> s = restart().createSession();
    std::string id = s->getId();
    s->access();
    s.reset();
    std::vector<marlo::Connection> held;
    while (marlo::Connection c = Realm::getInstance()->getDatabase()->getConnection())
        held.push_back(std::move(c));
    ErrorCapture errors;
    manager_->stop();
    EXPECT_TRUE(errors.contains("Cannot save session " + HttpSession::storedKey(id.c_str()).substr(0, 8) +
                                " to database -- Connection not available\n"))
        << errors.text();
    EXPECT_TRUE(errors.contains("Cannot remove expired persistent sessions -- Connection not available\n"));
    EXPECT_EQ(errors.text().find(id), std::string::npos) << "the id reached the log";
    held.clear();
    manager_.reset();
}

// Each test runs once per entry of Dialects, named by dialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, SessionStoreTest, ::testing::ValuesIn(Dialects), dialectName);

} // namespace
