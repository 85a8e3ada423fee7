/*
 * Writes one host-group membership to the groupedhost table. The prepare functions fetch the
 * insert or delete statement from the connection. The execute functions bind the group id and host
 * id, plus the origin for an insert, and run the statement. A vrel::Exception from the database is
 * logged and turned into a false result instead of propagating.
 */
#include "cache/hostgroup/GroupedHostObject.hpp"

#include "base/Error.hpp"
#include "cache/hostgroup/HostGroupObject.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"

namespace corvan {

marlo::PreparedStatement &GroupedHostObject::prepareSave(marlo::Connection &con) {
    return con.prepareStatement("INSERT INTO groupedhost (groupid, hostid, origin) VALUES (?, ?, ?);");
}

bool GroupedHostObject::executeSave(marlo::PreparedStatement &p) {
    if (flags & Stored)
        return true;
    VREL_ASSERT(group);
    try {
        p.setLLong(1, group->id);
        p.setLLong(2, hostid);
        p.setInt(3, origin);
        p.execute();
        // Clears New and sets Stored, so a later executeSave skips the row and a later
        // executeDelete does run.
        flags = (flags & ~New) | Stored;
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("GroupedHost: database insert error (groupid=%lld, hostid=%lld) -- %s: %s\n", group->id, hostid,
                           e.name(), e.message());
        return false;
    }
}

marlo::PreparedStatement &GroupedHostObject::prepareDelete(marlo::Connection &con) {
    return con.prepareStatement("DELETE FROM groupedhost WHERE groupid=? AND hostid=?;");
}

bool GroupedHostObject::executeDelete(std::unique_ptr<GroupedHostObject> O, marlo::PreparedStatement &p) {
    VREL_ASSERT(O);
    // A membership that was never inserted has no row to delete; O is still freed on return.
    if (!(O->flags & Stored))
        return true;
    VREL_ASSERT(O->group);
    try {
        p.setLLong(1, O->group->id);
        p.setLLong(2, O->hostid);
        p.execute();
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("GroupedHost: database delete error (groupid=%lld, hostid=%lld) -- %s: %s\n", O->group->id,
                           O->hostid, e.name(), e.message());
        return false;
    }
}

} // namespace corvan
