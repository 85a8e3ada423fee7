#pragma once
// Test support: a TLS client of a test server on loopback, on OpenSSL, for what curl and openssl s_client
// would not do: write each piece as its own record, stop reading, or send the bytes of a whole exchange at
// once. It verifies the server's certificate for "localhost" (Testd's certificates()).
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Clients.hpp"

namespace vrel::test {

class TlsClient {
public:
    /** Connects (from the loopback address from, if given) and completes the handshake; connected()
     *  tells whether both succeeded. */
    TlsClient(int port, const std::string &certificate, const char *from = nullptr)
        : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
        EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_.get(), certificate.c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF); // a close without close_notify is an end too
        socket_ = connectTo(port, 0, from);
        if (socket_ < 0)
            return;
        timeval limit{30, 0}; // only so that a fault cannot hang the test
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), socket_);
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        SSL_set1_host(ssl_.get(), "localhost");
        connected_ = SSL_connect(ssl_.get()) == 1;
    }
    ~TlsClient() {
        if (socket_ >= 0)
            close(socket_);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    bool connected() const { return connected_; }
    int socket() const { return socket_; }

    /** One SSL_write: records of up to 16 KB. */
    bool write(const std::string &bytes) {
        size_t n = 0;
        return connected_ && SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
    }

    /** One SSL_read: the bytes it gave, 0 once the server ended the connection or nothing came in time. */
    size_t read(char *buffer, size_t size) {
        size_t n = 0;
        return connected_ && SSL_read_ex(ssl_.get(), buffer, size, &n) == 1 ? n : 0;
    }

    /** Everything until the server ends the connection; closed tells whether it did (close or reset). */
    std::string readToEnd(bool *closed) {
        std::string answer;
        *closed = false;
        if (!connected_)
            return answer;
        char buffer[16384];
        size_t n = 0;
        while (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &n) == 1)
            answer.append(buffer, n);
        int error = SSL_get_error(ssl_.get(), 0);
        *closed = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == ECONNRESET);
        return answer;
    }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
    int socket_ = -1;
    bool connected_ = false;
};

} // namespace vrel::test
