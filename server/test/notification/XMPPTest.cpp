// The XMPP client against a real server (prosody, see XMPPServer.hpp): STARTTLS and TLS from the start
// with a verified certificate, a message to a person that lands in the offline store with its body
// intact, a room message from the nickname CORVAN, the servers that must be refused and the text they
// are refused with, fail-over, the administration's test, recipients that could break out of a stanza,
// and the servers read from the table jabberserver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/SchemaTables.hpp"
#include "XMPPServer.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/ResultSet.hpp"
#include "notification/XMPP.hpp"
#include "util/Arena.hpp"
#include "util/Base64.hpp"

namespace {

using corvan::XMPP;
using corvan::test::XMPPServer;

/** Loopback answers within milliseconds: a short silence ends each reply. */
constexpr int ConnectSilence = 1000;
constexpr int ReplySilence = 300;

class XMPPClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            server_ = new XMPPServer({"corvan@localhost", "alice@localhost", "watcher@localhost",
                                      "corvan@noplain.localhost", "corvan@open.localhost"});
        } catch (const std::exception &e) {
            failure_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_)
            FAIL() << failure_;
    }

    static XMPP::Server account(const char *jid, int port, const char *password = XMPPServer::Password) {
        return XMPP::Server("localhost", port, jid, password, false);
    }
    static std::unique_ptr<XMPP> client(std::vector<XMPP::Server> servers) {
        auto xmpp = std::make_unique<XMPP>(std::move(servers));
        xmpp->setTimeouts(ConnectSilence, ReplySilence);
        return xmpp;
    }
    /** What the peer reported, once it printed text (or ended). */
    static std::string waitFor(vrel::test::Child &peer, const std::string &text) {
        peer.waitForOutput(text);
        return peer.output();
    }

    static XMPPServer *server_;
    static std::string failure_;
};

XMPPServer *XMPPClient::server_ = nullptr;
std::string XMPPClient::failure_;

TEST_F(XMPPClient, StartTLSLoginDeliversToTheOfflineStoreWithTheBodyIntact) {
    // The resource of the account is dropped for the login; the server binds one of its own.
    auto xmpp = client({account("corvan@localhost/alerts", server_->port())});
    xmpp->open();
    ASSERT_TRUE(xmpp->isConnected());
    const XMPP::Server &logged = *xmpp->getCurrentServer();
    EXPECT_TRUE(logged.flags & XMPP::StartTLS);
    EXPECT_TRUE(logged.flags & XMPP::Plain);
    EXPECT_TRUE(logged.flags & XMPP::Bind);
    EXPECT_EQ(logged.jid.rfind("corvan@localhost/", 0), 0u) << logged.jid;
    EXPECT_NE(logged.jid, "corvan@localhost/alerts");
    // alice shares no presence with corvan, so the server answers the room query with an error: she
    // is a person, and gets the message all the same. "]]>" would end a character-data section.
    const std::string body = "Host db1 down ]]> now & <b>'x'</b> \"y\" ]]]]> z\xc3\xa9\nsecond line";
    EXPECT_TRUE(xmpp->send({"alice@localhost"}, body));
    xmpp->close();
    EXPECT_FALSE(xmpp->isConnected());

    auto peer = server_->peer("alice@localhost", 3);
    std::string output = waitFor(*peer, "MESSAGE");
    EXPECT_NE(output.find("MESSAGE normal " + logged.jid + " "), std::string::npos) << output;
    // The peer prints the body as JSON.
    EXPECT_NE(output.find("\"Host db1 down ]]> now & <b>'x'</b> \\\"y\\\" ]]]]> z\\u00e9\\nsecond line\""),
              std::string::npos)
        << output;
}

