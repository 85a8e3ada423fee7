// Sessions through vrel-testd as browsers use them: the cookie given once, the id carried back in a
// cookie or a ";vsessionid=" path parameter, anonymous sessions giving way at the limit, only the
// Secure cookie taken on HTTPS, a session kept alive by use within its time-out, and sessions saved
// at SIGTERM into the database and found again after the next start, with only the SHA-256 of their
// ids stored.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "../support/SchemaTables.hpp"
#include "marlo/ResultSet.hpp"
#include "../support/Testd.hpp"
#include "ssl/Crypto.hpp"

using namespace vrel::test;

namespace {

struct Answer {
    std::string head, body;
    bool has(const std::string &text) const { return head.find(text) != std::string::npos; }
    std::string id() const {
        size_t at = body.find("id: ");
        return at == std::string::npos ? "" : body.substr(at + 4, body.find('\n', at) - at - 4);
    }
};

Answer get(Testd &server, const std::string &path, const std::string &cookie = "") {
    std::string answer = server.exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                                         (cookie.empty() ? "" : "Cookie: vsessionid=" + cookie + "\r\n") + "\r\n");
    size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos)
        return {answer, ""};
    return {answer.substr(0, at + 2), answer.substr(at + 4)};
}

/** The /app context of "localhost" with sessions, and what else is given. */
TestdConfig sessions(int max, const std::string &more = "") {
    TestdConfig config;
    config.app = " maxActiveSessions=\"" + std::to_string(max) + "\"" + more;
    return config;
}

void expectCleanStop(Testd &server) {
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(server.output().find("Sanitizer"), std::string::npos) << server.output();
}

TEST(SessionServer, CookieGivenOnceAndTheIdCarriedBack) {
    Testd server(sessions(10));
    Answer first = get(server, "/app/session");
    std::string id = first.id();
    ASSERT_EQ(id.size(), 32u) << first.head << first.body;
    EXPECT_TRUE(first.has("Set-Cookie: vsessionid=" + id + "; Path=/app; HttpOnly; SameSite=strict\r\n")) << first.head;
    EXPECT_NE(first.body.find("attribute hits: 1\n"), std::string::npos) << first.body;

    Answer second = get(server, "/app/session?name=color&value=blue", id);
    EXPECT_EQ(second.id(), id);
    EXPECT_FALSE(second.has("Set-Cookie")) << second.head;
    EXPECT_NE(second.body.find("attribute hits: 2\nattribute color: blue\n"), std::string::npos) << second.body;
    Answer third = get(server, "/app/session;vsessionid=" + id);
    EXPECT_EQ(third.id(), id);
    EXPECT_FALSE(third.has("Set-Cookie"));
    EXPECT_NE(third.body.find("attribute hits: 3\n"), std::string::npos) << third.body;

    // The default context has no sessions; another id gets a session of its own.
    EXPECT_NE(get(server, "/session").body.find("no session"), std::string::npos);
    EXPECT_NE(get(server, "/app/session", "0123456789abcdef0123456789abcdef").id(), id);
    expectCleanStop(server);
}

// At the limit, sessions nobody logged in to give way to new ones, oldest first, so anonymous
// clients never lock anyone out; nothing is refused. (With sessions of users in use, the limit
// refuses: Login.LimitOfSessionsInUse.)
TEST(SessionServer, AnonymousSessionsGiveWayAtTheLimit) {
    Testd server(sessions(2));
    std::vector<std::string> ids;
    for (int i = 0; i < 6; i++) {
        ids.push_back(get(server, "/app/session").id());
        EXPECT_EQ(ids.back().size(), 32u) << i;
    }
    Answer kept = get(server, "/app/session", ids.back());
    EXPECT_EQ(kept.id(), ids.back()) << "the newest is still there";
    EXPECT_NE(kept.body.find("attribute hits: 2\n"), std::string::npos) << kept.body;
    EXPECT_NE(get(server, "/app/session", ids.front()).id(), ids.front()) << "the oldest gave way";
    expectCleanStop(server);
    EXPECT_EQ(server.errorLog().find("Reached maximum allowed active Sessions"), std::string::npos) << server.errorLog();
}

