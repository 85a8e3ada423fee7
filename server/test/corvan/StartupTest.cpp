// Start-up and shut-down of the built server on a temporary home with a SQLite database: what it
// serves while it runs, the pid file, the order in which it takes itself down, and its refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvan/Corvan.hpp"
#include "ssl/Crypto.hpp"
#include "support/CorvanHome.hpp"
#include "support/JsonText.hpp"
#include "support/WebClient.hpp"

namespace corvan::test {
namespace {

using vrel::test::fileExists;

// A daemon is nobody's child here: once it ends it is gone, or a zombie that nobody reaps.
bool ended(pid_t pid) {
    if (kill(pid, 0) != 0)
        return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(Startup, ServesRoutesAndStopsInOrder) {
    CorvanHome home;
    installTemplates(home);
    // Past the first-run wizard, which would send the administrator there.
    home.sql("UPDATE corvan SET welcome = 0;");
    home.start({"-d"});
    // The collector asks agents to log in; a logged-in agent's GET is not allowed (POST only).
    EXPECT_EQ(home.status("/collector"), 401);
    EXPECT_EQ(home.status("/collector/", {"-X", "POST", "-H", "Content-Type: text/xml", "-d", "<vigil/>"}), 401);
    EXPECT_EQ(home.status("/collector/", {"-u", "vigil:vigil"}), 405);
    EXPECT_EQ(home.status("/collector/", {"-u", "vigil:wrong", "-H", "Content-Type: text/xml", "-d", "<vigil/>"}), 401);
    // A body that no agent sends is refused on its head, before any login is checked.
    EXPECT_EQ(home.status("/collector/", {"-u", "vigil:wrong", "-d", "<vigil/>"}), 415);
    // The interface needs a login: a page is answered with the login form until then.
    WebClient browser(home, "browser");
    Reply form = browser.get("/admin/hosts/x");
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("action=\"/v_security_check\""), std::string::npos) << form.body;
    ASSERT_TRUE(browser.login("admin", "marigolds"));
    // Every interface route is registered and answers for itself: no stand-in answers 503 any more.
    for (std::string pattern : Corvan::interfacePatterns()) {
        if (pattern.ends_with("*"))
            pattern.back() = 'x';
        EXPECT_NE(browser.get(pattern).status, 503) << pattern;
    }
    // The root's welcome file is the dashboard's page.
    Reply root = browser.get("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_NE(root.head.find("/index.csp"), std::string::npos) << root.head;
    EXPECT_EQ(browser.get("/index.csp").status, 200);
    EXPECT_EQ(browser.get("/no/such/file.html").status, 404);

    int pid = home.pid;
    EXPECT_EQ(home.stop(), 0) << home.output();
    EXPECT_FALSE(fileExists(home.pidFile()));
    EXPECT_NE(kill(pid, 0), 0);
    std::string out = home.output();
    EXPECT_NE(out.find("corvan 4.3.4 started"), std::string::npos) << out;
    // The address to open, once the connector listens: make run shows it to a new operator.
    EXPECT_NE(out.find("corvan listening on " + home.url("/") + "\n"), std::string::npos) << out;
    expectShutdownOrder(out);
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// The password audit of start-up reaches the server's system messages: the built-in accounts still have
// their default passwords, and verbose output tells each notice as it is set. The default-password checks
// run once the server serves: the administrator sees their notices come in the listing, those of every
// account with a default password and of no other, with the texts the start always gave.
TEST(Startup, AuditOfTheBuiltInAccountsBecomesSystemMessages) {
    CorvanHome home;
    home.sql("UPDATE corvan SET welcome = 0;");
    const std::string byDefault = vrel::Crypto::sodiumPassword("vigil");
    const std::string own = vrel::Crypto::sodiumPassword("an own password");
    std::map<int, std::string> expected = {{7, "admin"}, {8, "vigil"}};
    std::string users;
    for (int id = 100; id < 124; id++) {
        bool weak = id % 3 == 0;
        std::string uname = "user" + std::to_string(id);
        users += "INSERT INTO users (id, uname, password) VALUES (" + std::to_string(id) + ", '" + uname + "', '" +
                 (weak ? byDefault : own) + "');";
        if (weak)
            expected[id] = uname;
    }
    home.sql(users);
    home.start({"-d", "-d"});
    WebClient admin(home, "admin");
    ASSERT_TRUE(admin.login("admin", "marigolds"));
    std::string listed;
    auto notices = [&] {
        listed = admin.get("/admin/general/messages").body;
        size_t n = 0;
        for (size_t at = 0; (at = listed.find(" is using a default password", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return notices() >= expected.size(); }, 240)) << listed;
    JsonText v(home.home, listed);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << listed;
    std::map<int, std::string> found;
    for (int i = 0; i < v.size(""); i++) {
        std::string at = "/" + std::to_string(i);
        EXPECT_EQ(v.num(at + "/severity"), 2);
        found[(int)v.num(at + "/id")] = v.str(at + "/message");
    }
    EXPECT_EQ(found.size(), expected.size()) << listed;
    for (const auto &[id, uname] : expected)
        EXPECT_EQ(found[id], "The account <a href=\"./admin/users/edit?id=" + std::to_string(id) + "\">" + uname +
                                 "</a> is using a default password");

    EXPECT_EQ(home.stop(), 0) << home.output();
    std::string out = home.output();
    for (const auto &[id, message] : found)
        EXPECT_NE(out.find("System Warning: " + message + "\n"), std::string::npos) << message << "\n" << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// A stop that comes while the password audit still has users in line ends it first: the server stops
// cleanly (status 0, nothing leaked, its shut-down in order) without checking the rest.
TEST(Startup, AStopDuringThePasswordAuditEndsIt) {
    CorvanHome home;
    const std::string byDefault = vrel::Crypto::sodiumPassword("marigolds");
    std::string users = "BEGIN;";
    for (int id = 100; id < 400; id++)
        users += "INSERT INTO users (id, uname, password) VALUES (" + std::to_string(id) + ", 'user" +
                 std::to_string(id) + "', '" + byDefault + "');";
    home.sql(users + "COMMIT;");
    home.start({"-d"});
    EXPECT_EQ(home.stop(), 0) << home.output();
    std::string out = home.output();
    size_t stopping = out.find("Stopping the password audit");
    EXPECT_NE(stopping, std::string::npos) << out;
    EXPECT_LT(stopping, out.find("Unloading cache")) << "ended before the write-back";
    expectShutdownOrder(out);
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// The settings column welcome decides whether the first-run wizard's filter is installed: 1 or more.
TEST(Startup, OnboardingFilterWhileTheWizardIsPending) {
    const struct {
        int welcome;
        bool pending;
    } cases[] = {{1, true}, {2, true}, {0, false}, {-1, false}};
    for (auto c : cases) {
        CorvanHome home;
        home.sql("UPDATE corvan SET welcome = " + std::to_string(c.welcome) + ";");
        home.start({"-d"});
        EXPECT_EQ(home.stop(), 0);
        bool added = home.output().find("adding the onboarding filter") != std::string::npos;
        EXPECT_EQ(added, c.pending) << "welcome " << c.welcome;
    }
}

TEST(Startup, SecondServerIsRefusedWithoutTouchingTheDatabase) {
    CorvanHome home;
    home.start();
    // A database the second server could not use: it must stop before it looks.
    home.sql("UPDATE corvan SET schemaversion = 25;");
    std::string out;
    EXPECT_EQ(home.corvan({"-i"}, &out), 1);
    EXPECT_EQ(out, "corvan is already running with pid " + std::to_string(home.pid) + "\n");
    EXPECT_EQ(home.status("/collector"), 401);
    EXPECT_EQ(home.stop(), 0) << home.output();
}

// A pid file that no process holds locked names no server, whatever it says: one left behind by a
// server that was killed, whose number another program has since, or that holds no number at all.
TEST(Startup, APidFileThatNobodyHoldsLetsTheStartThrough) {
    // This test's own process: alive, and no server.
    const std::string texts[] = {std::to_string(getpid()) + "\n", "corvan\n", ""};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        CorvanHome home;
        writeFile(home.pidFile(), text);
        home.start();
        EXPECT_NE(home.pid, getpid()) << "the file names the server that runs";
        EXPECT_EQ(home.status("/collector"), 401);
        EXPECT_EQ(home.stop(), 0) << home.output();
        EXPECT_FALSE(fileExists(home.pidFile()));
    }
}

TEST(Startup, StopCommandEndsADaemon) {
    CorvanHome home;
    std::string out;
    // Without -i the server detaches: this command returns, the daemon serves.
    EXPECT_EQ(home.corvan({}, &out), 0) << out;
    ASSERT_TRUE(waitUntil([&] { return home.answers() && !readFile(home.pidFile()).empty(); }, 60)) << home.errorLog();
    int pid = std::stoi(readFile(home.pidFile()));
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ(home.status("/collector"), 401);
    EXPECT_EQ(home.corvan({"stop"}, &out), 0);
    EXPECT_EQ(out, "corvan server process with pid [" + std::to_string(pid) + "] killed\n");
    EXPECT_TRUE(waitUntil([&] { return ended(pid) && !fileExists(home.pidFile()); }, 60)) << home.errorLog();
}

// Each row: what is done to a fresh home, and the refusal's text. The process ends with status 1, the
// text on standard error and in the error log, and leaves no pid file.
struct Refusal {
    const char *name;
    void (*prepare)(CorvanHome &home);
    std::string text;
    friend void PrintTo(const Refusal &refusal, std::ostream *os) { *os << refusal.name; }
};

const Refusal Refusals[] = {
    {"NoRealm",
     [](CorvanHome &h) { h.setServerXml(replaced(h.serverXml(), "<Realm url=\"sqlite:///db/corvan.db\"/>", "")); },
     "AssertException: Realm database not specified in server.xml\n"},
    {"Schema25", [](CorvanHome &h) { h.sql("UPDATE corvan SET schemaversion = 25;"); },
     "AssertException: Unsupported database schema version: 25 -- please run database upgrade script(s) to update "
     "Corvan to version 4.3.4 (database schema version 26)\n"},
    {"Schema27", [](CorvanHome &h) { h.sql("UPDATE corvan SET schemaversion = 27;"); },
     "AssertException: Unsupported database schema version: 27 -- please run database upgrade script(s) to update "
     "Corvan to version 4.3.4 (database schema version 26)\n"},
    {"NoSettingsRow", [](CorvanHome &h) { h.sql("DELETE FROM corvan;"); },
     "AssertException: Cannot get onboarding state\n"},
    {"NoSettingsTable", [](CorvanHome &h) { h.sql("DROP TABLE corvan;"); },
     "AssertException: Cannot verify database schema version, please investigate if you need to run database "
     "upgrade script(s) to update Corvan to 4.3.4 (database schema version 26) -- "},
    {"NoCollectorContext",
     [](CorvanHome &h) {
         h.setServerXml(replaced(h.serverXml(), "<Context path=\"/collector\" docBase=\"collector\"/>", ""));
     },
     "AssertException: Collector Context not specified in server.xml\n"},
    {"NoDefaultContext",
     [](CorvanHome &h) { h.setServerXml(replaced(h.serverXml(), "<Context path=\"\" docBase=\"docroot\" maxActiveSessions=\"1000\"/>", "")); },
     "AssertException: The default Context of the Host 'localhost' is not specified in server.xml\n"},
};

class StartupRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartupRefusal, EndsWithTheText) {
    CorvanHome home;
    GetParam().prepare(home);
    std::string out;
    EXPECT_EQ(home.corvan({"-i"}, &out), 1) << out;
    EXPECT_NE(out.find(GetParam().text), std::string::npos) << out;
    EXPECT_NE(home.errorLog().find(GetParam().text), std::string::npos) << home.errorLog();
    EXPECT_FALSE(fileExists(home.pidFile()));
    EXPECT_FALSE(home.answers());
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Each, StartupRefusal, ::testing::ValuesIn(Refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A failure after the services' threads exist (the port is taken, so the connector cannot listen) ends
// the process at once with status 1 and the reason, in the error log too, and leaves no pid file.
TEST(Startup, FailureUnderRunningThreadsEndsTheProcess) {
    CorvanHome home;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)home.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    std::string out;
    EXPECT_EQ(home.corvan({"-i"}, &out), 1) << out;
    close(s);
    EXPECT_NE(out.find(std::to_string(home.port)), std::string::npos) << out;
    EXPECT_NE(home.errorLog().find(std::to_string(home.port)), std::string::npos) << home.errorLog();
    EXPECT_FALSE(fileExists(home.pidFile()));
}

// A wrong database in daemon mode: the daemon has no terminal, so the refusal is in the error log.
TEST(Startup, DaemonRefusalGoesToTheErrorLog) {
    CorvanHome home;
    home.sql("DELETE FROM corvan;");
    std::string out;
    EXPECT_EQ(home.corvan({}, &out), 0) << out;
    EXPECT_TRUE(waitUntil([&] { return home.errorLog().find("Cannot get onboarding state") != std::string::npos; }, 60));
    EXPECT_FALSE(fileExists(home.pidFile()));
}

} // namespace
} // namespace corvan::test
