/*
 * Runs the generated parser over one context and raises its kept failure only after the parser has
 * returned.
 */
#include "json/JSON.hpp"

#include "exceptions/Exception.hpp"
#include "json/JSONContext.hpp"
#include "json/JSONGrammar.hpp"

namespace vrel::JSON {

void parse(const char *json, JSONElement *el) {
    VREL_ASSERT(el);
    VREL_ASSERT(json);
    VREL_ASSERT(el->handler);
    JSONContext context(json, el);
    json_parse(context);
    context.boundary_.rethrow();
}

} // namespace vrel::JSON
