#pragma once
// A client connection for the tests of the HTTP message layer. The peer connection and its socket
// streams are not part of this layer, so this stand-in plays both: it counts keep-alive requests down
// like the connection does, and its output buffers the body, commits the response on the first flush
// (when the buffer fills, or at the connector's final flush) and frames chunks, writing everything
// that would go on the wire into a string.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/HttpConnection.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "util/Arena.hpp"

namespace vrel::test {

class TestConnection final : public HttpConnection, public HttpOutput {
public:
    Arena arena;
    int keepAlive = 100;
    bool secure = false;
    bool chunkedInput = false;
    HttpRequest *request = nullptr;
    HttpResponse *response = nullptr;

    // What went out: head, then the body as sent (chunk framing included).
    std::string wire;
    std::string head;
    bool chunked = false;

    // ---- HttpConnection
    Arena *getArena() override { return &arena; }
    bool isSecure() override { return secure; }
    int setKeepAlive(bool keep) override { return keepAlive = keep ? (keepAlive > 0 ? keepAlive - 1 : 0) : 0; }
    void setRequest(HttpRequest *r) override { request = r; }
    void setResponse(HttpResponse *r) override { response = r; }
    InputStream *getInputStream() override { return nullptr; }
    void setChunkedInput(bool on) override { chunkedInput = on; }
    HttpOutput *getOutput() override { return this; }
    const char *getRemoteHostAddress() override { return "127.0.0.1"; }
    const char *getRemoteHostName() override { return "localhost"; }
    int getRemoteHostPort() override { return 40000; }
    const char *getLocalHostName() override { return "localhost"; }
    const char *getLocalHostAddress() override { return "127.0.0.1"; }
    int getLocalHostPort() override { return 8080; }

    // ---- HttpOutput
    void setResponse(HttpResponse *r, int size) override {
        bound_ = r;
        bufferSize_ = size;
    }
    void write(const char *data, size_t length) override {
        buffer_.append(data, length);
        if ((int)buffer_.size() > bufferSize_)
            flush();
    }
    void commit(const char *text, size_t length) override {
        head.assign(text, length);
        wire += head;
    }
    void setChunked(bool on) override { chunked = on; }
    bool isChunked() override { return chunked; }
    void endChunked() override { lastChunkDue_ = true; }
    void end() override {}
    void clear() override { buffer_.clear(); }
    void discardBody() override { discard_ = true; }
    int64_t buffered() override { return (int64_t)buffer_.size(); }
    int64_t getBytesWritten() override { return written_; }
    void setFileMap(FileMap *) override {}

    /** The stream's flush: commits on the first one, then sends the buffer. */
    void flush() {
        if (bound_ && !committed_) {
            committed_ = true;
            bound_->commit();
        }
        if (discard_)
            buffer_.clear();
        if (!buffer_.empty()) {
            if (chunked) {
                char size[16];
                snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
                wire += size + buffer_ + "\r\n";
            } else {
                wire += buffer_;
            }
            written_ += (int64_t)buffer_.size();
            buffer_.clear();
        }
        if (lastChunkDue_) {
            wire += "0\r\n\r\n";
            lastChunkDue_ = false;
        }
    }

    /** The body as the client reads it: after the head, chunks decoded. */
    std::string body() const {
        std::string rest = wire.substr(head.size());
        if (!chunked)
            return rest;
        std::string out;
        size_t at = 0;
        for (;;) {
            size_t eol = rest.find("\r\n", at);
            if (eol == std::string::npos)
                return out + "<unterminated>";
            size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
            if (n == 0)
                return out;
            out += rest.substr(eol + 2, n);
            at = eol + 2 + n + 2;
        }
    }

private:
    HttpResponse *bound_ = nullptr;
    int bufferSize_ = 1 << 30;
    std::string buffer_;
    bool committed_ = false;
    bool discard_ = false;
    bool lastChunkDue_ = false;
    int64_t written_ = 0;
};

} // namespace vrel::test
