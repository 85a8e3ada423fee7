// Logins and security constraints as clients meet them: vrel-testd with a realm on a SQLite database
// made by scripts/create-db.sh, users stored in each password form, and two applications, "/basic"
// (Basic login, roles, allowed addresses, a transport guarantee) and "/secure" (form login with
// sessions and CSRF tokens), asked with curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../support/KeptConnection.hpp"
#include "../support/TestRealm.hpp"
#include "../support/Testd.hpp"
#include "store/Realm.hpp"
#include "util/Base64.hpp"

using namespace vrel::test;

namespace {

const char *const BasicWebXml = R"(<web-app>
 <security-constraint>
  <web-resource-collection><url-pattern>/basic/echo/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>viewer</role-name></auth-constraint>
 </security-constraint>
 <security-constraint>
  <web-resource-collection><url-pattern>/basic/admin/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>admin</role-name></auth-constraint>
 </security-constraint>
 <security-constraint>
  <web-resource-collection><url-pattern>/basic/near/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>*</role-name></auth-constraint>
  <ip-constraint><ip-address>127.0.0.*</ip-address></ip-constraint>
 </security-constraint>
 <security-constraint>
  <web-resource-collection><url-pattern>/basic/one/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>*</role-name></auth-constraint>
  <ip-constraint><ip-address>127.0.0.1</ip-address></ip-constraint>
 </security-constraint>
 <security-constraint>
  <web-resource-collection><url-pattern>/basic/tls/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>*</role-name></auth-constraint>
  <user-data-constraint><transport-guarantee>CONFIDENTIAL</transport-guarantee></user-data-constraint>
 </security-constraint>
 <login-config><auth-method>BASIC</auth-method><realm-name>Corvan Test</realm-name></login-config>
</web-app>
)";

// "/small": Basic login on /small/echo/*, room for two sessions.
const char *const SmallWebXml = R"(<web-app>
 <security-constraint>
  <web-resource-collection><url-pattern>/small/echo/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>*</role-name></auth-constraint>
 </security-constraint>
 <login-config><auth-method>BASIC</auth-method></login-config>
</web-app>
)";

// "/guarded": every path needs a login and every POST but the login form's a CSRF token, the login
// and error pages included.
const char *const GuardedWebXml = R"(<web-app>
 <security-constraint>
  <web-resource-collection><url-pattern>/guarded/*</url-pattern></web-resource-collection>
  <web-resource-collection>
   <http-method>POST</http-method>
   <url-pattern>/guarded/v_security_check</url-pattern>
   <csrf-protect><url-pattern>/guarded/*</url-pattern></csrf-protect>
  </web-resource-collection>
  <auth-constraint><role-name>*</role-name></auth-constraint>
 </security-constraint>
 <login-config>
  <auth-method>FORM</auth-method>
  <form-login-config><form-login-page>/login.html</form-login-page><form-error-page>/error.html</form-error-page></form-login-config>
 </login-config>
</web-app>
)";

const char *const Contexts = R"(    <Context path="/basic" docBase="basic" maxActiveSessions="100"/>
    <Context path="/secure" docBase="secure" maxActiveSessions="100"/>
    <Context path="/small" docBase="small" maxActiveSessions="2"/>
    <Context path="/guarded" docBase="guarded" maxActiveSessions="100"/>
    <Context path="/tight" docBase="tight" maxActiveSessions="2"/>
)";

/** The two applications' files. */
void layOut(const TempDir &home) {
    for (const char *d : {"basic", "basic/WEB-INF", "secure", "secure/WEB-INF", "secure/private", "small", "small/WEB-INF",
                          "guarded", "guarded/WEB-INF", "tight", "tight/WEB-INF"})
        mkdir(home.file(d).c_str(), 0755);
    writeFile(home.file("basic/WEB-INF/web.xml"), BasicWebXml);
    writeFile(home.file("small/WEB-INF/web.xml"), SmallWebXml);
    writeFile(home.file("secure/WEB-INF/web.xml"), FormWebXml);
    writeFile(home.file("guarded/WEB-INF/web.xml"), GuardedWebXml);
    // "/tight": the form login of "/secure", with room for two sessions.
    std::string tight = FormWebXml;
    for (size_t at; (at = tight.find("/secure/")) != std::string::npos;)
        tight.replace(at, 8, "/tight/");
    writeFile(home.file("tight/WEB-INF/web.xml"), tight);
    writeFile(home.file("tight/login.html"), "TIGHT LOGIN PAGE\n");
    writeFile(home.file("tight/error.html"), "TIGHT LOGIN FAILED\n");
    writeFile(home.file("guarded/login.html"), "GUARDED LOGIN PAGE\n");
    writeFile(home.file("guarded/error.html"), "GUARDED LOGIN FAILED\n");
    writeFile(home.file("secure/login.html"), "LOGIN PAGE\n");
    writeFile(home.file("secure/error.html"), "LOGIN FAILED\n");
    writeFile(home.file("secure/private/login.html"), "PRIVATE\n");
    writeFile(home.file("secure/token.csp"), "token=<?cs var:Request.CSRFToken ?>;id=<?cs var:Request.SessionId ?>;\n");
}

/** vrel-testd with the realm's database and the applications, and more attributes of its connectors. */
std::unique_ptr<Testd> loginServer(const std::string &connector = "") {
    TestdConfig config;
    config.realm = "   <Realm url=\"sqlite:///db/corvan.db\"/>\n";
    config.localhost = Contexts;
    config.connector = connector;
    return std::make_unique<Testd>(config, [](const TempDir &home) {
        makeDatabase(home);
        layOut(home);
    });
}

class Login : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = loginServer().release();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(server->stop(), 0) << server->output();
        EXPECT_EQ(server->output().find("Sanitizer"), std::string::npos) << server->output();
        delete server;
        server = nullptr;
    }
    /** A server of its own for what follows. */
    static void restart() {
        TearDownTestSuite();
        SetUpTestSuite();
    }
    static Reply ask(const std::string &path, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"-D", "-"});
        args.push_back(server->url(path));
        return Reply(server->curl(args));
    }
    static std::string credentials(const User &user) { return std::string(user.name) + ":" + user.password; }
    /** Logs in through the form as user; the session id the login gave, or "". before gets the id
     *  that the login page gave. */
    static std::string formLogin(const User &user, const std::string &extra = "", std::string *before = nullptr) {
        Reply page = ask("/secure/echo/start?x=1");
        EXPECT_EQ(page.body, "LOGIN PAGE\n");
        std::string first = page.sessionCookie();
        EXPECT_FALSE(first.empty()) << page.head;
        std::vector<std::string> args = {"-b", "vsessionid=" + first, "--data-urlencode", std::string("v_username=") + user.name,
                                         "--data-urlencode", std::string("v_password=") + user.password};
        if (!extra.empty())
            args.insert(args.end(), {"-d", extra});
        Reply login = ask("/secure/v_security_check", args);
        EXPECT_EQ(login.status, 302) << login.head << login.body;
        EXPECT_EQ(login.header("Location"), server->url("/secure/echo/start?x=1"));
        std::string after = login.sessionCookie();
        EXPECT_NE(after, first);
        if (before)
            *before = first;
        return after;
    }
    /** The status of a form login of user with password from the address (its own login page first). */
    static int formLoginFrom(const std::string &from, const std::string &user, const std::string &password) {
        Reply page(server->curl({"-D", "-", "--interface", from, server->url("/secure/echo/start")}));
        Reply form(server->curl({"-D", "-", "--interface", from, "-b", "vsessionid=" + page.sessionCookie(), "--data-urlencode",
                                 "v_username=" + user, "--data-urlencode", "v_password=" + password,
                                 server->url("/secure/v_security_check")}));
        return form.status;
    }
    /** The status of a raw GET of path with the extra header lines ("Name: value\r\n" each); answer
     *  gets the whole answer. Quicker than curl where many requests are made. */
    static int rawGet(const std::string &path, const std::string &headers = "", std::string *answer = nullptr,
                      const std::string &from = "") {
        std::string text =
            server->exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers + "\r\n",
                             nullptr, from);
        if (answer)
            *answer = text;
        return text.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(text.c_str() + 9) : 0;
    }
    /** Statuses of count Basic logins with wrong passwords, of a user and of no user by turns, sent at
     *  once from the addresses net1, net2, ... */
    static std::vector<int> wrongLoginsAtOnce(size_t count, const std::string &net) {
        std::vector<std::thread> clients;
        std::vector<int> statuses(count);
        for (size_t i = 0; i < count; i++)
            clients.emplace_back([&statuses, &net, i] {
                statuses[i] = rawGet("/basic/echo/x", basicHeader(i % 2 ? "sodium:not-it" : "nobody-here:not-it") + "\r\n",
                                     nullptr, net + std::to_string(i + 1));
            });
        for (auto &t : clients)
            t.join();
        return statuses;
    }
    /** The header line of Basic credentials, without its line end. */
    static std::string basicHeader(const std::string &credentials) {
        return "Authorization: Basic " + vrel::Base64::encode(credentials.data(), credentials.size());
    }
    static Testd *server;
};
Testd *Login::server = nullptr;

