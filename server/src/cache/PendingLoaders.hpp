#pragma once
// Placeholders of the cached objects that do not exist yet: host groups, message formats and users. Only the loader and unloader that the cache
// manager calls exist, in their place in its load and unload order, and they load and write nothing.
// Each class leaves this file for its own module (cache/hostgroup/HostGroupObject and its kin) when it is built.
namespace marlo {
class Connection;
}

namespace corvan {

// onload reads every stored object into the kind's cache; onunload writes back what is not stored yet
// and frees the objects.
class HostGroupObject {
public:
    static void onload(marlo::Connection &db);
    static void onunload(marlo::Connection &db);
    /** Marks the host removed from every group (origin: who removed it; 2 the host's deletion), to be
     *  deleted by each group's next write. The placeholder has no groups. */
    static void removeHost(long long hostId, int origin);
};
class MessageFormatObject {
public:
    static void onload(marlo::Connection &db);
    static void onunload(marlo::Connection &db);
};

} // namespace corvan
