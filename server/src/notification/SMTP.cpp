/*
 * Delivers Message objects over SMTP to the servers of the mailserver table or of an
 * administration test. open walks the server list in order, and connect runs one session's
 * greeting, EHLO or HELO, optional STARTTLS and AUTH. Every later exchange goes through command,
 * which writes, flushes and reads a possibly multi-line reply into reply_ and replyCode_,
 * recording EHLO extensions in flags_ as it goes. send runs transmit (MAIL FROM, RCPT TO, DATA and
 * writeMessage) over the open session and uses the last reply code to decide whether a failed
 * message is worth another attempt. failed_ blocks reopening until close clears it.
 */
#include "notification/SMTP.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "base/ContainerGlobals.hpp"
#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ResultSet.hpp"
#include "net/InetAddress.hpp"
#include "net/Socket.hpp"
#include "notification/Message.hpp"
#include "ssl/Crypto.hpp"
#include "util/Base64.hpp"
#include "util/SASL.hpp"
#include "util/Str.hpp"

namespace corvan {

using vrel::AssertException;
namespace Error = vrel::Error;
using vrel::IOException;

namespace {

// Stored as the reply text when the server sends nothing, with reply code 0.
constexpr const char *NoResponse = "No response from server";
// A reply line longer than this is no mail server's: the session is given up.
constexpr size_t MaxReplyLine = 65536;
// Bytes of text in one encoded-word: 4 * 45 / 3 = 60 Base64 characters plus "=?UTF-8?B?" and "?=" stay
// within the 75 that RFC 2047 allows.
constexpr size_t EncodedWordBytes = 45;

// Null becomes empty and anything past ReplySize bytes is dropped, so a missing column gives ""
// and no server string exceeds 255 bytes.
std::string cut(const char *s) {
    std::string text = s ? s : "";
    if (text.size() > (size_t)SMTP::ReplySize)
        text.resize(SMTP::ReplySize);
    return text;
}

// Tab counts as printable; every other control byte, DEL and any byte of 0x80 or above, such as
// part of a UTF-8 sequence, does not. Empty text is printable.
bool isPrintable(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c >= 0x7f)
            return false;
    return true;
}

/** A body as it goes between DATA and its end. */
std::string dataText(std::string_view text) {
    // A lone CR or LF is a line end to some relays and not to others: each becomes CR LF, so that every
    // relay sees the same lines and a dot starting any of them is doubled. No body ends the data early.
    std::string data;
    data.reserve(text.size() + text.size() / 16 + 2);
    bool lineStart = true;
    // Example: "a\r\n.b\rc" becomes "a\r\n..b\r\nc": the CR LF pair stays one line end, the dot
    // after it gains a second dot and the lone CR becomes CR LF.
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            // A CR directly followed by LF is one line end, so the LF is skipped instead of adding
            // an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
            data += "\r\n";
            lineStart = true;
            continue;
        }
        if (c == '.' && lineStart)
            data += '.';
        data += c;
        lineStart = false;
    }
    return data;
}

/** A display name as a quoted string: its quotes and backslashes escaped. */
std::string quoted(std::string_view name) {
    // Example: Ops "A" becomes "Ops \"A\"", the outer quotes included.
    std::string text = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"";
}

} // namespace

SMTP::MailServer::MailServer(const char *hostname, int port, const char *uname, const char *password, bool usessl,
                             bool isdefault)
    : hostname(cut(hostname)), port(port), uname(cut(uname)), password(cut(password)), usessl(usessl),
      isdefault(isdefault) {
    if (!this->password.empty())
        plain = cut(vrel::SASL::plain(this->uname.c_str(), this->password.c_str()).c_str());
}

SMTP::SMTP(marlo::Connection &connection) {
    marlo::ResultSet &result =
        connection.executeQuery("SELECT hostname, port, uname, password, usessl, isdefault FROM mailserver;");
    // Each default server goes to the front as it is read, so among several defaults the last row
    // comes first: rows A (default), B, C (default) give the order C, A, B.
    while (result.next()) {
        MailServer server(result.getString(1), result.getInt(2), result.getString(3), result.getString(4),
                          result.getInt(5) != 0, result.getInt(6) != 0);
        if (server.isdefault)
            servers_.insert(servers_.begin(), std::move(server));
        else
            servers_.push_back(std::move(server));
    }
}

SMTP::SMTP(std::vector<MailServer> servers) : servers_(std::move(servers)) {}