TEST_F(Login, BasicAcceptsEachStoredPasswordForm) {
    for (const User &user : Users) {
        if (!user.role || std::string(user.role) != "viewer")
            continue;
        Reply r = ask("/basic/echo/x", {"-u", credentials(user)});
        EXPECT_EQ(r.status, 200) << user.form << "\n" << r.head << r.body;
        EXPECT_NE(r.body.find(std::string("user: ") + user.name + "\n"), std::string::npos) << r.body;
        EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache");
    }
}

TEST_F(Login, BasicRefusalsCarryTheChallenge) {
    const std::vector<std::vector<std::string>> refused = {
        {},                                          // no credentials
        {"-u", "sodium:wrong"},                      // wrong password
        {"-u", "nobody:s0dium pass+1"},            // unknown user
        {"-H", basicHeader("sodium")},               // no ':'
        {"-H", basicHeader(":s0dium pass+1")},     // empty user
        {"-H", basicHeader("sodium:")},              // empty password
        {"-H", "Authorization: Bearer abc"},         // another scheme
        {"-H", basicHeader(std::string("sodium\0x:y", 10))}, // a NUL in the name
    };
    for (const auto &args : refused) {
        Reply r = ask("/basic/echo/x", args);
        EXPECT_EQ(r.status, 401) << (args.empty() ? "" : args.back()) << "\n" << r.head;
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Corvan Test\"");
        EXPECT_NE(r.body.find("You are not authorized to access the requested resource"), std::string::npos);
    }
    // Nothing logged shows a password that was tried.
    std::string logs = server->output() + server->errorLog() + readFile(server->home.file("logs/localhost.log"));
    EXPECT_EQ(logs.find("wrong"), std::string::npos);
    EXPECT_EQ(logs.find("s0dium"), std::string::npos);
}

