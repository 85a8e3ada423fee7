// The session servlet through the running server on each dialect, logged in as a browser is: the token
// that "/get" lists is the one pages get and no session id; values go in, come back and go out again
// without touching the token; what a session may keep is bounded; the changing routes take only POST.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class Session : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        home->start();
    }
    /** The number of members of the answer's object. */
    static int members(const JsonText &j) { return j.has("/{}") ? std::stoi(j.raw("/{}")) : -1; }
    JsonText values(const WebClient &c, const std::string &query = "") {
        Reply r = c.get("/session/get" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return json(r.body);
    }
};

TEST_P(Session, TokenAndValuesRoundTrip) {
    WebClient admin = client();
    JsonText first = values(admin);
    ASSERT_TRUE(first.ok()) << first.error();
    // The page's token, never the session id of the HttpOnly cookie.
    EXPECT_EQ(first.str("/CSRFToken"), admin.token);
    EXPECT_NE(first.str("/CSRFToken"), admin.cookie("vsessionid"));
    EXPECT_EQ(members(first), 1);

    // The token travels as a parameter of the put too, and is not kept as a value.
    Reply put = admin.post("/session/put", {"a=1", "b.x-y_z=two \"quoted\"\\ <b>", "CSRFToken=" + admin.token});
    EXPECT_EQ(put.status, 200) << put.body;
    JsonText both = values(admin);
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_EQ(members(both), 3);
    EXPECT_EQ(both.str("/a"), "1");
    EXPECT_EQ(both.str("/b.x-y_z"), "two \"quoted\"\\ <b>");
    EXPECT_EQ(both.str("/CSRFToken"), admin.token);
    // The API twin, and a put that replaces a value.
    EXPECT_EQ(admin.post("/api/2/session/put", {"a=3"}).status, 200);
    JsonText one = json(admin.get("/api/2/session/get?key=a&key=missing").body);
    EXPECT_EQ(members(one), 1);
    EXPECT_EQ(one.str("/a"), "3");
    EXPECT_EQ(json(admin.get("/session/get?key=CSRFToken").body).str("/CSRFToken"), admin.token);

    Reply removed = admin.post("/session/delete", {"key=a"});
    EXPECT_EQ(removed.status, 200) << removed.body;
    JsonText left = values(admin);
    EXPECT_FALSE(left.has("/a"));
    EXPECT_TRUE(left.has("/b.x-y_z"));
    // A delete of every value keeps the token, which still passes the check.
    EXPECT_EQ(admin.post("/session/delete").status, 200);
    JsonText none = values(admin);
    EXPECT_EQ(members(none), 1);
    EXPECT_EQ(none.str("/CSRFToken"), admin.token);
    EXPECT_EQ(admin.post("/session/delete", {"key=CSRFToken"}).status, 200);
    EXPECT_EQ(values(admin).str("/CSRFToken"), admin.token);
    EXPECT_EQ(admin.post("/session/put", {"c=1"}).status, 200);
    // The session id is no token.
    Reply refused = admin.post("/session/put", {"d=1"}, false, {"-H", "CSRFToken: " + admin.cookie("vsessionid")});
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.has("Invalid CSRF Token")) << refused.body;

    // Sessions keep their own values.
    WebClient other(*home, "other");
    ASSERT_TRUE(other.login(Admin, Password));
    EXPECT_FALSE(values(other).has("/c"));
    EXPECT_NE(values(other).str("/CSRFToken"), admin.token);
}

TEST_P(Session, ChangesAnswerOnlyPost) {
    WebClient admin = client();
    ASSERT_EQ(admin.post("/session/put", {"kept=1"}).status, 200);
    for (const char *path : {"/session/put?x=1", "/session/delete", "/session/invalidate", "/api/2/session/delete"}) {
        Reply r = admin.get(path);
        EXPECT_EQ(r.status, 405) << path;
        EXPECT_EQ(json(r.body).str("/error"), "Method: GET not allowed for this URL") << path << r.body;
    }
    for (const char *path : {"/session/other", "/session/"}) {
        Reply r = admin.get(path);
        EXPECT_EQ(r.status, 405) << path;
        EXPECT_EQ(json(r.body).str("/error"), "No such service") << path << r.body;
    }
    JsonText kept = values(admin);
    EXPECT_EQ(kept.str("/kept"), "1");
    EXPECT_FALSE(kept.has("/x"));
    // A POST invalidates: the old cookie no longer logs in.
    std::string cookie = admin.cookie("vsessionid");
    Reply out = admin.post("/session/invalidate");
    EXPECT_EQ(out.status, 302) << out.head;
    Reply after = admin.get("/session/get", {"-b", "vsessionid=" + cookie});
    EXPECT_EQ(after.body.find("\"kept\""), std::string::npos) << after.body;
    EXPECT_TRUE(after.has("v_security_check")) << after.body;
}

TEST_P(Session, ValuesAreBounded) {
    WebClient admin = client();
    const std::string name64(64, 'n'), value4k(4096, 'v');
    struct Case {
        std::string what;
        std::vector<std::string> fields;
        int status;
    } cases[] = {
        {"a name of 64 characters", {name64 + "=1"}, 200},
        {"a name of 65 characters", {name64 + "x=1", "fine=1"}, 413},
        {"a name with a space", {"a%20b=1", "fine=1"}, 400},
        {"a name with a slash", {"fine=1", "a%2Fb=1"}, 400},
        {"a name with a colon", {"a:b=1"}, 400},
        {"a name with a quote", {"a%22b=1"}, 400},
        {"a value of 4096 bytes", {"big=" + value4k}, 200},
        {"a value of 4097 bytes", {"fine=1", "bigger=" + value4k + "v"}, 413},
    };
    for (const Case &c : cases) {
        Reply r = admin.post("/session/put", c.fields);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.body;
        if (c.status != 200) {
            EXPECT_TRUE(json(r.body).has("/error")) << c.what << r.body;
        }
    }
    // A refused put keeps none of its values.
    JsonText kept = values(admin);
    EXPECT_EQ(members(kept), 3);
    EXPECT_EQ(kept.str("/big"), value4k);
    EXPECT_FALSE(kept.has("/fine"));

    // 64 values a session: two are there, 62 more fit, the next does not, a replaced one does.
    std::vector<std::string> fields;
    for (int i = 0; i < 62; i++)
        fields.push_back("v" + std::to_string(i) + "=" + std::to_string(i));
    EXPECT_EQ(admin.post("/session/put", fields).status, 200);
    Reply full = admin.post("/session/put", {"one-more=1"});
    EXPECT_EQ(full.status, 413) << full.body;
    EXPECT_EQ(admin.post("/session/put", {"v3=again"}).status, 200);
    JsonText all = values(admin);
    EXPECT_EQ(members(all), 65);
    EXPECT_EQ(all.str("/v3"), "again");
    EXPECT_FALSE(all.has("/one-more"));
    // Room again after a delete.
    EXPECT_EQ(admin.post("/session/delete", {"key=v0"}).status, 200);
    EXPECT_EQ(admin.post("/session/put", {"one-more=1"}).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Session, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
