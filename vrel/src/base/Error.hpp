#pragma once
// The five reporting levels. Texts are written as formatted, text arguments escaped: callers end them with "\n".
// Standard output and error only, plus one installed sink for the error level: the error log
// (kernel/Logger) installs itself there, so this bottom layer needs no file or logger of its own.
#include <cstdarg>

namespace vrel::Error {

/** Level error: the installed sink when there is one, then always standard error. */
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void verror(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
/** Level warning: standard error. */
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
/** Level info: standard output. */
void info(const char *format, ...) __attribute__((format(printf, 1, 2)));
/** Level debug: standard output when the debug level is at least 1. */
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/** Level verbose: standard output when the debug level is at least 2. */
void verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

/** Where error-level texts go besides standard error; the error log installs itself here, tests their own.
 *  Null removes the sink. */
using Sink = void (*)(const char *format, va_list ap);
void setErrorSink(Sink sink) noexcept;
/** Removes the sink only when it is still the given one; true when it was. */
bool clearErrorSink(Sink sink) noexcept;

} // namespace vrel::Error
