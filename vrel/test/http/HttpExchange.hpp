#pragma once
// A request head scanned on a test connection, with its linked response: what a servlet gets.
#include <memory>
#include <string>

#include "HttpTestSupport.hpp"
#include "http/HttpLexer.hpp"

namespace vrel::test {

struct Exchange {
    TestConnection connection;
    std::string bytes;
    HttpLexerState state;
    HttpRequest *request = nullptr;
    HttpResponse *response = nullptr;

    /** The connector's last steps after the servlet: finalise, then write what is buffered. */
    void finish() {
        response->finalize();
        connection.flush();
    }
};

inline std::unique_ptr<Exchange> exchange(const std::string &head, bool secure = false) {
    auto X = std::make_unique<Exchange>();
    X->connection.secure = secure;
    X->bytes = head;
    X->request = HttpRequest::alloc(&X->connection.arena);
    X->state.request = X->request;
    X->state.inet = &X->connection;
    X->state.cursor = X->bytes.data();
    X->state.limit = X->bytes.data() + X->bytes.size();
    int status = HttpLexer::parse(X->state);
    EXPECT_EQ(status, 200) << X->state.message;
    X->response = X->state.response;
    return X;
}

} // namespace vrel::test