SMTP::~SMTP() { close(); }

const char *SMTP::host() const noexcept { return servers_.empty() ? "" : servers_[current_].hostname.c_str(); }

const char *SMTP::localHost() { return socket_->getInetAddress()->getLocalHostName(); }

// ---- Replies and commands

bool SMTP::readLine() {
    vrel::InputStream &input = socket_->getInputStream();
    reply_.clear();
    size_t length = 0;
    int c;
    // The whole line is read, however long, so that its rest is never taken for the next reply.
    while ((c = input.read()) >= 0) {
        // length counts every byte read, the LF included, while reply_ keeps only the first
        // ReplySize bytes; past MaxReplyLine bytes the line counts as unreadable.
        if (++length > MaxReplyLine)
            return false;
        if (c == '\n')
            break;
        if (reply_.size() < (size_t)ReplySize)
            reply_ += (char)c;
    }
    // End of stream before any byte is no reply; end of stream after some bytes yields what was
    // read as a line.
    if (c < 0 && length == 0)
        return false;
    while (!reply_.empty() && (reply_.back() == '\r' || reply_.back() == '\n'))
        reply_.pop_back();
    return true;
}

int SMTP::readReply() {
    // Each turn reads one line of a possibly multi-line reply; a fourth character of '-' announces
    // another line, so "250-SIZE" continues and "250 OK" ends the reply with code 250.
    for (;;) {
        replyCode_ = 0;
        if (!readLine()) {
            reply_ = NoResponse;
            return 0;
        }
        // A line too short to hold a code and its separator, or not starting with a digit, ends
        // the reply with code 0, which callers treat like no reply.
        if (reply_.size() < 4 || !isdigit((unsigned char)reply_[0]))
            return 0;
        replyCode_ = atoi(reply_.c_str());
        // Only 250 lines are scanned for extensions; flags accumulate over the lines of one EHLO
        // reply and callers reset them before each EHLO. Example: "250-AUTH LOGIN PLAIN" sets
        // AuthLogin and AuthPlain. A line naming STARTTLS is not checked for AUTH as well.
        if (replyCode_ == 250) {
            std::string text = reply_.substr(4);
            vrel::Str::toUpper(text.data());
            if (text.find("STARTTLS") != std::string::npos) {
                flags_ |= StartTLS;
            } else if (text.find("AUTH") != std::string::npos) {
                if (text.find(" PLAIN") != std::string::npos)
                    flags_ |= AuthPlain;
                if (text.find(" LOGIN") != std::string::npos)
                    flags_ |= AuthLogin;
                if (text.find(" OAUTH") != std::string::npos)
                    flags_ |= AuthOAuth;
            }
        }
        if (reply_[3] != '-')
            return replyCode_;
    }
}

void SMTP::flush() {
    vrel::OutputStream &output = socket_->getOutputStream();
    // A flush sends what the peer takes within the time-out; a large body may need several.
    while (output.buffered() > 0 || output.isClosed()) {
        if (output.isClosed() || output.flush() <= 0) {
            // Callers zero errno before flushing, so a failed flush that sets no error is reported
            // as a time-out instead of with a stale errno.
            if (!errno)
                errno = ETIMEDOUT;
            THROW(IOException, "Alert Manager SMTP: Error writing to server [%s] -- %s", host(), strerror(errno));
        }
    }
}

// Returns readReply's result: the server's final reply code, or 0 when nothing readable came back.
// A write failure throws IOException from flush instead.
int SMTP::command(const char *format, ...) {
    vrel::OutputStream &output = socket_->getOutputStream();
    va_list ap;
    va_start(ap, format);
    output.vprint(format, ap);
    va_end(ap);
    errno = 0;
    flush();
    socket_->getInputStream().clear();
    return readReply();
}

// ---- Sessions

void SMTP::open() {
    // A failed client stays closed until close clears failed_, so a queue of messages does not
    // retry every server once per message.
    if (socket_ || failed_)
        return;
    if (servers_.empty()) {
        failed_ = true;
        THROW_PLAIN(IOException, "No SMTP servers specified -- cannot send mail");
    }
    // current_ is left at the server that accepted, which host and getServer then report; after a
    // total failure it points at the last server tried.
    for (current_ = 0; current_ < servers_.size(); current_++) {
        const MailServer &server = servers_[current_];
        try {
            connect(server);
            return;
        } catch (const vrel::Exception &e) {
            socket_.reset();
            if (current_ + 1 < servers_.size()) {
                Error::debug("Alert Manager SMTP: Cannot establish connection to [%s]:%d %s: %s\n",
                             server.hostname.c_str(), server.port, e.name(), e.message());
                continue;
            }
            failed_ = true;
            THROW(IOException, "Cannot establish connection to [%s]:%d %s", server.hostname.c_str(), server.port,
                  e.message());
        }
    }
}

