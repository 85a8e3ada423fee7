#pragma once
// The SMTP client: delivers the alert manager's mail messages to the configured mail servers. It holds
// the servers of the table mailserver (default servers first), opens one session with the first server
// that accepts it (plain, implicit TLS or STARTTLS, with AUTH PLAIN or LOGIN when a user name is set),
// sends any number of messages over it and ends it with QUIT. The alert manager owns one client and
// uses it from one thread at a time; the mail-server administration tests settings with test().
#include <functional>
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

class Message;

class SMTP {
public:
    /** Milliseconds a reply may take. */
    static constexpr int ReadTimeout = 30000;
    /** Longest text kept of a reply line; the rest of the line is read and dropped. */
    static constexpr int ReplySize = 255;

    /** Extension flags, from the EHLO reply. */
    enum Flag { Extended = 1, StartTLS = 2, AuthPlain = 4, AuthLogin = 8, AuthOAuth = 16 };

    struct MailServer {
        /** Strings longer than 255 bytes are cut; the PLAIN token is made when the password is not empty. */
        MailServer(const char *hostname, int port, const char *uname, const char *password, bool usessl, bool isdefault);
        std::string hostname;
        int port;
        std::string uname;
        std::string password;
        /** Base64 of the SASL PLAIN initial response. */
        std::string plain;
        bool usessl;
        bool isdefault;
    };

    /** Format 1's sender address, or nothing when there is no format 1: the administration passes the
     *  message formats' borrow of format 1. */
    using SenderLookup = std::function<std::optional<std::string>()>;

    /** The servers of the table mailserver on the connection, default servers first. */
    explicit SMTP(marlo::Connection &connection);
    /** A client of the given servers, in this order. */
    explicit SMTP(std::vector<MailServer> servers);
    /** Ends an open session as close does. */
    ~SMTP();
    SMTP(const SMTP &) = delete;
    SMTP &operator=(const SMTP &) = delete;

    /** At least one server is configured. */
    bool hasReceiver() const noexcept { return !servers_.empty(); }
    /** Opens a session when none is open and the client has not failed; IOException when no server takes it. */
    void open();
    /** Sends one message; true when it needs no further attempt (sent, or refused for good). */
    bool send(Message &message);
    /** Sends QUIT and closes the session without waiting for the reply; clears failed. */
    void close() noexcept;

    /**
     * Tests the server of the request parameters "port", "enableSSL", "hostname", "username" and
     * "password": opens a session, then MAIL FROM and RCPT TO with format 1's sender, then QUIT.
     * Nothing on success, else the error text.
     */
    static std::optional<std::string> test(vrel::HttpRequest &request, const SenderLookup &sender);
    /** The same with the server given. */
    static std::optional<std::string> test(const MailServer &server, const SenderLookup &sender);

    /** A header value as it may stand in a header: CR and LF removed, and when it holds anything but
     *  printable ASCII, written as RFC 2047 encoded-words (UTF-8, Base64) on folded lines. */
    static std::string headerText(std::string_view value);

    bool isFailed() const noexcept { return failed_; }
    bool isConnected() const noexcept { return socket_ != nullptr; }
    int getExtensions() const noexcept { return flags_; }
    int getReplyCode() const noexcept { return replyCode_; }
    const char *getReplyText() const noexcept { return reply_.c_str(); }
    /** The servers in the order they are tried. */
    const std::vector<MailServer> &getServers() const noexcept { return servers_; }
    /** The server of the open session, or the last one tried. */
    const MailServer *getServer() const noexcept { return servers_.empty() ? nullptr : &servers_[current_]; }

private:
    void connect(const MailServer &server);
    void startTLS();
    void authenticate(const MailServer &server);
    int readReply();
    bool readLine();
    int command(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void flush();
    bool transmit(Message &message);
    void writeMessage(Message &message);
    const char *localHost();
    const char *host() const noexcept;

    std::vector<MailServer> servers_;
    size_t current_ = 0;
    std::unique_ptr<vrel::Socket> socket_;
    int replyCode_ = 0;
    bool failed_ = false;
    int flags_ = 0;
    std::string reply_;
};

} // namespace corvan
