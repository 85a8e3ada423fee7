#pragma once
// Escaping of text for SQL, JSON string values, URLs and HTML. Every result is a new string the caller
// owns (or, for appendJSON, is added to the caller's), never the input handed back: a caller cannot tell
// a borrowed pointer from a copy, and one that outlives its source is a dangling result. A null text
// gives "".
//
// escapeSQL is only for values the server made itself, in the few places where SQL text is built with a
// format; every value from a request, a report or a user goes in as a bound parameter.
#include <string>

namespace corvan::String {

/** "%" to "%%", "'" to "''", '"' to '\"'. */
std::string escapeSQL(const char *s);
/** Control bytes and DEL (as \u00XX), the double quote, "/" and the backslash escaped for a JSON string value. */
std::string escapeJSON(const char *s);
/** The same escaping appended to out; nothing for null. */
void appendJSON(std::string &out, const char *s);
/** Percent-encoding of all but letters, digits and !$'()*+,-.;_~. */
std::string escapeURL(const char *s);
/** '"', "'", "<", ">" as entities, and "&" as &amp; unless it already starts an entity. */
std::string entityify(const char *s);

} // namespace corvan::String
