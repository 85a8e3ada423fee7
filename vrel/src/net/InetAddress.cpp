/*
 * Wraps one connected TCP socket with its TLS state, both streams and a per-request arena, and
 * takes it through its lifetime. The streams are made lazily in the arena and follow the current
 * blocking mode and TLS transport, so setBlocking, setNonBlocking and setSSL also update streams
 * that already exist. release and shutdownOutput empty the arena through dropRequest, and every
 * pointer into it is nulled so the next request allocates afresh. close is idempotent, so the
 * destructor after free or abort does nothing more.
 */
#include "net/InetAddress.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/Net.hpp"
#include "ssl/SSLConnection.hpp"
#include "util/Arena.hpp"

namespace vrel {

InetAddress::InetAddress(int port, int descriptor, const struct sockaddr *address, socklen_t length, bool client)
    : port_(port), descriptor_(descriptor), client_(client), arena_(std::make_unique<Arena>()) {
    // The peer address is copied into address_, so the caller's sockaddr need not outlive the
    // constructor.
    VREL_ASSERT(address);
    // Clamping to sockaddr_storage keeps the memcpy in bounds; the zero-initialised remainder of
    // address_ stays zero.
    addressLength_ = std::min<socklen_t>(length, sizeof address_);
    memcpy(&address_, address, addressLength_);
}

InetAddress::~InetAddress() { close(false); }

void InetAddress::free(std::unique_ptr<InetAddress> I) {
    VREL_ASSERT(I);
    I->close(false);
}

void InetAddress::abort(std::unique_ptr<InetAddress> I) {
    VREL_ASSERT(I);
    I->close(true);
}

void InetAddress::close(bool reset) noexcept {
    // Already closed by free or abort: the destructor's call stops here.
    if (descriptor_ < 0)
        return;
    // The TLS state goes before the descriptor is shut down or closed.
    ssl_.reset();
    dropRequest();
    if (reset) {
        Net::abort(descriptor_);
    } else {
        Net::shutdown(descriptor_, SHUT_RDWR);
        Net::close(descriptor_);
    }
    // Marks the connection closed, so later calls to close return at once.
    descriptor_ = -1;
}

bool InetAddress::lowerSocket(int below) noexcept {
    // Only a fresh connection may move: streams and TLS state hold the old descriptor number.
    if (descriptor_ < 0 || ssl_ || input_ || output_)
        return false;
    // F_DUPFD_CLOEXEC with 0 takes the lowest free descriptor; while the old one is still open the
    // result can never equal it.
    int moved = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0); // the same socket, its options and flags
    if (moved < 0)
        return false;
    // No gain unless the copy is both under the limit and lower than the current one, e.g.
    // descriptor 900 moves to 12 when below is 1024.
    if (moved >= below || moved > descriptor_) {
        Net::close(moved);
        return false;
    }
    Net::close(descriptor_);
    descriptor_ = moved;
    return true;
}

// Everything of the request lives in the arena; what holds memory elsewhere (the response's pages and
// file map, the output stream's compressor) is let go before the arena is emptied: the output stream
// here, the rest by the cleanups it registered in the arena.
void InetAddress::dropRequest() noexcept {
    // The stream lives in arena memory, so its destructor is run by hand and its storage is
    // reclaimed when the arena is emptied.
    if (output_)
        output_->~OutputStream();
    output_ = nullptr;
    input_ = nullptr;
    // These texts point into the arena; nulling them makes text() allocate again after the arena
    // is freed.
    localHost_ = remoteHost_ = localAddress_ = remoteAddress_ = nullptr;
    arena_->free();
}

void InetAddress::release() {
    if (input_)
        carried_ = input_->unread();
    dropRequest();
}

void InetAddress::shutdownOutput() noexcept {
    if (descriptor_ < 0)
        return;
    dropRequest(); // the streams read and write through the TLS state: they go first
    carried_.clear();
    ssl_.reset();
    Net::shutdown(descriptor_, SHUT_WR);
}

