#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "../support/Loopback.hpp"
#include "../support/TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/FileCache.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"

using namespace vrel;
using vrel::test::receiveAll;
using vrel::test::TempDir;
using vrel::test::writeFile;

namespace {

// A listening socket on a free loopback port.
struct Listener {
    ServerSocket server{0, "127.0.0.1", 4};
    int port() const { return Net::getLocalPort(server.getSocket()); }
    // Waits for and accepts one connection.
    std::unique_ptr<InetAddress> accept() {
        EXPECT_TRUE(Descriptor::canRead(server.getSocket(), 5000));
        auto connection = server.accept();
        EXPECT_TRUE(connection);
        return connection;
    }
};

// A port on which nothing listens, held so that no one else takes it meanwhile.
struct ClosedPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    ClosedPort() {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        port = Net::getLocalPort(fd);
    }
    ~ClosedPort() { close(fd); }
};

} // namespace

TEST(Socket, ConnectAcceptAndExchange) {
    Listener listener;
    EXPECT_FALSE(listener.server.hasConnection());
    Socket client("localhost", listener.port(), false);
    EXPECT_TRUE(client.getInetAddress()->isClient());
    EXPECT_EQ(client.getPort(), listener.port());
    EXPECT_STREQ(client.getHost(), "localhost");
    EXPECT_EQ(client.getSSL(), nullptr);
    auto peer = listener.accept();
    EXPECT_FALSE(peer->isClient());
    EXPECT_EQ(peer->getPort(), 0) << "the server socket's port";
    EXPECT_EQ(Net::getIPVersion(peer->getAddress()), 4);
    char text[64];
    EXPECT_EQ(Net::getAddrInfo(peer->getAddress(), peer->getAddressLength(), text, sizeof text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(Net::getRemotePort(peer->getAddress(), peer->getAddressLength(), text, sizeof text), 0);
    EXPECT_EQ(atoi(text), Net::getLocalPort(client.getSocket()));
    EXPECT_EQ(Net::getLocalAddrInfo(peer->getSocket(), text, sizeof text), 0);
    EXPECT_STREQ(text, "127.0.0.1");

    for (int fd : {client.getSocket(), peer->getSocket()}) {
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        EXPECT_TRUE(nodelay);
        EXPECT_TRUE(Net::isSocket(fd));
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_FALSE(Net::isSocket(pipeFds[0]));
    close(pipeFds[0]);
    close(pipeFds[1]);

    EXPECT_EQ(Descriptor::write(client.getSocket(), "ping", 4, 3000), 4);
    char buffer[16];
    EXPECT_EQ(Descriptor::read(peer->getSocket(), buffer, sizeof buffer, 3000), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    struct iovec parts[2] = {{(void *)"po", 2}, {(void *)"ng", 2}};
    EXPECT_EQ(Descriptor::writev(peer->getSocket(), parts, 2, 3000), 4);
    EXPECT_EQ(Descriptor::writev(peer->getSocket(), parts, 0, 3000), 0);
    EXPECT_TRUE(client.canRead(3000));
    EXPECT_EQ(Descriptor::read(client.getSocket(), buffer, sizeof buffer, 3000), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST(Socket, ReadWithoutDataGivesZeroWithEagain) {
    Listener listener;
    Socket client("127.0.0.1", listener.port(), false);
    auto peer = listener.accept();
    char buffer[8];
    for (int timeout : {0, 200}) {
        errno = 0;
        EXPECT_EQ(Descriptor::read(peer->getSocket(), buffer, sizeof buffer, timeout), 0) << timeout;
        EXPECT_EQ(errno, EAGAIN) << timeout;
    }
    EXPECT_EQ(Descriptor::read(peer->getSocket(), buffer, 0, 100), 0);
    EXPECT_FALSE(Descriptor::canRead(peer->getSocket(), 0));
    EXPECT_TRUE(Descriptor::canWrite(peer->getSocket(), 0));
}

TEST(Socket, GracefulCloseDeliversAndAbortResets) {
    Listener listener;
    {
        Socket client("127.0.0.1", listener.port(), false);
        EXPECT_EQ(Descriptor::write(client.getSocket(), "bye", 3, 3000), 3);
    }
    auto graceful = listener.accept();
    EXPECT_EQ(receiveAll(graceful->getSocket()), "bye") << "then end of file";

    Socket client("127.0.0.1", listener.port(), false);
    auto reset = listener.accept();
    client.abort();
    EXPECT_EQ(client.getSocket(), -1);
    char buffer[8];
    EXPECT_TRUE(Descriptor::canRead(reset->getSocket(), 5000));
    EXPECT_EQ(Descriptor::read(reset->getSocket(), buffer, sizeof buffer, 3000), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(Socket, ConnectFailures) {
    ClosedPort closed;
    try {
        Socket client("127.0.0.1", closed.port, false);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_STREQ(e.message(), strerror(ECONNREFUSED));
    }
    try {
        Socket client("no-such-host.invalid", 80, false);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_STREQ(e.message(), strerror(EHOSTUNREACH));
    }
    try {
        Socket client(nullptr, 80, false);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "host");
    }
    EXPECT_THROW(Socket("localhost", -1, false), AssertException);
}

TEST(Socket, ConnectTriesTheNextAddress) {
    // localhost may resolve to ::1 before 127.0.0.1; a listener on the IPv4 address only is still reached.
    Listener listener;
    Socket client("localhost", listener.port(), false);
    EXPECT_EQ(client.getInetAddress()->getVersion(), 4);
    listener.accept();
}

TEST(ServerSocket, CreationCloseAndArguments) {
    try {
        ServerSocket bad(0, "127.0.0.1", 5);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "ipVersion == 4 || ipVersion == 6");
    }
    Listener taken;
    try {
        ServerSocket clash(taken.port(), "127.0.0.1", 4);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_EQ(std::string(e.message()),
                  "Creating a serversocket at port " + std::to_string(taken.port()) + " -- " + strerror(EADDRINUSE));
    }
    EXPECT_THROW(ServerSocket(0, "no-such-host.invalid", 4), IOException);

    ServerSocket server(0, "127.0.0.1", 4);
    EXPECT_EQ(server.getAddrSize(), (int)sizeof(sockaddr_in));
    EXPECT_STREQ(server.getBindAddress(), "127.0.0.1");
    EXPECT_EQ(server.getConnectionTimeout(), 3000);
    EXPECT_FALSE(server.isSecure());
    int port = Net::getLocalPort(server.getSocket());
    Socket client("127.0.0.1", port, false);
    EXPECT_TRUE(Descriptor::canRead(server.getSocket(), 5000));
    server.close();
    EXPECT_FALSE(server.hasConnection());
    EXPECT_FALSE(server.accept()) << "a closed server socket accepts nothing";
}

TEST(ServerSocket, Ipv6ListenerTakesOnlyIpv6Clients) {
    std::unique_ptr<ServerSocket> server;
    try {
        server = std::make_unique<ServerSocket>(0, "::", 6);
    } catch (const IOException &) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    int port = Net::getLocalPort(server->getSocket());
    EXPECT_THROW(Socket("127.0.0.1", port, false), IOException);
    try {
        Socket client("::1", port, false);
        EXPECT_TRUE(Descriptor::canRead(server->getSocket(), 5000));
        auto connection = server->accept();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->getVersion(), 6);
    } catch (const IOException &e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.message();
    }
}

TEST(Net, CorkingAndLinger) {
    Listener listener;
    Socket client("127.0.0.1", listener.port(), false);
    int fd = client.getSocket();
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        getsockopt(fd, level, name, &value, &len);
        return value;
    };
    EXPECT_TRUE(Net::cork(fd));
    EXPECT_EQ(option(IPPROTO_TCP, TCP_CORK), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_TRUE(Net::uncork(fd));
    EXPECT_EQ(option(IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(Net::setLingerClose(fd));
    struct linger linger;
    socklen_t len = sizeof linger;
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, &len);
    EXPECT_EQ(linger.l_onoff, 1);
    EXPECT_EQ(linger.l_linger, 2);
    EXPECT_TRUE(Net::setBlocking(fd));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(Net::setNonBlocking(fd));

    auto peer = listener.accept();
    EXPECT_EQ(Descriptor::write(peer->getSocket(), "x", 1, 3000), 1);
    // On a second descriptor of the socket: the connection closes its own.
    EXPECT_TRUE(Net::lingerClose(dup(peer->getSocket())));
    EXPECT_EQ(receiveAll(fd), "x");
}

TEST(Net, NamesAndResolution) {
    EXPECT_GT(Net::resolve("localhost"), 0);
    EXPECT_EQ(Net::resolve("no-such-host.invalid"), 0);
    EXPECT_TRUE(Socket::resolve("127.0.0.1"));
    EXPECT_TRUE(Socket::vresolve("127.0.0.1", 4));
    EXPECT_FALSE(Socket::vresolve("127.0.0.1", 6));
    try {
        Net::vresolve("localhost", 5);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_STREQ(e.message(), "Invalid IP-version '5'");
    }
    char buffer[256];
    EXPECT_STREQ(Socket::ip4("127.0.0.1", buffer, sizeof buffer), "127.0.0.1");
    EXPECT_EQ(Socket::ip6("127.0.0.1", buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, gai_strerror(EAI_FAMILY));
    EXPECT_EQ(Socket::ip4("no-such-host.invalid", buffer, sizeof buffer), nullptr);
    EXPECT_GT(strlen(buffer), 0u);
    try {
        Socket::ip4(nullptr, buffer, sizeof buffer);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "hostname");
    }
    char host[256];
    ASSERT_NE(Socket::localhost(host, sizeof host), nullptr);
    EXPECT_EQ(Net::getHostName(host, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Net, SendFiles) {
    TempDir dir;
    std::string content;
    for (int i = 0; content.size() < 200000; i++)
        content += std::to_string(i) + ",";
    writeFile(dir.file("data"), content);
    writeFile(dir.file("empty"), "");

    for (bool whole : {false, true}) {
        Listener listener;
        Socket client("127.0.0.1", listener.port(), false);
        std::unique_ptr<InetAddress> peer = listener.accept();
        std::string received;
        std::thread reader([&] { received = receiveAll(client.getSocket()); });
        if (whole) {
            EXPECT_EQ(Descriptor::sendfileb(dir.file("data").c_str(), peer->getSocket()), (ssize_t)content.size());
        } else {
            off_t offset = 0;
            while (offset < (off_t)content.size()) {
                ssize_t n = Descriptor::sendfile(peer->getSocket(), dir.file("data").c_str(), &offset, 65536);
                ASSERT_GE(n, 0);
                if (n == 0)
                    Descriptor::canWrite(peer->getSocket(), 3000);
            }
            EXPECT_EQ(offset, (off_t)content.size());
        }
        InetAddress::free(std::move(peer));
        reader.join();
        EXPECT_EQ(received, content) << (whole ? "sendfileb" : "sendfile");
    }
    off_t offset = 0;
    EXPECT_EQ(Descriptor::sendfile(1, dir.file("missing").c_str(), &offset, 10), -1);
    EXPECT_EQ(Descriptor::sendfileb(dir.file("empty").c_str(), 1), 0);
    EXPECT_EQ(Descriptor::sendfileb(dir.file("missing").c_str(), 1), -1);
    FileCache::free();
}
