#pragma once
// Escaping of text for SQL, JSON string values, URLs and HTML, in the caller's arena (normally the
// request's). Each counts first and allocates once; escapeSQL, escapeJSON and entityify hand the input
// itself back when it needs no change, so callers must not assume a copy. A null text gives null.
//
// escapeSQL is only for values the server made itself, in the few places where SQL text is built with a
// format; every value from a request, a report or a user goes in as a bound parameter.
#include <string>

namespace vrel {
class Arena;
}

namespace corvan::String {

/** "%" to "%%", "'" to "''", '"' to '\"'. */
const char *escapeSQL(vrel::Arena *A, const char *s);
/** Control bytes and DEL (as \u00XX), the double quote, "/" and the backslash escaped for a JSON string value. */
const char *escapeJSON(vrel::Arena *A, const char *s);
/** The same escaping appended to out, with no arena; nothing for null. */
void appendJSON(std::string &out, const char *s);
/** Percent-encoding of all but letters, digits and !$'()*+,-.;_~; always a new text. */
const char *escapeURL(vrel::Arena *A, const char *s);
/** '"', "'", "<", ">" as entities, and "&" as &amp; unless it already starts an entity. */
const char *entityify(vrel::Arena *A, const char *s);

} // namespace corvan::String