void SMTP::connect(const MailServer &server) {
    // Implicit TLS is used for any port but 25 and 587 when SSL is set: 465 with usessl starts TLS
    // at connect, while 587 with usessl goes plain and upgrades with STARTTLS below.
    bool implicit = server.usessl && server.port != 25 && server.port != 587;
    socket_ = std::make_unique<vrel::Socket>(server.hostname.c_str(), server.port, implicit);
    socket_->getInputStream().setTimeout(ReadTimeout);
    socket_->getOutputStream().setTimeout(ReadTimeout);
    if (readReply() != 220)
        THROW_PLAIN(AssertException, reply_.c_str());
    // Extended is set before EHLO, and readReply adds the STARTTLS and AUTH flags from the 250
    // lines.
    flags_ = Extended;
    if (command("EHLO %s\r\n", localHost()) != 250) {
        // Without EHLO there is neither STARTTLS nor AUTH, so a server setting that needs either
        // is given up here; only a session needing neither falls back to HELO.
        if (server.usessl && !socket_->getSSL())
            THROW_PLAIN(AssertException, "STARTTLS failed -- extended SMTP not supported by server");
        if (!server.uname.empty())
            THROW_PLAIN(AssertException, "Cannot authenticate -- extended SMTP not supported by server");
        if (command("HELO %s\r\n", localHost()) != 250)
            THROW_PLAIN(AssertException, reply_.c_str());
    }
    // Credentials never cross a plain connection that the server offers to secure.
    bool secureLogin = !server.uname.empty() && (flags_ & StartTLS);
    // STARTTLS runs when SSL is asked for on a port without implicit TLS, or when a user name is
    // set and the server offers it; asking for SSL from a server without STARTTLS ends the
    // attempt.
    if (!socket_->getSSL() && (server.usessl || secureLogin)) {
        if (!(flags_ & StartTLS))
            THROW_PLAIN(AssertException, "STARTTLS required but it is not supported by server");
        startTLS();
    }
    if (!server.uname.empty())
        authenticate(server);
}

void SMTP::startTLS() {
    if (command("STARTTLS\r\n") != 220)
        THROW(AssertException, "STARTTLS failed -- %s", reply_.c_str());
    // Whatever came behind the 220 was sent before the handshake: taken as TLS-protected, it would be
    // anybody's reply to our next command.
    socket_->getInputStream().clear();
    socket_->starttls();
    // The extensions announced before TLS are dropped and learned again from the second EHLO, so
    // authenticate chooses from the list the server gives over the protected connection.
    flags_ = Extended;
    if (command("EHLO %s\r\n", localHost()) != 250)
        THROW(AssertException, "EHLO failed after STARTTLS negotiation --  %s", reply_.c_str());
}

void SMTP::authenticate(const MailServer &server) {
    // PLAIN is preferred when offered: one command with the precomputed token, any 2xx reply
    // meaning success.
    if (flags_ & AuthPlain) {
        int code = command("AUTH PLAIN %s\r\n", server.plain.c_str());
        if (code < 200 || code > 299)
            THROW(AssertException, "Authentication failed -- %s", reply_.c_str());
    } else if (flags_ & AuthLogin) {
        std::string user = vrel::Base64::encode(server.uname.data(), server.uname.size());
        std::string password = vrel::Base64::encode(server.password.data(), server.password.size());
        // LOGIN needs 334 for the command and for the user name, then 235 for the password; the
        // chain stops at the first other code, leaving that reply in reply_ for the error.
        if (command("AUTH LOGIN\r\n") != 334 || command("%s\r\n", user.c_str()) != 334 ||
            command("%s\r\n", password.c_str()) != 235)
            THROW(AssertException, "Authentication failed -- %s", reply_.c_str());
    } else {
        // A server that offers only OAUTH, or no AUTH at all, ends here.
        THROW_PLAIN(AssertException, "Authentication failed -- no supported authentication methods found");
    }
}

