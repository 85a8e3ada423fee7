// The session manager in memory: the limit of live sessions and the sessions that give way at it,
// lookups that never hand out an invalid session, reuse of sessions nobody came back for, the
// framework's own attributes across a login, and stop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/SessionClock.hpp"
#include "../support/Raises.hpp"
#include "store/Principal.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "util/Arena.hpp"

using namespace vrel;

namespace {

class SessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.setContextPath("/app");
        manager_ = std::make_unique<SessionManager>(context_.getArena(), &context_);
        user_->increment();
    }
    void TearDown() override {
        // Sessions still holding the user delete it with their last reference.
        user_->purge();
        user_->decrement();
        for (Ref<Principal> &user : users_)
            user->purge();
    }

    /** A session as a finished request leaves it: accessed, unreferenced. */
    std::string used() {
        Ref<HttpSession> s = manager_->createSession();
        EXPECT_NE(s, nullptr);
        s->access();
        std::string id = s->getId();
        s.reset();
        return id;
    }

    /** A session whose user logged in and came back: it gives way to a new one only when its user
     *  holds more than one. */
    std::string loggedIn(Principal *user = nullptr) {
        Ref<HttpSession> s = manager_->createSession();
        EXPECT_NE(s, nullptr);
        s->setPrincipal(user ? user : user_);
        s->setAuthType("BASIC");
        s->access();
        std::string id = s->getId();
        s.reset();
        return id;
    }

    /** A user of its own, kept by the fixture. */
    Principal *newUser(const std::string &name) {
        users_.push_back(Ref<Principal>(new Principal(name.c_str(), "x")));
        return users_.back().get();
    }

    /** The session of id is still there. */
    bool alive(const std::string &id) {
        return manager_->findSession(id.c_str()) != nullptr;
    }

    Context context_;
    std::unique_ptr<SessionManager> manager_;
    Principal *user_ = new Principal("user", "x");
    std::vector<Ref<Principal>> users_;
};

// Each user holds one session: none can give way to another.
TEST_F(SessionManagerTest, LimitOfLiveSessions) {
    manager_->setMaxActiveSessions(2);
    std::vector<std::string> ids = {loggedIn(newUser("a")), loggedIn(newUser("b")), loggedIn()}; // the third is still made
    EXPECT_EQ(manager_->getActiveSessions(), 3);
    ErrorCapture errors;
    EXPECT_EQ(manager_->createSession(), nullptr);
    EXPECT_EQ(manager_->createSession(), nullptr);
    const std::string message = "Reached maximum allowed active Sessions (2) for Context '/app'\n";
    EXPECT_EQ(errors.text(), message) << "logged once while refusing";

    Ref<HttpSession> s = manager_->findSession(ids[0].c_str());
    ASSERT_NE(s, nullptr);
    s->invalidate();
    s.reset(); // freed: the last reference of an invalid session
    EXPECT_EQ(manager_->findSession(ids[0].c_str()), nullptr);
    loggedIn(newUser("c"));
    EXPECT_EQ(manager_->createSession(), nullptr);
    EXPECT_EQ(errors.text(), message + message) << "refusing again after a success is logged again";
}

TEST_F(SessionManagerTest, ExpiredUnreferencedSessionsMakeRoom) {
    SessionClock clock(1000);
    manager_->setMaxActiveSessions(1);
    manager_->setMaxInactiveInterval(10);
    loggedIn(newUser("a"));
    loggedIn();
    EXPECT_EQ(manager_->createSession(), nullptr);
    clock.advance(10);
    Ref<HttpSession> s = manager_->createSession();
    ASSERT_NE(s, nullptr);
    s.reset();
    EXPECT_EQ(manager_->getActiveSessions(), 0) << "the fresh one is new, the old ones are gone";
}

