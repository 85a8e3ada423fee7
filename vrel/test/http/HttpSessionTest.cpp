// Sessions alone: attributes and their stored blob, expiry counted from the latest access, and the
// references a session keeps to its principal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/SessionClock.hpp"
#include "store/Principal.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/HttpSession.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "util/Arena.hpp"

using namespace vrel;

namespace {

class HttpSessionTest : public ::testing::Test {
protected:
    // The request arena is set before the session is made, since getAttribute copies values into
    // it. TearDown releases the session before the manager and clears the arena last.
    void SetUp() override {
        Arena::setRequestArena(&requestArena_);
        manager_ = std::make_unique<SessionManager>(context_.getArena(), &context_);
        session_ = manager_->createSession();
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        session_.reset();
        manager_.reset();
        Arena::setRequestArena(nullptr);
    }

    // Collects every name and value, in stored order, through the session's map callback. The
    // captureless lambda converts to a function pointer, and the vector travels as the void
    // pointer.
    std::vector<std::pair<std::string, std::string>> attributes() {
        std::vector<std::pair<std::string, std::string>> all;
        session_->map([](const char *name, const char *value, void *out) {
            static_cast<std::vector<std::pair<std::string, std::string>> *>(out)->emplace_back(name, value);
        }, &all);
        return all;
    }

