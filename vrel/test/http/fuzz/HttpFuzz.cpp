// libFuzzer target over what the network controls: request heads through the lexer, and bodies
// through the multipart and urlencoded parsers. The first byte chooses the parser; for multipart
// bodies the first line is the Content-Type's boundary. Accepted heads are also read back through
// the request's accessors and a response is committed, as a servlet would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/Http.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "util/Arena.hpp"
#include "util/List.hpp"

using namespace vrel;

static void lexHead(Arena &arena, std::string &bytes) {
    HttpRequest *request = HttpRequest::alloc(&arena);
    HttpLexerState state;
    state.request = request;
    state.contentLengthLimit = 1 << 20;
    state.cursor = bytes.data();
    state.limit = bytes.data() + bytes.size();
    if (HttpLexer::parse(state) != 200) {
        if (state.keepAlive || state.storeBody || state.message[sizeof state.message - 1])
            __builtin_trap();
        return;
    }
    (void)request->getQueryString();
    (void)request->getRequestURL();
    for (const char *uri = request->getRequestURI(); *uri; uri++)
        if ((unsigned char)*uri < 0x20 || *uri == 0x7F)
            __builtin_trap(); // a control byte reached the request path
    state.response->sendRedirect("x?%s", request->getQueryString() ? request->getQueryString() : "");
    state.response->commit();
}

static void parseBody(Arena &arena, std::string &bytes, bool multipart) {
    HttpRequest *request = HttpRequest::alloc(&arena);
    char *data = bytes.data();
    int64_t length = (int64_t)bytes.size();
    if (multipart) {
        size_t eol = bytes.find('\n');
        if (eol == std::string::npos)
            return;
        std::string type = "multipart/form-data; boundary=" + bytes.substr(0, eol);
        request->addHeader("Content-Type", type.c_str());
        data += eol + 1;
        length -= (int64_t)eol + 1;
        HttpLexer::parseMultipart(request, data, length);
        for (Part *part : *request->getParts())
            (void)part;
    } else {
        HttpLexer::parseUrlencoded(request, data, length);
        (void)request->getQueryString();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 1)
        return 0;
    // The parsers write a NUL at the end of the data: the string's own terminator.
    std::string bytes((const char *)input + 1, size - 1);
    Arena arena;
    switch (input[0] % 3) {
    case 0:
        lexHead(arena, bytes);
        break;
    case 1:
        parseBody(arena, bytes, true);
        break;
    default:
        parseBody(arena, bytes, false);
        break;
    }
    return 0;
}