// At the limit, sessions that cost nobody a login make room: first those never sent back (anonymous
// visitors, clients that keep no cookie and log in on every request), oldest first; then those sent
// back but never logged in, least recently used first. A logged-in session that came back, one a
// login renewed (its client brought a session, so keeps cookies) and one a request holds, stay.
TEST_F(SessionManagerTest, SessionsNobodyCameBackForOrNeverLoggedInGiveWay) {
    SessionClock clock(1000);
    manager_->setMaxActiveSessions(6);
    std::string user = loggedIn();
    Ref<HttpSession> brought = manager_->createSession();
    brought->access();
    brought->setPrincipal(user_);
    Ref<HttpSession> renewed = manager_->renewSession(brought.get());
    ASSERT_NE(renewed, nullptr);
    std::string justLoggedIn = renewed->getId();
    brought.reset();
    renewed.reset();
    std::string staleVisitor = used(); // sent back at 1000, not logged in
    clock.advance(1);
    std::string recentVisitor = used(); // sent back at 1001
    Ref<HttpSession> held = manager_->createSession();
    std::string agentFirst, agentSecond;
    for (std::string *agent : {&agentFirst, &agentSecond}) {
        Ref<HttpSession> s = manager_->createSession(); // logged in, never sent back
        s->setPrincipal(user_);
        *agent = s->getId();
        s.reset();
    }
    ErrorCapture errors;
    std::vector<std::string> gone;
    for (const std::string *expected : {&agentFirst, &agentSecond, &staleVisitor, &recentVisitor}) {
        Ref<HttpSession> s = manager_->createSession(); // a visitor who never comes back: first to go next time
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(alive(*expected));
        s->access(); // it comes back after all: the older ones give way first
        s.reset();
    }
    EXPECT_TRUE(alive(user));
    EXPECT_TRUE(alive(justLoggedIn));
    EXPECT_EQ(held->refcount(), 1) << "the held session is not freed under its request";
    EXPECT_EQ(errors.text(), "") << "nothing was refused";
    // Only visitors that came back, the users and the held one: the oldest visitor goes.
    Ref<HttpSession> s = manager_->createSession();
    ASSERT_NE(s, nullptr);
    s.reset();
    EXPECT_TRUE(alive(user));
    EXPECT_TRUE(alive(justLoggedIn));
    held.reset();
}

// A login renews the session: the attributes a servlet set come along, the framework's own never do,
// and only the framework sets them.
TEST_F(SessionManagerTest, ControlAttributesStayBehindAtALogin) {
    Ref<HttpSession> before = manager_->createSession();
    before->access();
    before->setAttribute("theme", "dark");
    for (const char *name : {HttpSession::CSRFExemptionAttribute, HttpSession::CSRFTokenAttribute, HttpSession::LoginTargetAttribute}) {
        before->setAttribute(name, "planted");
        EXPECT_FALSE(before->hasAttribute(name)) << name << " set by setAttribute";
        before->setControlAttribute(name, "by the framework");
        EXPECT_TRUE(before->hasAttribute(name)) << name;
    }
    before->setControlAttribute("theme", "light");
    Ref<HttpSession> after = manager_->renewSession(before.get());
    ASSERT_NE(after, nullptr);
    std::vector<std::string> names;
    after->map([](const char *name, const char *value, void *out) {
        static_cast<std::vector<std::string> *>(out)->push_back(std::string(name) + "=" + value);
    }, &names);
    EXPECT_EQ(names, std::vector<std::string>{"theme=dark"});
    EXPECT_FALSE(before->isValid());
    // The framework may still take its own attributes away; a servlet's logout clears them all.
    after->setControlAttribute(HttpSession::CSRFExemptionAttribute, "off");
    after->removeAttribute(HttpSession::CSRFExemptionAttribute);
    EXPECT_FALSE(after->hasAttribute(HttpSession::CSRFExemptionAttribute));
    before.reset();
    after.reset();
}

TEST_F(SessionManagerTest, FindTakesAReference) {
    std::string id = used();
    Ref<HttpSession> a = manager_->findSession(id.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getId(), id.c_str());
    EXPECT_EQ(a->refcount(), 1);
    Ref<HttpSession> b = manager_->findSession(id.c_str());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount(), 2);
    b.reset();
    a.reset();
    EXPECT_EQ(manager_->findSession(nullptr), nullptr);
    EXPECT_EQ(manager_->findSession("0123456789abcdef0123456789abcdef"), nullptr);
    EXPECT_EQ(manager_->findSession(""), nullptr);
}

TEST_F(SessionManagerTest, InvalidSessionIsNeverFoundAgain) {
    SessionClock clock(1000);
    std::string idle = used();
    Ref<HttpSession> held = manager_->findSession(used().c_str());
    ASSERT_NE(held, nullptr);
    std::string heldId = held->getId();
    held->invalidate(); // logged out while a request still runs with it
    EXPECT_EQ(manager_->findSession(heldId.c_str()), nullptr);
    EXPECT_STREQ(held->getId(), heldId.c_str()) << "the holder's session is intact";
    held.reset(); // the sanitizer build reports it if this does not free it

    clock.advance(SessionManager::DefaultMaxInactiveInterval);
    EXPECT_EQ(manager_->findSession(idle.c_str()), nullptr);
    manager_->remove(idle.c_str());
    EXPECT_THROW(manager_->remove(nullptr), AssertException);
}

