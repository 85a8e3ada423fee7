// libFuzzer target: the XML reader, over documents held in memory and over the same bytes read as a
// stream in small pieces (agent reports arrive that way). Both readings must agree on whether the
// document is well formed. The same bytes taken as UTF-8 (as the collector takes a report) must come out
// as well-formed UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "exceptions/Exception.hpp"
#include "xml/XMLEncoding.hpp"
#include "xml/XMLParser.hpp"

using namespace vrel;

namespace {

struct Walk {
    int depth = 0;
    size_t elements = 0;
};

void startElement(const char *name, const char **attributes, const char *, void *userdata) {
    auto *walk = static_cast<Walk *>(userdata);
    walk->depth++;
    walk->elements++;
    (void)XMLParser::getAttribute("id", attributes);
    (void)name;
}

void endElement(const char *, void *userdata) {
    auto *walk = static_cast<Walk *>(userdata);
    if (--walk->depth < 0)
        __builtin_trap(); // an end without its start
}

void error(const char *, void *) {}

/** 1 for a document read to its end, 0 for a syntax error, -1 when the parse raised. */
int read(XMLParser &parser, Walk &walk) {
    parser.setStartElementHandler(startElement);
    parser.setEndElementHandler(endElement);
    parser.setErrorHandler(error);
    try {
        bool ok = parser.parse();
        if (ok && walk.depth != 0)
            __builtin_trap(); // a well-formed document left an element open
        return ok;
    } catch (const Exception &) {
        return -1; // the attribute limit, as documented
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    std::string text((const char *)input, size);
    if (text.find('\0') != std::string::npos)
        return 0; // a buffer document ends at its first NUL; the stream would read on
    Walk whole;
    auto fromBuffer = XMLParser::createFromBuffer(text.c_str(), &whole);
    int inBuffer = read(*fromBuffer, whole);
    size_t at = 0;
    const size_t piece = 1 + size % 7;
    auto reader = [&](char *buffer, size_t room) {
        size_t n = std::min({piece, room, size - at});
        memcpy(buffer, input + at, n);
        at += n;
        return n;
    };
    Walk pieces;
    auto fromReader = XMLParser::createFromReader(reader, &pieces);
    int inStream = read(*fromReader, pieces);
    if (inBuffer != inStream || whole.elements != pieces.elements)
        __builtin_trap(); // the reading depends on how the bytes arrived
    std::string decoded;
    if (XMLEncoding::toUTF8(text.data(), text.size(), decoded) && !XMLEncoding::isUTF8(decoded.data(), decoded.size()))
        __builtin_trap(); // what the engine takes must be UTF-8
    // Scanning stays linear: a long token is not gone over again at every refill of the buffer.
    for (const XMLParser *p : {fromBuffer.get(), fromReader.get()})
        if (p->bytesScanned() > 8 * size + 4096)
            __builtin_trap();
    return 0;
}
