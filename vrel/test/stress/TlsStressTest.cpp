// A TLS connector with several loops, each with TLS state of its own, under clients that make a new
// connection for every request and resume their last session (TLS 1.3 tickets, TLS 1.2 tickets, TLS 1.2
// session ids from the cache the loops share), stopped while they are at it: every answer a client gets
// whole is the right one, resumption works whichever loop takes a connection, no connection is left
// open, and the loops share nothing unguarded (the thread sanitizer's build runs this).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "../support/Clients.hpp"
#include "../support/InProcessConnector.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Watchdog.hpp"
#include "kernel/Host.hpp"

using namespace vrel;
using namespace vrel::test;

namespace {

class TlsStress : public InProcessConnector {
protected:
    TlsStress() { eventLoops = 4; }
    void prepareHost(Host *host) override {
        int rc = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                      keys.file("localhost.key"), "-out", keys.file("localhost.crt")},
                     keys.file("openssl.out"));
        ASSERT_EQ(rc, 0) << readFile(keys.file("openssl.out"));
        host->setCertificate(keys.file("localhost.crt").c_str());
        host->setCertificateKey(keys.file("localhost.key").c_str());
        connector->setSecure(true);
    }
    TempDir keys;
};

struct Client {
    int maxVersion = TLS1_3_VERSION;
    bool tickets = true;
    std::atomic<int> rounds{0};      // answers had whole
    std::atomic<int> resumed{0};     // of them on a resumed session
    std::atomic<int> wrongRounds{0}; // whole but not the servlet's answer
};

// New connections, one request each, offering the last session; ends when the server is gone.
void runClient(Client &client, int port, const std::string &certificate, const std::atomic<bool> &stopped) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), certificate.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_max_proto_version(ctx.get(), client.maxVersion);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | (client.tickets ? 0 : SSL_OP_NO_TICKET));
    SSL_SESSION *session = nullptr;
    const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    while (!stopped) {
        int s = connectTo(port);
        if (s < 0)
            break;
        timeval limit{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL *ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, s);
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (session)
            SSL_set_session(ssl, session);
        std::string answer;
        size_t n = 0;
        bool whole = false;
        if (SSL_connect(ssl) == 1 && SSL_write_ex(ssl, request.data(), request.size(), &n) == 1) {
            char buffer[4096];
            while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1)
                answer.append(buffer, n);
            // A stop closes a connection cleanly before its answer: that round is cut, not answered.
            whole = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN && !answer.empty();
        }
        if (whole) {
            client.rounds++;
            if (SSL_session_reused(ssl))
                client.resumed++;
            if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || occurrences(answer, "hello\n") != 1)
                client.wrongRounds++;
            // After the answer, so that a TLS 1.3 ticket sent with it is in the session.
            if (SSL_SESSION *last = SSL_get1_session(ssl)) {
                if (session)
                    SSL_SESSION_free(session);
                session = last;
            }
        }
        // The server closed after its close_notify: the session stays resumable without a reply.
        if (whole)
            SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl);
        close(s);
    }
    if (session)
        SSL_SESSION_free(session);
}

TEST_F(TlsStress, NewConnectionsResumeOnSeveralLoopsWhileTheConnectorStops) {
    Watchdog watchdog("the TLS stress run", std::chrono::seconds(240));
    std::atomic<bool> stopped{false};
    std::vector<Client> clients(6);
    for (size_t i = 0; i < clients.size(); i++) {
        clients[i].maxVersion = i % 3 == 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
        clients[i].tickets = i % 3 != 2; // the last of every three resumes by session id
    }
    std::string certificate = keys.file("localhost.crt");
    stopWhileClientsRun(clients, 12, stopped, [&](Client &c) { runClient(c, connector->getPort(), certificate, stopped); });
    for (const Client &c : clients) {
        std::string what = std::string(c.maxVersion == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2") +
                           (c.tickets ? " with tickets" : " by session id");
        EXPECT_GE(c.rounds, 12) << what;
        EXPECT_EQ(c.wrongRounds, 0) << what;
        // Every connection but the first offers a session; a few may meet the stop or a full handshake.
        EXPECT_GE(c.resumed, c.rounds - 3) << what << ": " << c.resumed << " of " << c.rounds;
    }
}

} // namespace