TEST_F(SessionManagerTest, NewSessionsNobodyCameBackForAreReused) {
    auto *principal = new Principal("owner", "x");
    principal->increment();
    Ref<HttpSession> first = manager_->createSession();
    std::string firstId = first->getId();
    first->setAttribute("secret", "of the first owner");
    first->setPrincipal(principal);
    first->setAuthType("FORM");
    first.reset();
    std::string accessed = used(); // not new: leaves the list, stays findable
    Ref<HttpSession> referenced = manager_->createSession(); // referenced: leaves the list
    for (size_t i = 3; i <= SessionManager::RecycleAbove; i++)
        manager_->createSession().reset();

    Ref<HttpSession> reused = manager_->createSession();
    ASSERT_NE(reused, nullptr);
    EXPECT_STRNE(reused->getId(), firstId.c_str());
    EXPECT_FALSE(reused->hasAttribute("secret"));
    EXPECT_EQ(reused->getPrincipal(), nullptr);
    EXPECT_EQ(reused->getAuthType(), nullptr);
    EXPECT_TRUE(reused->isNew());
    EXPECT_EQ(principal->refcount(), 1) << "the first owner's principal was released";
    EXPECT_EQ(manager_->findSession(firstId.c_str()), nullptr) << "the first owner's id leads nowhere";
    Ref<HttpSession> still = manager_->findSession(accessed.c_str());
    EXPECT_NE(still, nullptr);
    EXPECT_FALSE(still->hasAttribute("secret"));
    still.reset();
    EXPECT_EQ(referenced->refcount(), 1);
    referenced.reset();
    reused.reset();
    principal->purge();
    principal->decrement();
}

TEST_F(SessionManagerTest, StopFreesSessionsAndSparesTheHeldOnes) {
    used();
    Ref<HttpSession> held = manager_->createSession();
    std::string id = held->getId();
    held->setAttribute("a", "1");
    manager_->stop();
    EXPECT_EQ(manager_->findSession(id.c_str()), nullptr);
    EXPECT_FALSE(held->isValid());
    EXPECT_TRUE(held->hasAttribute("a"));
    held.reset();
    EXPECT_EQ(manager_->getActiveSessions(), 0);
}

TEST_F(SessionManagerTest, Arguments) {
    EXPECT_THROW(SessionManager(nullptr, &context_), AssertException);
    EXPECT_THROW(SessionManager(context_.getArena(), nullptr), AssertException);
    EXPECT_EQ(raised<AssertException>([&] { manager_->setMaxInactiveInterval(0); }), "interval>0");
    manager_->setMaxInactiveInterval(60);
    EXPECT_EQ(manager_->createSession()->getMaxInactiveInterval(), 60);
    EXPECT_EQ(manager_->getMaxActiveSessions(), SessionManager::DefaultMaxActiveSessions);
}