void SMTP::close() noexcept {
    if (socket_) {
        try {
            vrel::OutputStream &output = socket_->getOutputStream();
            // QUIT is sent but its reply is not awaited, and a write error here is ignored.
            output.print("QUIT\r\n");
            output.flush();
        } catch (...) {
            // The session ends all the same.
        }
        socket_.reset();
    }
    // Clearing failed_ lets the next open try every server again.
    failed_ = false;
}

// ---- Messages

bool SMTP::send(Message &message) {
    // false here means the message stays queued for a later attempt.
    if (failed_ || !socket_)
        return false;
    if (transmit(message))
        return true;
    // transmit's last reply decides the outcome, and its text becomes the message's error.
    // Example: 450 for a busy mailbox returns false and the message is retried; 550 returns true
    // and it is dropped; transmit's local 553 for an invalid address also counts as permanent.
    int rejection = replyCode_;
    message.setError(reply_.c_str());
    if (rejection == 0) {
        // No reply, or none that can be read: a late one would answer the next command. The next open
        // starts a new session.
        socket_->abort();
        socket_.reset();
        return false;
    }
    // After a refusal that had a reply the session stays open: RSET clears the half-built
    // transaction, and its reply is read and ignored so it cannot answer the next command. A write
    // failure here throws IOException out of send.
    vrel::OutputStream &output = socket_->getOutputStream();
    output.print("RSET\r\n");
    errno = 0;
    flush();
    socket_->getInputStream().clear();
    readReply();
    // A permanent rejection stays one: trying again cannot deliver the message.
    return rejection >= 500;
}

bool SMTP::transmit(Message &message) {
    // An invalid sender is refused locally with code 553 before anything is sent.
    const char *from = message.getFromAddress();
    if (!Message::isAddress(from)) {
        replyCode_ = 553;
        reply_ = "Invalid address";
        return false;
    }
    if (command("MAIL FROM: <%s>\r\n", from) != 250) {
        Error::error("Alert Manager SMTP: Host [%s] %s (in reply to MAIL FROM <%s> command)\n", host(), reply_.c_str(),
                     from);
        return false;
    }
    int accepted = 0;
    for (const std::string &recipient : message.getRecipients()) {
        // Invalid recipients are skipped locally; if none is accepted, code 553 remains and makes
        // the failure permanent.
        if (!Message::isAddress(recipient.c_str())) {
            replyCode_ = 553;
            reply_ = "Invalid address";
            Error::error("Alert Manager SMTP: Invalid address -- recipient skipped\n");
            continue;
        }
        int code = command("RCPT TO: <%s>\r\n", recipient.c_str());
        if (code == 250) {
            accepted++;
            continue;
        }
        Error::error("Alert Manager SMTP: Host [%s] %s (in reply to RCPT TO <%s> command)\n", host(), reply_.c_str(),
                     recipient.c_str());
        // Codes 550 and above skip just this recipient; any lower code, including 4xx and 0 for no
        // reply, ends the recipient list. Example: for a, b, c with b refused by 550, a and c
        // still get the message; with 452 for b, only a does.
        if (code <= 549)
            break;
    }
    if (!accepted)
        return false;
    if (command("DATA\r\n") != 354) {
        Error::error("Alert Manager SMTP: Host [%s] %s (in reply to DATA command)\n", host(), reply_.c_str());
        return false;
    }
    writeMessage(message);
    // The terminator starts with CR LF, so the final dot stands on its own line even when the body
    // lacks a trailing line end; this command's flush also sends any headers and body still
    // buffered.
    if (command("\r\n.\r\n") != 250) {
        Error::error("Alert Manager SMTP: Host [%s] %s (in reply to end of DATA command)\n", host(), reply_.c_str());
        return false;
    }
    return true;
}

