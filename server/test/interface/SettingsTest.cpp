// The settings administration through the running server on each dialect: what "/get" shows is the
// settings row, also after a restart; an update changes only what it names, checks every value before
// it writes any, and a write that fails part way leaves the row and the server's settings as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/FeedServer.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

const char *const Columns = "auditdefaultpasswords, auditmd5passwords, checkvigilversion, checkcorvanversion, "
                            "purgeevents, purgeanalytics, skew";

class Settings : public InterfaceServer {
protected:
    void SetUp() override {
        InterfaceServer::SetUp();
        if (!home)
            return;
        mkdir(home->home.file("docroot/admin").c_str(), 0755);
        mkdir(home->home.file("docroot/admin/settings").c_str(), 0755);
        writeFile(home->home.file("docroot/admin/settings/index.csp"), "settings page admin=<?cs var:Request.Param.IsAdmin ?>\n");
        addUser(1001, "viewer", {2});
    }
    /** The row's columns, in the order of Columns, as "a,b,c,...". */
    std::string row() {
        std::string out;
        for (const char *column : {"auditdefaultpasswords", "auditmd5passwords", "checkvigilversion", "checkcorvanversion",
                                   "purgeevents", "purgeanalytics", "skew"})
            out += (out.empty() ? "" : ",") + std::to_string(value(std::string("SELECT ") + column + " FROM corvan"));
        return out;
    }
    /** What "/get" shows, in the same order. */
    std::string shown(const WebClient &c) {
        Reply r = c.get("/admin/settings/get");
        EXPECT_EQ(r.status, 200) << r.body;
        JsonText j = json(r.body);
        EXPECT_TRUE(j.ok()) << j.error() << r.body;
        std::string out;
        for (const char *path : {"/audit/defaultpassword", "/audit/md5password", "/versioncheck/vigil", "/versioncheck/corvan"})
            out += (out.empty() ? "" : ",") + std::to_string((long long)j.num(path));
        for (const char *path : {"/dataretention/purgeevents", "/dataretention/purgeanalytics", "/hosts/defaultskew"})
            out += "," + j.str(path);
        return out;
    }
    Reply update(const WebClient &c, const std::vector<std::string> &fields) { return c.post("/admin/settings/update", fields); }
};

TEST_P(Settings, GetShowsTheRowAndUpdatesChangeOnlyWhatTheyName) {
    execute("UPDATE corvan SET auditdefaultpasswords=1, auditmd5passwords=0, checkvigilversion=0, "
            "checkcorvanversion=0, purgeevents=7, purgeanalytics=6, skew=4");
    home->start();
    WebClient admin = client();
    EXPECT_EQ(row(), "1,0,0,0,7,6,4");
    EXPECT_EQ(shown(admin), row());

    // Only the events keep range.
    Reply partial = update(admin, {"purgeevents=5"});
    EXPECT_EQ(partial.status, 200) << partial.body;
    JsonText answer = json(partial.body);
    EXPECT_EQ(answer.num("/status"), 2) << partial.body;
    EXPECT_TRUE(answer.has("/description")) << partial.body;
    EXPECT_EQ(row(), "1,0,0,0,5,6,4");
    EXPECT_EQ(shown(admin), row());

    // Every kind at once; booleans in their spellings; a retention code out of range stores 9; zero leaves
    // a number as it is.
    Reply all = update(admin, {"auditdefaultpassword=off", "auditmd5password=TRUE", "versioncheckvigil=0",
                               "versioncheckcorvan=false", "purgeevents=0", "purgeanalytics=3", "defaultskew=6"});
    EXPECT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(row(), "0,1,0,0,5,9,6");
    EXPECT_EQ(shown(admin), row());
    EXPECT_EQ(update(admin, {"purgeevents=12", "purgeanalytics=8"}).status, 200);
    EXPECT_EQ(row(), "0,1,0,0,10,8,6");

    // A value of the wrong kind refuses the whole update.
    struct Bad {
        std::vector<std::string> fields;
        const char *message;
    } bad[] = {
        {{"purgeevents=6", "auditmd5password=maybe"}, "Invalid value for auditmd5password"},
        {{"auditdefaultpassword=1", "purgeanalytics=abc"}, "Invalid value for purgeanalytics"},
        {{"defaultskew=7x", "purgeevents=6"}, "Invalid value for defaultskew"},
        {{"versioncheckvigil=", "defaultskew=7"}, "Invalid value for versioncheckvigil"},
        {{"purgeevents=99999999999999999999"}, "Invalid value for purgeevents"},
    };
    for (const Bad &b : bad) {
        Reply r = update(admin, b.fields);
        EXPECT_EQ(r.status, 400) << b.message;
        EXPECT_EQ(json(r.body).str("/error"), b.message) << r.body;
    }
    EXPECT_EQ(row(), "0,1,0,0,10,8,6");
    EXPECT_EQ(shown(admin), row());

    // After a restart the server reads what was stored.
    ASSERT_EQ(home->stop(), 0);
    home->start();
    WebClient again(*home, "again");
    ASSERT_TRUE(again.login(Admin, Password));
    EXPECT_EQ(shown(again), "0,1,0,0,10,8,6");
}

