#pragma once
// A request head scanned on a real connection over loopback, with its linked response: what a servlet
// gets. finish() does what the connector does after the servlet (finalise, flush) and then ends the
// connection, so that the client side reads exactly what went on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Loopback.hpp"
#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"

namespace vrel::test {

/** The body of a response as a client reads it: chunks decoded when the head says chunked. */
inline std::string bodyOf(const std::string &wire) {
    size_t headEnd = wire.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return "<no head>";
    std::string head = wire.substr(0, headEnd + 2), rest = wire.substr(headEnd + 4);
    if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos)
        return rest;
    std::string out;
    for (size_t at = 0;;) {
        size_t eol = rest.find("\r\n", at);
        if (eol == std::string::npos)
            return out + "<unterminated>";
        size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
        if (n == 0)
            return rest.substr(eol) == "\r\n\r\n" ? out : out + "<bad last chunk>";
        out += rest.substr(eol + 2, n);
        at = eol + 2 + n;
        if (rest.compare(at, 2, "\r\n") != 0)
            return out + "<bad chunk end>";
        at += 2;
    }
}

struct Exchange {
    Loopback link;
    std::string bytes;
    HttpLexerState state;
    HttpRequest *request = nullptr;
    HttpResponse *response = nullptr;
    // Known after finish().
    std::string wire, head, body;
    bool keepAlive = false;
    bool chunked = false;

    InetAddress &connection() { return *link.server; }
    OutputStream &out() { return link.server->getOutputStream(); }
    void write(size_t n, char c = 'b') {
        std::string text(n, c);
        out().write(text.data(), text.size());
    }

    void finish() {
        response->finalize();
        out().flush();
        keepAlive = response->getKeepAlive();
        chunked = out().isChunked();
        request->end();
        InetAddress::free(std::move(link.server));
        wire = receiveAll(link.clientFd());
        head = wire.substr(0, wire.find("\r\n\r\n") + 4);
        body = bodyOf(wire);
    }
};

/** The head lexed on a loopback connection; trustForwarded as on a connector set up behind a proxy. */
inline std::unique_ptr<Exchange> exchange(const std::string &head, bool trustForwarded = false) {
    auto X = std::make_unique<Exchange>();
    X->bytes = head;
    X->request = HttpRequest::alloc(X->connection().getArena());
    X->state.request = X->request;
    X->state.trustForwarded = trustForwarded;
    X->state.inet = &X->connection();
    X->state.cursor = X->bytes.data();
    X->state.limit = X->bytes.data() + X->bytes.size();
    int status = HttpLexer::parse(X->state);
    EXPECT_EQ(status, 200) << X->state.message;
    X->response = X->state.response;
    return X;
}

} // namespace vrel::test