InputStream &InetAddress::getInputStream() {
    if (!input_) {
        input_ = InputStream::alloc(arena_.get(), descriptor_);
        input_->setTimeout(blocking_ ? BlockingTimeout : 0);
        input_->setTransport(ssl_.get());
        // Kept bytes are handed over once, then cleared, so a second stream made in the same
        // request does not replay them.
        if (!carried_.empty()) {
            input_->carry(carried_);
            carried_.clear();
        }
    }
    return *input_;
}

OutputStream &InetAddress::getOutputStream() {
    if (!output_) {
        output_ = OutputStream::alloc(arena_.get(), descriptor_);
        output_->setTimeout(blocking_ ? BlockingTimeout : 0);
        output_->setTransport(ssl_.get());
    }
    return *output_;
}

void InetAddress::setBlocking() {
    blocking_ = true;
    if (input_)
        input_->setTimeout(BlockingTimeout);
    if (output_)
        output_->setTimeout(BlockingTimeout);
}

void InetAddress::setNonBlocking() {
    blocking_ = false;
    if (input_)
        input_->setTimeout(0);
    if (output_)
        output_->setTimeout(0);
}

void InetAddress::setSSL(std::unique_ptr<SSLConnection> ssl) {
    VREL_ASSERT(ssl);
    ssl_ = std::move(ssl);
    if (input_)
        input_->setTransport(ssl_.get());
    if (output_)
        output_->setTransport(ssl_.get());
}

int InetAddress::acceptSSL(SSLServer &server) {
    setSSL(std::make_unique<SSLConnection>(descriptor_, [this] { return getRemoteHostName(); }));
    return ssl_->accept(server);
}

void InetAddress::connectSSL(const char *serverName) {
    setSSL(std::make_unique<SSLConnection>(descriptor_, [this] { return getRemoteHostAddress(); }));
    ssl_->connect(serverName);
}

int InetAddress::setKeepAlive(bool keep) noexcept {
    // e.g. 100 becomes 99 after one kept request; false ends keep-alive at once with 0.
    keepAlive_ = keep ? keepAlive_ - 1 : 0;
    return keepAlive_;
}

char *InetAddress::text(char *&buffer, int size) {
    // Allocated once per request in the arena; later calls reuse and overwrite the same buffer.
    if (!buffer)
        buffer = static_cast<char *>(ARENA_ALLOC(arena_.get(), size));
    buffer[0] = 0;
    return buffer;
}

const char *InetAddress::getRemoteHostAddress() {
    char *buffer = text(remoteAddress_, AddressTextSize);
    // A failed lookup leaves an empty string rather than partial text.
    if (Net::getAddrInfo(getAddress(), addressLength_, buffer, AddressTextSize) != 0)
        buffer[0] = 0;
    return buffer;
}

const char *InetAddress::getRemoteHostName() {
    char *buffer = text(remoteHost_, HostSize);
    // With lookups off, the host name falls back to the numeric address text.
    int rc = enableLookups_ ? Net::getNameInfo(getAddress(), addressLength_, buffer, HostSize)
                            : Net::getAddrInfo(getAddress(), addressLength_, buffer, HostSize);
    if (rc != 0)
        buffer[0] = 0;
    return buffer;
}

int InetAddress::getRemoteHostPort() {
    // A client connection's remote port is the one it dialled; an accepted one reads it from the
    // stored peer address.
    remotePort_ = client_ ? port_ : Net::getPort(getAddress());
    return remotePort_;
}

const char *InetAddress::getLocalHostName() {
    char *buffer = text(localHost_, HostSize);
    int rc = enableLookups_ ? Net::getLocalNameInfo(descriptor_, buffer, HostSize)
                            : Net::getLocalAddrInfo(descriptor_, buffer, HostSize);
    if (rc != 0)
        buffer[0] = 0;
    return buffer;
}

const char *InetAddress::getLocalHostAddress() {
    char *buffer = text(localAddress_, AddressTextSize);
    if (Net::getLocalAddrInfo(descriptor_, buffer, AddressTextSize) != 0)
        buffer[0] = 0;
    return buffer;
}

int InetAddress::getLocalHostPort() { return client_ ? Net::getLocalPort(descriptor_) : port_; }

int InetAddress::getVersion() const noexcept { return Net::getIPVersion(getAddress()); }

} // namespace vrel
