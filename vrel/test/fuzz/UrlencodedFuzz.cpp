// libFuzzer target: application/x-www-form-urlencoded bodies, as a client posts them, into request
// parameters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "util/Arena.hpp"

using namespace vrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    // The parser writes a NUL at the end of the data: the string's own terminator.
    std::string bytes((const char *)input, size);
    Arena arena;
    HttpRequest *request = HttpRequest::alloc(&arena);
    HttpLexer::parseUrlencoded(request, bytes.data(), (int64_t)bytes.size());
    (void)request->getQueryString();
    return 0;
}
