#pragma once
// Message formats: the templates of the alert messages (sender, subjects, and text and HTML headers,
// bodies and footers), every one in cache slot 2. The rows come with the database (1 alerts, 2 the
// administrator's test message, 3 the notice sent instead of an oversized digest); the server loads
// them at start-up, the administration changes a borrowed format and writes it at once with update,
// and shut-down writes every format back. The server neither inserts nor deletes formats.
//
// The sender address is kept as written, "$HOST" included, and expanded when it is used
// (senderAddress), so the placeholder survives a restart and an edited address works at once.
#include <functional>
#include <optional>
#include <string>

#include "cache/CacheManager.hpp"

namespace marlo {
class Connection;
class ConnectionPool;
} // namespace marlo

namespace corvan {

struct MessageFormatObject : CachedObject {
    /** contenttype: 1 plain text, 2 HTML, any other value both as multipart/alternative. */
    static constexpr int Text = 1;
    static constexpr int Html = 2;

    // Absent (NULL in the table) is kept apart from empty.
    std::optional<std::string> description;
    std::optional<std::string> sendername;
    /** As stored; senderAddress() gives it with "$HOST" expanded. */
    std::optional<std::string> senderaddress;
    std::optional<std::string> subjectsingle;
    /** "$COUNT" stands for the number of events of a digest. */
    std::optional<std::string> subjectmulti;
    std::optional<std::string> txtheader;
    std::optional<std::string> txtbody;
    std::optional<std::string> txtfooter;
    std::optional<std::string> htmlheader;
    std::optional<std::string> htmlbody;
    std::optional<std::string> htmlfooter;
    int contenttype = Text;
    bool isdefault = false;

    /** An empty format of kind 2. */
    MessageFormatObject();
    MessageFormatObject(const MessageFormatObject &) = delete;
    MessageFormatObject &operator=(const MessageFormatObject &) = delete;

    /** The sender address with every "$HOST" replaced by the local host name; empty when absent. */
    std::string senderAddress() const;
    /** A sender address as senderAddress() gives it: every "$HOST" (in capitals only) replaced by the local
     *  host name, which the placeholder stays without. */
    static std::string expandSender(std::string address);

    // ---- Loading and unloading (the cache manager's) ----
    /** Caches every stored format; a format cached before under the same id is freed. The pool serves
     *  update. */
    static void onload(marlo::Connection &db, marlo::ConnectionPool &pool);
    /** Writes every cached format back on the manager's connection and frees it; the first failure ends
     *  the writing and is passed on (every format is freed). */
    static void onunload(marlo::Connection &db);

    // ---- Borrowing (cache slot 2) ----
    using Read = ReadBorrow<MessageFormatObject>;
    using Write = WriteBorrow<MessageFormatObject>;
    static Read getForRead(long long id);
    static Write getForWrite(long long id);
    static void mapRead(const std::function<void(MessageFormatObject &format)> &apply);
    static void mapWrite(const std::function<void(MessageFormatObject &format)> &apply);

    /** Writes the row of a format borrowed (for writing) and changed by the caller, in a transaction on
     *  a pooled connection of its own; the borrow ends in every case. */
    static void update(Write MF);
    /** Writes the row of a format on the caller's connection, inside the caller's transaction; the cached
     *  format is not touched, so a caller that rolls back keeps the cache as it was. */
    static void write(marlo::Connection &db, const MessageFormatObject &MF);
};

} // namespace corvan
