#pragma once
// The five reporting levels. Texts are written exactly as formatted: callers end them with "\n".
#include <cstdarg>

namespace vrel {
class Logger;
}

namespace vrel::Error {

/** Opens the error log (unbuffered), replacing one already open; error-level texts go there too. */
void init(const char *errorLogFile);
/** Closes the error log when one is open. */
void destroy();
/** The error log, or null. */
Logger *getLogger() noexcept;

/** Level error: the error log when one is open, then always standard error. */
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

/** Where error-level texts go besides standard error; the error log installs itself here, tests their own. */
using Sink = void (*)(const char *format, va_list ap);
void setErrorSink(Sink sink) noexcept;

} // namespace vrel::Error
