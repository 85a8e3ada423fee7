/*
 * Sends the error level to the installed sink first, then to standard error; the other levels go
 * straight to standard output or standard error. All text goes through LogText, so arguments are
 * escaped the same way whatever the level. The sink sits in an atomic, so any thread may install
 * or remove it while others report.
 */
#include "base/Error.hpp"

#include <atomic>
#include <cstdio>

#include "base/ContainerGlobals.hpp"
#include "base/LogText.hpp"

namespace vrel::Error {

namespace {
std::atomic<Sink> errorSink{nullptr};

void vprint(FILE *stream, const char *format, va_list ap) {
    fputs(LogText::vformat(format, ap).c_str(), stream); // stream errors are deliberately ignored
}
} // namespace

void setErrorSink(Sink sink) noexcept { errorSink.store(sink); }

// The compare-and-swap clears the sink only if it still holds the given one, so a sink removed
// late cannot remove one installed after it.
bool clearErrorSink(Sink sink) noexcept { return errorSink.compare_exchange_strong(sink, nullptr); }

void verror(const char *format, va_list ap) {
    if (!format)
        return;
    if (Sink sink = errorSink.load()) {
        va_list copy;
        // The sink reads the whole argument list, and vprint must then read it again from the
        // start; a copy lets both read the list in full.
        va_copy(copy, ap);
        sink(format, copy);
        va_end(copy);
    }
    vprint(stderr, format, ap);
}

void error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    verror(format, ap);
    va_end(ap);
}

// The gate is tested on every call, so a change to ContainerGlobals::Debug at run time applies to
// the next message.
#define VREL_ERROR_LEVEL(fn, stream, gate)                                                              \
    void fn(const char *format, ...) {                                                                  \
        if (!format || !(gate))                                                                         \
            return;                                                                                     \
        va_list ap;                                                                                     \
        va_start(ap, format);                                                                           \
        vprint(stream, format, ap);                                                                     \
        va_end(ap);                                                                                     \
    }

VREL_ERROR_LEVEL(warn, stderr, true)
VREL_ERROR_LEVEL(info, stdout, true)
VREL_ERROR_LEVEL(debug, stdout, ContainerGlobals::Debug >= 1)
VREL_ERROR_LEVEL(verbose, stdout, ContainerGlobals::Debug >= 2)

} // namespace vrel::Error
