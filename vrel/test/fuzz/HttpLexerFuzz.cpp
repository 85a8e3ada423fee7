// libFuzzer target: request heads, as the network sends them, through the request lexer. Accepted heads
// are read back through the request's accessors and a response is committed, as a servlet would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "util/Arena.hpp"

using namespace vrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    // The lexer writes NULs into the head: a copy, ended by the string's own terminator.
    std::string bytes((const char *)input, size);
    Arena arena;
    HttpRequest *request = HttpRequest::alloc(&arena);
    HttpLexerState state;
    state.request = request;
    state.contentLengthLimit = 1 << 20;
    state.cursor = bytes.data();
    state.limit = bytes.data() + bytes.size();
    if (HttpLexer::parse(state) != 200) {
        // A refused head never keeps the connection nor reads a body, and its message stays in bounds.
        if (state.keepAlive || state.storeBody || state.message[sizeof state.message - 1])
            __builtin_trap();
        return 0;
    }
    (void)request->getQueryString();
    (void)request->getRequestURL();
    for (const char *uri = request->getRequestURI(); *uri; uri++)
        if ((unsigned char)*uri < 0x20 || *uri == 0x7F)
            __builtin_trap(); // a control byte reached the request path
    state.response->sendRedirect("x?%s", request->getQueryString() ? request->getQueryString() : "");
    state.response->commit();
    return 0;
}
