// The mail and XMPP servers' administration through a running corvan: form login, the session's CSRF
// token on every POST, the rows read back from the database. The tests of a server's settings log in to
// the real peers: the scripted aiosmtpd server (plain, STARTTLS, TLS from the start) and prosody.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../notification/SMTPPeer.hpp"
#include "../notification/XMPPServer.hpp"
#include "support/InterfaceServer.hpp"

namespace corvan::test {
namespace {

// Fixture for the mail and XMPP server tests. SetUp only prepares the database, and start()
// launches corvan and creates the administrator's client, so every test calls start() before it
// touches admin, after any rows it inserts directly.
class AlertServers : public InterfaceServer {
protected:
    /** A fresh client of the administrator. */
    void SetUp() override {
        InterfaceServer::SetUp();
        // Without a home from the base setup, nothing more is prepared, because the UPDATE below
        // needs its database.
        if (!home)
            return;
        // Message format 1's sender: MailServerTest expects this address in the MAIL command of a
        // plain test login.
        execute("UPDATE messageformat SET senderaddress='alerts@monitor.example' WHERE id=1;");
    }
    /** Starts the server trusting the CA for its default host's client TLS. */
    void start(const std::string &ca = "") {
        // The Host element is rewritten only when a CA path is given; the SSLClientConfig goes
        // inside the localhost Host, so corvan's outgoing TLS to the peers trusts that CA.
        if (!ca.empty())
            home->setServerXml(replaced(home->serverXml(), "<Host name=\"localhost\" appBase=\".\">",
                                        "<Host name=\"localhost\" appBase=\".\"><SSLClientConfig><CACertificatePath path=\"" +
                                            ca + "\"/></SSLClientConfig>"));
        // The server runs before the client is made, since client() logs in to it.
        home->start();
        // admin stays null until here, so a test that uses admin without calling start()
        // dereferences null.
        admin = std::make_unique<WebClient>(client());
    }
    /** The status and description of a "/test" answer, as "status|description". */
    std::string tried(const std::string &path, const std::vector<std::string> &form) {
        Reply a = admin->post(path, form);
        EXPECT_EQ(a.status, 200) << a.body;
        JsonText v = json(a.body);
        EXPECT_TRUE(v.ok()) << v.error() << "\n" << a.body;
        return std::to_string((int)v.num("/status")) + "|" + v.str("/description");
    }
    // Posts a create form and returns the id from the JSON answer, the row's key for mailRow and
    // jabberRow.
    long long created(const std::string &path, const std::vector<std::string> &form) {
        Reply a = admin->post(path, form);
        EXPECT_EQ(a.status, 200) << a.body;
        return (long long)json(a.body).num("/id");
    }
    std::string mailRow(long long id) {
        return row("SELECT hostname, port, COALESCE(uname, '<null>'), COALESCE(password, '<null>'), usessl FROM mailserver "
                   "WHERE id=" +
                   std::to_string(id));
    }
    // Same as mailRow without usessl, so the expected rows here have four fields.
    std::string jabberRow(long long id) {
        return row("SELECT hostname, port, COALESCE(uname, '<null>'), COALESCE(password, '<null>') FROM jabberserver WHERE id=" +
                   std::to_string(id));
    }

