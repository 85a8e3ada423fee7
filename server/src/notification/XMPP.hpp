#pragma once
// The XMPP client: delivers the alert manager's instant messages. It holds the servers of the table
// jabberserver, logs in to the first one that accepts it (stream, STARTTLS, SASL PLAIN over TLS only,
// resource binding, session) and sends each message to each recipient: a multi-user-chat room is joined
// under the nickname CORVAN and gets a "groupchat" message, anyone else gets a subscription request and
// a "normal" message. Each server reply is read until the server falls silent and interpreted by a
// small state machine over the XML parser's events. The XMPP-server administration tests a server's
// settings with test().
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
class Connection;
}

namespace vrel {
class HttpRequest;
class Socket;
} // namespace vrel

namespace corvan {

class XMPP {
public:
    /** The port on which a server speaks TLS from the start instead of STARTTLS. */
    static constexpr int DirectTLSPort = 5223;
    /** Milliseconds of silence that end the first reply of a connection, and every later one. */
    static constexpr int ConnectTimeout = 5000;
    static constexpr int ReplyTimeout = 1000;

    /** Feature flags a server offered; only ever added. */
    enum Feature { StartTLS = 1, Bind = 2, Session = 4, Plain = 8 };

    /** One XMPP server, as a row of jabberserver describes it. */
    struct Server {
        /** uname is the account's JID, optionally with a resource; a null password sends no credentials. */
        Server(const char *hostname, int port, const char *uname, const char *password, bool isdefault);

        int port;
        /** Incremented for every iq sent. */
        int iqId = 0;
        std::string hostname;
        /** The part of the user name before "@", or the whole JID when it has none. */
        std::string user;
        /** The part after "@", or the whole JID. */
        std::string domain;
        /** The bare JID until binding, then the full JID the server assigned. */
        std::string jid;
        /** Base64 of the PLAIN initial response; empty without a password. */
        std::string plain;
        bool isdefault;
        /** TLS from the start rather than STARTTLS: set when the port is DirectTLSPort. */
        bool directTLS;
        int flags = 0;
    };

    /** Reads "SELECT hostname, port, uname, password, isdefault FROM jabberserver;": default servers first. */
    explicit XMPP(marlo::Connection &con);
    /** A client of the given servers, in this order. */
    explicit XMPP(std::vector<Server> servers);
    /** Ends an open session. */
    ~XMPP();
    XMPP(const XMPP &) = delete;
    XMPP &operator=(const XMPP &) = delete;

    /** At least one server is configured. */
    bool hasReceiver() const noexcept { return !servers_.empty(); }
    /** Logs in when no session is open and the client has not failed; raises IOException when no server accepts it. */
    void open();
    /**
     * Sends body to each recipient; false when no session is open or every server failed. A recipient
     * that is no plain JID raises AssertException "Invalid address"; an error answer raises IOException.
     */
    bool send(const std::vector<std::string> &recipients, std::string_view body);
    /** Ends an open session; clears the failed state always. */
    void close() noexcept;

    /**
     * Tests the server of the request's parameters "port", "hostname", "username" and "password" with a
     * login: nothing when it succeeded, else the message of the error that ended it.
     */
    static std::optional<std::string> test(const vrel::HttpRequest &request);
    /** The same for a server given directly. */
    static std::optional<std::string> test(const Server &server);

    /**
     * A JID that can be written into a stanza: not empty, at most 3071 bytes, and none of control
     * characters (CR and LF among them), spaces, angle brackets, quotes or "&".
     */
    static bool isJID(std::string_view jid) noexcept;

    /** The silences that end a reply (ConnectTimeout and ReplyTimeout unless set): loopback tests shorten them. */
    void setTimeouts(int connect, int reply) noexcept;

    /** The servers in the order they are tried. */
    const std::vector<Server> &getServers() const noexcept { return servers_; }
    bool isFailed() const noexcept { return failed_; }
    bool isConnected() const noexcept { return socket_ != nullptr; }
    /** The server of the session, or the one tried last; null before any login. */
    const Server *getCurrentServer() const noexcept { return current_; }

    /** One reply read; its state machine lives in XMPP.cpp. */
    struct Reply;

private:
    void login(Server &server);
    void disconnect() noexcept;
    void request(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void flush();
    void streamHeader();
    void read(Reply &reply);
    void writeBody(std::string_view body);

    std::vector<Server> servers_;
    std::unique_ptr<vrel::Socket> socket_;
    bool failed_ = false;
    Server *current_ = nullptr;
    int connectTimeout_ = ConnectTimeout;
    int replyTimeout_ = ReplyTimeout;
};

} // namespace corvan
