/*
 * Wraps the BSD socket calls for TCP: creating listening and client sockets, accepting, closing
 * with or without a reset, TCP options and name resolution through getaddrinfo and getnameinfo.
 * Client connects are non-blocking and waited on with a bounded timeout; accepted and connected
 * sockets are handed back as InetAddress objects that own the descriptor. On failure most calls
 * close the descriptor while keeping errno, so callers see the original cause.
 */
#include "net/Net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "net/InetAddress.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"
#include "base/Error.hpp"

namespace vrel::Net {

namespace {

// Milliseconds connectTo waits for a non-blocking connect to finish.
constexpr int ConnectTimeout = 3000;

// Any version other than 4 or 6 throws IOException, e.g. 5.
int familyOf(int ipVersion) {
    if (ipVersion == 4)
        return AF_INET;
    if (ipVersion == 6)
        return AF_INET6;
    THROW(IOException, "Invalid IP-version '%d'", ipVersion);
}

bool setOption(int socket, int level, int name, int value) {
    return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

bool setCloseOnExec(int socket) { return fcntl(socket, F_SETFD, FD_CLOEXEC) == 0; }

bool setFionbio(int socket) {
    int on = 1;
    return ioctl(socket, FIONBIO, &on) == 0;
}

// Enables linger with the given time; 0 seconds makes close send a reset and drop unsent data.
bool setLinger(int socket, int seconds) {
    struct linger linger = {1, seconds};
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &linger, sizeof linger) == 0;
}

// close may overwrite errno; the caller still sees the failure that made it give up.
void closeKeepingError(int socket) {
    int error = errno;
    Net::close(socket);
    errno = error;
}

// Connects one resolved address within ConnectTimeout; the descriptor or -1.
int connectTo(const struct addrinfo *ai) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0)
        return -1;
    // Non-blocking before connect, so connect returns EINPROGRESS instead of waiting for the
    // handshake.
    if (!setCloseOnExec(fd) || !setFionbio(fd) || !setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) {
        closeKeepingError(fd);
        return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        closeKeepingError(fd);
        return -1;
    }
    // Writable means the connect has ended, either way; SO_ERROR below tells success from failure.
    if (!Descriptor::canWrite(fd, ConnectTimeout)) {
        Net::close(fd);
        errno = ETIMEDOUT;
        return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Net::close(fd);
        // When getsockopt itself failed, error is still 0 and its own errno is kept.
        errno = error ? error : errno;
        return -1;
    }
    return fd;
}

bool localAddress(int socket, sockaddr_storage &address, socklen_t &length) {
    length = sizeof address;
    return getsockname(socket, (struct sockaddr *)&address, &length) == 0;
}

} // namespace

int createServerSocket(ServerSocket &serverSocket) {
    struct addrinfo hints = {};
    // AI_PASSIVE with a null bind address yields the wildcard address; only the first result is
    // used.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_family = familyOf(serverSocket.getIPVersion());
    char port[16];
    snprintf(port, sizeof port, "%d", serverSocket.getPort());
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(serverSocket.getBindAddress(), port, &hints, &result);
    if (rc != 0) {
        Error::debug("Error: creating server socket -- %s\n", gai_strerror(rc));
        errno = EHOSTUNREACH;
        return -2;
    }
    int fd = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    bool ok = fd >= 0;
    // Failing to make the IPv6 socket IPv6-only is only logged; the socket is still bound and
    // listens.
    if (ok && result->ai_family == AF_INET6 && !setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        Error::debug("Warning: IPV6_V6ONLY failed -- %s\n", strerror(errno));
    // SO_REUSEPORT only when joining, so several listening sockets can share the port.
    ok = ok && (!serverSocket.isJoining() || setOption(fd, SOL_SOCKET, SO_REUSEPORT, 1));
    // The && chain stops at the first failing step, whose errno is what the caller gets.
    ok = ok && setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) && setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         setCloseOnExec(fd) && setNonBlocking(fd) && bind(fd, result->ai_addr, result->ai_addrlen) == 0 &&
         listen(fd, 1024) == 0;
    if (ok)
        serverSocket.setAddrSize((int)result->ai_addrlen);
    freeaddrinfo(result);
    if (!ok) {
        if (fd >= 0)
            closeKeepingError(fd);
        return -1;
    }
    return fd;
}

