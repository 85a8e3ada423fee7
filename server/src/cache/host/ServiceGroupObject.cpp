/*
 * Writes a service group and its member name ids through statements that the connection prepares.
 * executeSave inserts the group row once, marked by Stored, and then the member rows.
 * executeUpdate deletes all of the group's member rows and inserts them again. executeDelete
 * removes the row of a stored group. Database errors are logged and returned as false rather than
 * thrown.
 */
#include "cache/host/ServiceGroupObject.hpp"

#include "base/Error.hpp"
#include "db/Sequence.hpp"
#include "exceptions/Exception.hpp"
#include "marlo/Connection.hpp"
#include "marlo/PreparedStatement.hpp"

namespace corvan {

marlo::PreparedStatement &ServiceGroupObject::prepareSave(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("INSERT INTO servicegroup (id, nameid, hostid) VALUES (?, ?, ?);");
}

marlo::PreparedStatement &ServiceGroupObject::prepareUpdate(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("DELETE FROM groupedservices WHERE servicegroupid=?;");
}

marlo::PreparedStatement &ServiceGroupObject::prepareDelete(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("DELETE FROM servicegroup WHERE id=?;");
}

marlo::PreparedStatement &ServiceGroupObject::prepareGroupedservice(marlo::Connection &con) {
    VREL_ASSERT(con);
    return con.prepareStatement("INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (?, ?);");
}

// Every member in ascending name-id order; a failed one does not stop the others.
bool ServiceGroupObject::insertMembers(marlo::PreparedStatement &member) {
    bool result = true;
    members.map([&](int64_t serviceNameId) {
        if (!executeGroupedservice(member, serviceNameId))
            result = false;
    });
    return result;
}

bool ServiceGroupObject::executeSave(marlo::PreparedStatement &save, marlo::PreparedStatement &member) {
    // A stored group returns true at once, without inserting its members again.
    if (isStored())
        return true;
    bool result = true;
    try {
        // An id is drawn only while it is 0, so a retry after a failed insert reuses the same id.
        if (id == 0)
            id = Sequence::next();
        save.setLLong(1, id);
        save.setLLong(2, nameid);
        save.setLLong(3, hostid);
        save.execute();
        flags |= Stored;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("ServiceGroup: database insert error (hostid=%lld, servicegroupid=%lld) -- %s: %s\n", hostid, id,
                           e.name(), e.message());
        result = false;
    }
    // insertMembers is the left operand, so it always runs, even after a failed insert; the result
    // is false when either step failed.
    return insertMembers(member) && result;
}

bool ServiceGroupObject::executeUpdate(marlo::PreparedStatement &update, marlo::PreparedStatement &member) {
    bool result = true;
    try {
        update.setLLong(1, id);
        update.execute();
    } catch (const vrel::Exception &e) {
        vrel::Error::error("ServiceGroup: database update error, cannot remove members from the group "
                           "(servicegroupid=%lld) -- %s: %s\n",
                           id, e.name(), e.message());
        result = false;
    }
    // As in executeSave, the members are inserted even when the delete of the old member rows
    // failed.
    return insertMembers(member) && result;
}

bool ServiceGroupObject::executeGroupedservice(marlo::PreparedStatement &member, long long serviceNameId) {
    try {
        // Each member row carries the group's id, so the group needs its id before any member is
        // written.
        member.setLLong(1, id);
        member.setLLong(2, serviceNameId);
        member.execute();
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("ServiceGroup: database error, cannot insert service members to the group (servicegroupid=%lld, "
                           "service member nameid=%lld) -- %s: %s\n",
                           id, serviceNameId, e.name(), e.message());
        return false;
    }
}

bool ServiceGroupObject::executeDelete(std::unique_ptr<ServiceGroupObject> S, marlo::PreparedStatement &p) {
    VREL_ASSERT(S);
    // S owns the group and frees it when this returns, whatever the result.
    return executeDelete(*S, p);
}

bool ServiceGroupObject::executeDelete(const ServiceGroupObject &S, marlo::PreparedStatement &p) {
    // An unstored group has no row, so there is nothing to delete and the result is true.
    if (!S.isStored())
        return true;
    try {
        p.setLLong(1, S.id);
        p.execute();
        return true;
    } catch (const vrel::Exception &e) {
        vrel::Error::error("ServiceGroup: database delete error (servicegroupid=%lld) -- %s: %s\n", S.id, e.name(),
                           e.message());
        return false;
    }
}

} // namespace corvan
