#pragma once
// One outgoing alert message, mail or XMPP: sender, recipients, subject, body and the error of its
// last try. The alert processors fill it, the alert manager queues it and the SMTP and XMPP clients
// send it. Addresses are checked when they are set, so a client never writes an address that could
// break out of its protocol line.
#include <atomic>
#include <string>
#include <vector>

#include "util/StringBuffer.hpp"

namespace corvan {

class Message {
public:
    /** 0 mail, 1 XMPP. */
    explicit Message(int type);

    int getType() const noexcept { return type_; }

    /** A mailbox address: the alert rules' address expression, and none of CR, LF, other control
     *  characters, angle brackets, double quotes or spaces, at most 254 bytes. */
    static bool isAddress(const char *address);
    /** Raises AssertException "Invalid address" unless isAddress. */
    static void checkAddress(const char *address);

    void addRecipient(const char *address);
    bool hasRecipient(const char *address) const;
    const std::vector<std::string> &getRecipients() const noexcept { return recipients_; }

    void setFromName(const char *name);
    const char *getFromName() const noexcept { return fromname_.c_str(); }
    void setFromAddress(const char *address);
    const char *getFromAddress() const noexcept { return fromaddress_.c_str(); }
    void setSubject(const char *text);
    const char *getSubject() const noexcept { return subject_.c_str(); }
    void setBody(const char *text);
    /** The body, for appending. */
    vrel::StringBuffer &getBody() noexcept { return body_; }
    const vrel::StringBuffer &getBody() const noexcept { return body_; }
    void setError(const char *text);
    const char *getError() const noexcept { return error_.c_str(); }
    /** The complete header line, printf-formatted. */
    void setContentType(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /** The header line as it stands, never read as a format: for lines that come from the database. */
    void setContentTypeLine(const char *line);
    const char *getContentType() const noexcept;

    /** Marks the message deleted: the alert manager discards it instead of sending it. */
    void delete_() noexcept { deleted_.store(true); }
    bool isDeleted() const noexcept { return deleted_.load(); }
    bool isReady() const noexcept { return ready_.load(); }

    // The alert manager's bookkeeping of one queued message.
    /** Attempts that failed so far. */
    int tries = 0;
    /** Seconds until the next attempt after a failure. */
    int backoff = 0;
    /** Seconds since the epoch; set when handed over, kept when stored. */
    long long created = 0;
    long long nextRetry = 0;

private:
    friend class AlertManager;

    int type_;
    std::string fromname_;
    std::string fromaddress_;
    vrel::StringBuffer body_;
    std::string subject_;
    std::string error_;
    std::string contentType_;
    std::vector<std::string> recipients_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> deleted_{false};
};

} // namespace corvan
