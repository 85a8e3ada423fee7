// Placeholders: nothing to load, nothing to write back yet (see the header).
#include "cache/PendingLoaders.hpp"

namespace corvan {

void HostObject::onload(marlo::Connection &) {}
void HostObject::onunload(marlo::Connection &) {}
void HostGroupObject::onload(marlo::Connection &) {}
void HostGroupObject::onunload(marlo::Connection &) {}
void MessageFormatObject::onload(marlo::Connection &) {}
void MessageFormatObject::onunload(marlo::Connection &) {}
void UserObject::onload(marlo::Connection &) {}
void UserObject::onunload(marlo::Connection &) {}

} // namespace corvan
