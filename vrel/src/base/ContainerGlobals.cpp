#include "base/ContainerGlobals.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/Error.hpp"

namespace vrel {

// The build passes the project's version; this is the only place the program reads it from.
const char *ContainerGlobals::Version = VREL_VERSION;

void ContainerGlobals::defaultAbortHandler(const char *format, ...) {
    if (format) {
        va_list ap;
        va_start(ap, format);
        Error::verror(format, ap);
        va_end(ap);
    }
    fflush(stdout);
    fflush(stderr);
    // _exit, not exit: static destructors must not race threads that are still running.
    if (Debug)
        ::abort();
    _exit(1);
}

} // namespace vrel
