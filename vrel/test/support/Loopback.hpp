#pragma once
// Helpers of the stream and connection tests: a TCP connection on loopback (a client Socket and the
// connection the listening side accepted), raw reads and writes on a descriptor, and gzip decoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Gzip.hpp"
#include "TestSupport.hpp"
#include "io/Descriptor.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"

namespace vrel::test {

/** Writes all of text, waiting for room as long as it takes. */
inline bool sendAll(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = Descriptor::write(fd, text.data() + done, text.size() - done, 5000);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

/** Everything until the peer closes (or nothing comes for 5 s). */
inline std::string receiveAll(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = Descriptor::read(fd, buffer, sizeof buffer, 5000)) > 0)
        text.append(buffer, (size_t)n);
    return text;
}

/** Exactly size bytes, or fewer when the peer closes or stalls for 5 s. */
inline std::string receive(int fd, size_t size) {
    std::string text;
    char buffer[65536];
    while (text.size() < size) {
        ssize_t n = Descriptor::read(fd, buffer, std::min(sizeof buffer, size - text.size()), 5000);
        if (n <= 0)
            break;
        text.append(buffer, (size_t)n);
    }
    return text;
}

/** A connected pair on 127.0.0.1: client is the Socket that connected, server the accepted connection. */
struct Loopback {
    ServerSocket listener{0, "127.0.0.1", 4};
    std::unique_ptr<Socket> client;
    std::unique_ptr<InetAddress> server;

    Loopback() {
        client = std::make_unique<Socket>("127.0.0.1", Net::getLocalPort(listener.getSocket()), false);
        EXPECT_TRUE(Descriptor::canRead(listener.getSocket(), 5000));
        server = listener.accept();
        EXPECT_TRUE(server);
    }
    int clientFd() const { return client->getSocket(); }
    int serverFd() const { return server->getSocket(); }
};


/** Text that compresses a little, like a page: numbers and words. */
inline std::string sampleText(size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; i++)
        text += std::to_string(i * 2654435761u % 100000) + (i % 7 ? " status ok;" : "\n");
    text.resize(size);
    return text;
}

} // namespace vrel::test
