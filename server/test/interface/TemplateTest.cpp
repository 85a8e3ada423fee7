// The request template through the running server on each dialect, with the probe servlet
// (servlets/probe.cpp) as the interface servlet: every failure of the template in JSON and in page mode,
// the page values, the input-field check, the lent connection, the /api/2 twin, and a failure after
// part of the body went out, which must break the transfer instead of ending it as a 200.
#include <gtest/gtest.h>

#include <string>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class Template : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        installProbe();
        addUser(1001, "viewer", {2});
        home->start();
    }
};

// What the probe is asked and what it must answer: the status and the message, as the error object
// holds it in JSON mode and as the error page shows it otherwise.
struct Failure {
    const char *what;
    const char *user; // "stranger": a user of the realm that the server's cache does not know
    bool post;
    const char *path;
    int status;
    const char *message; // a prefix where the rest comes from the database library
    bool prefix;
};

const Failure Failures[] = {
    {"no authenticated user", "stranger", false, "/probe/service", 500, "ServletException: Cannot get authenticated user", false},
    {"administrators only", "viewer", false, "/probe/service?admin=1&raise=IOException", 403, "Permission denied", false},
    {"no server page", "admin", false, "/probe/page?template=/no/such.csp", 500, "ServletException: Cannot load server page", false},
    {"no connection", "admin", false, "/probe/data?exhaust=1", 500, "SQLException: Connection not available -- ", true},
    {"ServletException", "admin", false, "/probe/service?raise=ServletException&message=m", 500, "ServletException: m", false},
    {"IOException", "admin", false, "/probe/data?raise=IOException&message=m", 500, "IOException: m", false},
    {"AssertException", "admin", false, "/probe/service?raise=AssertException&message=m", 500, "AssertException: m", false},
    {"NumberFormatException", "admin", false, "/probe/service?raise=Number&message=x12", 500, "NumberFormatException: ", true},
    {"MemoryException", "admin", false, "/probe/service?raise=MemoryException&message=m", 500, "MemoryException: m", false},
    {"SQLException", "admin", false, "/probe/data?raise=SQLException&message=m", 500, "SQLException: m", false},
    {"check raises", "admin", false, "/probe/service?check=raise", 500, "ServletException: check: refused", false},
    {"page service raises", "admin", false, "/probe/page?template=/probe/page.csp&raise=IOException&message=m", 500, "IOException: m", false},
    {"quote in a message", "admin", false, "/probe/service?raise=ServletException&message=a%22b%3Cc%3E", 500,
     "ServletException: a&#34;b&lt;c&gt;", false},
    {"unknown POST suffix", "admin", true, "/probe/nothing", 404, "No such service", false},
};

TEST_P(Template, EachFailureInJsonAndPageMode) {
    WebClient admin = client(), viewer = client("viewer");
    // Known to the realm, not to the running server's cache of users.
    execute("INSERT INTO users (id, uname, password, fullname, refresh) SELECT 1002, 'stranger', password, 's', 0 "
            "FROM users WHERE uname='admin'");
    WebClient stranger = client("stranger");
    for (const Failure &f : Failures) {
        WebClient &c = std::string(f.user) == "viewer" ? viewer : std::string(f.user) == "stranger" ? stranger : admin;
        for (bool json : {true, false}) {
            SCOPED_TRACE(std::string(f.what) + (json ? " (JSON)" : " (page)"));
            std::string path = f.path;
            // The unknown suffix is always answered as JSON.
            if (json && std::string(f.what) != "unknown POST suffix")
                path += path.find('?') == std::string::npos ? "?json=1" : "&json=1";
            else if (!json && std::string(f.what) == "unknown POST suffix")
                continue;
            Reply r = f.post ? c.post(path) : c.get(path);
            EXPECT_EQ(r.exit, 0);
            EXPECT_EQ(r.status, f.status) << r.body;
            if (json) {
                JsonText j = this->json(r.body);
                ASSERT_TRUE(j.ok()) << j.error() << "\n" << r.body;
                std::string error = j.str("/error");
                if (f.prefix)
                    EXPECT_EQ(error.substr(0, strlen(f.message)), f.message) << error;
                else
                    EXPECT_EQ(error, f.message);
                EXPECT_EQ(j.size(""), -1);
                EXPECT_EQ(r.body.find("\"ok\""), std::string::npos) << "the service ran: " << r.body;
                EXPECT_NE(r.head.find("Content-Type: text/plain"), std::string::npos) << r.head;
            } else {
                EXPECT_NE(r.body.find(f.message), std::string::npos) << r.body;
                EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos) << r.head;
            }
        }
    }
    // Where the quote came from: the raw character never reaches either answer.
    Reply r = admin.get("/probe/service?json=1&raise=ServletException&message=%22");
    EXPECT_EQ(r.body, "{\"error\":\"ServletException: &#34;\"}");
}