int createSocket(Socket &socket) {
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    char port[16];
    snprintf(port, sizeof port, "%d", socket.getPort());
    struct addrinfo *result = nullptr;
    if (getaddrinfo(socket.getHost(), port, &hints, &result) != 0) {
        errno = EHOSTUNREACH;
        return -2;
    }
    int fd = -1;
    const struct addrinfo *ai;
    // Addresses are tried in resolver order; the first that connects wins and leaves ai on it.
    for (ai = result; ai; ai = ai->ai_next) {
        fd = connectTo(ai);
        if (fd >= 0)
            break;
    }
    // Saved now, since the allocation and freeaddrinfo below may change errno; with no success it
    // holds the last attempt's failure and fd stays -1.
    int error = errno;
    std::unique_ptr<InetAddress> connection;
    if (fd >= 0) {
        try {
            connection = std::make_unique<InetAddress>(socket.getPort(), fd, ai->ai_addr, ai->ai_addrlen, true);
        } catch (...) {
            // If the InetAddress cannot be made, the descriptor and the address list are released
            // before the exception goes on.
            Net::close(fd);
            freeaddrinfo(result);
            throw;
        }
    }
    freeaddrinfo(result);
    if (connection)
        socket.setInetAddress(std::move(connection));
    errno = error;
    return fd;
}

std::unique_ptr<InetAddress> accept(ServerSocket &serverSocket) {
    sockaddr_storage address;
    // A recorded size of 0, or one larger than the storage, falls back to the full
    // sockaddr_storage.
    socklen_t length = (socklen_t)serverSocket.getAddrSize();
    if (length == 0 || length > sizeof address)
        length = sizeof address;
    int fd;
    // Close-on-exec and non-blocking from the accept on: two system calls fewer per connection.
    do
        fd = ::accept4(serverSocket.getSocket(), (struct sockaddr *)&address, &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (fd == -1 && errno == EINTR);
    // On a non-blocking listener an empty queue fails with EAGAIN and gives null, like any other
    // failure.
    if (fd < 0)
        return nullptr;
    if (!setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1)) {
        closeKeepingError(fd);
        return nullptr;
    }
    try {
        return std::make_unique<InetAddress>(serverSocket.getPort(), fd, (struct sockaddr *)&address, length, false);
    } catch (...) {
        closeKeepingError(fd);
        throw;
    }
}

bool shutdown(int socket, int how) { return ::shutdown(socket, how) == 0; }

bool close(int socket) {
    int rc;
    do
        rc = ::close(socket);
    while (rc == -1 && errno == EINTR);
    return rc == 0;
}

bool abort(int socket) {
    // The reset follows from zero linger; a failure to set it is ignored and the close still
    // happens.
    setLinger(socket, 0);
    return Net::close(socket);
}

bool lingerClose(int socket) {
    // Two seconds of linger, then the sending side is shut so the peer sees the end of data.
    setLinger(socket, 2);
    bool shut = ::shutdown(socket, SHUT_WR) == 0;
    int rc;
    do
        rc = ::close(socket);
    while (rc == -1 && (errno == EINTR || (shut && errno == EAGAIN)));
    return rc == 0;
}

bool setLingerClose(int socket) { return setLinger(socket, 2); }

