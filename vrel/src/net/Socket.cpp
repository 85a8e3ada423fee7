#include "net/Socket.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "ssl/SSLConnection.hpp"

namespace vrel {

Socket::Socket(const char *host, int port, bool secure) {
    VREL_ASSERT(host);
    VREL_ASSERT(port >= 0);
    port_ = port;
    host_ = host;
    if (Net::createSocket(*this) < 0)
        THROW(IOException, "%s", strerror(errno));
    if (secure) {
        try {
            starttls();
        } catch (...) {
            release(false);
            throw;
        }
    }
}

Socket::~Socket() { release(false); }

void Socket::release(bool reset) noexcept {
    ssl_.reset();
    if (endpoint_.socket >= 0) {
        if (reset) {
            Net::abort(endpoint_.socket);
        } else {
            Net::shutdown(endpoint_.socket, SHUT_RDWR);
            Net::close(endpoint_.socket);
        }
        endpoint_.socket = -1;
    }
}

void Socket::starttls() {
    if (ssl_)
        return;
    // Bound before the handshake, so a failed handshake is freed with the socket.
    ssl_ = std::make_unique<SSLConnection>(endpoint_.socket, host_.c_str());
    ssl_->connect(host_.c_str());
}

void Socket::abort() noexcept { release(true); }

bool Socket::shutdownRead() noexcept { return Net::shutdown(endpoint_.socket, SHUT_RD); }

bool Socket::shutdownWrite() noexcept { return Net::shutdown(endpoint_.socket, SHUT_WR); }

bool Socket::canRead(int milliseconds) const noexcept { return Net::canRead(endpoint_.socket, milliseconds); }

bool Socket::canWrite(int milliseconds) const noexcept { return Net::canWrite(endpoint_.socket, milliseconds); }

char *Socket::localhost(char *result, int size) {
    VREL_ASSERT(result);
    if (Net::getHostName(result, size) != 0) {
        if (size > 0)
            snprintf(result, (size_t)size, "%s", strerror(errno));
        return nullptr;
    }
    return result;
}

bool Socket::resolve(const char *hostname) {
    VREL_ASSERT(hostname);
    return Net::resolve(hostname) > 0;
}

bool Socket::vresolve(const char *hostname, int version) {
    VREL_ASSERT(hostname);
    return Net::vresolve(hostname, version) > 0;
}

char *Socket::ip4(const char *hostname, char *result, int size) {
    VREL_ASSERT(hostname);
    VREL_ASSERT(result);
    return Net::getAddressOfHost(hostname, 4, result, size > 0 ? (size_t)size : 0);
}

char *Socket::ip6(const char *hostname, char *result, int size) {
    VREL_ASSERT(hostname);
    VREL_ASSERT(result);
    return Net::getAddressOfHost(hostname, 6, result, size > 0 ? (size_t)size : 0);
}

} // namespace vrel