// Credentials are the bytes sent: an escape neither spells another user's name nor stands for the
// character it encodes in a password.
TEST_F(Login, BasicCredentialsAreTakenVerbatim) {
    const struct {
        std::string credentials;
        int status;
    } cases[] = {
        {"percent:p%41ss%2", 200},
        {"percent:pAss%2", 401},
        {"p%65rcent:p%41ss%2", 401},
        {"%73odium:s0dium pass+1", 401},
        {"sodium:s0dium%20pass+1", 401},
        {"sodium:s0dium pass+1", 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rawGet("/basic/echo/x", basicHeader(c.credentials) + "\r\n", nullptr, "127.0.0.7"), c.status) << c.credentials;
}

// After five failures in a row an address waits before its next login is checked, whatever it sends;
// other addresses log in meanwhile, and a login of that user that succeeds once the wait is over clears
// its failures.
// Failures are logged with the user name escaped and without the password.
TEST_F(Login, RepeatedFailuresFromOneAddressWait) {
    const std::string wrong = basicHeader("sodium:guess-" + std::string("one")) + "\r\n";
    const std::string right = basicHeader(credentials(Users[0])) + "\r\n";
    const std::string forging = basicHeader("evil\n2031-01-01 forged:guess-two") + "\r\n";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(rawGet("/basic/echo/x", i == 0 ? forging : wrong, nullptr, "127.0.0.8"), 401) << i;
    std::string answer;
    EXPECT_EQ(rawGet("/basic/echo/x", right, &answer, "127.0.0.8"), 429) << answer;
    EXPECT_TRUE(std::regex_search(answer, std::regex("\r\nRetry-After: [1-4]\r\n"))) << answer;
    EXPECT_NE(answer.find("Too many failed logins, try again later"), std::string::npos) << answer;
    EXPECT_EQ(rawGet("/basic/echo/x", right, nullptr, "127.0.0.9"), 200) << "another address";
    // The form login of the address waits too.
    Reply page(server->curl({"-D", "-", "--interface", "127.0.0.8", server->url("/secure/echo/start")}));
    Reply form(server->curl({"-D", "-", "--interface", "127.0.0.8", "-b", "vsessionid=" + page.sessionCookie(), "--data-urlencode",
                             std::string("v_username=") + Users[0].name, "--data-urlencode",
                             std::string("v_password=") + Users[0].password, server->url("/secure/v_security_check")}));
    EXPECT_EQ(form.status, 429) << form.head;
    std::this_thread::sleep_for(std::chrono::milliseconds(4100)); // the first wait is four seconds
    EXPECT_EQ(rawGet("/basic/echo/x", right, nullptr, "127.0.0.8"), 200);
    EXPECT_EQ(rawGet("/basic/echo/x", wrong, nullptr, "127.0.0.8"), 401) << "the count started again";

    std::string log = server->errorLog();
    EXPECT_NE(log.find("Login failed for user 'sodium' from [127.0.0.8] (5 in a row)"), std::string::npos) << log;
    EXPECT_EQ(log.find("from [127.0.0.8] (6 in a row)"), std::string::npos) << "the sixth was not checked\n" << log;
    EXPECT_NE(log.find("Login failed for user 'evil\\n2031-01-01 forged' from [127.0.0.8] (1 in a row)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2031-01-01"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess-"), std::string::npos) << log;
}

// A guesser that knows one account's password and logs in with it between its guesses of another's,
// Basic or form either way, still gets five checked guesses and then waits: its own good logins clear
// only its own failures.
TEST_F(Login, OwnGoodLoginsNeverClearGuessesOfAnother) {
    const struct {
        const char *what;
        const char *from;
        bool guessByForm, ownByForm;
    } cases[] = {
        {"Basic guesses, form logins of its own", "127.0.0.20", false, true},
        {"form guesses, Basic logins of its own", "127.0.0.21", true, false},
        {"Basic guesses, Basic logins of its own", "127.0.0.22", false, false},
    };
    const User &own = Users[1], &target = Users[3];
    for (const auto &c : cases) {
        std::vector<int> guesses;
        for (int i = 0; i < 6; i++) {
            const std::string guess = "guess-" + std::to_string(i);
            // A refused form login shows the error page (200); a refused Basic one is 401.
            int status = c.guessByForm ? formLoginFrom(c.from, target.name, guess)
                                       : rawGet("/basic/echo/x", basicHeader(std::string(target.name) + ":" + guess) + "\r\n",
                                                nullptr, c.from);
            guesses.push_back(status == 429 ? 429 : 0);
            if (c.ownByForm)
                formLoginFrom(c.from, own.name, own.password);
            else
                rawGet("/basic/echo/x", basicHeader(credentials(own)) + "\r\n", nullptr, c.from);
        }
        EXPECT_EQ(guesses, (std::vector<int>{0, 0, 0, 0, 0, 429})) << c.what << ": 0 is a guess that was checked";
    }
    // Its own account's failures are its own to clear: after four of them, its good login leaves the
    // address free.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(rawGet("/basic/echo/x", basicHeader(std::string(own.name) + ":typo") + "\r\n", nullptr, "127.0.0.23"), 401);
    EXPECT_EQ(rawGet("/basic/echo/x", basicHeader(credentials(own)) + "\r\n", nullptr, "127.0.0.23"), 200);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(rawGet("/basic/echo/x", basicHeader(std::string(own.name) + ":typo") + "\r\n", nullptr, "127.0.0.23"), 401)
            << i;
}

// Guesses sent at once from one address (of a user whose hash takes its time) are counted before their
// hashes run: no more are checked than the failures the address may have, the rest are answered at
// once, busy (503) while the address has no failure yet and 429 once it has.
TEST_F(Login, GuessesSentAtOnceAreNotAllChecked) {
    const int count = 30;
    std::vector<std::thread> clients;
    std::vector<int> statuses(count);
    for (int i = 0; i < count; i++)
        clients.emplace_back([&statuses, i] {
            statuses[i] = rawGet("/basic/echo/x", basicHeader("sodium:burst-" + std::to_string(i)) + "\r\n", nullptr, "127.0.0.24");
        });
    for (auto &t : clients)
        t.join();
    int checked = (int)std::count(statuses.begin(), statuses.end(), 401),
        waiting = (int)std::count(statuses.begin(), statuses.end(), 429) +
                  (int)std::count(statuses.begin(), statuses.end(), 503);
    // Five are checked unless the first wait of four seconds passed while the burst was still coming.
    EXPECT_GE(checked, 1);
    EXPECT_LE(checked, 5) << waiting << " answered 429 or 503";
    EXPECT_EQ(checked + waiting, count);
}

// Many logins at once, from many addresses: each is checked or answered busy, never anything else,
// and the server logs in the next one as before.
TEST_F(Login, FloodOfLoginsIsAnsweredAndServedAfter) {
    std::vector<int> statuses = wrongLoginsAtOnce(48, "127.0.1.");
    for (size_t i = 0; i < statuses.size(); i++)
        EXPECT_TRUE(statuses[i] == 401 || statuses[i] == 503) << i << ": " << statuses[i];
    EXPECT_EQ(rawGet("/basic/echo/x", basicHeader(credentials(Users[0])) + "\r\n"), 200);
}

// A burst as large as the hashes at once and the line behind them waits its turn: every login is
// checked, none answered busy.
TEST_F(Login, BurstWithinTheLineIsCheckedNotRefused) {
    // One address each, so that no address meets the throttle of failed logins.
    size_t burst = std::min(250, vrel::Realm::hashesAtOnce() + vrel::Realm::hashQueue());
    std::vector<int> statuses = wrongLoginsAtOnce(burst, "127.0.2.");
    for (size_t i = 0; i < statuses.size(); i++)
        EXPECT_EQ(statuses[i], 401) << i;
}

TEST_F(Login, RolesAreChecked) {
    const std::string forbidden = "You do not have permission to access the requested resource.";
    Reply r = ask("/basic/echo/x", {"-u", credentials(Users[4])}); // no role at all
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find(forbidden), std::string::npos) << r.body;
    r = ask("/basic/admin/x.echo", {"-u", credentials(Users[0])}); // a viewer
    EXPECT_EQ(r.status, 403);
    r = ask("/basic/admin/x.echo", {"-u", credentials(Users[3])});
    EXPECT_EQ(r.status, 200) << r.head;
    // "*" admits any user who logs in, and only them.
    r = ask("/basic/near/x.echo", {"-u", credentials(Users[4])});
    EXPECT_EQ(r.status, 200) << r.head;
    r = ask("/basic/near/x.echo");
    EXPECT_EQ(r.status, 401);
}

TEST_F(Login, AllowedAddressesMatchWholeAddressesOrPrefixes) {
    const std::string user = credentials(Users[0]);
    struct Case {
        const char *path;
        const char *from;
        int status;
    } cases[] = {
        {"/basic/near/x.echo", "127.0.0.1", 200},  // entry 127.0.0.*
        {"/basic/near/x.echo", "127.0.0.10", 200},
        {"/basic/one/x.echo", "127.0.0.1", 200},   // entry 127.0.0.1
        {"/basic/one/x.echo", "127.0.0.10", 403},  // a longer address is another address
    };
    for (const Case &c : cases) {
        Reply r = ask(c.path, {"--interface", c.from, "-u", user});
        EXPECT_EQ(r.status, c.status) << c.path << " from " << c.from << "\n" << r.head;
    }
}

TEST_F(Login, ConfidentialResourcesRedirectToTheHttpsPort) {
    Reply r = ask("/basic/tls/a%20b.echo?q=x%26y");
    EXPECT_EQ(r.status, 302) << r.head;
    EXPECT_EQ(r.header("Location"), "https://127.0.0.1:" + std::to_string(server->https) + "/basic/tls/a%20b.echo?q=x%26y");
    Reply secure(server->curl({"-D", "-", "-k", "-u", credentials(Users[1]), server->url("/basic/tls/x.echo?a=1", true)}));
    EXPECT_EQ(secure.status, 200) << secure.head;
}

TEST_F(Login, BasicLoginWithABroughtSessionRenewsItsId) {
    // A refused request makes no session; a page that uses one does.
    EXPECT_EQ(ask("/basic/echo/x").sessionCookie(), "");
    Reply first = ask("/basic/session");
    std::string before = first.sessionCookie();
    ASSERT_FALSE(before.empty()) << first.head;
    Reply r = ask("/basic/echo/x", {"-b", "vsessionid=" + before, "-u", credentials(Users[1])});
    EXPECT_EQ(r.status, 200);
    std::string after = r.sessionCookie();
    EXPECT_FALSE(after.empty()) << r.head;
    EXPECT_NE(after, before);
    // The new id carries the login; the old one is gone.
    r = ask("/basic/echo/y", {"-b", "vsessionid=" + after});
    EXPECT_NE(r.body.find("user: salted\n"), std::string::npos) << r.head << r.body;
    r = ask("/basic/echo/y", {"-b", "vsessionid=" + before});
    EXPECT_EQ(r.status, 401);
}

TEST_F(Login, FormLoginGoesBackWithANewSession) {
    // Unauthenticated, the protected page shows the login page, and so does a page merely named like it.
    EXPECT_EQ(ask("/secure/private/login.html").body, "LOGIN PAGE\n");
    EXPECT_EQ(ask("/secure/login.html").body, "LOGIN PAGE\n");
    EXPECT_EQ(ask("/secure/error.html").body, "LOGIN FAILED\n");

    std::string before;
    std::string after = formLogin(Users[0], "", &before);
    ASSERT_FALSE(after.empty());
    Reply r = ask("/secure/echo/start?x=1", {"-b", "vsessionid=" + after});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("session: " + after + "\nuser: sodium\n"), std::string::npos) << r.body;
    EXPECT_EQ(ask("/secure/private/login.html", {"-b", "vsessionid=" + after}).body, "PRIVATE\n");
    // The id the browser had before the login never carries it.
    EXPECT_EQ(ask("/secure/echo/start", {"-b", "vsessionid=" + before}).body, "LOGIN PAGE\n");
}

TEST_F(Login, FormLoginRefusals) {
    Reply page = ask("/secure/echo/start");
    std::string session = page.sessionCookie();
    Reply r = ask("/secure/v_security_check",
                  {"-b", "vsessionid=" + session, "-d", "v_username=sodium", "-d", "v_password=not-the-password"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "LOGIN FAILED\n");
    EXPECT_EQ(r.header("x-auth"), "denied");
    // Without the login session.
    r = ask("/secure/v_security_check", {"-d", "v_username=sodium", "-d", "v_password=x"});
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("Cannot authenticate, the login session cookie was not accepted or has expired"), std::string::npos);
    // A session that never asked for a protected page has nowhere to go back to.
    std::string fresh = Reply(server->curl({"-D", "-", server->url("/secure/session")})).sessionCookie();
    ASSERT_FALSE(fresh.empty());
    r = ask("/secure/v_security_check", {"-b", "vsessionid=" + fresh, "--data-urlencode", "v_username=sodium",
                                         "--data-urlencode", std::string("v_password=") + Users[0].password});
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_NE(r.body.find("Invalid direct reference to form login page"), std::string::npos);
    // A form without a password is refused without a check, as often as it comes: a line a minute.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ask("/secure/v_security_check", {"-b", "vsessionid=" + session, "-d", "v_username=sodium"}).status, 200);
    std::string logs = server->output() + readFile(server->home.file("logs/localhost.log"));
    EXPECT_EQ(occurrences(logs, "Unauthorized, authentication failed for [127.0.0.1]"), 1u) << logs;
    EXPECT_EQ(logs.find("not-the-password"), std::string::npos);
}

// Where every POST but the login form's needs a token, a refused login is still forwarded to the error
// page (a POST without a token), and the right password then logs in; other POSTs still need the token.
TEST_F(Login, FailedLoginShowsTheErrorPageWhereEveryPostNeedsAToken) {
    Reply page = ask("/guarded/echo/start?x=1");
    EXPECT_EQ(page.body, "GUARDED LOGIN PAGE\n");
    std::string cookie = "vsessionid=" + page.sessionCookie();
    Reply wrong = ask("/guarded/v_security_check",
                      {"-b", cookie, "--data-urlencode", "v_username=sodium", "--data-urlencode", "v_password=not-it"});
    EXPECT_EQ(wrong.status, 200) << wrong.head << wrong.body;
    EXPECT_EQ(wrong.body, "GUARDED LOGIN FAILED\n");
    EXPECT_EQ(wrong.header("x-auth"), "denied");
    Reply right = ask("/guarded/v_security_check", {"-b", cookie, "--data-urlencode", "v_username=sodium", "--data-urlencode",
                                                    std::string("v_password=") + Users[0].password});
    EXPECT_EQ(right.status, 302) << right.head << right.body;
    EXPECT_EQ(right.header("Location"), server->url("/guarded/echo/start?x=1"));
    std::string after = "vsessionid=" + right.sessionCookie();
    EXPECT_NE(ask("/guarded/echo/y", {"-b", after}).body.find("user: sodium\n"), std::string::npos);
    for (const char *path : {"/guarded/echo/form", "/guarded/error.html", "/guarded/login.html"}) {
        Reply r = ask(path, {"-b", after, "-d", "a=1"});
        EXPECT_EQ(r.status, 403) << path << "\n" << r.body;
        EXPECT_NE(r.body.find("Missing required CSRF Token"), std::string::npos) << path << "\n" << r.body;
    }
}

// A login form posted by a page of another origin (another port of the same host: its cookies are the
// same site's) is refused and leaves the session without a login. The server's origin is the scheme,
// host and port of the request's Host header; the Origin header says where the form came from, else
// the Referer; a client that sends neither logs in. Credentials in a URL never log in.
TEST_F(Login, LoginFromAnotherOriginIsRefused) {
    const std::string port = std::to_string(server->http), own = "http://127.0.0.1:" + port,
                      other = "http://127.0.0.1:" + std::to_string(server->http + 1);
    const struct {
        const char *what;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"neither", {}, 302},
        {"own origin", {"Origin: " + own}, 302},
        {"own page as referrer", {"Referer: " + own + "/secure/login.html"}, 302},
        {"origin before referrer", {"Origin: " + own, "Referer: " + other + "/forged.html"}, 302},
        {"name in another case", {"Host: LocalHost:" + port, "Origin: HTTP://localhost:" + port}, 302},
        {"Host without a port: the scheme's", {"Host: 127.0.0.1", "Origin: http://127.0.0.1"}, 302},
        {"another port", {"Origin: " + other}, 403},
        {"another scheme", {"Origin: https://127.0.0.1:" + port}, 403},
        {"another host", {"Origin: http://vrel.test:" + port}, 403},
        {"hidden origin", {"Origin: null"}, 403},
        {"not a URL", {"Origin: 127.0.0.1:" + port}, 403},
        {"another page as referrer", {"Referer: " + other + "/forged.html"}, 403},
        {"referrer after another origin", {"Origin: " + other, "Referer: " + own + "/secure/login.html"}, 403},
        {"Host without a port, origin with one", {"Host: 127.0.0.1", "Origin: " + own}, 403},
        // What no browser sends is another origin, however a URL parser would read it.
        {"a name before the host", {"Origin: http://evil.example@127.0.0.1:" + port}, 403},
        {"a leading zero in the port", {"Origin: http://127.0.0.1:0" + port}, 403},
        {"the scheme's own port written out", {"Host: 127.0.0.1", "Origin: http://127.0.0.1:80"}, 403},
        {"a path after the origin", {"Origin: " + own + "/"}, 403},
        {"two origins, ours last", {"Origin: " + other, "Origin: " + own}, 403},
        {"two origins, both ours", {"Origin: " + own, "Origin: " + own}, 403},
        {"referrer with a name before the host", {"Referer: http://evil.example@127.0.0.1:" + port + "/x"}, 403},
        {"referrer on a port that begins as ours", {"Referer: " + own + "0/secure/login.html"}, 403},
        {"referrer of our own page with a query", {"Referer: " + own + "?from=menu"}, 302},
    };
    for (const auto &c : cases) {
        Reply page = ask("/secure/echo/start");
        std::string cookie = "vsessionid=" + page.sessionCookie();
        std::vector<std::string> args = {"-b", cookie, "--data-urlencode", "v_username=sodium", "--data-urlencode",
                                         std::string("v_password=") + Users[0].password};
        for (const std::string &h : c.headers)
            args.insert(args.end(), {"-H", h});
        Reply login = ask("/secure/v_security_check", args);
        EXPECT_EQ(login.status, c.status) << c.what << "\n" << login.head << login.body;
        if (c.status == 403) {
            EXPECT_NE(login.body.find("Login refused: the form was sent from a page of another server"), std::string::npos)
                << c.what << "\n" << login.body;
            EXPECT_EQ(ask("/secure/echo/x", {"-b", cookie}).body, "LOGIN PAGE\n") << c.what;
        }
    }
    std::string log = readFile(server->home.file("logs/localhost.log"));
    EXPECT_NE(log.find("Login refused for [127.0.0.1] at "), std::string::npos) << log;

    Reply page = ask("/secure/echo/start");
    std::string cookie = "vsessionid=" + page.sessionCookie();
    Reply get = ask("/secure/v_security_check?v_username=sodium&v_password=s0dium%20pass%2B1", {"-b", cookie});
    EXPECT_EQ(get.status, 405) << get.head << get.body;
    EXPECT_EQ(get.header("Allow"), "POST");
    EXPECT_EQ(ask("/secure/echo/x", {"-b", cookie}).body, "LOGIN PAGE\n");
    // Methods are case-sensitive: a form sent with "post" or "Post" is no POST.
    for (const char *method : {"post", "Post"}) {
        Reply login = ask("/secure/v_security_check", {"-X", method, "-b", cookie, "--data-urlencode", "v_username=sodium",
                                                       "--data-urlencode", std::string("v_password=") + Users[0].password});
        EXPECT_EQ(login.status, 405) << method << "\n" << login.head << login.body;
        EXPECT_EQ(login.header("Allow"), "POST");
        EXPECT_EQ(ask("/secure/echo/x", {"-b", cookie}).body, "LOGIN PAGE\n") << method;
    }
}