bool setNonBlocking(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    return flags != -1 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setBlocking(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    return flags != -1 && fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool setNoDelay(int socket, bool on) { return setOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool cork(int socket) {
    // No-delay goes off first so the cork holds partial frames; uncork reverses both, and the
    // cleared cork sends what was held.
    return setOption(socket, IPPROTO_TCP, TCP_NODELAY, 0) && setOption(socket, IPPROTO_TCP, TCP_CORK, 1);
}

bool uncork(int socket) {
    return setOption(socket, IPPROTO_TCP, TCP_CORK, 0) && setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

int getNameInfo(const struct sockaddr *address, socklen_t length, char *buffer, size_t size) {
    // No flags: getnameinfo may do a reverse lookup and falls back to numeric text when there is
    // no name.
    return getnameinfo(address, length, buffer, (socklen_t)size, nullptr, 0, 0);
}

int getAddrInfo(const struct sockaddr *address, socklen_t length, char *buffer, size_t size) {
    return getnameinfo(address, length, buffer, (socklen_t)size, nullptr, 0, NI_NUMERICHOST);
}

int getRemotePort(const struct sockaddr *address, socklen_t length, char *buffer, size_t size) {
    // Puts only the numeric port into buffer; no host text is asked for.
    return getnameinfo(address, length, nullptr, 0, buffer, (socklen_t)size, NI_NUMERICSERV);
}

int getLocalAddrInfo(int socket, char *buffer, size_t size) {
    sockaddr_storage address;
    socklen_t length;
    if (!localAddress(socket, address, length))
        return EAI_SYSTEM;
    return getAddrInfo((struct sockaddr *)&address, length, buffer, size);
}

int getLocalNameInfo(int socket, char *buffer, size_t size) {
    sockaddr_storage address;
    socklen_t length;
    if (!localAddress(socket, address, length))
        return EAI_SYSTEM;
    // NI_NAMEREQD fails instead of giving numeric text; the machine's own host name then stands in
    // and the call counts as success.
    int rc = getnameinfo((struct sockaddr *)&address, length, buffer, (socklen_t)size, nullptr, 0, NI_NAMEREQD);
    if (rc != 0 && getHostName(buffer, (int)size) == 0)
        rc = 0;
    return rc;
}

int getLocalPort(int socket) {
    sockaddr_storage address;
    socklen_t length;
    if (!localAddress(socket, address, length))
        return -1;
    return getPort((struct sockaddr *)&address);
}

int getPort(const struct sockaddr *address) {
    if (!address)
        return -1;
    if (address->sa_family == AF_INET)
        return ntohs(((const struct sockaddr_in *)address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(((const struct sockaddr_in6 *)address)->sin6_port);
    return -1;
}

int getIPVersion(const struct sockaddr *address) {
    if (!address)
        return -1;
    return address->sa_family == AF_INET ? 4 : address->sa_family == AF_INET6 ? 6 : -1;
}

int getHostName(char *buffer, int size) {
    if (!buffer || size < 0) {
        errno = EINVAL;
        return -1;
    }
    return gethostname(buffer, (size_t)size);
}

namespace {

// Counts the TCP addresses of host for which match is true; 0 when it does not resolve.
template <typename Match>
int countAddresses(const char *host, Match match) {
    if (!host)
        return 0;
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *result = nullptr;
    // No port is asked for; only the address list matters.
    if (getaddrinfo(host, nullptr, &hints, &result) != 0)
        return 0;
    int count = 0;
    for (struct addrinfo *ai = result; ai; ai = ai->ai_next)
        if (match(ai->ai_family))
            count++;
    freeaddrinfo(result);
    return count;
}

} // namespace

int resolve(const char *host) {
    return countAddresses(host, [](int) { return true; });
}

int vresolve(const char *host, int version) {
    bool four = familyOf(version) == AF_INET;
    // Version 4 counts IPv4 addresses, version 6 counts every address that is not IPv4; other
    // versions throw from familyOf.
    return countAddresses(host, [four](int family) { return four == (family == AF_INET); });
}

char *getAddressOfHost(const char *host, int version, char *buffer, size_t size) {
    if (!host || !buffer || size == 0)
        return nullptr;
    int family = familyOf(version);
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0) {
        snprintf(buffer, size, "%s", gai_strerror(rc));
        return nullptr;
    }
    char *found = nullptr;
    // Stops at the first address of the family that prints; buffer then holds its numeric text.
    for (struct addrinfo *ai = result; ai && !found; ai = ai->ai_next)
        if (ai->ai_family == family && getAddrInfo(ai->ai_addr, ai->ai_addrlen, buffer, size) == 0)
            found = buffer;
    freeaddrinfo(result);
    if (!found)
        snprintf(buffer, size, "%s", gai_strerror(EAI_FAMILY));
    return found;
}

bool isAddress(const char *host) noexcept {
    // Big enough for either family's binary address; only the return codes are used.
    unsigned char buffer[sizeof(struct in6_addr)];
    return host && (inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1);
}

bool isHostNameOrAddress(const char *host) noexcept {
    if (!host || !*host)
        return false;
    if (isAddress(host))
        return true;
    size_t length = strlen(host);
    // The length check counts a trailing dot too.
    if (length > 253)
        return false;
    for (const char *label = host;;) {
        const char *end = strchr(label, '.');
        size_t n = end ? (size_t)(end - label) : strlen(label);
        // An empty label fails here, e.g. "a..b" or a leading dot, as does "-a" or "a-".
        if (n < 1 || n > 63 || label[0] == '-' || label[n - 1] == '-')
            return false;
        for (size_t i = 0; i < n; i++) {
            char c = label[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
        }
        if (!end)
            return true;
        label = end + 1;
        // "example.com." passes; a dot with nothing after it is the end of the name.
        if (!*label) // a fully qualified name's final dot
            return true;
    }
}

bool isSocket(int socket) {
    struct stat st;
    return fstat(socket, &st) == 0 && S_ISSOCK(st.st_mode);
}

long unacknowledged(int socket) {
    int queued = 0;
    // TIOCOUTQ reports the send queue the kernel holds for the socket; -1 when the ioctl fails.
    return ioctl(socket, TIOCOUTQ, &queued) == 0 ? (long)queued : -1;
}

} // namespace vrel::Net
