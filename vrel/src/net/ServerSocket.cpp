/*
 * Wraps a listening descriptor made by Net::createServerSocket from this object's own settings.
 * The closed_ flag guards every later use: close() releases the descriptor only once, and accept()
 * and hasConnection() report nothing after it.
 */
#include "net/ServerSocket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"

namespace vrel {

ServerSocket::ServerSocket(int port, const char *bindAddress, int ipVersion, bool joining)
    : port_(port), joining_(joining), ipVersion_(ipVersion), bindAddress_(bindAddress ? bindAddress : "") {
    VREL_ASSERT(ipVersion == 4 || ipVersion == 6);
    // Net::createServerSocket is handed this object, so every field it may read is set in the
    // initializer list before it runs.
    socket_ = Net::createServerSocket(*this);
    if (socket_ < 0) {
        closed_ = true;
        THROW(IOException, "Creating a serversocket at port %d -- %s", port, strerror(errno));
    }
}

ServerSocket::~ServerSocket() { close(); }

void ServerSocket::close() noexcept {
    if (!closed_) {
        closed_ = true;
        Net::close(socket_);
    }
}

std::unique_ptr<InetAddress> ServerSocket::accept() { return closed_ ? nullptr : Net::accept(*this); }

void ServerSocket::share() {
    int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        THROW(IOException, "Sharing the serversocket at port %d -- %s", port_, strerror(errno));
}

// A zero timeout turns the readiness check into a poll that does not wait.
bool ServerSocket::hasConnection() const noexcept { return !closed_ && Descriptor::canRead(socket_, 0); }

} // namespace vrel
