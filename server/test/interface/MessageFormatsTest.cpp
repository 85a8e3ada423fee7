// The message formats' administration through a running corvan: the list of format 1 with the queue
// settings the rule manager holds, every check's refusal, the update of the queue row and formats 1 to 3,
// and a failure of the database while the third format is written (a trigger of the test's own), which
// must leave the rows and the served values as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

class MessageFormats : public InterfaceServer {
protected:
    /** Makes an UPDATE of format 3 whose sender name is "Injected" fail in the database. */
    void injectFailureOnFormat3() {
        std::string dialect = GetParam();
        if (dialect == "sqlite") {
            execute("CREATE TRIGGER fail_format_3 BEFORE UPDATE ON messageformat WHEN NEW.id=3 AND "
                    "NEW.sendername='Injected' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
        } else if (dialect == "postgresql") {
            execute("CREATE FUNCTION fail_format_3() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected failure'; END $$ "
                    "LANGUAGE plpgsql;");
            execute("CREATE TRIGGER fail_format_3 BEFORE UPDATE ON messageformat FOR EACH ROW WHEN (NEW.id=3 AND "
                    "NEW.sendername='Injected') EXECUTE FUNCTION fail_format_3();");
        } else {
            execute("CREATE TRIGGER fail_format_3 BEFORE UPDATE ON messageformat FOR EACH ROW BEGIN IF NEW.id=3 AND "
                    "NEW.sendername='Injected' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='injected failure'; END IF; END");
        }
    }
    /** The queue row and the three formats' senders, content types and default flags. */
    std::string stored() {
        std::string text = row("SELECT flush, maxmsgevents FROM messagequeue");
        for (int id : {1, 2, 3})
            text += " / " + row("SELECT COALESCE(sendername, '<null>'), COALESCE(senderaddress, '<null>'), contenttype, "
                                "isdefault FROM messageformat WHERE id=" +
                                std::to_string(id));
        return text;
    }
    /** The list's sender, content type, events and flush interval, as "name|address|type|events|flush". */
    std::string listed(const WebClient &admin) {
        Reply list = admin.get("/admin/alert/messages/list", {"--compressed"});
        EXPECT_EQ(list.status, 200) << list.body;
        JsonText v = json(list.body);
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << list.body;
        return v.str("/format/sendername") + "|" + v.str("/format/senderaddress") + "|" +
               std::to_string((int)v.num("/format/contenttype")) + "|" + std::to_string((int)v.num("/format/maxevents")) +
               "|" + std::to_string((int)v.num("/queue/flushinterval"));
    }
};

const std::vector<std::string> Form = {"contenttype=2", "flushinterval=5", "maxevents=7", "sendername=Ops \"Night\" <Team>",
                                       "senderaddress=ops@monitor.example"};

TEST_P(MessageFormats, ListAndUpdate) {
    execute("UPDATE messageformat SET sendername='Corvan', senderaddress='corvan@monitor.example', contenttype=3;");
    execute("UPDATE messagequeue SET flush=30, maxmsgevents=50, maxmsgsize=4096;");
    home->start();
    WebClient admin = client();

    Reply list = admin.get("/admin/alert/messages/list", {"--compressed"});
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.head.find("Content-Encoding: gzip"), std::string::npos) << list.head;
    JsonText v = json(list.body);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << list.body;
    EXPECT_EQ(v.str("/format/sendername"), "Corvan");
    EXPECT_EQ(v.str("/format/senderaddress"), "corvan@monitor.example");
    EXPECT_EQ(v.num("/format/contenttype"), 3);
    EXPECT_EQ(v.num("/format/maxsize"), 4096);
    EXPECT_EQ(v.num("/format/maxevents"), 50);
    EXPECT_EQ(v.num("/queue/flushinterval"), 30);
    for (const char *field : {"subjectsingle", "subjectmulti", "txtheader", "txtbody", "txtfooter", "htmlheader", "htmlbody",
                              "htmlfooter"})
        EXPECT_NE(v.str(std::string("/format/") + field), "<missing>") << field;

