// corvan-admin as a user meets it: installed into the bin/ of a temporary home with a SQLite database,
// run with options, with the password piped or typed on a pseudo-terminal, and the new password then
// used for a Basic login through the server started on the same home.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/AdminHome.hpp"
#include "support/HeldLock.hpp"
#include "support/WebClient.hpp"

namespace corvan::test {
namespace {

const char *const Help = "Usage: corvan-admin [options] {arguments}\n"
                         "Options are as follows:\n"
                         "  -v        Print version number\n"
                         "  -h        Print this text\n"
                         "Arguments are as follows:\n"
                         "  password <user> Set password for user (Corvan must be stopped)\n";

// The shipped database's password of the built-in user "admin" (scripts/create-db.sh).
const char *const ShippedPassword = "marigolds";

// The refusal of a password that the server's users administration would refuse as too short.
const char *const TooShort = "Error: Input too short (min 8 characters)\n";

// Keys of a terminal keyboard.
const char *const Delete = "\x7f";
const char *const ControlD = "\x04";

class Admin : public ::testing::Test {
protected:
    AdminHome home;
};

// Each row: the arguments, the exit status, the output exactly or (contains) a text it must hold.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    bool exact;
};

TEST_F(Admin, CommandLine) {
    std::string longPath = "/no/such/" + std::string(80, 'x');
    const Case cases[] = {
        {{"-h"}, 0, Help, true},
        {{"--help", "-x"}, 0, Help, true},
        {{"-v"}, 0, "corvan-admin 4.3.4\n", true},
        {{"--version"}, 0, "corvan-admin 4.3.4\n", true},
        {{}, 1, Help, true},
        {{"reset", "admin"}, 1, Help, true},
        {{"password"}, 1, "Error: Missing <user> argument\n", true},
        {{"PassWord"}, 1, "Error: Missing <user> argument\n", true},
        {{"-x", "password", "admin"}, 1, "corvan-admin: invalid option -- x (-h will show valid options)\n", true},
        {{"--bogus"}, 1, "corvan-admin: invalid option -- --bogus (-h will show valid options)\n", true},
        {{"-c"}, 1, "corvan-admin: option c -- requires an argument\n", true},
        {{"--pidfile"}, 1, "corvan-admin: option p -- requires an argument\n", true},
        // the server's options are not the tool's
        {{"-i"}, 1, "corvan-admin: invalid option -- i (-h will show valid options)\n", true},
        {{"-r", "/no/such/home", "password", "admin"}, 1, "AssertException: The Corvan home '/no/such/home' is not a directory\n", false},
        {{"-c", "/etc", "password", "admin"}, 1, "AssertException: The control file '/etc' is not a file\n", false},
        {{"-p", "/etc/passwd", "password", "admin"}, 1,
         "AssertException: The specified pid file directory '/etc/passwd' is not a directory\n", false},
        {{"-c", longPath}, 1, "The control file '" + longPath.substr(0, 53) + "...' is not a file\n", false},
    };
    for (const Case &c : cases) {
        std::string out, shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        EXPECT_EQ(home.runAdmin(c.args, &out), c.status) << shown << out;
        if (c.exact)
            EXPECT_EQ(out, c.text) << shown;
        else
            EXPECT_NE(out.find(c.text), std::string::npos) << shown << "\n" << out;
    }
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("admin"), ShippedPassword));
}

// The home is the parent of bin/: without -r the installed tool finds its server.xml and database.
TEST_F(Admin, PipedPasswordLogsInThroughTheServer) {
    std::string out;
    ASSERT_EQ(home.piped("n3w Secret!\n", {"password", "admin"}, &out), 0) << out;
    EXPECT_EQ(out, Updated);
    std::string hash = home.sqliteHash("admin");
    EXPECT_EQ(hash.rfind("$argon2", 0), 0u) << hash;
    EXPECT_TRUE(verifies(home.home, hash, "n3w Secret!"));
    // The other user keeps the password it had.
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("vigil"), "vigil"));

    home.start();
    EXPECT_EQ(home.status("/collector/"), 401);
    EXPECT_EQ(home.status("/collector/", {"-u", "admin:n3w Secret!"}), 405);
    EXPECT_EQ(home.status("/collector/", {"-u", std::string("admin:") + ShippedPassword}), 401);
    EXPECT_EQ(home.stop(), 0) << home.output();
}

