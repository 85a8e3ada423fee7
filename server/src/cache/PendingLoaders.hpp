#pragma once
// Placeholders of the cached objects that do not exist yet: message formats. Only the loader and unloader that the cache
// manager calls exist, in their place in its load and unload order, and they load and write nothing.
// Each class leaves this file for its own module (cache/hostgroup/HostGroupObject and its kin) when it is built.
namespace marlo {
class Connection;
}

namespace corvan {

// onload reads every stored object into the kind's cache; onunload writes back what is not stored yet
// and frees the objects.
class MessageFormatObject {
public:
    static void onload(marlo::Connection &db);
    static void onunload(marlo::Connection &db);
};

} // namespace corvan
