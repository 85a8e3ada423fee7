// The SMTP client against a real mail server (smtp-server.py on aiosmtpd): STARTTLS and TLS from the
// start with a verified certificate, AUTH PLAIN and LOGIN, fail-over between servers, per-recipient
// rejections and deferrals, what a rejection means for retries, the body's line ends and dots, header
// values that could break the header, and replies a careless reader would take out of step. Also the
// mailbox check every address passes and the servers read from the table mailserver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../vrel/test/support/ErrorCapture.hpp"
#include "../../../vrel/test/support/Raises.hpp"
#include "../../../vrel/test/support/TempDir.hpp"
#include "../../../vrel/test/support/Wait.hpp"
#include "../../../vrel/test/support/Clients.hpp"
#include "../../../vrel/test/support/SchemaTables.hpp"
#include "SMTPPeer.hpp"
#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "notification/Message.hpp"
#include "notification/SMTP.hpp"
#include "util/Base64.hpp"

namespace {

using corvan::Message;
using corvan::SMTP;
using corvan::test::SMTPPeer;

// Builds a MailServer whose sixth constructor argument is always false. The host defaults to
// "localhost", which is the name in the peer's certificate.
SMTP::MailServer server(int port, const char *user = "", const char *password = "", bool usessl = false,
                        const char *host = "localhost") {
    return SMTP::MailServer(host, port, user, password, usessl, false);
}

// Returns a type-0 message with a fixed sender and name. addRecipient validates each address and
// throws on a bad one, so callers pass only valid recipients.
std::unique_ptr<Message> mail(const std::vector<const char *> &recipients, const char *body = "Disk full\n",
                              const char *subject = "Alert") {
    auto message = std::make_unique<Message>(0);
    message->setFromAddress("corvan@monitor.example");
    message->setFromName("Corvan");
    message->setSubject(subject);
    message->setBody(body);
    for (const char *recipient : recipients)
        message->addRecipient(recipient);
    return message;
}

// Wraps a word in double quotes, so record searches match a JSON string value such as "RCPT"
// rather than any text that merely contains it.
std::string q(const std::string &text) { return "\"" + text + "\""; }

// ---- Addresses and header values

TEST(SMTPAddress, OnlyRealMailboxesPass) {
    // Rejected forms include CR/LF, tabs or spaces, angle brackets, a quoted local part and an
    // overlong address. The last case is 250 + 12 = 262 characters.
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"ops@example.org", true},
        {"first.last+tag@mail.example.co.uk", true},
        {"o'brien@example.io", true},
        {"root@localhost", true},
        {"", false},
        {"no-at-sign.example.org", false},
        {"two words@example.org", false},
        {"ops@example.org\r\nRCPT TO:<spy@evil.example>", false},
        {"ops@example.org\nBcc: spy@evil.example", false},
        {"<ops@example.org>", false},
        {"ops@example.org>", false},
        {"\"ops\"@example.org", false},
        {"ops\t@example.org", false},
        {"ops@exa mple.org", false},
        {std::string(250, 'a') + "@example.org", false},
    };
    // Each case is checked twice: by isAddress, and by addRecipient, which must throw "Invalid
    // address" exactly where isAddress returns false.
    for (const Case &c : cases) {
        EXPECT_EQ(Message::isAddress(c.address.c_str()), c.valid) << c.address;
        Message message(0);
        if (c.valid)
            EXPECT_NO_THROW(message.addRecipient(c.address.c_str())) << c.address;
        else
            EXPECT_TRUE(raises<vrel::AssertException>([&] { message.addRecipient(c.address.c_str()); },
                                                      "Invalid address"))
                << c.address;
    }
    // Adding the same address twice keeps one recipient. The sender address goes through the same
    // check.
    Message message(0);
    message.addRecipient("ops@example.org");
    message.addRecipient("ops@example.org");
    EXPECT_EQ(message.getRecipients().size(), 1u);
    EXPECT_TRUE(raises<vrel::AssertException>([&] { message.setFromAddress("a@b.cd\r\nX: y"); }, "Invalid address"));
}

