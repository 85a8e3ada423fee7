#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "../support/Loopback.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "ssl/SSLConnection.hpp"
#include "util/Arena.hpp"

using namespace vrel;
using vrel::test::Loopback;
using vrel::test::receiveAll;
using vrel::test::sendAll;

TEST(InetAddress, KeepAliveCount) {
    Loopback link;
    InetAddress &connection = *link.server;
    EXPECT_EQ(connection.getKeepAlive(), 100);
    EXPECT_EQ(connection.setKeepAlive(true), 99);
    EXPECT_EQ(connection.getKeepAlive(), 99);
    EXPECT_EQ(connection.setKeepAlive(false), 0);
    EXPECT_EQ(connection.getKeepAlive(), 0);
}

TEST(InetAddress, AddressesAndPorts) {
    Loopback link;
    InetAddress &server = *link.server, &client = *link.client->getInetAddress();
    int listening = Net::getLocalPort(link.listener.getSocket());
    EXPECT_FALSE(server.isClient());
    EXPECT_TRUE(client.isClient());
    EXPECT_STREQ(server.getRemoteHostAddress(), "127.0.0.1");
    EXPECT_FALSE(server.getEnableLookups());
    EXPECT_STREQ(server.getRemoteHostName(), server.getRemoteHostAddress()) << "lookups off: the numeric address";
    EXPECT_EQ(server.getRemoteHostPort(), Net::getLocalPort(link.clientFd()));
    EXPECT_STREQ(server.getLocalHostAddress(), "127.0.0.1");
    EXPECT_STREQ(server.getLocalHostName(), "127.0.0.1");
    EXPECT_EQ(server.getLocalHostPort(), server.getPort()) << "an accepted connection gives the listening port field";
    EXPECT_EQ(server.getVersion(), 4);

    EXPECT_EQ(client.getRemoteHostPort(), listening);
    EXPECT_EQ(client.getLocalHostPort(), Net::getLocalPort(link.clientFd()));
    EXPECT_TRUE(client.getEnableLookups()) << "a client socket resolves names";
    EXPECT_GT(strlen(client.getRemoteHostName()), 0u);
    EXPECT_GT(strlen(client.getLocalHostName()), 0u);
}

TEST(InetAddress, StreamsFollowTheBlockingState) {
    Loopback link;
    InetAddress &connection = *link.server;
    EXPECT_TRUE(connection.isBlocking());
    connection.setNonBlocking();
    InputStream &in = connection.getInputStream();
    OutputStream &out = connection.getOutputStream();
    EXPECT_EQ(in.getTimeout(), 0);
    EXPECT_EQ(out.getTimeout(), 0);
    connection.setBlocking();
    EXPECT_EQ(in.getTimeout(), 3000);
    EXPECT_EQ(out.getTimeout(), 3000);
    EXPECT_EQ(&connection.getInputStream(), &in) << "made once per request";
    EXPECT_EQ(in.getTransport(), nullptr);
    EXPECT_FALSE(connection.isSecure());
    EXPECT_TRUE(raises<AssertException>([&] { connection.setSSL(nullptr); }, "ssl"));
}

TEST(InetAddress, ReleaseDropsTheRequestAndKeepsTheConnection) {
    Loopback link;
    InetAddress &connection = *link.server;
    connection.setKeepAlive(true);
    // What the request made in the arena and holds elsewhere is given back at release.
    int freed = 0;
    connection.getArena()->addCleanup([](void *count) noexcept { ++*static_cast<int *>(count); }, &freed);

    sendAll(link.clientFd(), "GET /1 HTTP/1.1\r\n\r\n");
    InputStream &in = connection.getInputStream();
    char *buffer;
    Descriptor::canRead(connection.getSocket(), 3000);
    EXPECT_EQ(in.hasRequest(&buffer), 19);
    OutputStream &out = connection.getOutputStream();
    EXPECT_TRUE(out.startCompress(6)) << "compression state outside the arena, let go at release";
    out.print("compressed");

    connection.release();
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(connection.getKeepAlive(), 99);
    EXPECT_EQ(connection.getSocket(), link.serverFd());
    InputStream &fresh = connection.getInputStream();
    EXPECT_EQ(fresh.buffered(), 0) << "a new stream for the next request";
    EXPECT_FALSE(connection.getOutputStream().isCompressed());

    sendAll(link.clientFd(), "GET /2 HTTP/1.1\r\n\r\n");
    Descriptor::canRead(connection.getSocket(), 3000);
    EXPECT_EQ(fresh.hasRequest(&buffer), 19);
    EXPECT_EQ(std::string(buffer, 19), "GET /2 HTTP/1.1\r\n\r\n");
    connection.getOutputStream().print("answer");
    connection.getOutputStream().flush();
    EXPECT_EQ(vrel::test::receive(link.clientFd(), 6), "answer");
    EXPECT_EQ(freed, 1);
}