    // The administrator's logged-in client; it holds the session and its CSRF token for every
    // POST.
    std::unique_ptr<WebClient> admin;
};

// A valid create form. Each refusal case changes one field of it, and the password's space is
// accepted while a space in the user name is refused.
const std::vector<std::string> MailForm = {"hostname=mail.example.org", "port=587", "enableSSL=1", "username=alert",
                                           "password=s3cret pass"};
const std::vector<std::string> JabberForm = {"hostname=xmpp.example.org", "port=5222", "username=corvan@example.org",
                                             "password=s3cret pass"};

TEST_P(AlertServers, MailServersCreateUpdateDeleteAndList) {
    start();
    // Each check's refusal; nothing is stored.
    expectRefused(*admin, "/admin/alert/mail/create", MailForm, {
        {"port=0", "ServletException: Invalid port: 0"},
        {"port=65536", "ServletException: Invalid port: 65536"},
        {"port=", "ServletException: Invalid port: -1"},
        {"enableSSL=2", "ServletException: Invalid SSL flag: 2"},
        {"enableSSL=", "ServletException: Invalid SSL flag: -1"},
        {"hostname=", "ServletException: Hostname or IP is required"},
        {"hostname=mail example.org", "ServletException: Invalid hostname or IP address"},
        {"hostname=mail.example.org\r\nRSET", "ServletException: Invalid hostname or IP address"},
        {"hostname=mail.example.org\t", "ServletException: Invalid hostname or IP address"},
        {"username=", "ServletException: Username and password required"},
        {"password=", "ServletException: Username and password required"},
        {"username=al ert", "ServletException: Invalid username"},
        {"username=alert\r\nQUIT", "ServletException: Invalid username"},
        {"username=al\x7f" "ert", "ServletException: Invalid username"},
    });
    // A count of 0 proves that no refused form wrote a row.
    EXPECT_EQ(value("SELECT COUNT(*) FROM mailserver"), 0);

    // Without "enableAuthentication" the credentials are required; 0 stores neither, even when sent.
    long long authenticated = created("/admin/alert/mail/create", MailForm);
    EXPECT_EQ(mailRow(authenticated), "mail.example.org|587|alert|s3cret pass|1");
    // enableAuthentication=0 with the credentials still sent: the row must hold NULL for both.
    long long open = created("/admin/alert/mail/create", with(with(MailForm, "enableAuthentication=0"), "hostname=10.0.0.7"));
    EXPECT_EQ(mailRow(open), "10.0.0.7|587|<null>|<null>|1");

    // The list, ordered by host name, says whether a password is set and never shows one.
    Reply list = admin->get("/admin/alert/mail/list");
    ASSERT_EQ(list.status, 200) << list.body;
    // The raw body is searched before parsing, so the password appears in no field at all.
    EXPECT_EQ(list.body.find("s3cret"), std::string::npos) << list.body;
    JsonText v = json(list.body);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << list.body;
    ASSERT_EQ(v.size(""), 2);
    EXPECT_EQ(v.num("/0/id"), open);
    EXPECT_EQ(v.str("/0/hostname"), "10.0.0.7");
    EXPECT_EQ(v.str("/0/username"), "");
    EXPECT_EQ(v.num("/0/passwordset"), 0);
    EXPECT_EQ(v.num("/1/id"), authenticated);
    EXPECT_EQ(v.num("/1/port"), 587);
    EXPECT_EQ(v.str("/1/username"), "alert");
    // The password field is present but always empty; passwordset alone tells whether one is
    // stored.
    EXPECT_EQ(v.str("/1/password"), "");
    EXPECT_EQ(v.num("/1/passwordset"), 1);
    EXPECT_EQ(v.num("/1/enableSSL"), 1);

    // An update with an empty password keeps the stored one for the same host (letter case aside) and
    // user only: another host or user is sent no password it was not given for. A new one replaces it;
    // authentication 0 clears both.
    std::string id = "id=" + std::to_string(authenticated);
    // The base of every update: the stored row's id and an empty password, which asks to keep the
    // stored one.
    std::vector<std::string> form = with(with(MailForm, id), "password=");
    const std::string again = "Enter the password again: the host or user name changed";
    // The cases run in order against the same row, so each expected row follows from the one
    // before. Each case starts from form, though, so case 4's port is 587 again after case 3
    // stored 2525.
    const struct {
        std::vector<std::string> fields;
        int status;
        std::string error;
        const char *row;
    } updates[] = {
        {{"hostname=smtp.example.org"}, 400, again, "mail.example.org|587|alert|s3cret pass|1"},
        {{"username=other"}, 400, again, "mail.example.org|587|alert|s3cret pass|1"},
        {{"hostname=MAIL.example.org", "port=2525"}, 200, "", "MAIL.example.org|2525|alert|s3cret pass|1"},
        {{"hostname=smtp.example.org", "password=n3w"}, 200, "", "smtp.example.org|587|alert|n3w|1"},
        {{"hostname=smtp.example.org", "enableAuthentication=0"}, 200, "", "smtp.example.org|587|<null>|<null>|1"},
    };
    // Later fields replace earlier ones of the same name, as the expected rows show:
    // "hostname=MAIL.example.org" is stored instead of the form's host.
    for (const auto &u : updates) {
        std::vector<std::string> fields = form;
        for (const std::string &f : u.fields)
            fields = with(fields, f);
        // Names the case by its first changed field, so a failing check shows which update it came
        // from.
        SCOPED_TRACE(u.fields.front());
        Reply a = admin->post("/admin/alert/mail/update", fields);
        EXPECT_EQ(a.status, u.status) << a.body;
        // A success answers with the updated row's id; a refusal answers with the error text in
        // the table.
        if (u.status == 200)
            EXPECT_EQ(json(a.body).num("/id"), authenticated);
        else
            EXPECT_EQ(error(a), u.error);
        // After a 400 the row must equal the previous case's result, so a refused update changes
        // nothing.
        EXPECT_EQ(mailRow(authenticated), u.row);
    }
    // A new password is given, so the refusal comes from the unknown id and not from the password
    // rule.
    Reply a = admin->post("/admin/alert/mail/update", with(with(form, "id=987654321"), "password=n3w"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(error(a), "Mail server 987654321 not found");
    // Still 2 rows: an update of an unknown id creates none.
    EXPECT_EQ(value("SELECT COUNT(*) FROM mailserver"), 2);
    // Case 5 stored this host with NULL credentials, so the host no longer differs and the check
    // below is the empty password itself.
    form = with(form, "hostname=smtp.example.org");
    // With nothing stored, an empty password is refused.
    a = admin->post("/admin/alert/mail/update", with(form, "enableSSL=0"));
    // Status 500, not the 400 of a changed host or user: there is simply no stored password to
    // keep.
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(error(a), "ServletException: Username and password required");
    a = admin->post("/admin/alert/mail/update", with(MailForm, "enableSSL=0"));
    // MailForm has no id, so the update is refused before anything is looked up.
    EXPECT_EQ(error(a), "ServletException: Missing required server id parameter");
    // Neither refused update touched the row left by case 5.
    EXPECT_EQ(mailRow(authenticated), "smtp.example.org|587|<null>|<null>|1");

    // Deletion; an id that does not exist still answers.
    EXPECT_EQ(admin->post("/admin/alert/mail/delete", {id}).status, 200);
    // Deleting an unknown id still answers 200 and leaves the count at 1.
    EXPECT_EQ(admin->post("/admin/alert/mail/delete", {"id=987654321"}).status, 200);
    EXPECT_EQ(value("SELECT COUNT(*) FROM mailserver"), 1);
    EXPECT_EQ(json(admin->get("/admin/alert/mail/list").body).size(""), 1);
    // Unknown services.
    EXPECT_EQ(error(admin->post("/admin/alert/mail/rename", {id})), "No such service");
    // Create is reached only by POST; a GET answers 404.
    EXPECT_EQ(admin->get("/admin/alert/mail/create").status, 404);
}

TEST_P(AlertServers, XMPPServersCreateUpdateDeleteAndList) {
    start();
    // The XMPP form has no SSL flag, so its refusals cover port, host and user only.
    expectRefused(*admin, "/admin/alert/jabber/create", JabberForm, {
        {"port=0", "ServletException: Invalid port: 0"},
        {"port=65536", "ServletException: Invalid port: 65536"},
        {"hostname=", "ServletException: Hostname or IP is required"},
        {"hostname=xmpp example.org", "ServletException: Invalid hostname or IP address"},
        {"hostname=xmpp.example.org\n", "ServletException: Invalid hostname or IP address"},
        {"username=", "ServletException: Username and password required"},
        {"password=", "ServletException: Username and password required"},
        {"username=cor van@example.org", "ServletException: Invalid username"},
        {"username=corvan@example.org'><x", "ServletException: Invalid username"},
        {"username=corvan@example.org\r\n", "ServletException: Invalid username"},
    });
    // As for mail, no refused form stored a row.
    EXPECT_EQ(value("SELECT COUNT(*) FROM jabberserver"), 0);
    // XMPP always needs the credentials: "enableAuthentication" means nothing here.
    Reply a = admin->post("/admin/alert/jabber/create", with(with(JabberForm, "enableAuthentication=0"), "password="));
    EXPECT_EQ(error(a), "ServletException: Username and password required");

    long long server = created("/admin/alert/jabber/create", JabberForm);
    EXPECT_EQ(jabberRow(server), "xmpp.example.org|5222|corvan@example.org|s3cret pass");
    Reply list = admin->get("/admin/alert/jabber/list");
    EXPECT_EQ(list.body.find("s3cret"), std::string::npos) << list.body;
    JsonText v = json(list.body);
    ASSERT_EQ(v.size(""), 1) << list.body;
    // Id and port as strings.
    EXPECT_EQ(v.str("/0/id"), std::to_string(server));
    EXPECT_EQ(v.str("/0/port"), "5222");
    EXPECT_EQ(v.str("/0/username"), "corvan@example.org");
    EXPECT_EQ(v.str("/0/password"), "");
    EXPECT_EQ(v.num("/0/passwordset"), 1);

    std::string id = "id=" + std::to_string(server);
    std::vector<std::string> form = with(with(JabberForm, id), "password=");
    // An empty password with the same host and user keeps "s3cret pass" while the port changes.
    EXPECT_EQ(admin->post("/admin/alert/jabber/update", with(form, "port=5223")).status, 200);
    EXPECT_EQ(jabberRow(server), "xmpp.example.org|5223|corvan@example.org|s3cret pass");
    // form still holds port 5222, so this update also puts the port back, as the expected row
    // shows.
    EXPECT_EQ(admin->post("/admin/alert/jabber/update", with(form, "password=n3w")).status, 200);
    EXPECT_EQ(jabberRow(server), "xmpp.example.org|5222|corvan@example.org|n3w");
    // Another user, or another host, is given the password again.
    for (const char *field : {"username=other@example.org", "hostname=chat.example.org"}) {
        a = admin->post("/admin/alert/jabber/update", with(form, field));
        EXPECT_EQ(a.status, 400) << field;
        EXPECT_EQ(error(a), "Enter the password again: the host or user name changed");
    }
    EXPECT_EQ(jabberRow(server), "xmpp.example.org|5222|corvan@example.org|n3w");
    // The form keeps the empty password, yet the answer is 404: the unknown id is reported rather
    // than the password rule.
    a = admin->post("/admin/alert/jabber/update", with(form, "id=987654321"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(error(a), "XMPP server 987654321 not found");
    EXPECT_EQ(admin->post("/admin/alert/jabber/delete", {id}).status, 200);
    EXPECT_EQ(value("SELECT COUNT(*) FROM jabberserver"), 0);
    // After the delete the list is empty, not just the table.
    EXPECT_EQ(json(admin->get("/admin/alert/jabber/list").body).size(""), 0);
}

// Every route is the administrators': another user is refused and nothing changes.
TEST_P(AlertServers, OnlyAdministrators) {
    // The row goes in before start(), so the routes below have a real id 900001 to aim at.
    execute("INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES (900001, 'localhost', 25, "
            "'alert', 'secret', 0, 1);");
    start();
    // A logged-in user other than the administrator.
    WebClient user = client("vigil", "vigil");
    for (std::string prefix : {"/admin/alert/mail", "/admin/alert/jabber"}) {
        // "/create" by GET answers 404 to the administrator, but 403 here: the permission check
        // comes before the route is chosen.
        for (std::string path : {"/list", "/create", "/other"}) {
            Reply a = user.get(prefix + path);
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
        for (std::string path : {"/create", "/update", "/delete", "/test", "/other"}) {
            // The same mail form is sent to the XMPP routes too; its content does not matter once
            // the request is refused.
            Reply a = user.post(prefix + path, with(with(MailForm, "id=900001"), "hostname=localhost"));
            EXPECT_EQ(a.status, 403) << prefix + path;
            EXPECT_EQ(a.body, "{\"error\":\"Permission denied\"}") << prefix + path;
        }
    }
    // Without the token even the administrator changes nothing.
    EXPECT_EQ(admin->post("/admin/alert/mail/delete", {"id=900001"}, false).status, 403);
    // Neither the user's posts nor the tokenless delete changed the inserted row.
    EXPECT_EQ(mailRow(900001), "localhost|25|alert|secret|0");
}

// "/test" logs in to the real mail server: plain, STARTTLS before the credentials, TLS from the start;
// a wrong password fails with the server's answer; an empty password uses the stored one of "id", but
// only for that server's own host and user.
TEST_P(AlertServers, MailServerTest) {
    // A scripted SMTP peer that records each command, with separate STARTTLS and TLS ports.
    SMTPPeer mail;
    // The CA makes corvan trust the peer's certificate for STARTTLS and TLS.
    start(SMTPCertificates::get().ca());
    std::string starttls = std::to_string(mail.starttls), tls = std::to_string(mail.tls);
    // The STARTTLS port with enableSSL=0 and no credentials: the login succeeds without AUTH.
    std::vector<std::string> plain = {"hostname=localhost", "port=" + starttls, "enableSSL=0"};
    EXPECT_EQ(tried("/admin/alert/mail/test", plain), "2|OK");
    EXPECT_EQ(mail.recorded({"\"MAIL\"", "alerts@monitor.example"}).size(), 1u) << "format 1's sender";
    std::vector<std::string> login = with(with(plain, "username=alert"), "password=secret");
    EXPECT_EQ(tried("/admin/alert/mail/test", login), "2|OK");
    // The credentials were sent once and only on the encrypted connection; the next check rules
    // out a plain-text AUTH.
    EXPECT_EQ(mail.recorded({"\"AUTH\"", "\"tls\":true"}).size(), 1u) << "credentials only after STARTTLS";
    EXPECT_EQ(mail.recorded({"\"AUTH\"", "\"tls\":false"}).size(), 0u);
    // The TLS port needs enableSSL=1.
    EXPECT_EQ(tried("/admin/alert/mail/test", with(with(login, "port=" + tls), "enableSSL=1")), "2|OK");
    std::string wrong = tried("/admin/alert/mail/test", with(login, "password=wrong"));
    // rfind(prefix, 0) == 0 checks a prefix, since the server's full 535 answer follows it.
    EXPECT_EQ(wrong.rfind("0|Cannot establish connection to [localhost]:" + starttls + " Authentication failed -- 535", 0), 0u)
        << wrong;
    mail.stop();
    // With the peer stopped, the same login fails while connecting.
    std::string down = tried("/admin/alert/mail/test", login);
    EXPECT_EQ(down.rfind("0|Cannot establish connection to [localhost]:" + starttls, 0), 0u) << down;

    // A fresh peer on new ports, since the first one was stopped.
    SMTPPeer again;
    starttls = std::to_string(again.starttls);
    long long id = created("/admin/alert/mail/create", with(with(login, "port=" + starttls), "enableSSL=0"));
    // The created row's id with an empty password, so the test must use the stored "secret".
    std::vector<std::string> stored = with(with(with(login, "port=" + starttls), "password="), "id=" + std::to_string(id));
    EXPECT_EQ(tried("/admin/alert/mail/test", stored), "2|OK");
    EXPECT_EQ(again.recorded({"\"AUTH\"", "\"tls\":true"}).size(), 1u);
    // Another user, or no id: the stored password is not sent, and the login fails.
    for (const std::vector<std::string> &form : {with(stored, "username=other"), with(stored, "id=")}) {
        std::string failed = tried("/admin/alert/mail/test", form);
        EXPECT_EQ(failed.rfind("0|Cannot establish connection to [localhost]:" + starttls + " Authentication failed", 0), 0u)
            << failed;
    }
    // The invalid host name is refused before any connection is made.
    EXPECT_EQ(tried("/admin/alert/mail/test", with(stored, "hostname=local host")), "0|Invalid hostname or IP address");
    // Three AUTH commands: one from the stored-password login and one from each failed login in
    // the loop; the refused host name adds none.
    EXPECT_EQ(again.recorded({"\"AUTH\"", "\"tls\":true"}).size(), 3u);
}

// A server created through the administration takes the next alert: the change reached the alert
// manager, which had no mail server before.
TEST_P(AlertServers, ACreatedMailServerTakesTheNextAlert) {
    // Started before corvan, so its port can go into the create form below.
    SMTPPeer mail;
    execute("UPDATE messagequeue SET flush=2;");
    // The rule, its row, an action row and the target address are written before start(); only the
    // mail server is added while corvan runs.
    execute("INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (900100, 0, 0, 'all', 1, 0);");
    execute("INSERT INTO rulerow (id, ruleid) VALUES (900101, 900100);");
    execute("INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (900102, 900100, 1, 0, 10);");
    execute("INSERT INTO actionrowtarget VALUES (900102, 'ops@example.org');");
    start();
    // No credentials and no SSL, so the peer accepts the message on its STARTTLS port without
    // AUTH.
    created("/admin/alert/mail/create", {"hostname=localhost", "port=" + std::to_string(mail.starttls), "enableSSL=0",
                                         "enableAuthentication=0"});
    AgentReportOptions o;
    o.vigilid = "agent-alerts";
    o.services = 2;
    // The first report registers the agent and its 2 services; the second, with the next seed,
    // carries the event.
    ASSERT_EQ(post(agentReport(o)), 200);
    o.seed++;
    o.events = {AgentEvent{agentServiceName(o, 1), 0x200, 1, 1, 3, "process is not running", 1700000001}};
    ASSERT_EQ(post(agentReport(o)), 200);
    // On a timeout the server's error log is shown, since that is where a failed delivery would be
    // recorded.
    ASSERT_TRUE(waitUntil([&] { return mail.messages() >= 1; }, 40)) << home->errorLog();
    // Exactly one message reached the rule's target.
    EXPECT_EQ(mail.recorded({"\"event\":\"message\"", "\"to\":[\"ops@example.org\"]"}).size(), 1u);
}

TEST_P(AlertServers, XMPPServerTest) {
    // A prosody server with one account, corvan@localhost.
    XMPPServer xmpp({"corvan@localhost"});
    start(xmpp.ca());
    std::vector<std::string> login = {"hostname=localhost", "port=" + std::to_string(xmpp.port()), "username=corvan@localhost",
                                      std::string("password=") + XMPPServer::Password};
    EXPECT_EQ(tried("/admin/alert/jabber/test", login), "2|OK") << xmpp.log();
    std::string wrong = tried("/admin/alert/jabber/test", with(login, "password=wrong"));
    // A wrong password answers "0|" plus the host, port and "XMPP: ", and the next check finds the
    // server's not-authorized error in it.
    EXPECT_EQ(wrong.rfind("0|[localhost]:" + std::to_string(xmpp.port()) + " XMPP: ", 0), 0u) << wrong;
    EXPECT_NE(wrong.find("not-authorized"), std::string::npos) << wrong;

    long long id = created("/admin/alert/jabber/create", login);
    std::vector<std::string> stored = with(with(login, "password="), "id=" + std::to_string(id));
    // The empty password with the row's id logs in with the stored password.
    EXPECT_EQ(tried("/admin/alert/jabber/test", stored), "2|OK");
    std::string other = tried("/admin/alert/jabber/test", with(stored, "hostname=127.0.0.1"));
    EXPECT_EQ(other.rfind("0|", 0), 0u) << "the stored password goes to its own host only: " << other;
}

// Each test runs once per database dialect, and the dialect names the instance, for example
// Dialects/AlertServers.MailServerTest/sqlite.
INSTANTIATE_TEST_SUITE_P(Dialects, AlertServers, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