/** The text an encoded header value stands for: its words decoded and joined. */
std::string decodeWords(const std::string &header) {
    // Finds each "=?UTF-8?B?" prefix (10 characters, hence at + 10) and decodes the Base64 up to
    // the next "?=". Folding between words is ignored. For "=?UTF-8?B?QQ==?=", start is 10, end is
    // 14, the 4-character payload is decoded, and the search resumes at 16.
    std::string text;
    for (size_t at = 0; (at = header.find("=?UTF-8?B?", at)) != std::string::npos;) {
        size_t start = at + 10, end = header.find("?=", start);
        text += vrel::Base64::decode(header.substr(start, end - start).c_str());
        at = end + 2;
    }
    return text;
}

TEST(SMTPHeader, ValuesLoseLineBreaksAndNonASCIIIsEncoded) {
    // CR and LF are removed without any replacement, so "Disk full\r\nBcc: ..." becomes "Disk
    // fullBcc: ..." and "\n\r" becomes empty. Any non-ASCII byte makes the whole value one encoded
    // word.
    struct Case {
        std::string value, header;
    } cases[] = {
        {"Disk full on db-1", "Disk full on db-1"},
        {"Disk full\r\nBcc: spy@evil.example", "Disk fullBcc: spy@evil.example"},
        {"\n\r", ""},
        {"St\xc3\xb6rung", "=?UTF-8?B?U3TDtnJ1bmc=?="},
        {"St\xc3\xb6rung\r\nBcc: x", "=?UTF-8?B?U3TDtnJ1bmdCY2M6IHg=?="},
        // Text that would be read as an encoded-word is encoded itself.
        {"=?UTF-8?B?QQ==?=", "=?UTF-8?B?PT9VVEYtOD9CP1FRPT0/PQ==?="},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SMTP::headerText(c.value), c.header) << c.value;

    // A long value becomes several words of at most 75 characters on folded lines, never splitting a
    // character between two words.
    std::string value;
    // 40 groups of a 2-byte character, a 3-byte character and '-' make 240 bytes, far more than
    // one 75-character encoded word can carry.
    for (int i = 0; i < 40; i++)
        value += "\xc3\xa4\xe2\x82\xac-";
    std::string header = SMTP::headerText(value);
    EXPECT_EQ(decodeWords(header), value);
    size_t words = 0;
    // Folded words are separated by "\r\n " (3 bytes, hence end + 3). Each word must decode to
    // bytes whose first byte is not a UTF-8 continuation byte (top bits 10, so byte & 0xC0 ==
    // 0x80), proving no character was split.
    for (size_t start = 0, end; start < header.size(); start = end + 3, words++) {
        end = header.find("\r\n ", start);
        if (end == std::string::npos)
            end = header.size();
        std::string word = header.substr(start, end - start);
        EXPECT_LE(word.size(), 75u) << word;
        std::string bytes = decodeWords(word);
        ASSERT_FALSE(bytes.empty());
        EXPECT_NE((unsigned char)bytes[0] & 0xC0, 0x80) << "a word starts inside a character";
    }
    EXPECT_GT(words, 1u);
}

// ---- Sessions

