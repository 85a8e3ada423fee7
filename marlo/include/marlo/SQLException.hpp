#pragma once
// The database layer's exception kind: every database error raises it, and callers catch it by type.
#include "exceptions/Exception.hpp"

namespace marlo {

VREL_EXCEPTION_KIND(SQLException);

} // namespace marlo
