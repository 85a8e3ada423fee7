#include "descriptions/Codes.hpp"

namespace corvan {

// The build passes the project version to this file only.
const char ProductVersion[] = CORVAN_VERSION;

} // namespace corvan