// A new password ends the user's sessions that the server saved at its stop: the old cookie no longer
// logs in after the restart, as after a password change through the interface; other users' stay.
TEST_F(Admin, NewPasswordEndsSavedSessions) {
    std::string xml = home.serverXml();
    home.setServerXml(replaced(xml, "maxActiveSessions=\"1000\"", "maxActiveSessions=\"1000\" saveSessions=\"true\""));
    ASSERT_NE(home.serverXml(), xml);
    installTemplates(home);
    std::string out;
    // Past the first-run wizard, which would take the administrator's login there.
    ASSERT_EQ(run(home.home, {"sqlite3", home.home.file("db/corvan.db"), "UPDATE corvan SET welcome=0;"}, &out), 0) << out;
    home.start();
    WebClient admin(home, "admin"), vigil(home, "vigil");
    ASSERT_TRUE(admin.login("admin", ShippedPassword));
    ASSERT_TRUE(vigil.login("vigil", "vigil"));
    ASSERT_EQ(home.stop(), 0) << home.output();

    ASSERT_EQ(home.piped("n3w Secret!\n", {"password", "admin"}, &out), 0) << out;
    EXPECT_EQ(out, Updated);
    home.start();
    Reply page = admin.get("/test/token.csp");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("v_security_check"), std::string::npos) << "the old cookie shows the login form\n" << page.body;
    EXPECT_EQ(vigil.get("/test/token.csp").body, vigil.token) << "another user's saved session comes back";
    WebClient again(home, "again");
    EXPECT_TRUE(again.login("admin", "n3w Secret!"));
    EXPECT_EQ(home.stop(), 0) << home.output();
}

TEST_F(Admin, PipedInputRefused) {
    std::string before = home.sqliteHash("admin");
    struct Refusal {
        std::string input, text;
    };
    const Refusal cases[] = {
        {"\n", "Error: An empty password is not allowed\n"},
        {"\nsecond line\n", "Error: An empty password is not allowed\n"},
        {"", "Error: No password on standard input\n"},
        {std::string(129, 'p') + "\n", "Error: The password is longer than 128 characters\n"},
        {"a\n", TooShort},
        {"seven77\n", TooShort},
        // Characters count, not bytes: 14 bytes.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", TooShort},
    };
    for (const Refusal &c : cases) {
        std::string out;
        EXPECT_EQ(home.piped(c.input, {"password", "admin"}, &out), 1) << c.input;
        EXPECT_EQ(out, c.text) << c.input;
    }
    EXPECT_EQ(home.sqliteHash("admin"), before);
    // 128 characters are the most, and only the first line counts; no line feed at the end is fine.
    std::string longest(128, 'q');
    std::string out;
    EXPECT_EQ(home.piped(longest + "\nignored\n", {"password", "admin"}, &out), 0) << out;
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("admin"), longest));
    EXPECT_EQ(home.piped("no-newline", {"PASSWORD", "vigil"}, &out), 0) << out;
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("vigil"), "no-newline"));
    // Eight characters are enough.
    EXPECT_EQ(home.piped("exactly8\n", {"password", "admin"}, &out), 0) << out;
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("admin"), "exactly8"));
}

TEST_F(Admin, MissingUserWritesNothing) {
    std::string before = home.sqliteHash("admin");
    struct Missing {
        std::string user, shown;
    };
    // Names are shown with at most 20 characters, the last three "...".
    const Missing cases[] = {
        {"nobody", "nobody"},
        {"a-rather-long-user-name-that-goes-on", "a-rather-long-use..."},
        // a quote in the name is a value like any other
        {"x' OR '1'='1", "x' OR '1'='1"},
    };
    for (const Missing &c : cases) {
        std::string out;
        EXPECT_EQ(home.piped("secret pw\n", {"password", c.user}, &out), 1) << out;
        EXPECT_EQ(out, "Error: Cannot update password -- the user '" + c.shown + "' does not exist\n");
    }
    EXPECT_EQ(home.sqliteHash("admin"), before);
}

TEST_F(Admin, RunningServerRefused) {
    home.start();
    std::string out;
    EXPECT_EQ(home.piped("secret\n", {"password", "admin"}, &out), 1) << out;
    EXPECT_EQ(out, "Corvan is running with pid (" + std::to_string(home.pid) +
                       ")\nPlease stop Corvan first before updating user password\n");
    EXPECT_EQ(home.status("/collector/", {"-u", std::string("admin:") + ShippedPassword}), 405);
    EXPECT_EQ(home.stop(), 0) << home.output();
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("admin"), ShippedPassword));
    // -p names where the pid file is: an empty directory there means no server.
    TempDir elsewhere;
    EXPECT_EQ(home.piped("secret pw\n", {"-p", elsewhere.path(), "password", "admin"}, &out), 0) << out;
}

