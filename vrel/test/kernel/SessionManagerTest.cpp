// The session manager in memory: the limit of live sessions, lookups that never hand out an invalid
// session, reuse of sessions nobody came back for, and stop.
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

    Context context_;
    std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionManagerTest, LimitOfLiveSessions) {
    manager_->setMaxActiveSessions(2);
    std::vector<std::string> ids = {used(), used(), used()}; // the third is still made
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
    used();
    EXPECT_EQ(manager_->createSession(), nullptr);
    EXPECT_EQ(errors.text(), message + message) << "refusing again after a success is logged again";
}

TEST_F(SessionManagerTest, ExpiredUnreferencedSessionsMakeRoom) {
    SessionClock clock(1000);
    manager_->setMaxActiveSessions(1);
    manager_->setMaxInactiveInterval(10);
    used();
    used();
    EXPECT_EQ(manager_->createSession(), nullptr);
    clock.advance(10);
    Ref<HttpSession> s = manager_->createSession();
    ASSERT_NE(s, nullptr);
    s.reset();
    EXPECT_EQ(manager_->getActiveSessions(), 0) << "the fresh one is new, the old ones are gone";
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

} // namespace