TEST_F(XMPPClient, TLSFromTheStartOnTheDirectPort) {
    XMPP::Server direct = account("corvan@localhost", server_->tlsPort());
    direct.directTLS = true;
    auto xmpp = client({direct});
    xmpp->open();
    ASSERT_TRUE(xmpp->isConnected());
    // Under TLS from the start nobody offers STARTTLS; PLAIN is there at once.
    EXPECT_FALSE(xmpp->getCurrentServer()->flags & XMPP::StartTLS);
    EXPECT_TRUE(xmpp->send({"alice@localhost"}, "over direct TLS"));
    xmpp->close();
    auto peer = server_->peer("alice@localhost", 3);
    EXPECT_NE(waitFor(*peer, "over direct TLS").find("MESSAGE normal corvan@localhost/"), std::string::npos);
    EXPECT_EQ(XMPP::Server("h", XMPP::DirectTLSPort, "u@h", "p", false).directTLS, true);
    EXPECT_EQ(XMPP::Server("h", 5222, "u@h", "p", false).directTLS, false);
}

TEST_F(XMPPClient, ARoomGetsAGroupchatMessageFromTheNicknameCORVAN) {
    // The watcher's join makes the room; then it hears what is said there.
    auto peer = server_->peer("watcher@localhost", 8, "ops@conference.localhost");
    ASSERT_NE(waitFor(*peer, "READY").find("READY"), std::string::npos) << peer->output();
    auto xmpp = client({account("corvan@localhost", server_->port())});
    xmpp->open();
    EXPECT_TRUE(xmpp->send({"ops@conference.localhost"}, "disk ]]> full"));
    std::string output = waitFor(*peer, "MESSAGE");
    xmpp->close();
    EXPECT_NE(output.find("MESSAGE groupchat ops@conference.localhost/CORVAN \"disk ]]> full\""), std::string::npos)
        << output;
}

TEST_F(XMPPClient, ServersThatMustNotGetTheLoginAreRefused) {
    struct {
        XMPP::Server server;
        std::string message;
    } cases[] = {
        // Offers only a challenge mechanism.
        {account("corvan@noplain.localhost", server_->port()),
         "Cannot authenticate -- Corvan requires PLAIN SASL mechanism support"},
        // Offers PLAIN on a connection without TLS: the password would travel in the clear.
        {account("corvan@open.localhost", server_->port()), "Cannot authenticate -- PLAIN SASL is sent only over TLS"},
        // The server's SASL failure, with the condition it names.
        {account("corvan@localhost", server_->port(), "wrong"), "XMPP: not-authorized"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.server.domain);
        auto xmpp = client({c.server});
        std::string expected = "[localhost]:" + std::to_string(server_->port()) + " " + c.message;
        std::string message = raised<vrel::IOException>([&] { xmpp->open(); });
        EXPECT_EQ(message.substr(0, expected.size()), expected);
        EXPECT_FALSE(xmpp->isConnected());
        EXPECT_TRUE(xmpp->isFailed());
        // Until close, further tries give up at once.
        EXPECT_NO_THROW(xmpp->open());
        EXPECT_FALSE(xmpp->send({"alice@localhost"}, "never sent"));
        xmpp->close();
        EXPECT_FALSE(xmpp->isFailed());
    }
    EXPECT_TRUE(raises<vrel::IOException>([] { client({})->open(); },
                                          "No Jabber servers specified -- cannot send jabber messages"));
}

TEST_F(XMPPClient, AnErrorAnswerToTheMessageFailsTheSend) {
    auto xmpp = client({account("corvan@localhost", server_->port())});
    xmpp->open();
    // No such account: the server bounces the message with the error's condition.
    std::string message = raised<vrel::IOException>([&] { xmpp->send({"nobody@localhost"}, "lost"); });
    EXPECT_EQ(message.rfind("XMPP: service-unavailable", 0), 0u) << message;
    xmpp->close();
}

TEST_F(XMPPClient, AFailedServerGivesWayToTheNext) {
    auto xmpp = client({account("corvan@localhost", vrel::test::freePort()), account("corvan@localhost", server_->port())});
    xmpp->open();
    ASSERT_TRUE(xmpp->isConnected());
    EXPECT_EQ(xmpp->getCurrentServer()->port, server_->port());
    xmpp->close();
}

