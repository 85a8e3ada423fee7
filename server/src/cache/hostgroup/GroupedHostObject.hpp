#pragma once
// One membership of a host in a host group, with the two statements that write it. The group owns its
// memberships; its queued write inserts the new ones and deletes the removed ones.
#include <memory>

namespace marlo {
class Connection;
class PreparedStatement;
} // namespace marlo

namespace corvan {

struct HostGroupObject;

struct GroupedHostObject {
    // Bits of flags.
    static constexpr int Stored = 0x1;
    static constexpr int New = 0x2;
    static constexpr int Removed = 0x8;
    // Origins; Any is only an argument of HostGroupObject::removeHost.
    static constexpr int Administration = 0;
    static constexpr int Report = 1;
    static constexpr int Any = 2;

    HostGroupObject *group = nullptr;
    long long hostid = 0;
    int origin = 0;
    int flags = 0;

    static marlo::PreparedStatement &prepareSave(marlo::Connection &con);
    /** Inserts the row unless it is stored; false (logged) when the insert fails. */
    bool executeSave(marlo::PreparedStatement &p);
    static marlo::PreparedStatement &prepareDelete(marlo::Connection &con);
    /** Deletes the row when it is stored; the membership is freed in every case. False (logged) when the
     *  delete fails. */
    static bool executeDelete(std::unique_ptr<GroupedHostObject> O, marlo::PreparedStatement &p);
};

} // namespace corvan