TEST(SMTPSession, StartTLSBeforeAuthPlainWhenTheServerOffersIt) {
    SMTPPeer peer;
    // Credentials are given but the port starts plain. AUTH must appear only on the TLS side of
    // STARTTLS; the record holds no AUTH with "tls":false.
    SMTP client({server(peer.starttls, "alert", "secret")});
    client.open();
    ASSERT_TRUE(client.isConnected());
    EXPECT_EQ(client.getExtensions() & (SMTP::AuthPlain | SMTP::AuthLogin), SMTP::AuthPlain | SMTP::AuthLogin);
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    // The server offered AUTH on the plain connection too: the client took STARTTLS first.
    EXPECT_EQ(peer.recorded({q("AUTH"), "\"tls\":false"}).size(), 0u);
    EXPECT_EQ(peer.recorded({q("AUTH"), "\"arg\":\"PLAIN\"", "\"tls\":true"}).size(), 1u);
    EXPECT_EQ(peer.recorded({"\"event\":\"message\"", "\"tls\":true", "\"user\":\"alert\"",
                             "\"to\":[\"ops@example.org\"]"})
                  .size(),
              1u);
}

TEST(SMTPSession, ImplicitTLSAndAuthLogin) {
    // The server offers LOGIN only, so the client must use it. The recorded port confirms the
    // session ran on the implicit-TLS port.
    SMTPPeer peer({"--mechanisms", "LOGIN"});
    SMTP client({server(peer.tls, "alert", "secret", true)});
    client.open();
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    EXPECT_EQ(peer.recorded({q("AUTH"), "\"arg\":\"LOGIN\"", "\"tls\":true", "\"port\":" + std::to_string(peer.tls)})
                  .size(),
              1u);
    EXPECT_EQ(peer.recorded({"\"event\":\"message\"", "\"user\":\"alert\""}).size(), 1u);
}

TEST(SMTPSession, WithoutCredentialsAPlainSessionStaysPlain) {
    SMTPPeer peer;
    // Without credentials the client sends the message on the plain connection even though
    // STARTTLS is offered; the record shows no TLS and no user.
    SMTP client({server(peer.starttls)});
    client.open();
    // The EHLO reply's lines: the host, ..., "STARTTLS", "AUTH LOGIN PLAIN".
    EXPECT_EQ(client.getExtensions(), SMTP::Extended | SMTP::StartTLS | SMTP::AuthPlain | SMTP::AuthLogin);
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    EXPECT_EQ(peer.recorded({"\"event\":\"message\"", "\"tls\":false", "\"user\":null"}).size(), 1u);
}

TEST(SMTPSession, AServerWithoutEHLOIsGreetedWithHELOUnlessItMustAuthenticate) {
    // The server refuses EHLO. Sessions without credentials fall back to HELO and send; sessions
    // with credentials fail before any AUTH. Two messages in total are expected and no AUTH lines.
    SMTPPeer peer({"--no-ehlo"});
    struct Case {
        SMTP::MailServer server;
        std::string error; // "" when the session opens
    } cases[] = {
        {server(peer.starttls), ""},
        {server(peer.tls, "", "", true), ""},
        {server(peer.starttls, "alert", "secret"), "Cannot authenticate -- extended SMTP not supported by server"},
        {server(peer.tls, "alert", "secret", true), "Cannot authenticate -- extended SMTP not supported by server"},
    };
    for (Case &c : cases) {
        SMTP client({c.server});
        // raised returns "(nothing raised)" when the call does not throw, so one string covers
        // both kinds of case.
        std::string error = raised<vrel::IOException>([&] { client.open(); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "(nothing raised)");
            EXPECT_EQ(client.getExtensions(), SMTP::Extended);
            auto message = mail({"ops@example.org"});
            EXPECT_TRUE(client.send(*message));
        } else {
            // The open error names the server as "[host]:port" followed by the reason.
            EXPECT_EQ(error, "Cannot establish connection to [localhost]:" + std::to_string(c.server.port) + " " +
                                 c.error);
        }
        client.close();
    }
    EXPECT_EQ(peer.messages(), 2);
    EXPECT_EQ(peer.recorded({q("AUTH")}).size(), 0u);
}

