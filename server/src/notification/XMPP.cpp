/*
 * Implements an XMPP client that logs in to the first configured server that accepts it and
 * delivers message stanzas. Each request is written with request(), and read() then runs the XML
 * parser over the socket until the server falls silent. Every element event goes into a Reply,
 * whose kind picks one small state machine: state 1 marks a complete reply, and the error states
 * collect element names and texts, then raise IOException when their element closes. login() must
 * succeed before send(), because it fills the server's feature flags, upgrades to TLS,
 * authenticates with PLAIN and binds a resource that may replace the server's jid. open() sets
 * failed_ once every server has refused, and close() clears it again.
 */
#include "notification/XMPP.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>

#include "base/Error.hpp"
#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ResultSet.hpp"
#include "net/Socket.hpp"
#include "util/SASL.hpp"
#include "util/Str.hpp"
#include "util/StringBuffer.hpp"
#include "xml/XMLParser.hpp"

namespace corvan {

namespace {

constexpr const char *StreamsNamespace = "http://etherx.jabber.org/streams";
constexpr const char *DiscoInfoNamespace = "http://jabber.org/protocol/disco#info";
constexpr const char *MUCNamespace = "http://jabber.org/protocol/muc";
/** Longest JID (RFC 7622: three parts of at most 1023 bytes and their two separators). */
constexpr size_t JIDMax = 3071;
/** The record's fixed text fields held 255 bytes and a terminator. */
constexpr size_t FieldMax = 255;

// Copies s into a string cut to FieldMax bytes and treats null as empty; for example, a 300-byte
// host name keeps its first 255 bytes.
std::string field(const char *s) {
    std::string text = s ? s : "";
    if (text.size() > FieldMax)
        text.resize(FieldMax);
    return text;
}

/** s as the text of an XML attribute or element: the five special characters as entities. */
std::string escape(std::string_view s) {
    std::string out;
    // Reserves the input size, since the output is never shorter and grows only by the entity
    // lengths.
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Parser names and getAttribute results are passed in unchecked, so a missing attribute reaches
// the comparison as a null pointer.
bool is(const char *name, const char *expected) noexcept { return vrel::Str::isEqual(name, expected); }

} // namespace

// ---- Server record

XMPP::Server::Server(const char *hostname, int port, const char *uname, const char *password, bool isdefault)
    : port(port), hostname(field(hostname)), isdefault(isdefault), directTLS(port == DirectTLSPort) {
    std::string copy = field(uname);
    size_t at = copy.find('@');
    user = at == std::string::npos ? copy : copy.substr(0, at);
    domain = at == std::string::npos ? copy : copy.substr(at + 1);
    // The bare JID logs in; the server binds the resource it chooses.
    jid = copy.substr(0, copy.find('/'));
    // The domain was taken after '@' with any resource still on it, and cutting at '/' leaves only
    // the part the stream header addresses.
    size_t slash = domain.find('/');
    if (slash != std::string::npos)
        domain.resize(slash);
    // Without a password plain stays empty, so the auth element later goes out with no content.
    if (password)
        plain = vrel::SASL::plain(user.c_str(), password);
}

// ---- Reply context and its state machines

struct XMPP::Reply {
    // The kind picks which machine start() and end() run: Stream for headers and features, Auth
    // for SASL and the STARTTLS answer, IQ for bind, session and disco, and Presence and Message
    // for their stanzas.
    enum Kind { Stream, Auth, IQ, Presence, Message };

    Reply(XMPP &client, Kind kind) : client(client), kind(kind) {}

    XMPP &client;
    Kind kind;
    // State 0 holds before the first element (the start-document handler resets it), 1 once the
    // reply is complete, and 15 inside a stream:error whose children are collected; other values
    // mark positions inside the expected elements.
    int state = 0;
    /** 2 result, 3 error. */
    int iqType = 0;
    bool conference = false;
    /** 1 cancel, 2 continue, 3 modify, 4 auth, 5 wait. */
    int errorType = 0;
    // Error details joined with " : " become the message that raise() throws.
    vrel::StringBuffer error{64};
    /** An iq error is an answer, not a failure: a service-discovery query tells rooms from the rest. */
    bool errorIsAnswer = false;
    /** The iq error was taken as an answer. */
    bool answeredError = false;
    std::string parseError;