TEST(InetAddress, ReleaseCarriesTheBytesSentBehindTheRequest) {
    Loopback link;
    InetAddress &connection = *link.server;
    connection.setNonBlocking();
    const std::string first = "POST /1 HTTP/1.1\r\nContent-Length: 4\r\n\r\n", second = "GET /2 HTTP/1.1\r\n\r\n";
    sendAll(link.clientFd(), first + "body" + second + "GET /3 HTT");
    char *buffer;
    Descriptor::canRead(connection.getSocket(), 3000);
    ASSERT_EQ(connection.getInputStream().hasRequest(&buffer), (int)first.size());
    char body[4];
    EXPECT_EQ(connection.getInputStream().readBytes(body, sizeof body), 4);

    connection.release();
    connection.release(); // no stream was made in between: the bytes stay
    InputStream &next = connection.getInputStream();
    EXPECT_EQ(next.buffered(), (int)(second.size() + 10));
    EXPECT_EQ(next.hasRequest(&buffer), (int)second.size()) << "found without a read";
    EXPECT_EQ(std::string(buffer, second.size()), second);

    connection.release();
    InputStream &third = connection.getInputStream();
    EXPECT_EQ(third.unread(), "GET /3 HTT");
    EXPECT_EQ(third.hasRequest(&buffer), 0) << "not all there yet";
    sendAll(link.clientFd(), "P/1.1\r\n\r\n");
    Descriptor::canRead(connection.getSocket(), 3000);
    EXPECT_EQ(third.hasRequest(&buffer), 19);
    EXPECT_EQ(std::string(buffer, 19), "GET /3 HTTP/1.1\r\n\r\n");

    connection.release();
    EXPECT_EQ(connection.getInputStream().buffered(), 0) << "nothing was sent behind the last request";
}

TEST(InetAddress, FreeClosesGracefullyAndAbortResets) {
    {
        Loopback link;
        link.server->getOutputStream().print("goodbye");
        link.server->getOutputStream().flush();
        InetAddress::free(std::move(link.server));
        EXPECT_EQ(link.server, nullptr);
        EXPECT_EQ(receiveAll(link.clientFd()), "goodbye") << "then end of file";
    }
    {
        Loopback link;
        link.server->getOutputStream().print("dropped"); // buffered, never flushed
        InetAddress::abort(std::move(link.server));
        EXPECT_EQ(link.server, nullptr);
        char buffer[16];
        EXPECT_TRUE(Descriptor::canRead(link.clientFd(), 5000));
        EXPECT_EQ(Descriptor::read(link.clientFd(), buffer, sizeof buffer, 3000), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
    EXPECT_TRUE(raises<AssertException>([&] { InetAddress::free(nullptr); }, "I"));
    EXPECT_TRUE(raises<AssertException>([&] { InetAddress::abort(nullptr); }, "I"));
}

TEST(InetAddress, ClientSocketStreams) {
    Loopback link;
    Socket &client = *link.client;
    OutputStream &out = client.getOutputStream();
    EXPECT_EQ(out.getBufferSize(), Socket::BufferSize);
    EXPECT_EQ(&client.getInputStream(), &client.getInetAddress()->getInputStream());
    out.print("unsent");
    EXPECT_FALSE(client.isClosed());
    link.client.reset(); // sends what is buffered, then closes
    EXPECT_EQ(receiveAll(link.serverFd()), "unsent");

    Loopback broken;
    broken.server.reset();
    std::string data(100000, 'x');
    for (int i = 0; i < 50 && !broken.client->isClosed(); i++) {
        broken.client->getOutputStream().write(data.data(), data.size());
        broken.client->getOutputStream().flush();
    }
    EXPECT_TRUE(broken.client->isClosed()) << "a stream failed";
    EXPECT_TRUE(broken.client->isClosed()) << "and stays so";
}
