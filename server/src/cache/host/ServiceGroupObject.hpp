#pragma once
// One group of services of one host, as the agent reports it: the group's name and its members by
// service name. It lives in its host's list, is changed only while the host is borrowed for writing,
// and is written to tables `servicegroup` and `groupedservices` when the host is written. Rules and
// roles select services through it.
#include <memory>

#include "util/Bit.hpp"

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

struct ServiceGroupObject {
    static constexpr int Stored = 0x1;
    static constexpr int DeletePending = 0x8;

    int flags = 0;
    /** From the id sequence on the first save. */
    long long id = 0;
    long long nameid = 0;
    /** Set by the host write. */
    long long hostid = 0;
    /** Service name ids. */
    vrel::Bit members;

    bool isStored() const noexcept { return flags & Stored; }

    // Statements on the connection, owned by it.
    static marlo::PreparedStatement &prepareSave(marlo::Connection &con);
    /** Removes the members, before they are inserted again. */
    static marlo::PreparedStatement &prepareUpdate(marlo::Connection &con);
    static marlo::PreparedStatement &prepareDelete(marlo::Connection &con);
    static marlo::PreparedStatement &prepareGroupedservice(marlo::Connection &con);

    /** Inserts the group unless stored, then every member; false (logged) when any insert failed. */
    bool executeSave(marlo::PreparedStatement &save, marlo::PreparedStatement &member);
    /** Deletes the member rows and inserts every member again; false (logged) when any step failed. */
    bool executeUpdate(marlo::PreparedStatement &update, marlo::PreparedStatement &member);
    /** Deletes the row of a stored group; the caller takes it out of its host and frees it. False
     *  (logged) on an error. */
    static bool executeDelete(const ServiceGroupObject &S, marlo::PreparedStatement &p);
    /** The same, then frees the group in every case. */
    static bool executeDelete(std::unique_ptr<ServiceGroupObject> S, marlo::PreparedStatement &p);
    /** Inserts one member row; false (logged) on an error. */
    bool executeGroupedservice(marlo::PreparedStatement &member, long long serviceNameId);

private:
    bool insertMembers(marlo::PreparedStatement &member);
};

} // namespace corvan