TEST(SMTPSession, FailuresToOpenNameTheServerAndHoldUntilClose) {
    SMTPPeer peer;
    // A free port with nothing listening. The fourth case lists it twice, so trying every server
    // still fails.
    int closed = vrel::test::freePort();
    struct Case {
        std::vector<SMTP::MailServer> servers;
        std::string error;
    } cases[] = {
        {{}, "No SMTP servers specified -- cannot send mail"},
        {{server(peer.starttls, "alert", "wrong")},
         "Cannot establish connection to [localhost]:" + std::to_string(peer.starttls) +
             " Authentication failed -- 535 5.7.8 Authentication credentials invalid"},
        // The certificate names localhost only: the peer is verified.
        {{server(peer.tls, "", "", true, "127.0.0.1")}, "Cannot establish connection to [127.0.0.1]:" +
                                                            std::to_string(peer.tls)},
        {{server(closed), server(closed)}, "Cannot establish connection to [localhost]:" + std::to_string(closed)},
    };
    for (Case &c : cases) {
        SMTP client(c.servers);
        std::string error = raised<vrel::IOException>([&] { client.open(); });
        // rfind(prefix, 0) == 0 is a starts-with test, so the underlying reason after the expected
        // prefix may vary, as in the certificate and closed-port cases.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // Once open fails, the client stays failed: another open returns quietly and send returns
        // false without trying. Only close clears the state.
        EXPECT_TRUE(client.isFailed());
        EXPECT_FALSE(client.isConnected());
        // Until close, further opens and sends give up at once.
        EXPECT_NO_THROW(client.open());
        auto message = mail({"ops@example.org"});
        EXPECT_FALSE(client.send(*message));
        client.close();
        EXPECT_FALSE(client.isFailed());
    }
    EXPECT_EQ(peer.messages(), 0);
}

TEST(SMTPSession, AClosedFirstServerFailsOverToTheSecond) {
    SMTPPeer peer;
    int closed = vrel::test::freePort();
    SMTP client({server(closed), server(peer.starttls, "alert", "secret")});
    // With Debug set to 1, the failure on the first server is printed to stdout. The old value is
    // restored right after, so other tests are unaffected.
    int debug = vrel::ContainerGlobals::Debug;
    vrel::ContainerGlobals::Debug = 1;
    testing::internal::CaptureStdout();
    client.open();
    std::string out = testing::internal::GetCapturedStdout();
    vrel::ContainerGlobals::Debug = debug;
    EXPECT_NE(out.find("Alert Manager SMTP: Cannot establish connection to [localhost]:" + std::to_string(closed) +
                       " IOException: "),
              std::string::npos)
        << out;
    // getServer reports the server the session actually opened, here the peer's STARTTLS port, not
    // the closed first one.
    EXPECT_EQ(client.getServer()->port, peer.starttls);
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    EXPECT_EQ(peer.messages(), 1);
}

TEST(SMTPSession, AnOverlongReplyLineIsReadWhole) {
    // The first EHLO line has 1000 bytes: the rest of it is no reply of its own.
    SMTPPeer peer({"--long-ehlo"});
    SMTP client({server(peer.starttls, "alert", "secret")});
    client.open();
    // The extensions after the long first line are still parsed, so AUTH PLAIN is seen and used.
    EXPECT_EQ(client.getExtensions() & SMTP::AuthPlain, SMTP::AuthPlain);
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    EXPECT_EQ(peer.recorded({"\"event\":\"message\"", "\"user\":\"alert\"", "\"tls\":true"}).size(), 1u);
}

TEST(SMTPSession, BytesBeforeTheTLSHandshakeAreDiscarded) {
    // The server writes a forged "535" right behind its "220": read after the handshake, it would
    // answer the client's EHLO.
    SMTPPeer peer({"--inject-starttls"});
    SMTP client({server(peer.starttls, "alert", "secret")});
    EXPECT_NO_THROW(client.open());
    auto message = mail({"ops@example.org"});
    EXPECT_TRUE(client.send(*message));
    client.close();
    EXPECT_EQ(peer.recorded({"\"event\":\"message\"", "\"user\":\"alert\"", "\"tls\":true"}).size(), 1u);
}

