/*
 * Seeds OpenSSL's random generator once with up to 1024 bytes from the system's random device;
 * stop has nothing to release.
 */
#include "ssl/Entropy.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "exceptions/Exception.hpp"

namespace vrel::Entropy {

void start() {
    // The choice rests on existence alone: when /dev/urandom exists but cannot be opened, open
    // fails and start throws.
    const char *device = access("/dev/urandom", F_OK) == 0 ? "/dev/urandom" : "/dev/random";
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        THROW_PLAIN(IOException, "Cannot find /dev/random nor /dev/urandom on the system.\n"
                                 "The Container needs either one device to create universal unique\n"
                                 "Session Identifiers. Please install the device on your system");
    unsigned char seed[1024];
    size_t have = 0;
    // Short reads go round again and EINTR retries; end of file or an error stops the loop, and
    // only the bytes actually read are seeded.
    while (have < sizeof seed) {
        ssize_t n = read(fd, seed + have, sizeof seed - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += (size_t)n;
    }
    close(fd);
    RAND_seed(seed, (int)have);
}

void stop() noexcept {}

} // namespace vrel::Entropy