// A login whose session is gone (expired, given way, never made) logs in on a new session when the form
// shows it came from a page of this server, and goes to the context's first page; one that shows no
// origin at all could be another site's planted login and is refused as before, as is one from another
// origin. A wrong password shows the error page whichever.
TEST_F(Login, LoginWithoutItsSessionFromOwnOrigin) {
    const std::string own = "http://127.0.0.1:" + std::to_string(server->http),
                      other = "http://127.0.0.1:" + std::to_string(server->http + 1),
                      gone = "vsessionid=0123456789abcdef0123456789abcdef";
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"own origin, no cookie", {"-H", "Origin: " + own}, 302},
        {"own origin, a cookie of no session", {"-H", "Origin: " + own, "-b", gone}, 302},
        {"own page as referrer, no cookie", {"-H", "Referer: " + own + "/secure/login.html"}, 302},
        {"neither, no cookie", {}, 401},
        {"neither, a cookie of no session", {"-b", gone}, 401},
        {"another origin, no cookie", {"-H", "Origin: " + other}, 403},
        {"another page as referrer, no cookie", {"-H", "Referer: " + other + "/forged.html"}, 403},
        {"hidden origin, no cookie", {"-H", "Origin: null"}, 403},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--data-urlencode", "v_username=sodium", "--data-urlencode",
                                 std::string("v_password=") + Users[0].password});
        Reply login = ask("/secure/v_security_check", args);
        EXPECT_EQ(login.status, c.status) << c.what << "\n" << login.head << login.body;
        std::string session = login.sessionCookie();
        if (c.status == 302) {
            EXPECT_EQ(login.header("Location"), server->url("/secure")) << c.what;
            ASSERT_FALSE(session.empty()) << c.what << "\n" << login.head;
            EXPECT_EQ(gone.find(session), std::string::npos) << c.what;
            Reply page = ask("/secure/echo/y", {"-b", "vsessionid=" + session});
            EXPECT_NE(page.body.find("user: sodium\n"), std::string::npos) << c.what << "\n" << page.body;
        } else {
            EXPECT_TRUE(session.empty()) << c.what << "\n" << login.head;
            EXPECT_NE(login.body.find(c.status == 401 ? "Cannot authenticate, the login session cookie was not accepted or has expired"
                                                      : "Login refused: the form was sent from a page of another server"),
                      std::string::npos)
                << c.what << "\n" << login.body;
        }
    }
    // From an address of its own, whose failure makes no other login of the suite wait.
    Reply wrong = ask("/secure/v_security_check", {"--interface", "127.0.4.1", "-H", "Origin: " + own, "--data-urlencode",
                                                   "v_username=sodium", "--data-urlencode", "v_password=not-the-password"});
    EXPECT_EQ(wrong.status, 200) << wrong.head << wrong.body;
    EXPECT_EQ(wrong.body, "LOGIN FAILED\n");
    EXPECT_EQ(wrong.header("x-auth"), "denied");
    EXPECT_TRUE(wrong.sessionCookie().empty()) << "a refused login makes no session\n" << wrong.head;
}

