#pragma once
// Event-driven JSON reader: reports a text held in memory, token by token, to one callback. It builds
// no tree. The update-check task reads the release feed with it.
#include <cstdint>

namespace vrel {

/** The caller's record: handed to JSON::parse and back to the handler with each event. */
struct JSONElement {
    void *context;
    /** The event, a JSON::Type. */
    int type;
    /** The event's value; strings are the text between the quotes as written (escapes not decoded). */
    union {
        const char *string;
        int64_t integer;
        double real;
        bool boolean;
    } value;
    void (*handler)(JSONElement *element);
};

namespace JSON {

enum Type : int {
    Key = 0,
    Integer = 1,
    Real = 2,
    String = 3,
    Boolean = 4,
    Null = 5,
    ObjectStart = 6,
    ObjectEnd = 7,
    ArrayStart = 8,
    ArrayEnd = 9,
};

/**
 * Parses the NUL-terminated json and calls el->handler for each event in document order. Strings point
 * into the parser's copy and are valid only during the call. The first error raises AssertException
 * "JSON error at line %d, column %d -- ..."; events already delivered stay delivered.
 */
void parse(const char *json, JSONElement *el);

} // namespace JSON

} // namespace vrel