// A login beyond the user's limit ends that user's own least recently used sessions, however the
// table stands; another user's sessions and the one logging in stay. The log says how many gave way:
// at once for the first, then at most a line a minute for the user, and the rest at stop.
TEST_F(SessionManagerTest, UserLimitEndsTheUsersOwnOldest) {
    SessionClock clock(1000);
    manager_->setMaxSessionsPerUser(3);
    Principal *other = new Principal("other", "x");
    other->increment();
    auto login = [&](Principal *user) {
        Ref<HttpSession> s = manager_->createSession();
        s->setPrincipal(user);
        s->access();
        manager_->boundUser(s.get());
        clock.advance(1);
        return std::string(s->getId());
    };
    std::vector<std::string> mine;
    ErrorCapture errors;
    for (int i = 0; i < 3; i++)
        mine.push_back(login(user_));
    std::string theirs = login(other);
    EXPECT_EQ(errors.text(), "") << "within the limit nothing gives way";
    // The first session, used again, is no longer the least recently used: the second goes.
    manager_->findSession(mine[0].c_str())->access();
    clock.advance(1);
    mine.push_back(login(user_));
    EXPECT_TRUE(alive(mine[0]));
    EXPECT_FALSE(alive(mine[1]));
    EXPECT_TRUE(alive(mine[2]) && alive(mine[3]) && alive(theirs));
    EXPECT_EQ(errors.text(), "Context '/app': 1 of the oldest sessions of user 'user' gave way (at most 3 sessions a user)\n");
    // One in use is ended too, and freed when its request ends.
    Ref<HttpSession> inUse = manager_->findSession(mine[2].c_str());
    for (int i = 0; i < 5; i++)
        mine.push_back(login(user_));
    EXPECT_FALSE(inUse->isValid());
    inUse.reset();
    int live = 0;
    for (const std::string &id : mine)
        live += alive(id);
    EXPECT_EQ(live, 3);
    EXPECT_TRUE(alive(theirs));
    EXPECT_EQ(errors.text(), "Context '/app': 1 of the oldest sessions of user 'user' gave way (at most 3 sessions a user)\n")
        << "within the minute the count waits";
    clock.advance(SessionManager::UserLineInterval);
    mine.push_back(login(user_));
    mine.push_back(login(user_));
    manager_->stop();
    const std::string line = " of the oldest sessions of user 'user' gave way (at most 3 sessions a user)\n";
    EXPECT_EQ(errors.text(), "Context '/app': 1" + line + "Context '/app': 6" + line + "Context '/app': 1" + line);
    other->purge();
    other->decrement();
}

// A table full of sessions that logged in and came back makes room at the user holding the most: its
// least recently used session goes, one at a time, until no user holds more than one; then a new
// session is refused. The log names the user whose sessions gave way.
TEST_F(SessionManagerTest, FullTableTakesFromTheUserHoldingTheMost) {
    SessionClock clock(1000);
    manager_->setMaxActiveSessions(6);
    Principal *big = newUser("big");
    Principal *second = newUser("second");
    std::vector<std::string> bigs = {loggedIn(big), loggedIn(big), loggedIn(big)};
    std::vector<std::string> seconds = {loggedIn(second), loggedIn(second)};
    std::string single = loggedIn(newUser("single"));
    loggedIn(newUser("single2")); // 7 entries, 6 the limit: the next new session finds the table full
    manager_->findSession(bigs[0].c_str())->access(); // used last, in the same second
    Ref<HttpSession> held = manager_->findSession(bigs[1].c_str()); // in use: not taken while held
    ErrorCapture errors;
    std::string first = loggedIn(newUser("n1"));
    EXPECT_FALSE(alive(bigs[2])) << "the least recently used of big's that no request holds";
    EXPECT_TRUE(alive(bigs[0]) && alive(bigs[1]));
    EXPECT_EQ(errors.text(), "Context '/app': 1 of the oldest sessions of user 'big' gave way (the table of 6 sessions was full)\n");
    held.reset();
    loggedIn(newUser("n2")); // big and second hold two each: one of theirs goes
    loggedIn(newUser("n3")); // the other's
    EXPECT_EQ((int)alive(bigs[0]) + (int)alive(bigs[1]), 1);
    EXPECT_EQ((int)alive(seconds[0]) + (int)alive(seconds[1]), 1);
    EXPECT_TRUE(alive(bigs[0])) << "big's least recently used went";
    EXPECT_TRUE(alive(seconds[1])) << "second's least recently used went";
    EXPECT_TRUE(alive(single) && alive(first));
    // Seven users, one session each: nobody gives way.
    EXPECT_EQ(manager_->createSession(), nullptr);
    EXPECT_EQ(manager_->getActiveSessions(), 7);
    EXPECT_NE(errors.text().find("Reached maximum allowed active Sessions (6) for Context '/app'\n"), std::string::npos) << errors.text();
}

// Least recently used is told by the order of use, also within one second.
TEST_F(SessionManagerTest, UserLimitTellsUsesWithinOneSecond) {
    SessionClock clock(1000);
    manager_->setMaxSessionsPerUser(2);
    auto login = [&] {
        Ref<HttpSession> s = manager_->createSession();
        s->setPrincipal(user_);
        s->access();
        manager_->boundUser(s.get());
        return std::string(s->getId());
    };
    std::string first = login();
    std::string second = login();
    manager_->findSession(first.c_str())->access(); // the first is now the one used last
    std::string third = login();
    EXPECT_TRUE(alive(first));
    EXPECT_FALSE(alive(second));
    EXPECT_TRUE(alive(third));
}

