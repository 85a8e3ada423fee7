/*
 * Forwards each plain read, write and gathered write to the matching timed Descriptor call on the
 * held descriptor, so results and timeouts follow Descriptor's rules.
 */
#include "io/Transport.hpp"

#include "io/Descriptor.hpp"

namespace vrel {

ssize_t DescriptorTransport::read(void *buffer, size_t size, int timeout) {
    return Descriptor::read(descriptor_, buffer, size, timeout);
}

ssize_t DescriptorTransport::write(const void *data, size_t length, int timeout) {
    return Descriptor::write(descriptor_, data, length, timeout);
}

ssize_t DescriptorTransport::writev(const struct iovec *vector, int count, int timeout) {
    return Descriptor::writev(descriptor_, vector, count, timeout);
}

} // namespace vrel
