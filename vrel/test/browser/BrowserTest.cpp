// Form login and CSRF protection in a real browser: vrel-testd with the SQLite realm of the login tests
// and an application "/secure" (form login, a role, CSRF tokens on POST), and Debian's Chromium driven
// headless over its HTTPS connector by browser.mjs (playwright-core, installed by scripts/install-deps.sh).
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <sys/stat.h>

#include "../support/TestRealm.hpp"
#include "../support/Testd.hpp"

using namespace vrel::test;

namespace {

const char *const LoginPage = R"(<!DOCTYPE html>
<html><head><title>Login</title></head><body>
<form method="post" action="/secure/v_security_check">
<input id="user" name="v_username"> <input id="password" type="password" name="v_password">
<button id="login">Log in</button>
</form></body></html>
)";

// The token reaches the form through the server page's data set.
const char *const FormPage = R"(<!DOCTYPE html>
<html><head><title>Note</title></head><body>
<p id="user"><?cs var:html_escape(Request.RemoteUser) ?></p>
<form method="post" action="/secure/echo/form">
<input type="hidden" name="CSRFToken" value="<?cs var:html_escape(Request.CSRFToken) ?>">
<input id="note" name="note"> <button id="send">Send</button>
</form></body></html>
)";

void layOut(const TempDir &home) {
    makeDatabase(home);
    writeFile(home.file("conf/web.xml"),
              "<web-app><mime-mapping><extension>html</extension><mime-type>text/html</mime-type></mime-mapping></web-app>\n");
    for (const char *d : {"secure", "secure/WEB-INF", "secure/private"})
        mkdir(home.file(d).c_str(), 0755);
    writeFile(home.file("secure/WEB-INF/web.xml"), FormWebXml);
    writeFile(home.file("secure/login.html"), LoginPage);
    writeFile(home.file("secure/error.html"), "<!DOCTYPE html><title>Login failed</title>\n");
    writeFile(home.file("secure/private/form.csp"), FormPage);
}

TEST(Browser, FormLoginSessionCookieAndCSRF) {
    TestdConfig config;
    config.realm = "   <Realm url=\"sqlite:///db/corvan.db\"/>\n";
    config.localhost = "    <Context path=\"/secure\" docBase=\"secure\" maxActiveSessions=\"100\"/>\n";
    Testd server(config, layOut);
    TempDir profile;
    const User &user = Users[0];
    std::string out;
    int rc = run({"node", std::string(TEST_SOURCE_DIR) + "/browser.mjs",
                  "https://localhost:" + std::to_string(server.https), user.name, user.password,
                  certificates() + "/localhost.crt", certificates() + "/localhost.key", profile.path()},
                 server.home.file("browser.out"), &out);
    EXPECT_EQ(rc, 0) << out << "\nserver:\n" << server.output();
    std::cout << out;
    // The forgery from the same site reached the server with the session, and was logged as such.
    std::string log = readFile(server.home.file("logs/localhost.log"));
    EXPECT_NE(log.find("CSRF Token does not match for [127.0.0.1] at "), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(server.output().find("Sanitizer"), std::string::npos) << server.output();
}

} // namespace