// The lock of the pid file, not the number in it, says a server runs: a server still writing after its
// stop holds it whatever the file names. Held, the tool refuses; let go, the same file names no server.
TEST_F(Admin, ALockedPidFileIsARunningServer) {
    const std::string dead = std::to_string(vrel::test::endedPid());
    writeFile(home.pidFile(), dead + "\n");
    const std::string before = home.sqliteHash("admin");
    std::string out;
    {
        vrel::test::HeldLock server(home.pidFile());
        EXPECT_EQ(home.piped("secret pw\n", {"password", "admin"}, &out), 1) << out;
        EXPECT_EQ(out, "Corvan is running with pid (" + dead + ")\nPlease stop Corvan first before updating user password\n");
        EXPECT_EQ(home.sqliteHash("admin"), before);
    }
    EXPECT_EQ(home.piped("secret pw\n", {"password", "admin"}, &out), 0) << out;
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("admin"), "secret pw"));
}

// Typed at a terminal: nothing of the password is shown, a star stands for each character.
TEST_F(Admin, TypedOnATerminal) {
    Terminal t(home.adminCommand({"password", "admin"}));
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    // Enter alone is refused and the dialogue starts again.
    t.type("\r");
    ASSERT_TRUE(t.waitFor("Error: An empty password is not allowed\n")) << t.screen();
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    // So is a password of fewer than 8 characters, before its confirmation.
    t.type("pw-5x\r");
    ASSERT_TRUE(t.waitFor(std::string("*****\n") + TooShort + FirstPrompt)) << t.screen();
    // A confirmation that differs starts again.
    t.type("first one\rsecond one\r");
    ASSERT_TRUE(t.waitFor("Error: Passwords do not match\n")) << t.screen();
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    // Nine characters, delete and one more give the first eight and the last; backspace erases too.
    t.type(std::string("abcdefghi") + Delete + "j\r");
    ASSERT_TRUE(t.waitFor(SecondPrompt)) << t.screen();
    t.type("abcdefghx\bj\n");
    EXPECT_EQ(t.finish(), 0) << t.screen();
    std::string screen = t.screen();
    EXPECT_NE(screen.find(std::string(FirstPrompt) + "*********\b \b*\n" + SecondPrompt + "*********\b \b*\n" + Updated),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find(std::string(FirstPrompt) + "*********\n" + SecondPrompt + "**********\n"), std::string::npos) << screen;
    for (const char *secret : {"abcdefghj", "pw-5x", "first one", "second one"})
        EXPECT_EQ(screen.find(secret), std::string::npos) << secret << "\n" << screen;
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("admin"), "abcdefghj"));
}

// The 128th character ends the entry; what is typed after it belongs to the next prompt.
TEST_F(Admin, TypedEntryEndsAfter128Characters) {
    std::string longest(128, 'k');
    Terminal t(home.adminCommand({"password", "vigil"}));
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    t.type(longest + "z\r");
    ASSERT_TRUE(t.waitFor("Error: Passwords do not match\n")) << t.screen();
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    t.type(longest + longest);
    EXPECT_EQ(t.finish(), 0) << t.screen();
    EXPECT_NE(t.screen().find(SecondPrompt + std::string(128, '*') + "\n" + Updated), std::string::npos) << t.screen();
    EXPECT_TRUE(verifies(home.home, home.sqliteHash("vigil"), longest));
}

// The end of input (Ctrl-D) gives up without storing anything.
TEST_F(Admin, EndOfInputOnATerminal) {
    std::string before = home.sqliteHash("admin");
    for (const std::string &keys : {std::string(ControlD), std::string("half\rha") + ControlD}) {
        Terminal t(home.adminCommand({"password", "admin"}));
        ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
        t.type(keys);
        EXPECT_EQ(t.finish(), 1) << t.screen();
        EXPECT_NE(t.screen().find("Error: End of input -- the password was not changed\n"), std::string::npos) << t.screen();
    }
    EXPECT_EQ(home.sqliteHash("admin"), before);
}

// Ctrl-C ends the tool as usual, but not with the terminal left without echo for the shell after it.
TEST_F(Admin, InterruptGivesTheTerminalBack) {
    Terminal t({"/bin/sh", "-c", "trap '' INT; \"$0\" password admin; echo \"status $?\"; stty -a", home.admin()});
    ASSERT_TRUE(t.waitFor(FirstPrompt)) << t.screen();
    t.type("ab\x03");
    EXPECT_EQ(t.finish(), 0) << t.screen();
    std::string screen = t.screen();
    EXPECT_NE(screen.find("status 130\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" icanon "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
}

// Only root or the owner of the program file may change a password; checked before the database.
TEST_F(Admin, OthersThanTheOwnerRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    chmod(home.home.path().c_str(), 0755);
    std::string out;
    EXPECT_EQ(run(home.home, {"runuser", "-u", "nobody", "--", home.admin(), "password", "admin"}, &out), 1) << out;
    EXPECT_EQ(out, "Error: Only the owner of the 'corvan-admin' program is allowed to run this command\n");
}

} // namespace
} // namespace corvan::test