TEST_P(Settings, RoutesAndRights) {
    home->start();
    WebClient admin = client(), viewer = client("viewer");
    EXPECT_EQ(admin.get("/admin/settings/").body, "settings page admin=1\n");
    Reply other = admin.post("/admin/settings/other", {"purgeevents=5"});
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(json(other.body).str("/error"), "No such service");
    const std::string before = row();
    for (const Reply &r : {viewer.get("/admin/settings/get"), viewer.post("/admin/settings/update", {"purgeevents=5"})}) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json(r.body).str("/error"), "Permission denied") << r.body;
    }
    EXPECT_EQ(viewer.get("/admin/settings/").status, 403);
    EXPECT_EQ(row(), before);
}

// The database refuses the last statement of an update (a trigger on the skew): the statements before it
// are rolled back, and the server's settings stay as the row has them.
TEST_P(Settings, AFailedWriteChangesNoSetting) {
    home->start();
    WebClient admin = client();
    const std::string before = row();
    std::string dialect = GetParam();
    if (dialect == "sqlite") {
        execute("CREATE TRIGGER refuse_skew BEFORE UPDATE OF skew ON corvan BEGIN SELECT RAISE(ABORT, 'skew refused'); END");
    } else if (dialect == "postgresql") {
        execute("CREATE FUNCTION refuse_skew() RETURNS trigger AS $$ BEGIN IF NEW.skew <> OLD.skew THEN RAISE EXCEPTION "
                "'skew refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        execute("CREATE TRIGGER refuse_skew BEFORE UPDATE ON corvan FOR EACH ROW EXECUTE FUNCTION refuse_skew()");
    } else {
        execute("CREATE TRIGGER refuse_skew BEFORE UPDATE ON corvan FOR EACH ROW BEGIN IF NEW.skew <> OLD.skew THEN "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'skew refused'; END IF; END");
    }
    Reply failed = update(admin, {"auditdefaultpassword=0", "auditmd5password=0", "purgeevents=6", "purgeanalytics=5",
                                  "defaultskew=9"});
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_NE(json(failed.body).str("/error").find("skew refused"), std::string::npos) << failed.body;
    EXPECT_EQ(row(), before);
    EXPECT_EQ(shown(admin), before);

    // Without the trigger the same update goes through.
    execute("DROP TRIGGER refuse_skew" + std::string(dialect == "postgresql" ? " ON corvan" : ""));
    EXPECT_EQ(update(admin, {"auditdefaultpassword=0", "auditmd5password=0", "purgeevents=6", "purgeanalytics=5",
                             "defaultskew=9"})
                  .status,
              200);
    EXPECT_EQ(row(), "0,0,0,0,6,5,9");
    EXPECT_EQ(shown(admin), row());
}

// The release feed's address given to the server in CORVAN_RELEASE_FEED at start is the one it checks:
// turning the server check on fetches it at once, and its texts reach the administrator escaped.
TEST_P(Settings, TheReleaseCheckReadsTheFeedGivenAtStart) {
    FeedServer feed;
    feed.start();
    ASSERT_FALSE(HasFatalFailure());
    feed.feed(R"({"corvan":{"date":1800000000,"version":"99.0<i>","changelog":"https://corvan.test/99?a=1&b=<2>"}})");
    execute("UPDATE corvan SET checkvigilversion=0, checkcorvanversion=0");
    home->setServerXml(replaced(home->serverXml(), "<Host name=\"localhost\" appBase=\".\">",
                                "<Host name=\"localhost\" appBase=\".\"><SSLClientConfig><CACertificatePath path=\"" +
                                    feed.certificate() + "\"/></SSLClientConfig>"));
    setenv("CORVAN_RELEASE_FEED", feed.url("releases.json").c_str(), 1);
    home->start();
    unsetenv("CORVAN_RELEASE_FEED");
    WebClient admin = client();
    Reply on = update(admin, {"versioncheckcorvan=1"});
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(json(on.body).str("/description"), "Success") << on.body;
    Reply messages = admin.get("/admin/general/messages");
    ASSERT_EQ(messages.status, 200) << messages.body;
    JsonText v = json(messages.body);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << messages.body;
    std::string text;
    for (int i = 0; i < v.size(""); i++)
        if (v.num("/" + std::to_string(i) + "/id") == -2)
            text = replaced(v.str("/" + std::to_string(i) + "/message"), "\\/", "/");
    EXPECT_NE(text.find("99.0&lt;i&gt;"), std::string::npos) << messages.body;
    EXPECT_NE(text.find("https://corvan.test/99?a=1&amp;b=&lt;2&gt;"), std::string::npos) << messages.body;
    EXPECT_EQ(text.find("<i>"), std::string::npos) << text;
}

// The release check's last outcome, as "/get" and an update's answer show it: its text exactly, on every
// request, whether it is empty, short or long, and whatever escaping it needed or did not need.
TEST_P(Settings, TheReleaseCheckStatusIsShownAsItStands) {
    FeedServer feed;
    feed.start();
    ASSERT_FALSE(HasFatalFailure());
    feed.feed(R"({"corvan":{"date":1,"version":"1.0","changelog":"https://corvan.test/1"}})");
    execute("UPDATE corvan SET checkvigilversion=0, checkcorvanversion=0");
    home->setServerXml(replaced(home->serverXml(), "<Host name=\"localhost\" appBase=\".\">",
                                "<Host name=\"localhost\" appBase=\".\"><SSLClientConfig><CACertificatePath path=\"" +
                                    feed.certificate() + "\"/></SSLClientConfig>"));
    setenv("CORVAN_RELEASE_FEED", feed.url("releases.json").c_str(), 1);
    // The server's returned stack frames stay poisoned: an answer that reads one is a sanitizer report
    // and a dropped connection, not bytes that happen to be still in place.
    const char *sanitizer = getenv("ASAN_OPTIONS");
    const std::string options = sanitizer ? sanitizer : "";
    setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_stack_use_after_return=1").c_str(), 1);
    home->start();
    if (sanitizer)
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    unsetenv("CORVAN_RELEASE_FEED");
    WebClient admin = client();
    auto shows = [&](const std::string &expected, const char *when) {
        for (int i = 0; i < 8; i++) {
            Reply r = admin.get("/admin/settings/get");
            ASSERT_EQ(r.status, 200) << when << r.body;
            JsonText j = json(r.body);
            ASSERT_TRUE(j.ok()) << when << ": " << j.error() << "\n" << r.body;
            EXPECT_EQ(j.str("/versioncheck/status"), expected) << when << ", request " << i;
        }
    };
    // An update that turns the check on runs it and answers with its outcome.
    auto turnOn = [&](const std::string &expected, const char *when) {
        ASSERT_EQ(update(admin, {"versioncheckcorvan=0"}).status, 200) << when;
        Reply on = update(admin, {"versioncheckcorvan=1"});
        ASSERT_EQ(on.status, 200) << when << on.body;
        JsonText j = json(on.body);
        ASSERT_TRUE(j.ok()) << when << ": " << j.error() << "\n" << on.body;
        EXPECT_EQ(j.str("/description"), expected) << when;
    };

    shows("", "before any check");
    turnOn("Success", "a feed read");
    shows("Success", "after a feed read");
    feed.remove();
    const std::string failed = "Connection to " + feed.url("releases.json") + " failed -- ServletException: HTTP status 404";
    turnOn(failed, "a missing feed");
    shows(failed, "after a missing feed");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Settings, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