// A login from the server's own page whose session is gone, on a table whose sessions are all in use:
// its password is right, but no session can be made for it. It is answered as a login without room is
// answered elsewhere (503 with Retry-After), not as a cookie that was refused. Such logins fill the
// table: each makes its session and keeps it, and each comes back.
TEST_F(Login, LoginWithoutItsSessionOnAFullTable) {
    const std::string own = "http://127.0.0.1:" + std::to_string(server->http);
    auto lostLogin = [&](const User &user) {
        return ask("/tight/v_security_check", {"-H", "Origin: " + own, "--data-urlencode", std::string("v_username=") + user.name,
                                               "--data-urlencode", std::string("v_password=") + user.password});
    };
    int in = 0;
    for (const User &user : Users) {
        if (!user.role || std::string(user.role) != "viewer")
            continue;
        Reply login = lostLogin(user);
        if (login.status != 302)
            break;
        ASSERT_EQ(rawGet("/tight/echo/x", "Cookie: vsessionid=" + login.sessionCookie() + "\r\n"), 200) << "it came back";
        in++;
    }
    ASSERT_GE(in, 2) << "the table is full of sessions in use";
    Reply login = lostLogin(Users[3]);
    EXPECT_EQ(login.status, 503) << login.head << login.body;
    EXPECT_NE(login.body.find("Cannot create a new session -- every session is in use, try again later"), std::string::npos)
        << login.body;
    EXPECT_EQ(login.header("Retry-After"), "60");
    EXPECT_TRUE(login.sessionCookie().empty()) << login.head;
}

// Behind a TLS proxy that the connector was not told of, the browser's origin is https and the server's
// http: the refusal's log line says which connector setting is missing, what was expected and what came.
TEST_F(Login, RefusedOriginLogNamesTheProxySetting) {
    Reply page = ask("/secure/echo/start");
    Reply login = ask("/secure/v_security_check",
                      {"-b", "vsessionid=" + page.sessionCookie(), "-H", "Host: monitor.example", "-H",
                       "Origin: https://monitor.example", "--data-urlencode", "v_username=sodium", "--data-urlencode",
                       std::string("v_password=") + Users[0].password});
    EXPECT_EQ(login.status, 403) << login.head << login.body;
    EXPECT_NE(login.body.find("Login refused: the form was sent from a page of another server"), std::string::npos) << login.body;
    std::string log = readFile(server->home.file("logs/localhost.log"));
    std::smatch line;
    ASSERT_TRUE(std::regex_search(log, line, std::regex("Login refused for \\[127.0.0.1\\] at [^\n]*monitor\\.example[^\n]*"))) << log;
    std::string text = line.str();
    EXPECT_NE(text.find("http://monitor.example expected"), std::string::npos) << text;
    EXPECT_NE(text.find("https://monitor.example received"), std::string::npos) << text;
    EXPECT_NE(text.find("proxyScheme=\"https\""), std::string::npos) << text;
    // The line is the client's doing, written once a minute: the same refusal again is only counted.
    page = ask("/secure/echo/start");
    ask("/secure/v_security_check", {"-b", "vsessionid=" + page.sessionCookie(), "-H", "Referer: http://again.example/",
                                     "--data-urlencode", "v_username=sodium", "--data-urlencode", "v_password=x"});
    log = readFile(server->home.file("logs/localhost.log"));
    EXPECT_EQ(log.find("http://again.example received"), std::string::npos) << log;
    // So each case below is the first of a server of its own.
    restart();
    // A referring page's path and query are not logged, only its origin.
    page = ask("/secure/echo/start");
    ask("/secure/v_security_check", {"-b", "vsessionid=" + page.sessionCookie(), "-H", "Referer: http://elsewhere.example/p?secret=1",
                                     "--data-urlencode", "v_username=sodium", "--data-urlencode", "v_password=x"});
    log = readFile(server->home.file("logs/localhost.log"));
    EXPECT_NE(log.find("http://elsewhere.example received"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret=1"), std::string::npos) << log;
    restart();
    page = ask("/secure/v_security_check", {"-b", "vsessionid=" + ask("/secure/echo/start").sessionCookie(), "-H",
                                            "Origin: http://name:hidden-pass@elsewhere.example:81", "-d", "v_username=x"});
    log = readFile(server->home.file("logs/localhost.log"));
    EXPECT_NE(log.find("http://elsewhere.example:81 received"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden-pass"), std::string::npos) << log;
}

TEST_F(Login, CSRFTokenOfTheSessionGuardsPosts) {
    std::string session = formLogin(Users[1]);
    std::string cookie = "vsessionid=" + session;
    Reply page = ask("/secure/token.csp", {"-b", cookie});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex("token=([0-9a-f]{32});id=([0-9a-f]+);"))) << page.body;
    std::string token = m[1];
    EXPECT_NE(token, m[2].str()) << "the token is not the session id";
    EXPECT_EQ(m[2].str(), session);

    Reply r = ask("/secure/echo/form", {"-b", cookie, "-d", "a=1"});
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Missing required CSRF Token"), std::string::npos) << r.body;
    r = ask("/secure/echo/form", {"-b", cookie, "-d", "a=1", "-d", "CSRFToken=" + session});
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Invalid CSRF Token"), std::string::npos) << r.body;
    r = ask("/secure/echo/form", {"-b", cookie, "-d", "a=1", "-d", "CSRFToken=" + token});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("parameter a: 1"), std::string::npos);
    r = ask("/secure/echo/form", {"-b", cookie, "-d", "a=2", "-H", "CSRFToken: " + token});
    EXPECT_EQ(r.status, 200) << r.body;
    // The collection lists only POST: a GET needs no token.
    EXPECT_EQ(ask("/secure/echo/form?a=3", {"-b", cookie}).status, 200);
    // Refused again and again, it is a line a minute: any client with a session may send these at will.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ask("/secure/echo/form", {"-b", cookie, "-d", "a=1", "-d", "CSRFToken=" + session}).status, 403);
    std::string logs = readFile(server->home.file("logs/localhost.log"));
    EXPECT_EQ(occurrences(logs, "CSRF Token does not match for [127.0.0.1] at "), 1u) << logs;
}

TEST_F(Login, LoginFormOptions) {
    // Only a whole "off", "no" or "false" exempts the session from the CSRF check.
    for (const char *value : {"off", "NO", "False"}) {
        std::string session = formLogin(Users[2], std::string("v_csrf_protection=") + value);
        Reply r = ask("/secure/echo/form", {"-b", "vsessionid=" + session, "-d", "a=1"});
        EXPECT_EQ(r.status, 200) << value << "\n" << r.body;
    }
    for (const char *value : {"nothing", "known", "offset"}) {
        std::string session = formLogin(Users[2], std::string("v_csrf_protection=") + value);
        Reply r = ask("/secure/echo/form", {"-b", "vsessionid=" + session, "-d", "a=1"});
        EXPECT_EQ(r.status, 403) << value;
    }
    // Remember me: a cookie that outlives the browser, and only that one.
    Reply page = ask("/secure/echo/start?x=1");
    Reply login = ask("/secure/v_security_check", {"-b", "vsessionid=" + page.sessionCookie(), "--data-urlencode",
                                                   "v_username=digest", "-d", "v_password=digest-pass", "-d", "v_remember_me=on"});
    EXPECT_EQ(login.status, 302);
    std::regex cookie("Set-Cookie: vsessionid=[0-9a-f]+[^\r]*");
    auto found = std::sregex_iterator(login.head.begin(), login.head.end(), cookie);
    ASSERT_EQ(std::distance(found, std::sregex_iterator()), 1) << login.head;
    std::string set = found->str();
    std::smatch expires;
    ASSERT_TRUE(std::regex_search(set, expires, std::regex("; Expires=([^;]+)"))) << set;
    struct tm date = {};
    ASSERT_NE(strptime(expires[1].str().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date), nullptr) << set;
    double days = difftime(timegm(&date), time(nullptr)) / 86400;
    EXPECT_GT(days, 89.9) << set;
    EXPECT_LT(days, 90.1) << set;
    EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("Path=/secure"), std::string::npos) << set;
}

