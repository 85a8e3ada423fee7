/*
 * Holds one connection as an owned InetAddress and caches raw pointers to its two streams, which
 * the getters fetch lazily. Each step that replaces or gives away the InetAddress also clears both
 * pointers, so no getter reaches the streams of a connection that is gone. The destructor flushes
 * any buffered output before freeing the connection. abort() skips the flush and leaves the object
 * without a connection.
 */
#include "net/Socket.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"

namespace vrel {

Socket::Socket(const char *host, int port, bool secure) {
    VREL_ASSERT(host);
    VREL_ASSERT(port >= 0);
    port_ = port;
    host_ = host;
    // On success Net::createSocket leaves the connection in inet_, which the handshake and the
    // lookup switch below rely on; on failure errno becomes the message.
    if (Net::createSocket(*this) < 0)
        THROW(IOException, "%s", strerror(errno));
    // A failed handshake leaves the TLS state bound to the connection, which the unwinding frees.
    if (secure)
        starttls();
    inet_->setEnableLookups(true);
}

Socket::~Socket() {
    // After abort() there is no connection, so there is nothing to flush or free.
    if (!inet_)
        return;
    if (output_) {
        try {
            // Flushing repeats while it still reports bytes written; zero or a negative result
            // ends the loop.
            while (output_->flush() > 0)
                ;
        } catch (...) {
            // A destructor reports nothing; the connection is closed all the same.
        }
    }
    InetAddress::free(std::move(inet_));
}

void Socket::starttls() {
    // On a connection that is already secure this does nothing, so the constructor's handshake and
    // a later STARTTLS never both run.
    if (!connection().isSecure())
        inet_->connectSSL(host_.c_str());
}

void Socket::abort() noexcept {
    if (inet_)
        InetAddress::abort(std::move(inet_));
    // Both pointers pointed into the InetAddress just given away, so they are cleared rather than
    // left dangling.
    input_ = nullptr;
    output_ = nullptr;
}

InetAddress &Socket::connection() const {
    VREL_ASSERT(inet_);
    return *inet_;
}

void Socket::setInetAddress(std::unique_ptr<InetAddress> inet) {
    VREL_ASSERT(inet);
    inet_ = std::move(inet);
    // The old connection's streams no longer apply; the getters fetch them again from the new one.
    input_ = nullptr;
    output_ = nullptr;
}

InputStream &Socket::getInputStream() {
    if (!input_)
        input_ = &connection().getInputStream();
    return *input_;
}

OutputStream &Socket::getOutputStream() {
    if (!output_) {
        output_ = &connection().getOutputStream();
        // The buffer size is set once, when the pointer is first cached.
        output_->setBufferSize(BufferSize);
    }
    return *output_;
}

bool Socket::isClosed() {
    // Both streams are fetched, so this needs a connection: after abort() connection() asserts.
    if (!closed_)
        closed_ = getOutputStream().isClosed() || getInputStream().isClosed();
    return closed_;
}

int Socket::getSocket() const noexcept { return inet_ ? inet_->getSocket() : -1; }

SSLConnection *Socket::getSSL() const noexcept { return inet_ ? inet_->getSSL() : nullptr; }

bool Socket::shutdownRead() noexcept { return Net::shutdown(getSocket(), SHUT_RD); }

bool Socket::shutdownWrite() noexcept { return Net::shutdown(getSocket(), SHUT_WR); }

bool Socket::canRead(int milliseconds) const noexcept { return Descriptor::canRead(getSocket(), milliseconds); }

bool Socket::canWrite(int milliseconds) const noexcept { return Descriptor::canWrite(getSocket(), milliseconds); }

char *Socket::localhost(char *result, int size) {
    VREL_ASSERT(result);
    if (Net::getHostName(result, size) != 0) {
        // With size 0 there is no room even for the terminator, so the error text is written only
        // when size is positive.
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
    // A negative size is passed on as 0.
    return Net::getAddressOfHost(hostname, 4, result, size > 0 ? (size_t)size : 0);
}

char *Socket::ip6(const char *hostname, char *result, int size) {
    VREL_ASSERT(hostname);
    VREL_ASSERT(result);
    return Net::getAddressOfHost(hostname, 6, result, size > 0 ? (size_t)size : 0);
}

} // namespace vrel