TEST_P(Template, ServiceRunsWithUserAndConnectionAndTwinPathsAgree) {
    WebClient admin = client(), viewer = client("viewer");
    Reply plain = admin.get("/probe/service?json=1"), twin = admin.get("/api/2/probe/service?json=1");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "{\"ok\":true,\"userid\":7,\"connection\":false}");
    EXPECT_EQ(twin.body, plain.body);
    EXPECT_EQ(admin.get("/probe/data?json=1").body, "{\"ok\":true,\"userid\":7,\"connection\":true}");
    EXPECT_EQ(viewer.get("/api/2/probe/data?json=1").body, "{\"ok\":true,\"userid\":1001,\"connection\":true}");
    // The pool got every lent connection back: as many requests again as it has connections still work.
    for (int i = 0; i < 25; i++)
        ASSERT_EQ(admin.get("/probe/data?json=1").status, 200) << i;
    // Unsent output is dropped, and a gzip stream with it: the error goes out whole and plain.
    for (const char *gzip : {"0", "1"}) {
        Reply r = admin.get(std::string("/probe/service?json=1&print=1000&raise=IOException&message=late&gzip=") + gzip,
                            {"-H", "Accept-Encoding: gzip"});
        EXPECT_EQ(r.status, 500) << gzip;
        EXPECT_EQ(r.body, "{\"error\":\"IOException: late\"}") << gzip;
        EXPECT_EQ(r.head.find("Content-Encoding"), std::string::npos) << r.head;
    }
}

TEST_P(Template, PagesGetTheirValues) {
    WebClient admin = client(), viewer = client("viewer");
    EXPECT_EQ(admin.get("/probe/page?template=/probe/page.csp&value=v1").body, "probe page user=7 admin=1 value=v1 error=\n");
    EXPECT_EQ(viewer.get("/api/2/probe/page?template=/probe/page.csp").body, "probe page user=1001 admin=0 value= error=\n");
    // A GET with an unknown end renders the servlet's default page; a POST is answered 404.
    EXPECT_EQ(viewer.get("/probe/whatever").body, "probe index user=1001 admin=0\n");
    EXPECT_EQ(admin.post("/probe/whatever").status, 404);
    // doPost: a check that says no renders the page with Has_Error; one that passes redirects.
    Reply refused = admin.post("/probe/post?template=/probe/page.csp&check=false");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, "probe page user=7 admin=1 value= error=true\n");
    Reply done = admin.post("/probe/post?redirect=/done&check=fields&name=ok");
    EXPECT_EQ(done.status, 302);
    EXPECT_NE(done.head.find("Location: "), std::string::npos) << done.head;
    EXPECT_NE(done.head.find("/done\r\n"), std::string::npos) << done.head;
    // do_: page, connection and service together.
    EXPECT_EQ(admin.get("/probe/do?template=/probe/page.csp&value=both").body, "probe page user=7 admin=1 value=both error=\n");
}

TEST_P(Template, InputFieldCheck) {
    WebClient admin = client();
    const struct {
        const char *query;
        const char *error; // null: passes
    } cases[] = {
        {"", "name: require a value."},
        {"&name=", "name: require a value."},
        {"&name=abcdef", "name: Input too long (max 5 characters)"},
        {"&name=abcde&note=abcd", "note: Input too long (max 3 characters)"},
        // the walk goes in table order: the first bad row speaks
        {"&name=abcdef&note=abcd", "name: Input too long (max 5 characters)"},
        {"&name=abcde&note=", nullptr},
        // characters, not bytes
        {"&name=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", nullptr},
    };
    for (const auto &c : cases) {
        Reply r = admin.get(std::string("/probe/service?json=1&check=fields") + c.query);
        if (c.error) {
            EXPECT_EQ(r.status, 500) << c.query;
            EXPECT_EQ(r.body, std::string("{\"error\":\"ServletException: ") + c.error + "\"}") << c.query;
        } else {
            EXPECT_EQ(r.status, 200) << c.query << r.body;
        }
    }
}

// Past the first flush (8192 bytes) the status line is out: the failure must not end as a 200 with cut
// JSON and an error object behind it. The connection breaks and the access log has no line for it.
TEST_P(Template, RaiseAfterTwentyThousandBytesBreaksTheConnection) {
    WebClient admin = client();
    // Compressed, 20,000 bytes may all wait inside the compressor: nothing is sent, and the error is
    // answered whole. Ten times as much is past the first flush however it compresses.
    const struct {
        const char *query;
        bool gzip;
    } variants[] = {{"/probe/service?json=1&print=20000", false},
                    {"/probe/service?json=1&gzip=1&print=200000", true},
                    {"/probe/page?template=/probe/page.csp&print=20000", false},
                    {"/probe/page?template=/probe/page.csp&print=200000", true}};
    for (const auto &v : variants) {
        SCOPED_TRACE(v.query);
        std::vector<std::string> accept;
        if (v.gzip)
            accept = {"-H", "Accept-Encoding: gzip"};
        std::string path = std::string(v.query) + "&raise=IOException&message=late";
        Reply r = admin.get(path, accept);
        EXPECT_NE(r.exit, 0) << "a whole transfer: " << r.head;
        EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << r.head;
        EXPECT_EQ(r.body.find("IOException"), std::string::npos);
        EXPECT_EQ(r.body.find("{\"error\""), std::string::npos);
        // The same request without the raise is whole.
        Reply whole = admin.get(v.query, accept);
        EXPECT_EQ(whole.exit, 0);
        EXPECT_EQ(whole.status, 200);
    }
    EXPECT_TRUE(waitUntil([&] { return home->errorLog().find("response cut off after") != std::string::npos; }, 10))
        << home->errorLog();
    // The server goes on serving.
    EXPECT_EQ(admin.get("/probe/service?json=1").status, 200);
    std::string access = vrel::test::readFile(home->home.file("logs/access.log"));
    EXPECT_EQ(access.find("raise=IOException&message=late HTTP/1.1\" 200"), std::string::npos) << access;
}

INSTANTIATE_TEST_SUITE_P(Dialects, Template, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