// Anonymous visitors of a form-login page and clients that keep no cookie and log in on each request
// (agents) each leave a session nobody comes back for; at the limit those give way, so a login
// still succeeds, and a user logged in before keeps the session.
TEST_F(Login, SessionFloodNeverLocksOutALogin) {
    std::string user = formLogin(Users[0]);
    ASSERT_FALSE(user.empty());
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(rawGet("/secure/echo/x"), 200) << i; // the login page, in a new session
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(rawGet("/basic/echo/x", basicHeader(credentials(Users[2])) + "\r\n"), 200) << i;

    std::string after = formLogin(Users[1]);
    EXPECT_FALSE(after.empty());
    Reply r = ask("/secure/echo/y", {"-b", "vsessionid=" + after});
    EXPECT_NE(r.body.find("user: salted\n"), std::string::npos) << r.head << r.body;
    r = ask("/basic/echo/y", {"-u", credentials(Users[1])});
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    r = ask("/secure/echo/y", {"-b", "vsessionid=" + user});
    EXPECT_NE(r.body.find("user: sodium\n"), std::string::npos) << "the earlier login was evicted\n" << r.body;
    EXPECT_EQ(server->errorLog().find("Reached maximum allowed active Sessions"), std::string::npos) << server->errorLog();
}

// Sessions of users who logged in and came back are the ones that count: with all of them in use a
// new session is refused (503, the login can only wait), and that is logged once. Each user holds one
// (half the table), so three users fill it.
TEST_F(Login, LimitOfSessionsInUse) {
    std::string header = basicHeader(credentials(Users[2]));
    for (int i = 0; i < 3; i++) { // room for two: the third is still made
        Reply login = ask("/small/echo/x", {"-H", basicHeader(credentials(Users[i]))});
        std::string id = login.sessionCookie();
        ASSERT_FALSE(id.empty()) << login.head;
        EXPECT_EQ(rawGet("/small/echo/x", "Cookie: vsessionid=" + id + "\r\n"), 200) << "the session came back";
    }
    std::string answer;
    EXPECT_EQ(rawGet("/small/session", "", &answer), 200);
    EXPECT_NE(answer.find("\r\n\r\nno session\n"), std::string::npos) << answer;
    EXPECT_EQ(rawGet("/small/echo/x", header + "\r\n", &answer), 503);
    EXPECT_NE(answer.find("Cannot create a new session -- every session is in use, try again later"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 60\r\n"), std::string::npos) << answer;
    std::string log = server->errorLog();
    const std::string message = "Reached maximum allowed active Sessions (2) for Context '/small'";
    size_t at = log.find(message);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(message, at + 1), std::string::npos) << "logged once while refusing:\n" << log;
}

// A refused login takes as long for a name that is no user as for a user with a wrong password, so
// its time does not tell which names exist. The medians of a few tries are compared.
TEST_F(Login, RefusalTakesAsLongForAMissingUser) {
    int tries = 0;
    auto median = [&tries](const std::string &credentials) {
        std::vector<double> ms;
        for (int i = 0; i < 5; i++) {
            // An address of its own for each try, so that none waits after its failures.
            const std::string from = "127.0.3." + std::to_string(++tries);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(rawGet("/basic/echo/x", basicHeader(credentials) + "\r\n", nullptr, from), 401);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    const std::string existing = std::string(Users[0].name) + ":wrong password", missing = "nobody-at-all:wrong password";
    median(existing); // loads the user, and makes the stand-in hash once
    median(missing);
    double user = median(existing), nobody = median(missing);
    EXPECT_LT(user, 3 * nobody) << user << " ms for a user, " << nobody << " ms for no user";
    EXPECT_LT(nobody, 3 * user) << user << " ms for a user, " << nobody << " ms for no user";
}

// The CSRF exemption is the framework's: a servlet that stores what the client sends cannot plant it
// in the session before the login, and the renewed session starts without it.
TEST_F(Login, PlantedCSRFExemptionDoesNotSurviveTheLogin) {
    Reply page = ask("/secure/echo/start?x=1");
    std::string first = page.sessionCookie();
    ASSERT_FALSE(first.empty());
    for (const char *name : {"v_csrf_protection", "com.fennick.authenticator"}) {
        Reply planted = ask("/secure/session?name=" + std::string(name) + "&value=off", {"-b", "vsessionid=" + first});
        EXPECT_EQ(planted.body.find(std::string("attribute ") + name + ": off"), std::string::npos) << planted.body;
    }
    Reply login = ask("/secure/v_security_check", {"-b", "vsessionid=" + first, "--data-urlencode", std::string("v_username=") + Users[0].name,
                                                   "--data-urlencode", std::string("v_password=") + Users[0].password});
    EXPECT_EQ(login.status, 302) << login.head << login.body;
    EXPECT_EQ(login.header("Location"), server->url("/secure/echo/start?x=1")) << "the target set by the framework is kept";
    std::string after = login.sessionCookie();
    ASSERT_FALSE(after.empty());
    Reply r = ask("/secure/echo/form", {"-b", "vsessionid=" + after, "-d", "a=1"});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("Missing required CSRF Token"), std::string::npos) << r.body;
    Reply session = ask("/secure/session", {"-b", "vsessionid=" + after});
    EXPECT_EQ(session.body.find("v_csrf"), std::string::npos) << session.body;
    EXPECT_EQ(session.body.find("com.fennick"), std::string::npos) << session.body;
}

// Behind a proxy the server's origin is the one the connector's proxy settings name, not the address
// the proxy reached it on.
TEST(LoginBehindAProxy, OwnOriginIsTheProxys) {
    std::unique_ptr<Testd> owned = loginServer("proxyName=\"monitor.example\" proxyPort=\"443\" proxyScheme=\"https\"");
    Testd &server = *owned;
    const struct {
        std::string origin;
        int status;
    } cases[] = {
        {"https://monitor.example", 302},
        {"https://Monitor.Example", 302},
        {"https://monitor.example:443", 403}, // a browser leaves the scheme's own port out
        {"http://monitor.example", 403},
        {"https://monitor.example:8443", 403},
        {"http://127.0.0.1:" + std::to_string(server.http), 403},
    };
    for (const auto &c : cases) {
        Reply page(server.curl({"-D", "-", server.url("/secure/echo/start")}));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(page.head, m, std::regex("Set-Cookie: (__Secure-vsessionid=[0-9a-f]+)"))) << page.head;
        Reply login(server.curl({"-D", "-", "-b", m[1].str(), "-H", "Origin: " + c.origin, "--data-urlencode", "v_username=sodium",
                                 "--data-urlencode", std::string("v_password=") + Users[0].password,
                                 server.url("/secure/v_security_check")}));
        EXPECT_EQ(login.status, c.status) << c.origin << "\n" << login.head << login.body;
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(LoginWithoutDatabase, ProtectedResourcesAreRefused) {
    TestdConfig config;
    config.localhost = Contexts;
    Testd server(config, layOut);
    Reply r(server.curl({"-D", "-", server.url("/secure/echo/x")}));
    EXPECT_EQ(r.status, 503) << r.head;
    r = Reply(server.curl({"-D", "-", server.url("/basic/echo/x")}));
    EXPECT_EQ(r.status, 503) << r.head;
    r = Reply(server.curl({"-D", "-", server.url("/basic/other.echo")}));
    EXPECT_EQ(r.status, 200) << r.head;
    r = Reply(server.curl({"-D", "-", server.url("/echo/x")}));
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(server.stop(), 0);
}

// A head refused before its body leaves its connection draining what the client still sends, with the
// request ended and its arena emptied. A stop meanwhile must not reach that request again: its memory
// has gone back to the loop's spare chunks, and from there to other connections, which may have given
// it back to the system. One loop, so that every chunk passes through the same spares; partial heads
// from other connections move the refused one's chunks on and free them before the stop.
TEST(StopWhileARefusedBodyDrains, EndsNoRequestTwice) {
    std::unique_ptr<Testd> owned = loginServer("eventLoops=\"1\"");
    Testd &server = *owned;
    auto partialHeads = [&](int count) {
        std::vector<int> held;
        for (int i = 0; i < count; i++) {
            int s = connectTo(server.http);
            EXPECT_GE(s, 0);
            EXPECT_TRUE(sendBytes(s, "GET /echo/x HTTP/1.1\r\nHo"));
            held.push_back(s);
        }
        // Read on the loop before anything else happens.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return held;
    };
    auto closeAll = [](std::vector<int> &held) {
        for (int s : held)
            close(s);
        held.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    // More partial heads than the loop keeps spare chunks: the refused connection's chunks are new.
    std::vector<int> before = partialHeads(16);
    std::vector<int> refused;
    for (int i = 0; i < 4; i++) {
        int s = connectTo(server.http);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendBytes(s, "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n"));
        bool ended = false;
        std::string answer = readToEnd(s, &ended, 10000);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 401"), 0) << answer;
        EXPECT_TRUE(ended); // the server's side is shut: it drains what comes, for a while
        refused.push_back(s);
    }
    // These take the chunks that the refused connections gave back, and free them once the spares are full.
    std::vector<int> after = partialHeads(16);
    closeAll(before);
    closeAll(after);
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(server.output().find("Sanitizer"), std::string::npos) << server.output();
    for (int s : refused)
        close(s);
}

} // namespace

// A protected request is refused on its head: the answer comes while the client has sent nothing of
// the body, so nothing of it was read, inflated or stored; the connection then ends.
TEST_F(Login, ProtectedBodyIsRefusedOnItsHead) {
    const std::string gzip = "Content-Encoding: gzip\r\nContent-Length: 49152\r\n";
    struct Case {
        const char *what;
        std::string head;
        int status;
        const char *answer;
    } cases[] = {
        {"large body", "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50000000\r\n\r\n", 401,
         "WWW-Authenticate: Basic realm=\"Corvan Test\""},
        {"gzip body", "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\n" + gzip + "\r\n", 401, "You are not authorized"},
        {"chunked body", "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
         "You are not authorized"},
        {"waits for 100", "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n",
         401, "You are not authorized"},
        {"wrong password", "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\n" + basicHeader("sodium:wrong") +
                               "\r\nContent-Length: 50000000\r\n\r\n", 401, "You are not authorized"},
        {"role missing", "POST /basic/admin/x HTTP/1.1\r\nHost: localhost\r\n" + basicHeader(credentials(Users[0])) +
                             "\r\nContent-Length: 50000000\r\n\r\n", 403, "You do not have permission"},
        // Where POSTs carry a CSRF token (the form login's here), too: a POST without a session fails its
        // CSRF check whatever its body holds, and any other request without a login is sent to the login page.
        {"CSRF-guarded POST", "POST /guarded/echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n", 403,
         "Missing required CSRF Token"},
        {"CSRF-guarded POST of a forgotten session", "POST /guarded/echo/x HTTP/1.1\r\nHost: localhost\r\n"
                                                   "Cookie: vsessionid=0123456789abcdef\r\nContent-Length: 1000000\r\n\r\n",
         403, "Missing required CSRF Token"},
        {"CSRF-guarded gzip POST", "POST /guarded/echo/x HTTP/1.1\r\nHost: localhost\r\n" + gzip + "\r\n", 403,
         "Missing required CSRF Token"},
        {"GET with a body", "GET /guarded/echo/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n", 200,
         "GUARDED LOGIN PAGE"},
    };
    for (const Case &c : cases) {
        int s = connectTo(server->http);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendBytes(s, c.head));
        bool closed = false;
        std::string answer = readToEnd(s, &closed);
        close(s);
        if (c.status) {
            EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << c.what << "\n" << answer;
        }
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << "\n" << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what << "\n" << answer;
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
    // Refused before the body: nothing about one was logged.
    EXPECT_EQ(server->errorLog().find("request body"), std::string::npos) << server->errorLog();
}

// With credentials the same heads go on: "100 Continue" first where the client waits for it, then the
// body is read and the request runs with the login of its head.
TEST_F(Login, ProtectedBodyWithCredentialsIsRead) {
    const std::string authorization = basicHeader(credentials(Users[0])) + "\r\n";
    for (bool expect : {true, false}) {
        int s = connectTo(server->http);
        ASSERT_GE(s, 0);
        std::string head = "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\n" + authorization +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n" +
                           (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
        ASSERT_TRUE(sendBytes(s, head));
        std::string answer;
        if (expect) {
            ASSERT_TRUE(readUntil(s, answer, [](const std::string &t) { return t.find("\r\n\r\n") != std::string::npos; }));
            EXPECT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
            answer.clear();
        }
        ASSERT_TRUE(sendBytes(s, "a=1"));
        ASSERT_TRUE(readUntil(s, answer, [](const std::string &t) { return t.find("user: sodium\n") != std::string::npos; }))
            << answer;
        EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
        EXPECT_NE(answer.find("parameter a: 1\n"), std::string::npos) << answer;
        close(s);
    }
    // curl waits for the 100 with a large body; the answer is the servlet's.
    std::string big(100000, 'b');
    std::string out = server->curl({"-u", credentials(Users[0]), "-H", "Expect: 100-continue", "--expect100-timeout", "30",
                                    "--data-binary", "a=" + big, "-w", "\n%{http_code}", server->url("/basic/echo/x")});
    EXPECT_EQ(out.substr(out.size() - 4), "\n200") << out.substr(0, 300);
    EXPECT_NE(out.find("parameter a: " + big), std::string::npos);
}

// Once its head passed, a body is read by whichever thread holds the connection when its bytes come:
// with the head, after a pause (the rest then read on the loop), in chunks; a malformed one is refused
// and closes the connection, a good one leaves it open for the next request.
TEST_F(Login, ProtectedBodyIsReadHoweverItComes) {
    const std::string head = "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\n" + basicHeader(credentials(Users[0])) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::string body = "b=" + std::string(20000, 'q') + "&a=1";
    const std::string sized = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *what;
        std::vector<std::string> pieces; // sent with a pause between them
        const char *status;
        std::string answer;
    } cases[] = {
        {"with the head", {sized + body}, "HTTP/1.1 200", "parameter a: 1\n"},
        {"after a pause", {sized, body.substr(0, 5000), body.substr(5000)}, "HTTP/1.1 200", "parameter a: 1\n"},
        {"chunks", {chunked + "3\r\na=1\r\n", "2\r\n23\r\n0\r\n\r\n"}, "HTTP/1.1 200", "parameter a: 123\n"},
        {"malformed chunk", {chunked + "zz\r\na=1\r\n0\r\n\r\n"}, "HTTP/1.1 400", "Invalid chunked body"},
        {"malformed after a pause", {chunked + "3\r\na=1\r\n", "zz\r\n"}, "HTTP/1.1 400", "Invalid chunked body"},
    };
    for (const Case &c : cases) {
        int s = connectTo(server->http);
        ASSERT_GE(s, 0);
        for (size_t i = 0; i < c.pieces.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(sendBytes(s, c.pieces[i])) << c.what;
        }
        std::string answer;
        bool ok = strncmp(c.status, "HTTP/1.1 200", 12) == 0;
        if (ok) {
            ASSERT_TRUE(readUntil(s, answer, [&](const std::string &t) {
                return t.find(c.answer) != std::string::npos && t.find("user: sodium\n") != std::string::npos;
            })) << c.what << "\n" << answer.substr(0, 300);
        } else {
            bool closed = false;
            answer = readToEnd(s, &closed);
            EXPECT_TRUE(closed) << c.what;
        }
        EXPECT_EQ(answer.compare(0, 12, c.status), 0) << c.what << "\n" << answer.substr(0, 300);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << "\n" << answer.substr(0, 300);
        if (ok) {
            // The connection is kept: the next request on it is served.
            answer.clear();
            ASSERT_TRUE(sendBytes(s, head + "Content-Length: 3\r\n\r\na=7"));
            ASSERT_TRUE(readUntil(s, answer, [](const std::string &t) { return t.find("parameter a: 7\n") != std::string::npos; }))
                << c.what << "\n" << answer.substr(0, 300);
        }
        close(s);
    }
}

// A head checked before its body keeps what its request decided of the connection: the client's close,
// and the close after the connection's last request, are announced and kept.
TEST_F(Login, ACheckedHeadKeepsTheEndOfItsConnection) {
    const std::string post = "POST /basic/echo/x HTTP/1.1\r\nHost: localhost\r\n" + basicHeader(credentials(Users[0])) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n";
    struct Case {
        const char *what;
        std::string request;
        int requests; // the last one's answer closes
    } cases[] = {
        {"the client closes", post + "Connection: close\r\n\r\na=1", 1},
        {"the connection's last request", post + "\r\na=1", 100},
    };
    for (const Case &c : cases) {
        KeptConnection connection(server->http, false);
        for (int i = 1; i <= c.requests; i++) {
            std::string body, error;
            bool closing = false;
            ASSERT_TRUE(connection.send(c.request)) << c.what << ", request " << i;
            ASSERT_TRUE(connection.answer(body, closing, error)) << c.what << ", request " << i << ": " << error;
            EXPECT_NE(body.find("parameter a: 1\n"), std::string::npos) << c.what << ", request " << i << "\n" << body;
            ASSERT_EQ(closing, i == c.requests) << c.what << ", request " << i;
        }
        EXPECT_TRUE(connection.ended()) << c.what;
    }
}

namespace {

// Its own server: bodies whose heads a processor checked (valid Basic credentials for a protected URL),
// broken off by their clients after 3 of the 100000 bytes they announced, half of them at once and half
// after a pause. Each closes its own connection and nothing else: honest requests sent among them, each
// on a connection of its own, get their own answers, and the server lives on to answer and stop cleanly.
TEST(CheckedBodies, BrokenOffCloseTheirConnectionAloneAndEachAnswerReachesItsClient) {
    std::unique_ptr<Testd> server = loginServer();
    const std::string user = std::string(Users[0].name) + ":" + Users[0].password;
    const std::string credentials = "Authorization: Basic " + vrel::Base64::encode(user.data(), user.size()) + "\r\n";
    const std::string broken = "POST /basic/echo/broken HTTP/1.1\r\nHost: localhost\r\n" + credentials +
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\na=1";
    auto post = [&] {
        return server->curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", credentials.substr(0, credentials.size() - 2),
                             "--data", "a=1", server->url("/basic/echo/after")});
    };
    // Verified once, the login is taken on every head below without a password check, as an agent's is.
    ASSERT_EQ(post(), "200");
    for (int round = 0; round < 3; round++) {
        std::vector<std::thread> clients;
        std::vector<std::string> answers(20);
        for (int i = 0; i < 20; i++) {
            clients.emplace_back([&, i] {
                int s = connectTo(server->http);
                if (s < 0)
                    return;
                sendBytes(s, broken);
                if (i % 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                close(s);
            });
            // An honest request beside each: its answer names its own value and URL.
            clients.emplace_back([&, i] {
                std::string value = std::to_string(round * 100 + i);
                std::string body = "a=" + value;
                answers[i] = server->exchange("POST /basic/echo/honest" + value + " HTTP/1.1\r\nHost: localhost\r\n" +
                                              credentials + "Connection: close\r\n"
                                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
            });
        }
        for (auto &t : clients)
            t.join();
        for (int i = 0; i < 20; i++) {
            std::string value = std::to_string(round * 100 + i);
            EXPECT_EQ(answers[i].compare(0, 12, "HTTP/1.1 200"), 0) << "round " << round << ", " << i << "\n" << answers[i];
            EXPECT_NE(answers[i].find("uri: /basic/echo/honest" + value + "\n"), std::string::npos) << answers[i];
            EXPECT_NE(answers[i].find("parameter a: " + value + "\n"), std::string::npos) << answers[i];
            EXPECT_EQ(occurrences(answers[i], "HTTP/1.1 "), 1u) << answers[i];
        }
    }
    EXPECT_EQ(post(), "200");
    EXPECT_EQ(server->stop(), 0) << server->output();
    EXPECT_EQ(server->output().find("Sanitizer"), std::string::npos) << server->output();
}

} // namespace
