// Message formats: the record, borrowing, the load at start-up, the administration's update and the
// write-back at shut-down.
#include "cache/messageformat/MessageFormatObject.hpp"

#include <exception>
#include <memory>
#include <vector>

#include "cache/CacheSupport.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/ConnectionPool.hpp"
#include "marlo/PreparedStatement.hpp"
#include "marlo/ResultSet.hpp"
#include "marlo/SQLException.hpp"
#include "net/Socket.hpp"

namespace corvan {

namespace {

// Column 1 is the id and columns 2 to 12 follow the order of Strings. Column 13 is contenttype and
// column 14 is isdefault; onload reads them by these positions.
constexpr const char *SelectFormats =
    "SELECT id, description, sendername, senderaddress, subjectsingle, subjectmulti, txtheader, txtbody, txtfooter, "
    "htmlheader, htmlbody, htmlfooter, contenttype, isdefault FROM messageformat;";
// Parameters 1 to 11 are the Strings fields in order, then contenttype, isdefault and finally the
// id of the WHERE clause, which is how updateRow numbers them.
constexpr const char *UpdateFormat =
    "UPDATE messageformat SET description=?, sendername=?, senderaddress=?, subjectsingle=?, subjectmulti=?, "
    "txtheader=?, txtbody=?, txtfooter=?, htmlheader=?, htmlbody=?, htmlfooter=?, contenttype=?, isdefault=? WHERE "
    "id=?;";

/** The eleven strings in field order, as the statements list them. */
constexpr std::optional<std::string> MessageFormatObject::*Strings[] = {
    &MessageFormatObject::description, &MessageFormatObject::sendername,   &MessageFormatObject::senderaddress,
    &MessageFormatObject::subjectsingle, &MessageFormatObject::subjectmulti, &MessageFormatObject::txtheader,
    &MessageFormatObject::txtbody,     &MessageFormatObject::txtfooter,    &MessageFormatObject::htmlheader,
    &MessageFormatObject::htmlbody,    &MessageFormatObject::htmlfooter};

/** The pool of update's connections, from the load to the unload. */
marlo::ConnectionPool *Pool = nullptr;

CacheManager &manager() {
    VREL_ASSERT(Cache_Manager);
    return *Cache_Manager;
}

// Binds the fourteen parameters in the order of UpdateFormat and executes. Every caller passes a
// statement prepared from UpdateFormat.
void updateRow(marlo::PreparedStatement &p, const MessageFormatObject &MF) {
    int n = 0;
    for (auto field : Strings) {
        const std::optional<std::string> &s = MF.*field;
        // A field with no value is passed to setString as a null pointer rather than an empty
        // string.
        p.setString(++n, s ? s->c_str() : nullptr);
    }
    p.setInt(++n, MF.contenttype);
    p.setInt(++n, MF.isdefault ? 1 : 0);
    p.setLLong(++n, MF.id);
    p.execute();
}

} // namespace

MessageFormatObject::MessageFormatObject() : CachedObject{CacheSlot_MessageFormat, 0} {}

std::string MessageFormatObject::senderAddress() const { return expandSender(senderaddress.value_or("")); }

// Replaces every "$HOST" with the local host name; for example, "alert@$HOST" on host mx1 becomes
// "alert@mx1". An address without the placeholder is returned unchanged, without a host lookup.
std::string MessageFormatObject::expandSender(std::string address) {
    static constexpr std::string_view Placeholder = "$HOST";
    size_t at = address.find(Placeholder);
    if (at == std::string::npos)
        return address;
    char host[256];
    // Without a host name the placeholder stays, and the address check refuses the address.
    if (!vrel::Socket::localhost(host, sizeof(host)))
        return address;
    // The next search starts after the inserted name, so a host name that itself contained "$HOST"
    // is not expanded again.
    for (std::string_view name = host; at != std::string::npos; at = address.find(Placeholder, at + name.size()))
        address.replace(at, Placeholder.size(), name);
    return address;
}

// ---- Loading and unloading

void MessageFormatObject::onload(marlo::Connection &db, marlo::ConnectionPool &pool) {
    // Kept for update until onunload clears it.
    Pool = &pool;
    marlo::ResultSet &r = db.executeQuery("%s", SelectFormats);
    while (r.next()) {
        auto MF = std::make_unique<MessageFormatObject>();
        MF->id = r.getLLong(1);
        // Starts at 1 so that the first ++column reads column 2, the first string after the id.
        int column = 1;
        for (auto field : Strings) {
            const char *s = r.getString(++column);
            // A null column leaves the optional empty, which updateRow later writes back through a
            // null pointer.
            if (s)
                (*MF).*field = s;
        }
        MF->contenttype = r.getInt(13);
        MF->isdefault = r.getInt(14) != 0;
        long long id = MF->id;
        // The row read now replaces a format cached before under the id.
        delete static_cast<MessageFormatObject *>(manager().put(CacheSlot_MessageFormat, id, MF.release()));
    }
}

void MessageFormatObject::onunload(marlo::Connection &db) {
    std::vector<long long> ids;
    // The ids are gathered first, and the formats are removed one at a time after the map has
    // finished.
    manager().mapRead(CacheSlot_MessageFormat, [&ids](CachedObject *o) { ids.push_back(o->id); });
    marlo::PreparedStatement *update = nullptr;
    std::exception_ptr failure;
    for (long long id : ids) {
        std::unique_ptr<MessageFormatObject> MF(
            static_cast<MessageFormatObject *>(manager().remove(CacheSlot_MessageFormat, id)));
        // After the first failure, the remaining formats are still taken out of the cache and
        // freed, but not written.
        if (!MF || failure)
            continue;
        try {
            // Prepared once, on the first format, and reused for every row; with no formats, no
            // statement is prepared.
            if (!update)
                update = &db.prepareStatement(UpdateFormat);
            updateRow(*update, *MF);
        } catch (const vrel::Exception &) {
            // Only the first failure is kept. It is rethrown after the loop, once every format has
            // left the cache and Pool is cleared.
            failure = std::current_exception();
        }
    }
    Pool = nullptr;
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Borrowing

MessageFormatObject::Read MessageFormatObject::getForRead(long long id) {
    return Read(manager().getForRead(CacheSlot_MessageFormat, id));
}

MessageFormatObject::Write MessageFormatObject::getForWrite(long long id) {
    return Write(manager().getForWrite(CacheSlot_MessageFormat, id));
}

void MessageFormatObject::mapRead(const std::function<void(MessageFormatObject &format)> &apply) {
    VREL_ASSERT(apply);
    manager().mapRead(CacheSlot_MessageFormat,
                      [&apply](CachedObject *o) { apply(*static_cast<MessageFormatObject *>(o)); });
}

void MessageFormatObject::mapWrite(const std::function<void(MessageFormatObject &format)> &apply) {
    VREL_ASSERT(apply);
    manager().mapWrite(CacheSlot_MessageFormat,
                       [&apply](CachedObject *o) { apply(*static_cast<MessageFormatObject *>(o)); });
}

// ---- The administration's write

void MessageFormatObject::update(Write MF) {
    VREL_ASSERT(MF);
    // Before onload or after onunload there is no pool, so the connection is empty and the update
    // throws.
    marlo::Connection db = Pool ? Pool->getConnection() : marlo::Connection();
    if (!db)
        THROW(marlo::SQLException, "Cannot update message format -- Connection not available");
    db.beginTransaction();
    updateRow(db.prepareStatement(UpdateFormat), *MF);
    db.commit();
    db.close(); // an exception closes it on the way out, which rolls back
}

// Runs on the caller's connection, inside whatever transaction the caller holds; nothing is
// committed here.
void MessageFormatObject::write(marlo::Connection &db, const MessageFormatObject &MF) {
    updateRow(db.prepareStatement(UpdateFormat), MF);
}

} // namespace corvan