// The sessions of a user are found by the user they hold now: a session reused for another visitor,
// or one whose user changed, never gives way for its former user's logins.
TEST_F(SessionManagerTest, UserLimitFollowsTheUserASessionHolds) {
    manager_->setMaxSessionsPerUser(1);
    Principal *other = newUser("other");
    std::string moved = loggedIn(); // user's, then other's
    manager_->findSession(moved.c_str())->setPrincipal(other);
    Ref<HttpSession> recycled = manager_->createSession(); // user's, never came back: reused below
    recycled->setPrincipal(user_);
    recycled.reset();
    for (size_t i = 0; i <= SessionManager::RecycleAbove; i++)
        manager_->createSession().reset();
    Ref<HttpSession> reused = manager_->createSession(); // the list's first new one: the recycled session
    reused->access();
    reused->setPrincipal(other);
    std::string reusedId = reused->getId();
    reused.reset();
    Ref<HttpSession> s = manager_->createSession();
    s->setPrincipal(user_);
    EXPECT_EQ(manager_->boundUser(s.get()), 0) << "user holds no other session";
    s.reset();
    EXPECT_TRUE(alive(moved));
    EXPECT_TRUE(alive(reusedId));
    Ref<HttpSession> t = manager_->findSession(moved.c_str());
    EXPECT_EQ(manager_->boundUser(t.get()), 1) << "other holds two";
    EXPECT_FALSE(alive(reusedId));
}

// A login sets the user and holds it to its limit at once; one on a session that was ended meanwhile
// is refused and ends nothing. A session the client brought gives way to a new one.
TEST_F(SessionManagerTest, LoginOnAnEndedSessionEndsNothing) {
    manager_->setMaxSessionsPerUser(1);
    std::string kept = loggedIn();
    Ref<HttpSession> ended = manager_->createSession();
    ended->invalidate();
    EXPECT_EQ(manager_->login(ended.get(), user_, "FORM"), nullptr);
    EXPECT_TRUE(alive(kept));
    Ref<HttpSession> fresh = manager_->createSession();
    Ref<HttpSession> in = manager_->login(fresh.get(), user_, "FORM");
    ASSERT_EQ(in, fresh) << "a new session is kept";
    EXPECT_STREQ(in->getAuthType(), "FORM");
    EXPECT_FALSE(alive(kept)) << "the user's older session gave way";
    Ref<HttpSession> brought = manager_->createSession();
    brought->access();
    brought->setAttribute("theme", "dark");
    Principal *other = newUser("other");
    Ref<HttpSession> renewed = manager_->login(brought.get(), other, "BASIC");
    ASSERT_NE(renewed, nullptr);
    EXPECT_NE(renewed, brought);
    EXPECT_FALSE(brought->isValid());
    EXPECT_TRUE(renewed->hasAttribute("theme"));
    EXPECT_EQ(renewed->getPrincipal(), other);
    EXPECT_TRUE(alive(in->getId())) << "another user's login ends none of user's";
}

// A visitor's session on its way to the login form stays however many sessions without a login one
// address makes, sent back once or never: that address's own least recently used give way, so it holds
// at most its limit, whether the table would fill (1,000) or the creation list would grow past the
// sessions it reuses (4,096). A session of that address that logged in stays too.
TEST_F(SessionManagerTest, SessionsWithoutALoginGiveWayOnlyToTheirOwnAddress) {
    for (int table : {1000, SessionManager::DefaultMaxActiveSessions}) {
        SCOPED_TRACE(table);
        SessionClock clock(1000);
        manager_ = std::make_unique<SessionManager>(context_.getArena(), &context_);
        manager_->setMaxActiveSessions(table);
        ASSERT_EQ(manager_->getAddressLimit(), SessionManager::DefaultMaxAnonymousPerAddress);
        std::string visitor = manager_->createSession("192.0.2.1")->getId();
        Ref<HttpSession> admin = manager_->createSession("198.51.100.7");
        admin->setPrincipal(user_);
        admin->access();
        std::string adminId = admin->getId();
        admin.reset();
        std::vector<std::string> flood;
        for (int i = 0; i < 1010; i++) {
            Ref<HttpSession> s = manager_->createSession("198.51.100.7");
            ASSERT_NE(s, nullptr) << i;
            s->access();
            flood.push_back(s->getId());
        }
        for (int i = 0; i < 2000; i++) {
            Ref<HttpSession> s = manager_->createSession("198.51.100.7");
            ASSERT_NE(s, nullptr) << i;
            flood.push_back(s->getId());
        }
        EXPECT_TRUE(alive(visitor)) << "the visitor's session was pushed out";
        EXPECT_TRUE(alive(adminId));
        int left = 0;
        for (const std::string &id : flood)
            left += alive(id);
        EXPECT_EQ(left, SessionManager::DefaultMaxAnonymousPerAddress);
        EXPECT_TRUE(alive(flood.back())) << "the newest stays";
        manager_.reset();
    }
}

