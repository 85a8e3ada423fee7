// libFuzzer target: multipart/form-data bodies into request parts. The input's first line is the
// Content-Type's boundary, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/Part.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"

using namespace vrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    std::string bytes((const char *)input, size);
    size_t eol = bytes.find('\n');
    if (eol == std::string::npos)
        return 0;
    Arena arena;
    HttpRequest *request = HttpRequest::alloc(&arena);
    std::string type = "multipart/form-data; boundary=" + bytes.substr(0, eol);
    request->addHeader("Content-Type", type.c_str());
    // The parser writes a NUL at the end of the data: the string's own terminator.
    HttpLexer::parseMultipart(request, bytes.data() + eol + 1, (int64_t)(bytes.size() - eol - 1));
    for (Part *part : *request->getParts()) {
        int64_t length = 0;
        const char *content = part->getContent(length);
        if (!part->getName() || length < 0 || length > (int64_t)bytes.size())
            __builtin_trap(); // an unnamed part, or one larger than the body it came from
        if (content && content[length] != '\0')
            __builtin_trap(); // the content must end at its size
    }
    return 0;
}