// ---- Messages

TEST(SMTPSend, RejectionsDecideDeliveryAndRetry) {
    // done is the return value of send: true means the message needs no further attempt. tried
    // lists the recipients that reached RCPT, delivered the ones accepted, error the text stored
    // on the message, and logged a part of the captured error output.
    struct Case {
        const char *name;
        const char *from;
        std::vector<const char *> to;
        bool done;                      // no further attempt
        std::vector<std::string> tried; // recipients the server saw in RCPT
        std::vector<std::string> delivered;
        std::string error;
        std::string logged;
    } cases[] = {
        {"550 for one recipient", "corvan@monitor.example", {"reject1@example.org", "ops@example.org"}, true,
         {"reject1@example.org", "ops@example.org"}, {"ops@example.org"}, "",
         "Alert Manager SMTP: Host [localhost] 550 5.1.1 No such user (in reply to RCPT TO <reject1@example.org> "
         "command)\n"},
        {"450 defers and stops", "corvan@monitor.example", {"defer1@example.org", "ops@example.org"}, false,
         {"defer1@example.org"}, {}, "450 4.2.1 Mailbox busy, try later", "450 4.2.1 Mailbox busy"},
        {"450 after an accepted one", "corvan@monitor.example", {"ops@example.org", "defer1@example.org"}, true,
         {"ops@example.org", "defer1@example.org"}, {"ops@example.org"}, "", "450 4.2.1"},
        {"550 for every recipient is final", "corvan@monitor.example", {"reject1@example.org", "reject2@example.org"},
         true, {"reject1@example.org", "reject2@example.org"}, {}, "550 5.1.1 No such user", "reject2@example.org"},
        {"550 for the sender is final", "refused@monitor.example", {"ops@example.org"}, true, {}, {},
         "550 5.7.1 Sender refused", "(in reply to MAIL FROM <refused@monitor.example> command)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SMTPPeer peer;
        SMTP client({server(peer.starttls)});
        client.open();
        auto message = mail(c.to);
        message->setFromAddress(c.from);
        ErrorCapture errors;
        EXPECT_EQ(client.send(*message), c.done);
        EXPECT_EQ(message->getError(), c.error);
        EXPECT_TRUE(errors.contains(c.logged)) << errors.text();
        // The session stays usable after a rejection.
        auto next = mail({"after@example.org"});
        EXPECT_TRUE(client.send(*next));
        client.close();
        // Each recipient must appear in exactly one RCPT record if it is in tried, and in none
        // otherwise.
        for (const char *to : c.to) {
            bool tried = std::find(c.tried.begin(), c.tried.end(), to) != c.tried.end();
            EXPECT_EQ(peer.recorded({q("RCPT"), std::string("<") + to + ">"}).size(), tried ? 1u : 0u) << to;
        }
        std::string delivered = "\"to\":[";
        for (size_t i = 0; i < c.delivered.size(); i++)
            delivered += (i ? "," : "") + q(c.delivered[i]);
        EXPECT_EQ(peer.messages(), c.delivered.empty() ? 1 : 2);
        if (!c.delivered.empty()) {
            // "\"n\":1" picks the record of the first delivered message, whose accepted list must
            // equal delivered exactly.
            EXPECT_EQ(peer.recorded({"\"n\":1", delivered + "]"}).size(), 1u);
            // The To header lists every recipient, accepted or not.
            std::string to = "To: ";
            for (size_t i = 0; i < c.to.size(); i++)
                to += std::string(i ? ", " : "") + c.to[i];
            // The To header lists every recipient in the order added, including the rejected and
            // deferred ones.
            EXPECT_NE(peer.message(1).find(to + "\r\n"), std::string::npos) << peer.message(1);
        }
    }
}

// Compared after the blank line that ends the header, as the server stored it with dots unstuffed.
// Bare LF becomes CRLF and a missing final line end is added. A body already ending in "\n" gets
// one more CRLF, as ".starts with a dot\n.\nafter a lone dot\n" shows by ending in "\r\n\r\n".
TEST(SMTPSend, BodyLinesEndInCRLFAndLeadingDotsSurvive) {
    struct Case {
        std::string body, received;
    } cases[] = {
        {"a\n.b", "a\r\n.b\r\n"},
        {".starts with a dot\n.\nafter a lone dot\n", ".starts with a dot\r\n.\r\nafter a lone dot\r\n\r\n"},
        {"crlf\r\nbare lf\nend", "crlf\r\nbare lf\r\nend\r\n"},
        {"\n..two dots\r\n.", "\r\n..two dots\r\n.\r\n"},
    };
    SMTPPeer peer;
    SMTP client({server(peer.starttls)});
    client.open();
    for (const Case &c : cases) {
        auto message = mail({"ops@example.org"}, c.body.c_str());
        EXPECT_TRUE(client.send(*message)) << c.body;
    }
    client.close();
    ASSERT_EQ(peer.messages(), (int)std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string data = peer.message((int)i + 1);
        size_t head = data.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << data;
        EXPECT_EQ(data.substr(head + 4), cases[i].received) << cases[i].body;
    }
}

// Traced: "\r\r\n" becomes "\r\n\r\n", because the lone CR becomes its own line end. A dot at the
// start of any line, after CR, LF or CRLF, is doubled. A body without a line end is sent unchanged
// before the terminator.
TEST(SMTPSend, OnTheWireEveryLineEndIsCRLFAndEveryLeadingDotDoubled) {
    // The bytes as the server received them, before any SMTP reading: a lone CR or LF is a line end to
    // some relays, so "<CR>.<CR><LF>" left alone would end the data there and let the rest of an
    // event's text (agent input) pass as commands of this session.
    struct Case {
        std::string body, sent;
    } cases[] = {
        {"a\r.\r\nMAIL FROM: <spy@evil.example>", "a\r\n..\r\nMAIL FROM: <spy@evil.example>"},
        {"\r.\r\n", "\r\n..\r\n"},
        {"\n.\n", "\r\n..\r\n"},
        {"\r\n.\r\n", "\r\n..\r\n"},
        {".\r.\n.", "..\r\n..\r\n.."},
        {"x\r\r\ny\n\rz\r", "x\r\n\r\ny\r\n\r\nz\r\n"},
        {"no line end", "no line end"},
    };
    SMTPPeer peer;
    SMTP client({server(peer.starttls)});
    client.open();
    for (const Case &c : cases) {
        auto message = mail({"ops@example.org"}, c.body.c_str());
        EXPECT_TRUE(client.send(*message)) << c.body;
    }
    client.close();
    std::string raw;
    // The server writes what it received as it reads it: the QUIT comes last.
    ASSERT_TRUE(waitUntil([&] { return (raw = peer.raw(1)).ends_with("QUIT\r\n"); })) << raw;
    size_t at = 0;
    for (const Case &c : cases) {
        // Walks the raw stream in order from the previous case. Each slice starts after the first
        // blank line following DATA and ends at the next MAIL FROM or QUIT, so it must equal the
        // body plus "\r\n.\r\n".
        size_t data = raw.find("\r\nDATA\r\n", at);
        ASSERT_NE(data, std::string::npos) << raw;
        size_t body = raw.find("\r\n\r\n", data + 8);
        ASSERT_NE(body, std::string::npos) << raw;
        body += 4;
        // What follows the data: the next message's MAIL FROM, or QUIT.
        size_t next = raw.find("MAIL FROM: <corvan@monitor.example>\r\n", body);
        if (next == std::string::npos)
            next = raw.find("QUIT\r\n", body);
        ASSERT_NE(next, std::string::npos) << raw;
        EXPECT_EQ(raw.substr(body, next - body), c.sent + "\r\n.\r\n") << c.body;
        at = next;
    }
    EXPECT_EQ(peer.messages(), (int)std::size(cases));
    // None of the bodies' smuggled MAIL FROM lines was taken as a command.
    EXPECT_TRUE(peer.recorded({"spy@evil.example"}).empty());
}

TEST(SMTPSend, TheHeaderCarriesSafeValues) {
    SMTPPeer peer;
    SMTP client({server(peer.starttls)});
    client.open();
    auto plain = mail({"ops@example.org", "dev@example.org"}, "x", "Disk full\r\nBcc: spy@evil.example");
    // Quotes and backslashes in the name are escaped inside the quoted display name, and CR LF is
    // removed.
    plain->setFromName("Ops \"Night\" \\ Team\r\nBcc: spy@evil.example");
    plain->setContentType("Content-Type: text/html; charset=\"%s\"", "UTF-8");
    auto encoded = mail({"ops@example.org"}, "x", "St\xc3\xb6rung auf db-1");
    encoded->setFromName("\xc3\x9c" "berwachung");
    EXPECT_TRUE(client.send(*plain));
    EXPECT_TRUE(client.send(*encoded));
    client.close();

    std::string first = peer.message(1);
    // head keeps the header up to and including the CRLF of its last line. The first check then
    // proves no header line starts with "Bcc:".
    std::string head = first.substr(0, first.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\nBcc:"), std::string::npos) << head;
    // rfind(..., 0) == 0 checks that the header begins with exactly these lines, in this order.
    EXPECT_EQ(head.rfind("From: \"Ops \\\"Night\\\" \\\\ TeamBcc: spy@evil.example\" <corvan@monitor.example>\r\n"
                         "To: ops@example.org, dev@example.org\r\n"
                         "Subject: Disk fullBcc: spy@evil.example\r\n"
                         "Date: ",
                         0),
              0u)
        << head;
    EXPECT_NE(head.find("\r\nX-Mailer: Corvan " + std::string(vrel::ContainerGlobals::Version) +
                        "\r\nMime-Version: 1.0\r\nContent-Type: text/html; charset=\"UTF-8\"\r\n"
                        "Content-Transfer-Encoding: 8bit\r\nMessage-id: <"),
              std::string::npos)
        << head;
    // 13 is the length of "Message-id: <". The id must be 32 lowercase hexadecimal digits.
    size_t id = head.find("Message-id: <") + 13;
    EXPECT_EQ(head.find_first_not_of("0123456789abcdef", id) - id, 32u) << head;

    // The second message sets no content type, so the plain UTF-8 default is expected.
    std::string second = peer.message(2);
    EXPECT_NE(second.find("From: =?UTF-8?B?w5xiZXJ3YWNodW5n?= <corvan@monitor.example>\r\n"), std::string::npos)
        << second;
    EXPECT_NE(second.find("Subject: =?UTF-8?B?U3TDtnJ1bmcgYXVmIGRiLTE=?=\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("Content-Type: text/plain; charset=\"UTF-8\"\r\n"), std::string::npos) << second;
}

TEST(SMTPSend, ALostServerEndsTheSessionAndTheMessageWaits) {
    // Held in a unique_ptr so stop can end the server while the record stays readable.
    auto peer = std::make_unique<SMTPPeer>();
    int port = peer->starttls;
    SMTP client({server(port)});
    client.open();
    peer->stop();
    auto message = mail({"ops@example.org"});
    // Either the write or the reply fails; the message is not lost, and the session is gone.
    bool done = true;
    try {
        done = client.send(*message);
    } catch (const vrel::IOException &) {
        done = false;
        client.close();
    }
    EXPECT_FALSE(done);
    EXPECT_FALSE(client.isConnected());
}

// ---- The administration's test and the configured servers

TEST(SMTPTest, TestsAServerWithFormatOnesSender) {
    SMTPPeer peer;
    // Builds the lookup that SMTP::test uses for format 1's sender. nullptr yields no value, as
    // when the format is missing.
    auto sender = [](const char *address) -> SMTP::SenderLookup {
        return [address]() -> std::optional<std::string> {
            if (!address)
                return std::nullopt;
            return std::string(address);
        };
    };
    struct Case {
        SMTP::MailServer server;
        SMTP::SenderLookup sender;
        std::optional<std::string> result;
    } cases[] = {
        {server(peer.starttls, "alert", "secret"), sender("corvan@monitor.example"), std::nullopt},
        {server(peer.tls, "", "", true), sender("corvan@monitor.example"), std::nullopt},
        {server(peer.starttls), sender(nullptr), "Message format id=1 not found"},
        {server(peer.starttls), sender("refused@monitor.example"), "550 5.7.1 Sender refused\n"},
        {server(peer.starttls), sender("corvan@monitor.example\r\nRSET"), "Invalid address"},
        {server(peer.starttls, "alert", "wrong"), sender("corvan@monitor.example"),
         "Cannot establish connection to [localhost]:" + std::to_string(peer.starttls) +
             " Authentication failed -- 535 5.7.8 Authentication credentials invalid"},
    };
    // SMTP::test returns no value on success and the error text otherwise.
    for (Case &c : cases)
        EXPECT_EQ(SMTP::test(c.server, c.sender), c.result);
    EXPECT_EQ(peer.messages(), 0);
    // Only the two successful checks reach RCPT, each using the sender address as recipient. The
    // refused sender stops at MAIL, and the invalid address and the failed login stop earlier, so
    // the count is 2 and nothing is delivered.
    EXPECT_EQ(peer.recorded({q("RCPT"), "<corvan@monitor.example>"}).size(), 2u);
}

TEST(SMTPServers, DefaultServersComeFirst) {
    vrel::test::TempDir dir;
    marlo::ConnectionPool pool("sqlite://" + dir.file("corvan.db"));
    pool.start();
    marlo::Connection db = pool.getConnectionOrException();
    vrel::test::makeTables(db, "sqlite", {"mailserver"});
    {
        // With an empty mailserver table there is no receiver.
        SMTP empty(db);
        EXPECT_FALSE(empty.hasReceiver());
    }
    // Rows 2 and 4 are defaults. Each default read is moved to the front, so 4 comes before 2, and
    // the others follow in table order.
    db.execute("INSERT INTO mailserver VALUES (1, 'a.example', 25, '', '', 0, 0), (2, 'b.example', 465, 'u', 'p', 1, "
               "1), (3, 'c.example', 587, '', '', 1, 0), (4, 'd.example', 2525, '', '', 0, 1);");
    SMTP client(db);
    EXPECT_TRUE(client.hasReceiver());
    // Each default server is pushed to the front in turn: the last one read is tried first.
    std::vector<std::string> order;
    for (const SMTP::MailServer &server : client.getServers())
        order.push_back(server.hostname + ":" + std::to_string(server.port) + (server.usessl ? " tls" : "") +
                        (server.uname.empty() ? "" : " " + server.uname));
    EXPECT_EQ(order, (std::vector<std::string>{"d.example:2525", "b.example:465 tls u", "a.example:25",
                                               "c.example:587 tls"}));
    // The AUTH PLAIN token is the Base64 of NUL, user, NUL, password, hence the explicit length 4.
    SMTP::MailServer token("h", 25, "u", "p", false, false);
    EXPECT_EQ(token.plain, vrel::Base64::encode("\0u\0p", 4));
    // A 300-character user name is cut to 255 characters, and the PLAIN token is left empty.
    SMTP::MailServer long_("h", 25, std::string(300, 'x').c_str(), "", false, false);
    EXPECT_EQ(long_.uname.size(), 255u);
    EXPECT_TRUE(long_.plain.empty());
}

} // namespace
