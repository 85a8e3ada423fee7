// Placeholders: nothing to load, nothing to write back yet (see the header).
#include "cache/PendingLoaders.hpp"

namespace corvan {

void HostGroupObject::onload(marlo::Connection &) {}
void HostGroupObject::onunload(marlo::Connection &) {}
void HostGroupObject::removeHost(long long, int) {}
void MessageFormatObject::onload(marlo::Connection &) {}
void MessageFormatObject::onunload(marlo::Connection &) {}

} // namespace corvan
