// libFuzzer target: the JSON reader. Events must nest: every object or array that starts ends, in
// order, once the parse succeeds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exceptions/Exception.hpp"
#include "json/JSON.hpp"

using namespace vrel;

namespace {

void event(JSONElement *element) {
    auto *open = static_cast<std::string *>(element->context);
    switch (element->type) {
    case JSON::ObjectStart:
        *open += '{';
        break;
    case JSON::ArrayStart:
        *open += '[';
        break;
    case JSON::ObjectEnd:
    case JSON::ArrayEnd:
        if (open->empty() || open->back() != (element->type == JSON::ObjectEnd ? '{' : '['))
            __builtin_trap(); // an end that does not match its start
        open->pop_back();
        break;
    case JSON::Key:
    case JSON::String:
        if (!element->value.string)
            __builtin_trap();
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    std::string text((const char *)input, size);
    std::string open;
    JSONElement element{};
    element.context = &open;
    element.handler = event;
    try {
        JSON::parse(text.c_str(), &element);
    } catch (const Exception &) {
        return 0; // a syntax error or a number out of range, as documented
    }
    if (!open.empty())
        __builtin_trap(); // accepted with an object or array still open
    return 0;
}
