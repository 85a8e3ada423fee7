#pragma once
// Test support: plain TCP clients of a server on loopback, for what curl would not send or not show.
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vrel::test {

inline bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/** Whether a loopback port could be listened on just now. */
inline bool portIsFree(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool bound = s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0;
    if (s >= 0)
        close(s);
    return bound;
}

/**
 * A loopback port nobody listened on a moment ago, below the range the kernel takes the local ports of
 * outgoing connections from: the tests run many at once and connect a lot, and a port of that range may
 * be some connection's own before the server that was given it listens.
 */
inline int freePort() {
    int low = 32768;
    if (FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(range, "%d", &low) != 1)
            low = 32768;
        fclose(range);
    }
    constexpr int First = 10000;
    if (low - First >= 1000) {
        thread_local std::mt19937 random(std::random_device{}() ^ (unsigned)getpid());
        std::uniform_int_distribution<int> pick(First, low - 1);
        for (int tries = 0; tries < 100; tries++) {
            int port = pick(random);
            if (portIsFree(port))
                return port;
        }
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bool bound = s >= 0 && bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &n) == 0;
    if (s >= 0)
        close(s);
    if (!bound)
        throw std::runtime_error("no free port");
    return ntohs(a.sin_port);
}

/** A connected loopback socket, or -1; receiveBuffer above 0 sets its receive buffer first (a small one
 *  makes an answer the client does not read stop at the server). */
inline int connectTo(int port, int receiveBuffer = 0, const char *from = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from) {
        // Another loopback address as the client's: the server tells clients apart by address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 || bind(s, (sockaddr *)&local, sizeof local) != 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/** Something listens on the loopback port. */
inline bool accepts(int port) {
    int s = connectTo(port);
    if (s >= 0)
        close(s);
    return s >= 0;
}

/** Everything the peer sends until it closes; closed is false when the peer kept it open past the limit. */
inline std::string readToEnd(int s, bool *closed = nullptr, int limitMs = 30000) {
    std::string text;
    char buf[16384];
    if (closed)
        *closed = false;
    for (;;) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0)
            return text;
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) {
            if (closed)
                *closed = true;
            return text;
        }
        text.append(buf, (size_t)n);
    }
}

/** Reads into text until done(text) holds; false when the peer closes or sends nothing for limitMs first. */
inline bool readUntil(int s, std::string &text, const std::function<bool(const std::string &)> &done,
                      int limitMs = 20000) {
    char buf[16384];
    while (!done(text)) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0)
            return false;
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            return false;
        text.append(buf, (size_t)n);
    }
    return true;
}

inline bool sendBytes(int s, const std::string &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

} // namespace vrel::test
