// Placeholders: nothing to load, nothing to write back yet (see the header).
#include "cache/PendingLoaders.hpp"

namespace corvan {

void MessageFormatObject::onload(marlo::Connection &) {}
void MessageFormatObject::onunload(marlo::Connection &) {}

} // namespace corvan
