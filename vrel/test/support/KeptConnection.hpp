#pragma once
// Test support: a client's kept connection to a test server, plain or TLS, read one answer at a time,
// each answer's end found from its length or its chunks (never from the close), for what curl hides:
// an answer whose end only the close tells, a connection closed without notice.
#include <memory>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Clients.hpp"
#include "Testd.hpp"
#include "TlsClient.hpp"

namespace vrel::test {

class KeptConnection {
public:
    KeptConnection(int port, bool secure) {
        if (secure) {
            tls_ = std::make_unique<TlsClient>(port, certificates() + "/localhost.crt");
            open_ = tls_->connected();
        } else {
            socket_ = connectTo(port);
            open_ = socket_ >= 0;
        }
    }
    ~KeptConnection() {
        if (socket_ >= 0)
            close(socket_);
    }
    bool send(const std::string &bytes) { return open_ && (tls_ ? tls_->write(bytes) : sendBytes(socket_, bytes)); }

    /** The next answer's body and whether its head said "Connection: close"; false with what went wrong
     *  in error when the answer's end could not be known or did not come. */
    bool answer(std::string &body, bool &closing, std::string &error) {
        size_t end;
        while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
            if (!more())
                return fail(error, "closed before a whole head");
        const std::string head = buffered_.substr(0, end + 2);
        buffered_.erase(0, end + 4);
        closing = head.find("\r\nConnection: close\r\n") != std::string::npos;
        std::smatch m;
        if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
            size_t n = std::stoul(m[1]);
            if (!need(n))
                return fail(error, "closed inside the body");
            body = take(n);
            return true;
        }
        if (head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos)
            return fail(error, "neither a length nor chunks: only the close would end it\n" + head);
        body.clear();
        for (;;) {
            std::string line;
            if (!nextLine(line))
                return fail(error, "closed inside the chunks");
            size_t n = std::stoul(line, nullptr, 16);
            if (n == 0)
                return nextLine(line) && line.empty() ? true : fail(error, "no end after the last chunk");
            if (!need(n + 2))
                return fail(error, "closed inside a chunk");
            body += take(n);
            if (take(2) != "\r\n")
                return fail(error, "a chunk without its line end");
        }
    }
    /** Whether the server ended the connection with nothing more sent. */
    bool ended() {
        if (!buffered_.empty())
            return false;
        bool closed = false;
        std::string rest = tls_ ? tls_->readToEnd(&closed) : readToEnd(socket_, &closed);
        return closed && rest.empty();
    }

private:
    static bool fail(std::string &error, const std::string &what) {
        error = what;
        return false;
    }
    bool more() {
        char buffer[16384];
        size_t n = 0;
        if (tls_) {
            n = tls_->read(buffer, sizeof buffer);
        } else {
            pollfd p = {socket_, POLLIN, 0};
            ssize_t got = poll(&p, 1, 30000) > 0 ? recv(socket_, buffer, sizeof buffer, 0) : 0;
            n = got > 0 ? (size_t)got : 0;
        }
        buffered_.append(buffer, n);
        return n > 0;
    }
    bool need(size_t n) {
        while (buffered_.size() < n)
            if (!more())
                return false;
        return true;
    }
    std::string take(size_t n) {
        std::string taken = buffered_.substr(0, n);
        buffered_.erase(0, n);
        return taken;
    }
    bool nextLine(std::string &line) {
        size_t eol;
        while ((eol = buffered_.find("\r\n")) == std::string::npos)
            if (!more())
                return false;
        line = take(eol);
        buffered_.erase(0, 2);
        return true;
    }

    std::unique_ptr<TlsClient> tls_;
    int socket_ = -1;
    bool open_ = false;
    std::string buffered_;
};

} // namespace vrel::test
