#pragma once
// What a log line is made of when its values come from outside (a request, a report, a peer, a
// database row): every text and character argument has its control characters and backslashes
// escaped, so no value can end a line or start one that looks like the log's own. The error
// reporter and every logger format through it; a format's own line ends stay.
#include <cstdarg>
#include <string>
#include <string_view>

namespace vrel::LogText {

/** The text with control characters (and DEL) as \n, \r, \t or \xHH and a backslash as \\. */
std::string escape(std::string_view text);

/** printf of format, each %s and %c argument escaped as above (a precision counts the bytes taken
 *  from the argument, a width the escaped text). */
std::string vformat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vrel::LogText
