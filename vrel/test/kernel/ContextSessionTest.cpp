// Sessions of a context as requests use them: the cookie sent with a new session only, the id found
// again from the cookie or the ";vsessionid=" path parameter, each request's access recorded, the
// references a request holds released at its end, the limit answered with no session, and the
// time-outs of web.xml and server.xml.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <sys/stat.h>

#include "../support/HttpExchange.hpp"
#include "../support/ErrorCapture.hpp"
#include "../support/SessionClock.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/HttpSession.hpp"
#include "container/Wiring.hpp"
#include "kernel/Context.hpp"
#include "kernel/SessionManager.hpp"
#include "kernel/Wrapper.hpp"
#include "store/Principal.hpp"

using namespace vrel;

namespace {

// Writes the string's bytes to the response's output stream; count sends both of its possible
// answers this way.
void print(HttpResponse *response, const std::string &text) { response->getOutputStream()->write(text.data(), text.size()); }

// Counts the requests of its session: "n=<count> id=<session id>", or "no session".
void count(HttpRequest *request, HttpResponse *response) {
    // Passing true asks for a session to be made when the request brings none. A null return is
    // what a full manager and a context without a manager give, and the handler then answers "no
    // session" instead of a count.
    HttpSession *session = request->getSession(true);
    if (!session) {
        print(response, "no session");
        return;
    }
    // A value below zero is read as "no count yet": the first request stores 1, and each later one
    // stores the read value plus one, so a session's requests give n=1, n=2, n=3 in turn.
    int n = session->getIntAttribute("n");
    session->setAttribute("n", "%d", n < 0 ? 1 : n + 1);
    // The count is read back from the session, not taken from n, so the body shows what the
    // session holds.
    print(response, "n=" + std::to_string(session->getIntAttribute("n")) + " id=" + session->getId());
}

// Test fixture: a context "/app" whose Count servlet is on "/count", with its session manager made
// before any test starts it. Each test calls start itself, so a time-out or a limit can be set
// first.
struct SessionContext {
    // Declared before context, so it is made first and removed after the context that uses it as
    // its doc base.
    test::TempDir docBase;
    Context context;
    // The manager returned by activateSessionManager; the first test checks that getSessionManager
    // and a second activation both return this same pointer.
    SessionManager *manager;

    // When web.xml text is given, it is written to WEB-INF/web.xml before the context starts, so
    // start reads its session-config.
    explicit SessionContext(const char *webXml = nullptr) {
        if (webXml) {
            mkdir(docBase.file("WEB-INF").c_str(), 0755);
            test::writeFile(docBase.file("WEB-INF/web.xml"), webXml);
        }
        Wiring::equip(&context);
        context.setContextPath("/app");
        context.setDocBase(docBase.path().c_str());
        context.createServlet("Count", "/count")->setDoGet(count);
        // Activated before start, so the limit test can set the maximum on the manager before any
        // session exists.
        manager = context.activateSessionManager();
    }
    ~SessionContext() {
        // Runs on every scope exit, including for a context whose start threw, as in the zero
        // time-out case.
        context.stop();
    }

    // An empty cookie sends no Cookie header at all, so a request without a session is get(uri).
    // Both request and response get the context before invoke, and after finish the tests read the
    // exchange's head and body.
    std::unique_ptr<test::Exchange> get(const std::string &uri, const std::string &cookie = "") {
        auto X = test::exchange("GET " + uri + " HTTP/1.1\r\nHost: example\r\n" +
                                (cookie.empty() ? "" : "Cookie: vsessionid=" + cookie + "\r\n") + "\r\n");
        X->request->setContext(&context);
        X->response->setContext(&context);
        context.invoke(X->request, X->response);
        X->finish();
        return X;
    }

    // Takes everything after " id=", e.g. "n=2 id=abc" gives "abc". A body without it, such as "no
    // session", gives "".
    static std::string idOf(const test::Exchange &X) {
        size_t at = X.body.find(" id=");
        return at == std::string::npos ? "" : X.body.substr(at + 4);
    }
};

TEST(ContextSession, CookieOnlyWithTheNewSessionAndTheIdFoundAgain) {
    SessionContext app;
    app.context.start();
    EXPECT_EQ(app.context.getSessionManager(), app.manager);
    // A second activation returns the existing manager instead of making another.
    EXPECT_EQ(app.context.activateSessionManager(), app.manager) << "made once";

    auto first = app.get("/app/count");
    std::string id = SessionContext::idOf(*first);
    // The id is expected to be 32 characters long; its format beyond that is not checked.
    ASSERT_EQ(id.size(), 32u) << first->body;
    EXPECT_NE(first->head.find("Set-Cookie: vsessionid=" + id + "; Path=/app; HttpOnly; SameSite=strict\r\n"),
              std::string::npos)
        << first->head;

    auto second = app.get("/app/count", id);
    EXPECT_EQ(second->body, "n=2 id=" + id);
    EXPECT_EQ(second->head.find("Set-Cookie"), std::string::npos) << second->head;
    // The ";vsessionid=" path parameter finds the same session with no Cookie header, and sends no
    // Set-Cookie either.
    auto third = app.get("/app/count;vsessionid=" + id);
    EXPECT_EQ(third->body, "n=3 id=" + id);
    EXPECT_EQ(third->head.find("Set-Cookie"), std::string::npos);

    // An unknown id gives a new session with its own cookie.
    auto other = app.get("/app/count", "0123456789abcdef0123456789abcdef");
    std::string otherId = SessionContext::idOf(*other);
    EXPECT_NE(otherId, id);
    EXPECT_EQ(other->body, "n=1 id=" + otherId);
    EXPECT_NE(other->head.find("Set-Cookie: vsessionid=" + otherId), std::string::npos);

    // findSession returns a Ref that holds one reference, so a count of 1 means that only this
    // test holds the session.
    Ref<HttpSession> session = app.manager->findSession(id.c_str());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->refcount(), 1) << "the requests gave their references back";
    // The test's reference is dropped before counting, so it keeps nothing alive.
    session.reset();
    // Two sessions exist here, but the active count is 1: the one made for the unknown id has been
    // used by a single request.
    EXPECT_EQ(app.context.getActiveSessions(), 1) << "the other one is still new";
}