    // Each check's refusal changes nothing.
    std::string before = stored();
    expectRefused(admin, "/admin/alert/messages/update", Form, {
        {"contenttype=3", "ServletException: Invalid content type: 3"},
        {"contenttype=", "ServletException: Invalid content type: -1"},
        {"flushinterval=-1", "ServletException: Invalid flush interval: -1"},
        {"flushinterval=", "ServletException: Invalid flush interval: -1"},
        {"maxevents=-2", "ServletException: Invalid maximum events per message: -2"},
        {"senderaddress=", "ServletException: The sender address is required"},
        {"senderaddress=ops at monitor.example", "ServletException: Invalid email address"},
        {"senderaddress=ops@monitor.example\r\nBcc: all@example.org", "ServletException: Invalid email address"},
        {"senderaddress=ops\r\nBcc: all@example.org", "ServletException: Invalid email address"},
        {"senderaddress=ops\n@$HOST", "ServletException: Invalid email address"},
        // The alerts put the host name in place of "$HOST" in capitals only.
        {"senderaddress=alerts@$host", "ServletException: Invalid email address"},
        {"senderaddress=alerts@$Host.example", "ServletException: Invalid email address"},
        {"sendername=Ops\r\nBcc: all@example.org", "ServletException: Invalid sender name"},
        {"sendername=Ops\x01", "ServletException: Invalid sender name"},
    });
    EXPECT_EQ(stored(), before);

    // The update: format 1 takes the content type and is the default; formats 2 and 3 are plain text.
    Reply a = admin.post("/admin/alert/messages/update", Form);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"status\":2,\"description\":\"OK\"}");
    std::string sender = "Ops \"Night\" <Team>|ops@monitor.example|";
    EXPECT_EQ(stored(), "5|7 / " + sender + "2|1 / " + sender + "1|0 / " + sender + "1|0");
    // The rule manager took the queue settings from the announcement.
    EXPECT_EQ(listed(admin), sender + "2|7|5");

    // "$HOST" stands for the host name and is stored as written; an empty name is stored empty; a flush
    // interval of 0 and 0 events a message are stored as the processors take them, and listed so.
    a = admin.post("/admin/alert/messages/update", with(with(with(with(with(Form, "senderaddress=alerts@$HOST"), "sendername="),
                                                                  "contenttype=0"),
                                                             "flushinterval=0"),
                                                        "maxevents=0"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(stored(), "1|200 / |alerts@$HOST|0|1 / |alerts@$HOST|1|0 / |alerts@$HOST|1|0");
    EXPECT_EQ(listed(admin), "|alerts@$HOST|0|200|1");

    // Unknown services.
    EXPECT_EQ(admin.get("/admin/alert/messages/update").status, 404);
    EXPECT_EQ(error(admin.post("/admin/alert/messages/list", {})), "No such service");
}

// The queue row and formats 1 and 2 are written before format 3 fails: all of it is rolled back, and the
// cached formats and the rule manager's settings stay as they were.
TEST_P(MessageFormats, AFailureOnTheThirdFormatChangesNothing) {
    injectFailureOnFormat3();
    home->start();
    WebClient admin = client();
    ASSERT_EQ(admin.post("/admin/alert/messages/update", Form).status, 200);
    std::string before = stored(), served = listed(admin);
    ASSERT_EQ(served, "Ops \"Night\" <Team>|ops@monitor.example|2|7|5");

    Reply a = admin.post("/admin/alert/messages/update",
                         with(with(with(with(Form, "sendername=Injected"), "flushinterval=99"), "maxevents=3"), "contenttype=1"));
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(error(a).find("injected failure"), std::string::npos) << a.body;
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(listed(admin), served);
    // The next update goes through whole.
    ASSERT_EQ(admin.post("/admin/alert/messages/update", with(Form, "sendername=Day")).status, 200);
    EXPECT_EQ(listed(admin), "Day|ops@monitor.example|2|7|5");
    EXPECT_EQ(home->stop(), 0);
    EXPECT_EQ(row("SELECT sendername FROM messageformat WHERE id=3"), "Day") << "the cache writes back what it took";
}

TEST_P(MessageFormats, OnlyAdministrators) {
    home->start();
    std::string before = stored();
    WebClient user = client("vigil", "vigil");
    for (std::string path : {"/list", "/update", "/other"}) {
        Reply a = user.get("/admin/alert/messages" + path);
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << path;
        a = user.post("/admin/alert/messages" + path, Form);
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << path;
    }
    EXPECT_EQ(client().post("/admin/alert/messages/update", Form, false).status, 403) << "no token";
    EXPECT_EQ(stored(), before);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MessageFormats, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
