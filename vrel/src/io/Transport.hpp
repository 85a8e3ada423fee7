#pragma once
// What the streams read from and write to: a plain descriptor or an encrypted connection on one. The
// streams read and write through it and know nothing of sockets or TLS; the TLS connection implements
// it, and a stream without one uses its descriptor directly (DescriptorTransport).
#include <sys/types.h>

struct iovec;

namespace vrel {

class Transport {
public:
    Transport() = default;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    /**
     * Bytes moved; 0 when nothing moved within timeout ms (errno EAGAIN) or the peer closed; negative on
     * error. A timeout of 0 never waits.
     */
    virtual ssize_t read(void *buffer, size_t size, int timeout) = 0;
    virtual ssize_t write(const void *data, size_t length, int timeout) = 0;
    /** The segments in order; the count of bytes written, which may end inside a segment. */
    virtual ssize_t writev(const struct iovec *vector, int count, int timeout) = 0;
    /** Bytes already received and held here, that a read gives without touching the descriptor. */
    virtual int pending() const noexcept = 0;

protected:
    ~Transport() = default;
};

/** The plain transport: timed reads and writes on the descriptor itself. */
class DescriptorTransport final : public Transport {
public:
    explicit DescriptorTransport(int descriptor) noexcept : descriptor_(descriptor) {}
    ssize_t read(void *buffer, size_t size, int timeout) override;
    ssize_t write(const void *data, size_t length, int timeout) override;
    ssize_t writev(const struct iovec *vector, int count, int timeout) override;
    int pending() const noexcept override { return 0; }
    int getDescriptor() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

} // namespace vrel