// On HTTPS the session cookie is written "__Secure-vsessionid", which a browser sends only over TLS;
// a plain "vsessionid" there may have been planted (over plain HTTP, or by a sibling domain) and is
// never taken, whatever its place in the header.
TEST(SessionServer, OnHttpsOnlyTheSecureCookieCounts) {
    Testd server(sessions(10));
    std::string plain = get(server, "/app/session").id();
    ASSERT_EQ(plain.size(), 32u);
    auto secureGet = [&](const std::string &cookie) {
        std::vector<std::string> args = {"-k", "-D", "-"};
        if (!cookie.empty())
            args.insert(args.end(), {"-H", "Cookie: " + cookie});
        args.push_back(server.url("/app/session", true));
        Reply reply(server.curl(args));
        size_t at = reply.body.find("id: ");
        return at == std::string::npos ? reply.head + reply.body : reply.body.substr(at + 4, 32);
    };
    Reply first(server.curl({"-k", "-D", "-", server.url("/app/session", true)}));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.head, m, std::regex("Set-Cookie: __Secure-vsessionid=([0-9a-f]{32}); Path=/app; Secure;")))
        << first.head;
    std::string secure = m[1];
    EXPECT_EQ(secureGet("vsessionid=" + plain + "; __Secure-vsessionid=" + secure), secure);
    EXPECT_EQ(secureGet("__Secure-vsessionid=" + secure + "; vsessionid=" + plain), secure);
    std::string fresh = secureGet("vsessionid=" + plain);
    EXPECT_EQ(fresh.size(), 32u) << fresh;
    EXPECT_NE(fresh, plain);
    EXPECT_NE(fresh, secure);
    EXPECT_EQ(get(server, "/app/session", plain).id(), plain) << "over plain HTTP the plain cookie still counts";
    expectCleanStop(server);
}

// Used at 0, 2 and 4 s with a 3 s time-out, the session lives: idle time counts from the latest
// access. Session times are whole seconds, so the first request goes out early in a second, which
// keeps each two-second step two seconds on the server's clock too.
TEST(SessionServer, KeptAliveByUseWithinItsTimeOut) {
    Testd server(sessions(10, " sessionTimeout=\"3\""));
    waitUntil([] {
        struct timeval now;
        gettimeofday(&now, nullptr);
        return now.tv_usec < 200000;
    });
    auto start = std::chrono::steady_clock::now();
    std::string id = get(server, "/app/session").id();
    ASSERT_FALSE(id.empty());
    for (int step : {1, 2}) {
        std::this_thread::sleep_until(start + std::chrono::seconds(2 * step));
        Answer answer = get(server, "/app/session", id);
        EXPECT_EQ(answer.id(), id) << "at " << 2 * step << " s";
        EXPECT_NE(answer.body.find("attribute hits: " + std::to_string(step + 1) + "\n"), std::string::npos) << answer.body;
    }
    expectCleanStop(server);
}

TEST(SessionServer, SavedAtStopAndFoundAfterTheNextStart) {
    TempDir data;
    std::string file = data.file("corvan.db");
    {
        marlo::ConnectionPool pool("sqlite://" + file);
        pool.start();
        marlo::Connection db = pool.getConnectionOrException();
        makeTables(db, "sqlite", {"session", "users", "roles", "userroles"});
    }
    TestdConfig config = sessions(10, " saveSessions=\"true\"");
    config.realm = "   <Realm url=\"sqlite://" + file + "\"/>\n";
    Testd server(config);
    std::string id = get(server, "/app/session?name=color&value=blue%3Bgreen").id();
    ASSERT_EQ(id.size(), 32u);
    get(server, "/app/session?name=shape&value=round", id); // no longer new: kept at stop
    std::string once = get(server, "/app/session").id();      // new, never used again: not kept
    expectCleanStop(server);

    {
        marlo::ConnectionPool pool("sqlite://" + file);
        pool.start();
        marlo::Connection db = pool.getConnectionOrException();
        marlo::ResultSet &rows = db.executeQuery("SELECT id, context, authtype, principal, data FROM session");
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(std::string(rows.getString(1)), vrel::Crypto::sha256(id.c_str()));
        EXPECT_STREQ(rows.getString(2), "/app");
        int size = 0;
        const char *data = (const char *)rows.getBlob(5, &size);
        EXPECT_EQ(std::string(data, (size_t)size), "5:color;10:blue;green;4:hits;1:2;5:shape;5:round;");
        EXPECT_FALSE(rows.next()) << "one session stored";
    }
    for (const char *part : {"", "-wal"}) {
        std::string bytes = readFile(file + part);
        EXPECT_EQ(bytes.find(id), std::string::npos) << "the id itself is in corvan.db" << part;
        EXPECT_EQ(bytes.find(once), std::string::npos);
    }

    server.start();
    Answer back = get(server, "/app/session", id);
    EXPECT_EQ(back.id(), id);
    EXPECT_FALSE(back.has("Set-Cookie")) << "the browser has its cookie from before";
    EXPECT_NE(back.body.find("attribute color: blue;green\nattribute hits: 3\nattribute shape: round\n"), std::string::npos)
        << back.body;
    EXPECT_NE(get(server, "/app/session", once).id(), once) << "the unused session was not kept";
    expectCleanStop(server);
}

} // namespace