TEST_F(XMPPClient, RecipientsThatCouldBreakOutOfTheStanzaAreRefused) {
    auto xmpp = client({account("corvan@localhost", server_->port())});
    xmpp->open();
    for (const char *bad : {"alice@localhost'/><presence type='unavailable", "alice@localhost\r\n", "a b@localhost",
                            "<alice@localhost>", "alice\"@localhost", "alice&amp;@localhost", ""}) {
        EXPECT_FALSE(XMPP::isJID(bad)) << bad;
        // A bad one among good ones stops the message before anything is written.
        EXPECT_TRUE(raises<vrel::AssertException>([&] { xmpp->send({"alice@localhost", bad}, "x"); }, "Invalid address"))
            << bad;
    }
    EXPECT_FALSE(XMPP::isJID(std::string(3072, 'a')));
    for (const char *good : {"alice@localhost", "room@conference.localhost", "alice@localhost/phone", "localhost"})
        EXPECT_TRUE(XMPP::isJID(good)) << good;
    xmpp->close();
    auto peer = server_->peer("alice@localhost", 1.5);
    peer->wait();
    EXPECT_EQ(peer->output().find("MESSAGE"), std::string::npos) << peer->output();
}

TEST_F(XMPPClient, TheAdministrationTestsAServerFromItsRequest) {
    vrel::Arena arena;
    auto request = [&](const char *password) {
        vrel::HttpRequest *r = vrel::HttpRequest::alloc(&arena);
        r->addParameter("port", std::to_string(server_->port()).c_str());
        r->addParameter("hostname", "localhost");
        r->addParameter("username", "corvan@localhost");
        r->addParameter("password", password);
        return r;
    };
    // The client's default silences (5 s for the first reply): one login is enough here.
    EXPECT_EQ(XMPP::test(*request(XMPPServer::Password)), std::nullopt);
    // Missing parameters are empty: nothing to connect to, and the error of the attempt is the answer.
    std::optional<std::string> refused = XMPP::test(*vrel::HttpRequest::alloc(&arena));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("[]:0 ", 0), 0u) << *refused;
    vrel::HttpRequest *tooLong = request(std::string(300, 'p').c_str());
    EXPECT_TRUE(XMPP::test(*tooLong).has_value());
}

TEST(XMPPServers, ReadFromTheTableDefaultServersFirst) {
    vrel::test::TempDir dir;
    marlo::ConnectionPool pool("sqlite://" + dir.file("corvan.db"));
    pool.start();
    marlo::Connection db = pool.getConnectionOrException();
    vrel::test::makeTables(db, "sqlite", {"jabberserver"});
    EXPECT_FALSE(XMPP(db).hasReceiver());
    db.execute("INSERT INTO jabberserver VALUES (1, 'a.example', 5222, 'a@a.example', 'pa', 0), "
               "(2, 'b.example', 5223, 'b@b.example/res', 'pb', 1), (3, 'c.example', 5222, 'c.example', NULL, 1);");
    XMPP client(db);
    EXPECT_TRUE(client.hasReceiver());
    struct Expected {
        const char *hostname;
        bool directTLS;
        const char *user, *domain, *jid;
        std::string plain;
    } expected[] = {
        // Each default server is pushed to the front in turn: the last one read is tried first.
        {"c.example", false, "c.example", "c.example", "c.example", ""},
        {"b.example", true, "b", "b.example", "b@b.example", vrel::Base64::encode("\0b\0pb", 5)},
        {"a.example", false, "a", "a.example", "a@a.example", vrel::Base64::encode("\0a\0pa", 5)},
    };
    ASSERT_EQ(client.getServers().size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const XMPP::Server &server = client.getServers()[i];
        SCOPED_TRACE(server.hostname);
        EXPECT_EQ(server.hostname, expected[i].hostname);
        EXPECT_EQ(server.directTLS, expected[i].directTLS);
        EXPECT_EQ(server.user, expected[i].user);
        EXPECT_EQ(server.domain, expected[i].domain);
        EXPECT_EQ(server.jid, expected[i].jid);
        EXPECT_EQ(server.plain, expected[i].plain);
    }
}

} // namespace