// With the table full, sessions without a login go from the address holding the most, never from a
// visitor's address holding one, and never one the creation list reuses; once every address holds
// one, the oldest goes.
TEST_F(SessionManagerTest, FullTableTakesFromTheAddressHoldingTheMost) {
    SessionClock clock(1000);
    manager_->setMaxActiveSessions(16);
    ASSERT_EQ(manager_->getAddressLimit(), 8);
    std::string visitor = manager_->createSession("192.0.2.1")->getId();
    std::vector<std::string> others;
    for (int a = 1; a <= 10; a++)
        for (int i = 0; i < 8; i++) {
            Ref<HttpSession> s = manager_->createSession(("10.0.0." + std::to_string(a)).c_str());
            ASSERT_NE(s, nullptr) << a << " " << i;
            s->access();
            others.push_back(s->getId());
            clock.advance(1);
        }
    EXPECT_TRUE(alive(visitor));
    int left = 0;
    for (const std::string &id : others)
        left += alive(id);
    EXPECT_EQ(left, 16) << "the table is full, the visitor's session besides";
    // Addresses of one session each: the ten give way until each holds one, then a session never sent
    // back goes first, the visitor's.
    for (int a = 1; a <= 64; a++)
        manager_->createSession(("10.0.1." + std::to_string(a)).c_str())->access();
    EXPECT_FALSE(alive(visitor));
}

// Sessions that gave way at their address's limit are logged at most once a minute, in one line for
// every address: the first at once, then the count since, with the last address; what is left at stop.
// No line names a session.
TEST_F(SessionManagerTest, AddressLimitLogsALineAMinute) {
    SessionClock clock(1000);
    manager_->setMaxActiveSessions(8);
    ErrorCapture errors;
    auto make = [&](const char *address, int count) {
        for (int i = 0; i < count; i++)
            manager_->createSession(address).reset();
    };
    const std::string line = " of the oldest sessions without a login gave way to newer ones of their client address "
                             "(at most 4 an address; the last at [";
    make("10.0.0.2", 4);
    EXPECT_EQ(errors.text(), "") << "within the limit nothing gives way";
    make("10.0.0.2", 1);
    std::string expected = "Context '/app': 1" + line + "10.0.0.2])\n";
    EXPECT_EQ(errors.text(), expected);
    make("10.0.0.2", 10);
    make("10.0.0.3", 7);
    clock.advance(SessionManager::AddressLineInterval - 1);
    make("10.0.0.2", 1);
    EXPECT_EQ(errors.text(), expected) << "within the minute the count waits, whichever the address";
    clock.advance(1);
    make("10.0.0.3", 1);
    expected += "Context '/app': 15" + line + "10.0.0.3])\n";
    EXPECT_EQ(errors.text(), expected);
    make("10.0.0.2", 2);
    manager_->stop();
    expected += "Context '/app': 2" + line + "10.0.0.2])\n";
    EXPECT_EQ(errors.text(), expected);
}

// The limit in force is never more than half the table, so no account fills it.
TEST_F(SessionManagerTest, UserLimitIsAtMostHalfTheTable) {
    const struct {
        int table, perUser, inForce;
    } cases[] = {{4096, 50, 50}, {60, 50, 30}, {3, 50, 1}, {1, 50, 1}, {1000, 2, 2}};
    for (const auto &c : cases) {
        manager_->setMaxActiveSessions(c.table);
        manager_->setMaxSessionsPerUser(c.perUser);
        EXPECT_EQ(manager_->getUserLimit(), c.inForce) << c.table << " " << c.perUser;
    }
    EXPECT_TRUE(raises<AssertException>([&] { manager_->setMaxSessionsPerUser(0); }, "sessions>0"));
}

} // namespace
