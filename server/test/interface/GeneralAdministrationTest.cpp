// The general administration through a running corvan: the overview page's values through a test
// template, and the system messages, whose texts are HTML: a user named with markup must reach them as
// text.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <sys/utsname.h>

#include "descriptions/Codes.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

constexpr const char *Page = "version=<?cs var:Request.Param.version ?>\n"
                             "machine=<?cs var:Request.Param.machine ?>\n"
                             "platform=<?cs var:Request.Param.platform ?>\n"
                             "database=<?cs var:Request.Param.database_type ?>\n"
                             "pool=<?cs var:Request.Param.database_pool_size ?>/<?cs var:Request.Param.database_pool_active ?>/"
                             "<?cs var:Request.Param.database_pool_min_size ?>/<?cs var:Request.Param.database_pool_max_size ?>\n"
                             "sessions=<?cs var:Request.Param.session_timeout ?>/<?cs var:Request.Param.session_active ?>/"
                             "<?cs var:Request.Param.session_maxactive ?>\n"
                             "connector=<?cs var:Request.Param.connector.0.scheme ?> <?cs var:Request.Param.connector.0.addr ?> "
                             "<?cs var:Request.Param.connector.0.port ?> <?cs var:Request.Param.connector.0.ipversion ?> "
                             "<?cs var:Request.Param.connector.0.processors ?>\n"
                             "second=<?cs if:?Request.Param.connector.1.port ?>yes<?cs /if ?>\n"
                             "errorlog=<?cs var:Request.Param.error_logfile ?>\n"
                             "log=<?cs var:Request.Param.logfile ?>\n"
                             "access=<?cs if:?Request.Param.access_logfile ?>[<?cs var:Request.Param.access_logfile ?>]<?cs /if ?>\n";

/** The value of "name=" on its own line of the page, "<missing>" without one. */
std::string line(const std::string &page, const std::string &name) {
    size_t at = page.rfind(name + "=", 0) == 0 ? 0 : page.find("\n" + name + "=");
    if (at == std::string::npos)
        return "<missing>";
    at += (at ? 1 : 0) + name.size() + 1;
    return page.substr(at, page.find('\n', at) - at);
}

class GeneralAdministration : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        mkdir(home->home.file("docroot/admin").c_str(), 0755);
        mkdir(home->home.file("docroot/admin/general").c_str(), 0755);
        writeFile(home->home.file("docroot/admin/general/index.csp"), Page);
    }
};

TEST_P(GeneralAdministration, PageValues) {
    home->start();
    WebClient admin = client();
    Reply page = admin.get("/admin/general/");
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string &p = page.body;
    struct utsname system {};
    ASSERT_EQ(uname(&system), 0);
    std::string platform = system.sysname;
    for (char &c : platform)
        c = (char)tolower((unsigned char)c);
    EXPECT_EQ(line(p, "version"), ProductVersion);
    EXPECT_EQ(line(p, "machine"), system.machine);
    EXPECT_EQ(line(p, "platform"), platform);
    EXPECT_EQ(line(p, "database"), GetParam());
    EXPECT_TRUE(std::regex_match(line(p, "pool"), std::regex("[1-9][0-9]*/[0-9]+/[0-9]+/[1-9][0-9]*"))) << p;
    // The time-out in force: the session manager's default while server.xml sets none.
    EXPECT_TRUE(std::regex_match(line(p, "sessions"), std::regex("900/[1-9][0-9]*/1000"))) << p;
    EXPECT_TRUE(std::regex_match(line(p, "connector"), std::regex("http 127\\.0\\.0\\.1 " + std::to_string(home->port) + " 4 [1-9][0-9]*")))
        << p;
    EXPECT_EQ(line(p, "second"), "");
    EXPECT_TRUE(std::regex_match(line(p, "errorlog"), std::regex(".*logs/error\\.log"))) << p;
    EXPECT_TRUE(std::regex_match(line(p, "log"), std::regex(".*logs/localhost\\.log"))) << p;
    EXPECT_TRUE(std::regex_match(line(p, "access"), std::regex("\\[.*logs/access\\.log\\]"))) << p;
    // Another user is refused the page.
    EXPECT_EQ(client("vigil", "vigil").get("/admin/general/").status, 403);
    EXPECT_EQ(home->stop(), 0);

    // A connector without a bind address shows "*"; a host without an access logger gives no value; the
    // context's own session time-out is the one shown.
    std::string xml = replaced(home->serverXml(), "<Connector address=\"127.0.0.1\" ", "<Connector ");
    xml = replaced(xml, "<Context path=\"\" docBase=\"docroot\" ", "<Context path=\"\" docBase=\"docroot\" sessionTimeout=\"1234\" ");
    size_t access = xml.find("<Accesslogger ");
    ASSERT_NE(access, std::string::npos);
    xml.erase(access, xml.find("/>", access) + 2 - access);
    home->setServerXml(xml);
    home->start();
    std::string other = client().get("/admin/general/index").body;
    EXPECT_TRUE(std::regex_match(line(other, "connector"), std::regex("http \\* " + std::to_string(home->port) + " .*"))) << other;
    EXPECT_EQ(line(other, "access"), "") << other;
    EXPECT_TRUE(std::regex_match(line(other, "sessions"), std::regex("1234/[1-9][0-9]*/1000"))) << other;
}

// The messages are the administrators': anybody else gets an empty list by GET and 403 by POST. A user
// named with markup shows in a message as text.
TEST_P(GeneralAdministration, SystemMessages) {
    const std::string name = "<b onmouseover=\"steal()\">Mallory</b>";
    // An old MD5 hash puts the account in the password audit's messages.
    execute("INSERT INTO users (id, uname, password, fullname, refresh) VALUES (900050, '" + name +
            "', '0123456789abcdef0123456789abcdef', 'Mallory', 0)");
    home->start();
    WebClient admin = client();
    // The default-password checks run after the start: the listing is complete once the built-in
    // accounts' findings are in.
    Reply messages;
    EXPECT_TRUE(waitUntil([&] {
        messages = admin.get("/admin/general/messages");
        return messages.body.find("id=7\\\">admin<\\/a> is using a default password") != std::string::npos &&
               messages.body.find("id=8\\\">vigil<\\/a> is using a default password") != std::string::npos;
    }, 120)) << messages.body;
    ASSERT_EQ(messages.status, 200) << messages.body;
    JsonText v = json(messages.body);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << messages.body;
    std::string text;
    for (int i = 0; i < v.size(""); i++)
        if (v.num("/" + std::to_string(i) + "/id") == 900050)
            text = v.str("/" + std::to_string(i) + "/message");
    EXPECT_NE(text.find("&lt;b onmouseover=&#34;steal()&#34;&gt;Mallory&lt;/b&gt;"), std::string::npos) << messages.body;
    EXPECT_EQ(text.find("<b "), std::string::npos) << text;
    EXPECT_NE(text.find("<a href=\"./admin/users/edit?id=900050\">"), std::string::npos) << "the producer's own markup";
    Reply posted = admin.post("/admin/general/messages");
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(json(posted.body).size(""), v.size(""));
    Reply unknown = admin.post("/admin/general/other");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error(unknown), "No such service");
    EXPECT_EQ(admin.post("/admin/general/messages", {}, false).status, 403) << "no token";

    WebClient user = client("vigil", "vigil");
    Reply none = user.get("/admin/general/messages");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
    for (std::string path : {"/messages", "/other"}) {
        Reply a = user.post("/admin/general" + path);
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Dialects, GeneralAdministration, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