TEST(ContextSession, EachRequestRecordsItsAccess) {
    // The clock starts at 1000 s, so the accesses below fall at 1000, 1002 and 1004.
    SessionClock clock(1000);
    SessionContext app;
    app.context.setSessionTimeout(3);
    app.context.start();
    std::string id = SessionContext::idOf(*app.get("/app/count"));
    // Used at 0, 2 and 4 s with a 3 s time-out: counted from the latest access, it lives on.
    for (int n : {2, 3}) {
        clock.advance(2);
        EXPECT_EQ(app.get("/app/count", id)->body, "n=" + std::to_string(n) + " id=" + id);
    }
    Ref<HttpSession> session = app.manager->findSession(id.c_str());
    ASSERT_NE(session, nullptr);
    // The latest access is 1004, and the last accessed time is the access before it, 1002.
    EXPECT_EQ(session->getThisAccessedTime(), 1004);
    EXPECT_EQ(session->getLastAccessedTime(), 1002);
    session.reset();
    // The clock moves to 1007, 3 s after the latest access at 1004. A gap equal to the 3 s
    // time-out already counts as expired.
    clock.advance(3);
    auto expired = app.get("/app/count", id);
    EXPECT_NE(SessionContext::idOf(*expired), id) << "expired: a new session";
    EXPECT_EQ(app.manager->findSession(id.c_str()), nullptr);
}

TEST(ContextSession, LimitAnsweredWithNoSession) {
    SessionContext app;
    // Set on the manager before start, with a maximum of one active session.
    app.manager->setMaxActiveSessions(1);
    app.context.start();
    // Collects the error text logged while it lives; the refusal is expected to log exactly one
    // line.
    ErrorCapture errors;
    // Two users log in, one on each session as it is made (the address holds one session without a
    // login at most), and come back: sessions in use, and no user holds more than one to give way to a
    // new session.
    std::vector<Ref<Principal>> users = {Ref<Principal>(new Principal("user", "x")), Ref<Principal>(new Principal("other", "x"))};
    std::vector<std::string> ids;
    for (Ref<Principal> &user : users) {
        // A cookieless request makes a new session each time. Its principal is set at once, before
        // the next one is made.
        std::string id = SessionContext::idOf(*app.get("/app/count"));
        ASSERT_FALSE(id.empty());
        Ref<HttpSession> session = app.manager->findSession(id.c_str());
        ASSERT_TRUE(session);
        // The session gets a plain pointer; the Ref in users keeps the Principal alive for the
        // rest of the test.
        session->setPrincipal(user.get());
        session.reset();
        ids.push_back(id);
    }
    const std::string a = ids[0];
    for (const std::string &id : ids)
        EXPECT_EQ(app.get("/app/count", id)->body, "n=2 id=" + id);
    auto refused = app.get("/app/count");
    // The manager refuses a third session. getSession(true) returns null, and no Set-Cookie is
    // sent.
    EXPECT_EQ(refused->body, "no session");
    EXPECT_EQ(refused->head.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(app.get("/app/count", a)->body, "n=3 id=" + a) << "sessions made before still serve";
    EXPECT_EQ(errors.text(), "Reached maximum allowed active Sessions (1) for Context '/app'\n");
    for (Ref<Principal> &user : users)
        user->purge(); // the sessions' last references delete them
}

TEST(ContextSession, TimeOutsOfWebXmlAndServerXml) {
    const char *webXml = "<web-app><session-config><session-timeout>120</session-timeout></session-config></web-app>";
    {
        SessionContext app(webXml);
        app.context.start();
        // 120 comes from web.xml's session-timeout, since nothing was set on the context.
        EXPECT_EQ(app.manager->getMaxInactiveInterval(), 120);
    }
    {
        SessionContext app(webXml);
        // The time-out set on the context before start overrides web.xml's 120.
        app.context.setSessionTimeout(45);
        app.context.setSaveSessions(false);
        app.context.start();
        EXPECT_EQ(app.manager->getMaxInactiveInterval(), 45) << "server.xml wins";
    }
    SessionContext zero("<web-app><session-config><session-timeout>0</session-timeout></session-config></web-app>");
    // rfind with position 0 only finds a match at the start, so this checks that the message
    // begins with "interval>0 in '". A zero time-out is refused when start runs.
    EXPECT_EQ(raised<ConfigException>([&] { zero.context.start(); }).rfind("interval>0 in '", 0), 0u);
}

// No manager is ever activated here, so getSession(true) returns null, and both session counts
// read 0.
TEST(ContextSession, NoSessionsWithoutAManager) {
    Context context;
    Wiring::equip(&context);
    context.setContextPath("/plain");
    context.createServlet("Count", "/count")->setDoGet(count);
    auto X = test::exchange("GET /plain/count HTTP/1.1\r\nHost: example\r\n\r\n");
    X->request->setContext(&context);
    X->response->setContext(&context);
    context.invoke(X->request, X->response);
    X->finish();
    EXPECT_EQ(X->body, "no session");
    EXPECT_EQ(context.getActiveSessions(), 0);
    EXPECT_EQ(context.getMaxActiveSessions(), 0);
}

} // namespace