    // Appends a <text> element's text, or otherwise the element's name: a stream error holding
    // <host-unknown/> and <text>gone</text> yields "host-unknown : gone".
    void collect(const char *name, const char *text) {
        const char *entry = is(name, "text") ? (text ? text : "") : name;
        error.append("%s%s", error.length() ? " : " : "", entry);
    }
    [[noreturn]] void raise() const { THROW(vrel::IOException, "XMPP: %s", error.toString()); }

    void start(const char *name, const char **attributes, const char *text);
    void end(const char *name);
    void startStream(const char *name, const char *text);
    void startIQ(const char *name, const char **attributes, const char *text);
    void endIQ(const char *name);
};

void XMPP::Reply::start(const char *name, const char **attributes, const char *text) {
    switch (kind) {
    case Stream: startStream(name, text); return;
    case IQ: startIQ(name, attributes, text); return;
    // The first element decides the outcome: success is 16, failure is 4 and stream error is 15.
    // Inside a failure or stream error, each child adds to the message.
    case Auth:
        if (state == 0)
            state = is(name, "success") ? 16 : is(name, "failure") ? 4 : is(name, "stream:error") ? 15 : 0;
        else if (state == 4 || state == 15)
            collect(name, text);
        return;
    // Waits only for a presence element or a stream error; any other element before them leaves
    // state 0.
    case Presence:
        if (state == 0)
            state = is(name, "stream:error") ? 15 : is(name, "presence") ? 12 : 0;
        else if (state == 15)
            collect(name, text);
        return;
    // An error child inside the echoed message switches to 3, and its children become the text
    // raised when that error element closes.
    case Message:
        if (state == 0)
            state = is(name, "message") ? 11 : is(name, "stream:error") ? 15 : 0;
        else if (state == 11 && is(name, "error"))
            state = 3;
        else if (state == 3 || state == 15)
            collect(name, text);
        return;
    }
}

void XMPP::Reply::startStream(const char *name, const char *text) {
    Server &server = *client.current_;
    // Walks stream:stream (14), stream:features (6) and mechanisms (10), recording each offered
    // feature in the current server's flags. Flags only gain bits, so a feature seen on an earlier
    // stream stays set.
    switch (state) {
    case 0:
        if (is(name, "stream:stream"))
            state = 14;
        break;
    case 14:
        if (is(name, "stream:features"))
            state = 6;
        else if (is(name, "stream:error"))
            state = 15;
        break;
    case 6:
        if (is(name, "starttls"))
            server.flags |= StartTLS;
        else if (is(name, "bind"))
            server.flags |= Bind;
        else if (is(name, "session"))
            server.flags |= Session;
        else if (is(name, "mechanisms"))
            state = 10;
        break;
    case 10:
        // Only the PLAIN mechanism is recorded, and login() refuses any server that lacks it.
        if (is(name, "mechanism") && text && strcmp(text, "PLAIN") == 0)
            server.flags |= Plain;
        break;
    case 15: collect(name, text); break;
    }
}

void XMPP::Reply::startIQ(const char *name, const char **attributes, const char *text) {
    switch (state) {
    // The iq's type is kept as 2 for result and 3 for error. Its children then decide between a
    // disco query (13), a bind answer (2) and an error (3).
    case 0:
        if (is(name, "iq")) {
            state = 8;
            const char *type = vrel::XMLParser::getAttribute("type", attributes);
            iqType = is(type, "result") ? 2 : is(type, "error") ? 3 : 0;
        } else if (is(name, "stream:error")) {
            state = 15;
        }
        break;
    case 8:
        if (is(name, "query")) {
            state = 13;
        } else if (is(name, "bind")) {
            state = 2;
        } else if (is(name, "error")) {
            state = 3;
            // A numeric code, when present, leads the collected message; for example, code="404"
            // with a child item-not-found gives "code=404 : item-not-found".
            if (const char *code = vrel::XMLParser::getAttribute("code", attributes))
                error.append("%scode=%s", error.length() ? " : " : "", code);
            static const char *const types[] = {"cancel", "continue", "modify", "auth", "wait"};
            const char *type = vrel::XMLParser::getAttribute("type", attributes);
            // Maps the type attribute to errorType 1 to 5 by its position in types; an unknown or
            // missing type leaves 0.
            for (int i = 0; i < 5; i++)
                if (is(type, types[i]))
                    errorType = i + 1;
        }
        break;
    case 2:
        // The bound full JID replaces the server's jid, so later stanzas go out from the resource
        // the server assigned.
        if (is(name, "jid") && text)
            client.current_->jid = field(text);
        break;
    case 13:
        if (is(name, "identity")) {
            state = 7;
            // Each identity overwrites the flag, so the last identity in the query decides whether
            // the target counts as a room.
            conference = is(vrel::XMLParser::getAttribute("category", attributes), "conference");
        } else if (is(name, "feature")) {
            state = 5;
        }
        break;
    case 3:
    case 15: collect(name, text); break;
    }
}

void XMPP::Reply::end(const char *name) {
    switch (kind) {
    case Stream:
        // A closing stream:stream completes the reply. Input that ends while the header is still
        // open at 14 is accepted by read() instead.
        if (state == 14 && is(name, "stream:stream"))
            state = 1;
        else if (state == 6 && is(name, "stream:features"))
            state = 14;
        else if (state == 10 && is(name, "mechanisms"))
            state = 6;
        else if (state == 15 && is(name, "stream:error")) {
            state = 14;
            raise();
        }
        return;
    case IQ: endIQ(name); return;
    case Auth:
        if (state == 16 && is(name, "success"))
            state = 1;
        else if (state == 4 && is(name, "failure")) {
            state = 1;
            raise();
        } else if (state == 15 && is(name, "stream:error")) {
            state = 1;
            raise();
        }
        return;
    case Presence:
        if (state == 12 && is(name, "presence"))
            state = 1;
        else if (state == 15 && is(name, "stream:error")) {
            state = 1;
            raise();
        }
        return;
    case Message:
        // Any element that closes at 11 completes the message reply, not only the message element
        // itself.
        if (state == 11)
            state = 1;
        else if (state == 3 && is(name, "error")) {
            state = 11;
            raise();
        } else if (state == 15 && is(name, "stream:error")) {
            state = 1;
            raise();
        }
        return;
    }
}

void XMPP::Reply::endIQ(const char *name) {
    switch (state) {
    // At 8, any closing element completes the reply; normally this is the iq, once its children
    // have returned here.
    case 8: state = 1; break;
    case 2:
        if (is(name, "bind"))
            state = 8;
        break;
    case 13:
        if (is(name, "query"))
            state = 8;
        break;
    case 7:
        if (is(name, "identity"))
            state = 13;
        break;
    case 5:
        if (is(name, "feature"))
            state = 13;
        break;
    case 3:
        if (is(name, "error")) {
            state = 8;
            // With errorIsAnswer set, the error is recorded in answeredError instead of thrown,
            // and the collected text goes unused.
            if (!errorIsAnswer)
                raise();
            answeredError = true;
        }
        break;
    case 15:
        if (is(name, "stream:error")) {
            state = 1;
            raise();
        }
        break;
    }
}

// ---- Client

XMPP::XMPP(marlo::Connection &con) {
    // Default servers are inserted at the front, so of two defaults the one read later is tried
    // first; non-default servers keep query order.
    marlo::ResultSet &r = con.executeQuery("SELECT hostname, port, uname, password, isdefault FROM jabberserver;");
    while (r.next()) {
        // A NULL password column becomes a null pointer, which leaves plain empty.
        Server server(r.getString(1), r.getInt(2), r.getString(3), r.isnull(4) ? nullptr : r.getString(4),
                      r.getInt(5) != 0);
        if (server.isdefault)
            servers_.insert(servers_.begin(), std::move(server));
        else
            servers_.push_back(std::move(server));
    }
}

XMPP::XMPP(std::vector<Server> servers) : servers_(std::move(servers)) {}

XMPP::~XMPP() { disconnect(); }

void XMPP::setTimeouts(int connect, int reply) noexcept {
    connectTimeout_ = connect;
    replyTimeout_ = reply;
}

bool XMPP::isJID(std::string_view jid) noexcept {
    if (jid.empty() || jid.size() > JIDMax)
        return false;
    return std::none_of(jid.begin(), jid.end(), [](char c) {
        // Rejects control bytes below 0x20, DEL, the space and every character escape() would
        // rewrite.
        return (unsigned char)c < 0x20 || c == 0x7f || strchr(" <>'\"&", c) != nullptr;
    });
}

void XMPP::flush() {
    vrel::OutputStream &out = socket_->getOutputStream();
    // An errno of 0 is reported as EPIPE, so a stream found closed without an error code still
    // gets a reason.
    if (out.flush() < 0 || out.isClosed())
        THROW(vrel::IOException, "Error writing to server [%s] %s", current_->hostname.c_str(),
              strerror(errno ? errno : EPIPE));
}

void XMPP::request(const char *format, ...) {
    // Buffered input is cleared first, then the formatted text is written and flushed; a failed
    // write surfaces from flush() as IOException.
    socket_->getInputStream().clear();
    va_list ap;
    va_start(ap, format);
    socket_->getOutputStream().vprint(format, ap);
    va_end(ap);
    flush();
}

// login() sends this again after STARTTLS and after authentication, each time reading the features
// anew.
void XMPP::streamHeader() {
    request("<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' xmlns:stream='%s' version='1.0'>",
            escape(current_->domain).c_str(), StreamsNamespace);
}

void XMPP::read(Reply &reply) {
    // The reply ends when the server has been silent for the stream's time-out. A read that comes back
    // short has seen that silence (or the end of the stream): the next one ends the input at once
    // instead of waiting out the time-out a second time.
    vrel::InputStream &in = socket_->getInputStream();
    bool silent = false;
    auto parser = vrel::XMLParser::createFromReader(
        [&in, &silent](char *buffer, size_t size) -> size_t {
            if (silent)
                return 0;
            // At most INT_MAX bytes are requested per call because readBytes takes an int size.
            int n = in.readBytes(buffer, (int)std::min<size_t>(size, INT_MAX));
            if (n < 0)
                THROW(vrel::IOException, "XMLParser: read error -- %s", strerror(errno ? errno : EIO));
            // For example, asking for 4096 bytes and getting 300 sets silent, so the next call
            // returns 0 and the parser sees end of input.
            silent = (size_t)n < size;
            return (size_t)n;
        },
        &reply);
    // Each parse starts from state 0, whatever the Reply held before.
    parser->setStartDocumentHandler([](void *userdata) { static_cast<Reply *>(userdata)->state = 0; });
    parser->setStartElementHandler([](const char *name, const char **attributes, const char *text, void *userdata) {
        static_cast<Reply *>(userdata)->start(name, attributes, text);
    });
    parser->setEndElementHandler(
        [](const char *name, void *userdata) { static_cast<Reply *>(userdata)->end(name); });
    parser->setErrorHandler(
        [](const char *message, void *userdata) { static_cast<Reply *>(userdata)->parseError = message; });
    // A stream header's element stays open, so there the end of input is no error.
    if (!parser->parse() && !(reply.state == 14 && reply.parseError.find("eof") != std::string::npos))
        THROW(vrel::AssertException, "XML parse error -- %s", reply.parseError.c_str());
}

void XMPP::login(Server &server) {
    // current_ is set first because the Reply handlers write flags and jid through it; it keeps
    // pointing here even when the login fails.
    current_ = &server;
    socket_ = std::make_unique<vrel::Socket>(server.hostname.c_str(), server.port, server.directTLS);
    vrel::InputStream &in = socket_->getInputStream();
    // The first reply waits out the longer connect time-out, and later ones use the reply
    // time-out.
    in.setTimeout(connectTimeout_);
    streamHeader();
    Reply stream(*this, Reply::Stream);
    read(stream);
    in.setTimeout(replyTimeout_);
    // STARTTLS is requested only when the server offered it and the socket is not already TLS, as
    // it is on DirectTLSPort.
    if (server.flags & StartTLS && !socket_->getSSL()) {
        request("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        Reply proceed(*this, Reply::Auth);
        // The answer is read with the Auth machine, so anything but a failure or a stream error
        // lets the upgrade go ahead.
        read(proceed);
        // Nothing read in the clear may pass for what the server says under TLS.
        in.clear();
        try {
            socket_->starttls();
        } catch (const vrel::Exception &e) {
            THROW(vrel::IOException, "TLS negiotion failed -- %s", e.message());
        }
        // After TLS the stream restarts, and its features are read into the same flags again.
        streamHeader();
        Reply secured(*this, Reply::Stream);
        read(secured);
        in.setTimeout(replyTimeout_);
    }
    if (!(server.flags & Plain))
        THROW(vrel::IOException, "Cannot authenticate -- Corvan requires PLAIN SASL mechanism support");
    // PLAIN carries the password itself: never in the clear.
    if (!socket_->getSSL())
        THROW(vrel::IOException, "Cannot authenticate -- PLAIN SASL is sent only over TLS");
    request("<auth mechanism='PLAIN' xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>%s</auth>", server.plain.c_str());
    Reply auth(*this, Reply::Auth);
    // A failure element raises here with its condition names, which ends this login.
    read(auth);
    // Authentication restarts the stream once more, and the features read from it can add Bind and
    // Session.
    streamHeader();
    Reply authenticated(*this, Reply::Stream);
    read(authenticated);
    in.setTimeout(replyTimeout_);
    if (server.flags & Bind) {
        // Each iq takes the next iqId, and the bind answer's jid replaces server.jid through
        // startIQ.
        request("<iq type='set' id='%d'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>", ++server.iqId);
        Reply bind(*this, Reply::IQ);
        read(bind);
    }
    if (server.flags & Session) {
        request("<iq to='%s' type='set' id='%d'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>",
                escape(server.domain).c_str(), ++server.iqId);
        Reply session(*this, Reply::IQ);
        read(session);
    }
}

void XMPP::disconnect() noexcept {
    if (!socket_)
        return;
    try {
        vrel::OutputStream &out = socket_->getOutputStream();
        // The stream is closed before the socket is dropped; a failed write is ignored because the
        // socket is reset either way.
        out.print("</stream:stream>");
        out.flush();
    } catch (...) {
        // The connection goes all the same.
    }
    socket_.reset();
}

void XMPP::open() {
    // Returns at once when already connected, or after an earlier failure until close() clears
    // failed_.
    if (socket_ || failed_)
        return;
    if (servers_.empty()) {
        failed_ = true;
        THROW(vrel::IOException, "No Jabber servers specified -- cannot send jabber messages");
    }
    // Servers are tried in order: the first successful login returns, and each failing one is
    // disconnected and logged at debug level. Only the last failure is thrown, with failed_ set.
    for (size_t i = 0; i < servers_.size(); i++) {
        Server &server = servers_[i];
        try {
            login(server);
            return;
        } catch (const vrel::Exception &e) {
            disconnect();
            failed_ = false;
            if (i + 1 < servers_.size()) {
                vrel::Error::debug("XMPP: [%s]:%d %s: %s\n", server.hostname.c_str(), server.port, e.name(),
                                   e.message());
                continue;
            }
            failed_ = true;
            THROW(vrel::IOException, "[%s]:%d %s", server.hostname.c_str(), server.port, e.message());
        }
    }
}

void XMPP::writeBody(std::string_view body) {
    // A "]]>" in the body would end the character data early: it is split over two sections, so that
    // the recipient reads the body exactly as written.
    vrel::OutputStream &out = socket_->getOutputStream();
    size_t from = 0, found;
    while ((found = body.find("]]>", from)) != std::string_view::npos) {
        // For example, body "a]]>b" is written as "a]]", then "]]><![CDATA[", then ">b", so the
        // two sections together read "a]]>b".
        out.write(body.data() + from, found + 2 - from);
        out.write("]]><![CDATA[", 12);
        from = found + 2;
    }
    out.write(body.data() + from, body.size() - from);
}

bool XMPP::send(const std::vector<std::string> &recipients, std::string_view body) {
    if (failed_ || !socket_)
        return false;
    // Every recipient is checked before anything is sent, so an invalid address stops the call
    // before any stanza goes out.
    for (const std::string &recipient : recipients)
        if (!isJID(recipient))
            THROW_PLAIN(vrel::AssertException, "Invalid address");
    Server &server = *current_;
    // The sender is the server's jid, which binding may have turned into a full JID.
    std::string from = escape(server.jid);
    for (const std::string &recipient : recipients) {
        std::string to = escape(recipient);
        request("<iq from='%s' id='%d' to='%s' type='get'><query xmlns='%s'/></iq>", from.c_str(), ++server.iqId,
                to.c_str(), DiscoInfoNamespace);
        Reply disco(*this, Reply::IQ);
        // An error answer (no such room, or a person who does not share presence) means "not a room".
        disco.errorIsAnswer = true;
        read(disco);
        const char *type = "normal";
        // A room is joined under the nickname CORVAN only when the disco identity said conference
        // and no error answered. Otherwise a subscription request goes out and the message type
        // stays normal.
        if (disco.conference && !disco.answeredError) {
            request("<presence to='%s/CORVAN'><x xmlns='%s'/></presence>", to.c_str(), MUCNamespace);
            type = "groupchat";
        } else {
            request("<presence from='%s' to='%s' type='subscribe'/>", from.c_str(), to.c_str());
        }
        Reply presence(*this, Reply::Presence);
        // The presence answer is read before the message is sent, so a stream error here ends the
        // call with IOException.
        read(presence);
        // Input is cleared by hand because the message is written in pieces rather than through
        // request().
        socket_->getInputStream().clear();
        socket_->getOutputStream().print("<message to='%s' from='%s' xml:lang='en' type='%s'><body><![CDATA[",
                                         to.c_str(), from.c_str(), type);
        writeBody(body);
        socket_->getOutputStream().print("]]></body></message>");
        flush();
        Reply reply(*this, Reply::Message);
        // An error inside the echoed message raises IOException, and no later recipient is sent
        // to.
        read(reply);
    }
    return true;
}

void XMPP::close() noexcept {
    disconnect();
    // Clearing failed_ lets a later open() try every server again.
    failed_ = false;
}

std::optional<std::string> XMPP::test(const Server &server) {
    // A throwaway client with just this server, so open() throws on its failure, since no other
    // server remains to try.
    XMPP client(std::vector<Server>{server});
    try {
        client.open();
    } catch (const vrel::Exception &e) {
        client.close();
        return std::string(e.message());
    }
    client.close();
    return std::nullopt;
}

std::optional<std::string> XMPP::test(const vrel::HttpRequest &request) {
    auto parameter = [&request](const char *name) {
        const char *value = request.getParameter("%s", name);
        // A missing parameter reads as an empty string.
        return value ? value : "";
    };
    std::optional<Server> server;
    try {
        const char *port = parameter("port");
        // A missing or non-numeric port is passed on as 0.
        server.emplace(parameter("hostname"), vrel::Str::isInt(port) ? vrel::Str::parseInt(port) : 0,
                       parameter("username"), parameter("password"), false);
    } catch (const vrel::Exception &e) {
        // A port out of range or credentials too long for PLAIN: the answer, as a failed login's is.
        return std::string(e.message());
    }
    return test(*server);
}

} // namespace corvan
