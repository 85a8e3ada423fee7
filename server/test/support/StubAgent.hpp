#pragma once
// Test support: a stub of an agent's web interface on loopback (127.0.0.1 or ::1), plain HTTP or HTTPS
// with a certificate made at test time for those addresses. It is a stand-in because no real agent runs
// here. It logs every request (method, target, body, Host, Cookie, Authorization) and answers as told:
// a line with 200 ("pong" or any other), 401, nothing at all (the connection stays open and silent), or
// a head it keeps sending one byte at a time and never ends until released. stop() closes the listener,
// so the port refuses connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Clients.hpp"
#include "support/TestSupport.hpp"

namespace corvan::test {

class StubAgent {
public:
    enum class Answer {
        /** 200 with the line as the body. */
        Line,
        /** 401 Unauthorized. */
        Unauthorized,
        /** Takes the request and sends nothing until released or the client goes. */
        Silent,
        /** Sends a status line, then header bytes one at a time, never the head's end until released. */
        Stall
    };
    struct Request {
        std::string method, target, body, host, cookie, authorization;
    };

    /** Listens on a free port of address (an IPv4 or IPv6 literal); TLS with certificate() when tls. */
    explicit StubAgent(bool tls, const std::string &address = "127.0.0.1") : tls_(tls), address_(address) {
        bool six = address.find(':') != std::string::npos;
        listener_ = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage a{};
        socklen_t n;
        if (six) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
            a6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
            n = sizeof(sockaddr_in6);
        } else {
            auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
            a4->sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
            n = sizeof(sockaddr_in);
        }
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            throw std::runtime_error("stub agent: cannot listen on " + address);
        port_ = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, (certificate()).c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, key().c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("stub agent: cannot load its certificate");
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~StubAgent() {
        stop();
        release();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ending_ = true;
            threads.swap(connections_);
        }
        for (std::thread &t : threads)
            t.join();
        if (ctx_)
            SSL_CTX_free(ctx_);
    }
    StubAgent(const StubAgent &) = delete;
    StubAgent &operator=(const StubAgent &) = delete;

    int port() const { return port_; }
    const std::string &address() const { return address_; }

    /** The answer to the requests that come from now on. */
    void answer(Answer how, const std::string &line = "pong") {
        std::lock_guard<std::mutex> guard(mutex_);
        answer_ = how;
        line_ = line;
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    /** True once n requests came (a generous bound, only so that a fault cannot hang the test). */
    bool waitForRequests(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
    }
    /** Connections whose answer is held back (Silent or Stall) and whose client is still there. */
    int held() const { return held_.load(); }
    /** Ends the answers held back: a stalled head is finished with a 200 and "released"; a silent one closes. */
    void release() { released_ = true; }
    /** Closes the listener: connections to the port are refused from now on. */
    void stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (listener_ < 0)
            return;
        shutdown(listener_, SHUT_RDWR);
        lock.unlock();
        if (acceptor_.joinable())
            acceptor_.join();
        lock.lock();
        close(listener_);
        listener_ = -1;
    }

    /** The PEM certificate of the stub (CN localhost; IP 127.0.0.1 and ::1), made once per test program. */
    static const std::string &certificate() {
        static const std::string path = files() + "/agent.crt";
        return path;
    }

private:
    static const std::string &files() {
        static vrel::test::TempDir dir;
        static const std::string path = [] {
            std::string base = dir.file("agent");
            int rc = vrel::test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", "-keyout", base + ".key",
                                      "-out", base + ".crt"},
                                     dir.file("openssl.out"));
            EXPECT_EQ(rc, 0) << vrel::test::readFile(dir.file("openssl.out"));
            return dir.path();
        }();
        return path;
    }
    static std::string key() { return files() + "/agent.key"; }

    void acceptLoop() {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return; // shut down
            }
            std::lock_guard<std::mutex> guard(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One connection: plain or TLS reads and writes on a blocking socket with a bound on each wait.
    struct Peer {
        int fd;
        SSL *ssl = nullptr;
        ~Peer() {
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            close(fd);
        }
        ssize_t read(char *buffer, size_t size) {
            if (!ssl)
                return recv(fd, buffer, size, 0);
            size_t n = 0;
            return SSL_read_ex(ssl, buffer, size, &n) == 1 ? (ssize_t)n : -1;
        }
        bool write(const std::string &bytes) {
            if (!ssl)
                return vrel::test::sendBytes(fd, bytes);
            size_t n = 0;
            return SSL_write_ex(ssl, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
        }
        /** The client closed its end (or sent more, which it never does while waiting for an answer). */
        bool clientGone(int milliseconds) {
            pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, milliseconds) > 0;
        }
    };

    static std::string header(const std::string &head, const char *name) {
        std::string lower = head;
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        std::string key = std::string("\r\n") + name + ":";
        size_t at = lower.find(key);
        if (at == std::string::npos)
            return "";
        at += key.size();
        while (at < head.size() && head[at] == ' ')
            at++;
        return head.substr(at, head.find("\r\n", at) - at);
    }

    void serve(int fd) {
        timeval limit{30, 0}; // only so that a fault cannot hang the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        Peer peer{fd};
        if (ctx_) {
            peer.ssl = SSL_new(ctx_);
            SSL_set_fd(peer.ssl, fd);
            if (SSL_accept(peer.ssl) != 1)
                return;
        }
        std::string text;
        char buffer[4096];
        size_t end;
        while ((end = text.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = peer.read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            text.append(buffer, (size_t)n);
        }
        Request r;
        std::string head = text.substr(0, end + 2);
        size_t sp = head.find(' ');
        r.method = head.substr(0, sp);
        r.target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        r.host = header(head, "host");
        r.cookie = header(head, "cookie");
        r.authorization = header(head, "authorization");
        size_t length = (size_t)atol(header(head, "content-length").c_str());
        r.body = text.substr(end + 4);
        while (r.body.size() < length) {
            ssize_t n = peer.read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            r.body.append(buffer, (size_t)n);
        }
        Answer how;
        std::string line;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            how = answer_;
            line = line_;
            // Counted before the request is seen: a test that saw it finds the answer held.
            if (how == Answer::Silent || how == Answer::Stall)
                held_++;
            requests_.push_back(r);
        }
        changed_.notify_all();
        switch (how) {
        case Answer::Line:
            peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(line.size()) +
                       "\r\nConnection: close\r\n\r\n" + line);
            return;
        case Answer::Unauthorized:
            peer.write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"agent\"\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n");
            return;
        case Answer::Silent:
            while (!released_ && !ending_ && !peer.clientGone(50))
                ;
            held_--;
            return;
        case Answer::Stall:
            // A header line that grows by one byte each 50 ms: each read of the client is answered in time,
            // yet the head has no end.
            bool alive = peer.write("HTTP/1.1 200 OK\r\nX-Hold: ");
            for (int bytes = 0; alive && !released_ && !ending_ && !peer.clientGone(50); bytes++)
                alive = peer.write(bytes % 200 == 199 ? "\r\nX-Hold: " : "x");
            held_--;
            if (alive)
                peer.write("\r\nContent-Length: 8\r\nConnection: close\r\n\r\nreleased");
            return;
        }
    }

    bool tls_;
    std::string address_;
    int listener_ = -1;
    int port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    Answer answer_ = Answer::Line;
    std::string line_ = "pong";
    std::atomic<int> held_{0};
    std::atomic<bool> released_{false};
    std::atomic<bool> ending_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

} // namespace corvan::test