    Arena requestArena_;
    Context context_;
    std::unique_ptr<SessionManager> manager_;
    Ref<HttpSession> session_;
};

TEST_F(HttpSessionTest, NewSession) {
    EXPECT_EQ(strlen(session_->getId()), 32u);
    // The id holds only lowercase hex digits.
    EXPECT_EQ(std::string(session_->getId()).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(session_->isNew());
    EXPECT_TRUE(session_->isValid());
    EXPECT_FALSE(session_->isPersistent());
    EXPECT_EQ(session_->getMaxInactiveInterval(), SessionManager::DefaultMaxInactiveInterval);
    EXPECT_EQ(session_->getAuthType(), nullptr);
    EXPECT_EQ(session_->getPrincipal(), nullptr);
    EXPECT_EQ(session_->refcount(), 1) << "the creator's reference";
    // No attribute has been set yet, so the session is not dirty.
    EXPECT_FALSE(session_->isDirty());
}

TEST_F(HttpSessionTest, Attributes) {
    // Values are formatted printf-style, and each set marks the session dirty.
    session_->setAttribute("user.name", "%s-%d", "x", 7);
    session_->setAttribute("count", "%d", 42);
    session_->setAttribute("empty", "%s", "");
    EXPECT_TRUE(session_->isDirty());
    EXPECT_STREQ(session_->getAttribute("user.name"), "x-7");
    EXPECT_EQ(session_->getIntAttribute("count"), 42);
    // An empty value and a missing one both give -1.
    EXPECT_EQ(session_->getIntAttribute("empty"), -1);
    EXPECT_EQ(session_->getIntAttribute("missing"), -1);
    EXPECT_EQ(session_->getAttribute("missing"), nullptr);
    EXPECT_EQ(session_->getAttribute(nullptr), nullptr);
    EXPECT_FALSE(session_->hasAttribute(nullptr));

    session_->setAttribute("count", "%d", 43); // replaced in place, order kept
    session_->setAttribute("USER.other", "y");
    session_->setAttribute("plain", "z");
    using V = std::vector<std::pair<std::string, std::string>>;
    // A replaced value keeps its place, and new names go to the end.
    EXPECT_EQ(attributes(), (V{{"user.name", "x-7"}, {"count", "43"}, {"empty", ""}, {"USER.other", "y"}, {"plain", "z"}}));

    // A null value removes the attribute.
    session_->setAttribute("plain", nullptr);
    EXPECT_FALSE(session_->hasAttribute("plain"));
    // The prefix match ignores case: "user." takes both "user.name" and "USER.other".
    session_->removeAttributeNames("user.");
    EXPECT_EQ(attributes(), (V{{"count", "43"}, {"empty", ""}}));
    session_->removeAttribute("count");
    // A null name removes nothing.
    session_->removeAttribute(nullptr);
    EXPECT_EQ(attributes(), (V{{"empty", ""}}));
    session_->removeAttributes();
    EXPECT_TRUE(attributes().empty());
}

// getAttribute hands out a copy in the request arena, so replacing the value later leaves the copy
// as it was.
TEST_F(HttpSessionTest, ValueIsCopiedIntoTheRequestArena) {
    session_->setAttribute("a", "first");
    const char *value = session_->getAttribute("a");
    session_->setAttribute("a", "second");
    EXPECT_STREQ(value, "first");

    // Without a request arena there is nowhere to copy to. The answer is nullptr, and an
    // AssertException from HttpSession_getAttribute goes to the error output that ErrorCapture
    // collects.
    Arena::setRequestArena(nullptr);
    ErrorCapture errors;
    EXPECT_EQ(session_->getAttribute("a"), nullptr);
    EXPECT_TRUE(errors.contains("AssertException: ")) << errors.text();
    EXPECT_TRUE(errors.contains(" in HttpSession_getAttribute()\n")) << errors.text();
}

TEST_F(HttpSessionTest, InvalidSessionTakesNoAttributes) {
    session_->setAttribute("a", "1");
    // Once invalidated, the session ignores both setting and removing, and its creation time reads
    // -1.
    session_->invalidate();
    session_->setAttribute("b", "2");
    session_->removeAttribute("a");
    EXPECT_FALSE(session_->hasAttribute("b"));
    EXPECT_TRUE(session_->hasAttribute("a"));
    EXPECT_EQ(session_->getCreationTime(), -1);
}

TEST_F(HttpSessionTest, BlobRoundTrip) {
    session_->setAttribute("a", "x;y");
    session_->setAttribute("b", "1:2");
    // Each name and value is written as length, ':', bytes and ';', so ';' and ':' inside them
    // need no escaping: "x;y" becomes "3:x;y;".
    EXPECT_EQ(session_->attributeBlob(), "1:a;3:x;y;1:b;3:1:2;");
    session_->setAttribute("long:name;", "%s", std::string(1000, 'v').c_str());
    session_->setAttribute("e", "%s", "");
    std::string blob = session_->attributeBlob();

    Ref<HttpSession> copy = manager_->createSession();
    // A second session parses the blob and writes it out byte for byte the same.
    copy->parseAttributeBlob(blob.data(), blob.size());
    EXPECT_EQ(copy->attributeBlob(), blob);
    EXPECT_STREQ(copy->getAttribute("b"), "1:2");
    EXPECT_STREQ(copy->getAttribute("e"), "");
    copy.reset();
}

TEST_F(HttpSessionTest, IllegalBlobs) {
    // Each blob breaks the format in one way; the last carries a length too large to read.
    const char *blobs[] = {
        "3:ab;",        // the length runs past the name
        "1:a;",         // a name without a value
        "1:a;1:bb;",    // no ';' after the value
        "x:a;1:b;",     // no length
        ":a;1:b;",      // an empty length
        "1:a",          // cut short
        "1;a;1:b;",     // ';' in place of ':'
        "99999999999999999999999:a;1:b;",
    };
    for (const char *blob : blobs) {
        // A fresh session for each blob, so no attribute from an earlier one can be found.
        Ref<HttpSession> s = manager_->createSession();
        try {
            s->parseAttributeBlob(blob, strlen(blob));
            ADD_FAILURE() << "accepted " << blob;
        } catch (const IOException &e) {
            // Every failure is the same IOException, and the session is left without attributes.
            EXPECT_STREQ(e.message(), "Illegal format of Session data blob") << blob;
        }
        EXPECT_FALSE(s->hasAttribute("a")) << blob;
        s.reset();
    }
    // An empty blob is accepted and adds nothing.
    session_->parseAttributeBlob("", 0);
    EXPECT_TRUE(attributes().empty());
}

// Expiry counts from the latest access: used at 0, 2 and 4 s with a 3 s time-out, the session lives.
TEST_F(HttpSessionTest, ExpiryCountsFromTheLatestAccess) {
    // Sessions read the time from this clock, which starts at 1000, when s is created.
    SessionClock clock(1000);
    Ref<HttpSession> s = manager_->createSession();
    s->setMaxInactiveInterval(3);
    // Each access comes 2 s after the previous one, within the 3 s time-out. getLastAccessedTime
    // gives the access before, which is 1000 on the first round.
    for (int t : {1002, 1004, 1006}) {
        clock.set(t);
        ASSERT_TRUE(s->isValid()) << "at " << t;
        s->access();
        EXPECT_FALSE(s->isNew());
        EXPECT_EQ(s->getThisAccessedTime(), t);
        EXPECT_EQ(s->getLastAccessedTime(), t - 2);
    }
    // The last access was at 1006. At 1008, 2 s later, the session is still valid; at 1009, 3 s
    // later, it has expired.
    clock.set(1008);
    EXPECT_TRUE(s->isValid());
    clock.set(1009);
    EXPECT_FALSE(s->isValid());
    clock.set(1006);
    EXPECT_FALSE(s->isValid()) << "once expired, stays invalid";

    Ref<HttpSession> forever = manager_->createSession();
    // -1 turns expiry off: a billion seconds later the session is still valid.
    forever->setMaxInactiveInterval(-1);
    clock.advance(1000000000);
    EXPECT_TRUE(forever->isValid());
    forever.reset();
    s.reset();
}

TEST_F(HttpSessionTest, PrincipalReferences) {
    auto *first = new Principal("first", "x");
    auto *second = new Principal("second", "x");
    // Each principal starts at the test's own reference. setPrincipal adds the session's
    // reference, making 2, and acquirePrincipal adds one for the caller, making 3.
    first->increment(); // the test's own references
    second->increment();
    session_->setPrincipal(first);
    session_->setAuthType("BASIC");
    EXPECT_EQ(first->refcount(), 2);
    Ref<Principal> held = session_->acquirePrincipal();
    EXPECT_EQ(held, first);
    EXPECT_EQ(first->refcount(), 3);
    held.reset();
    // Replacing the principal releases the first, back to 1, and takes a reference to the second,
    // making 2.
    session_->setPrincipal(second);
    session_->setAuthType("FORM");
    EXPECT_EQ(first->refcount(), 1) << "the previous principal is released";
    EXPECT_EQ(second->refcount(), 2);
    EXPECT_STREQ(session_->getAuthType(), "FORM");
    session_->setAuthType(nullptr);
    EXPECT_EQ(session_->getAuthType(), nullptr);
    session_.reset(); // still valid: kept by the manager, principal still held
    EXPECT_EQ(second->refcount(), 2);
    manager_.reset(); // frees the session and its reference
    EXPECT_EQ(second->refcount(), 1);
    // The test gives back its own references once the session and manager no longer hold any.
    for (Principal *p : {first, second}) {
        p->purge();
        p->decrement();
    }
}

} // namespace