void SMTP::writeMessage(Message &message) {
    vrel::OutputStream &output = socket_->getOutputStream();
    // headerText strips line breaks and encodes non-ASCII names; an empty name gives the bare
    // address.
    std::string name = headerText(message.getFromName());
    if (name.empty())
        output.print("From: %s\r\n", message.getFromAddress());
    else if (name.starts_with("=?"))
        // Encoded-words are not decoded inside a quoted string.
        output.print("From: %s <%s>\r\n", name.c_str(), message.getFromAddress());
    else
        output.print("From: %s <%s>\r\n", quoted(name).c_str(), message.getFromAddress());
    std::string to;
    // Every recipient that passes isAddress is listed, including any that RCPT TO refused.
    for (const std::string &recipient : message.getRecipients()) {
        if (!Message::isAddress(recipient.c_str()))
            continue;
        if (!to.empty())
            to += ", ";
        to += recipient;
    }
    output.print("To: %s\r\n", to.c_str());
    output.print("Subject: %s\r\n", headerText(message.getSubject()).c_str());
    char date[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The date is local time with its numeric zone offset, in the form mail headers use.
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local);
    output.print("Date: %s\r\n", date);
    output.print("X-Mailer: Corvan %s\r\n", vrel::ContainerGlobals::Version);
    output.print("Mime-Version: 1.0\r\n");
    // The content type is printed as one whole header line, field name included.
    output.print("%s\r\n", message.getContentType());
    output.print("Content-Transfer-Encoding: 8bit\r\n");
    socket_->getInetAddress()->setEnableLookups(true);
    output.print("Message-id: <%s@%s>\r\n", vrel::Crypto::sessionId().c_str(), localHost());
    output.print("\r\n");
    // dataText turns every line end into CR LF and doubles leading dots, so no body text can end
    // the data early.
    std::string body = dataText(std::string_view(message.getBody().toString(), message.getBody().length()));
    output.write(body.data(), body.size());
}

// ---- Header values

std::string SMTP::headerText(std::string_view value) {
    // CR and LF are removed first, so no value can start a new header line.
    std::string text;
    for (char c : value)
        if (c != '\r' && c != '\n')
            text += c;
    // Printable text that looks like an encoded-word is encoded too, so that it reads as written.
    if (isPrintable(text) && text.find("=?") == std::string::npos)
        return text;
    std::string words;
    size_t start = 0;
    while (start < text.size()) {
        // Each word takes at most 45 bytes, then backs up over UTF-8 continuation bytes. Example:
        // 60 bytes with a two-byte character at bytes 44 and 45 give words of 44 and 16 bytes. The
        // end > start + 1 test keeps at least one byte per word, so the loop always advances.
        size_t end = std::min(start + EncodedWordBytes, text.size());
        // A character is never split between two words: back up to the start of a UTF-8 sequence.
        while (end < text.size() && end > start + 1 && ((unsigned char)text[end] & 0xC0) == 0x80)
            end--;
        // Words after the first go on folded continuation lines, CR LF followed by a space.
        if (!words.empty())
            words += "\r\n ";
        words += "=?UTF-8?B?" + vrel::Base64::encode(text.data() + start, end - start) + "?=";
        start = end;
    }
    return words;
}

// ---- The administration's test

std::optional<std::string> SMTP::test(vrel::HttpRequest &request, const SenderLookup &sender) {
    // A missing parameter reads as empty text.
    auto parameter = [&request](const char *name) {
        const char *value = request.getParameter("%s", name);
        return value ? value : "";
    };
    const char *port = parameter("port");
    const char *enableSSL = parameter("enableSSL");
    try {
        // An empty port becomes 0 and an empty enableSSL means no SSL; any exception while
        // building the server comes back as its message. The tested server is never marked
        // default.
        MailServer server(parameter("hostname"), *port ? vrel::Str::parseInt(port) : 0, parameter("username"),
                          parameter("password"), *enableSSL && vrel::Str::parseInt(enableSSL) != 0, false);
        return test(server, sender);
    } catch (const vrel::Exception &e) {
        return std::string(e.message());
    }
}

std::optional<std::string> SMTP::test(const MailServer &server, const SenderLookup &sender) {
    // A separate client holding only this server, so no other client's session is used.
    SMTP client(std::vector<MailServer>{server});
    try {
        client.open();
        std::optional<std::string> from = sender ? sender() : std::nullopt;
        if (!from)
            THROW_PLAIN(AssertException, "Message format id=1 not found");
        Message::checkAddress(from->c_str());
        // The sender address serves as both sender and recipient, and no DATA follows, so the test
        // delivers no mail.
        if (client.command("MAIL FROM: <%s>\r\n", from->c_str()) != 250)
            THROW(AssertException, "%s\n", client.reply_.c_str());
        if (client.command("RCPT TO: <%s>\r\n", from->c_str()) != 250)
            THROW(AssertException, "%s\n", client.reply_.c_str());
    } catch (const vrel::Exception &e) {
        // close runs on both paths, so the test session always ends with QUIT.
        client.close();
        return std::string(e.message());
    }
    client.close();
    return std::nullopt;
}

} // namespace corvan
