// libFuzzer target: chunked transfer coding, as the connector's input stream decodes a request body.
// The input is what the client sends after the head; it arrives through a pipe, as through a socket.
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "io/InputStream.hpp"

using namespace vrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    // A pipe holds 64 KiB, more than the largest input the fuzz run makes (make fuzz: -max_len).
    if (size > 65536)
        return 0;
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    bool written = write(fds[1], input, size) == (ssize_t)size;
    close(fds[1]);
    if (written) {
        InputStream in(fds[0]);
        in.setTimeout(0);
        in.setChunked(true);
        char buffer[4096];
        size_t decoded = 0;
        for (int n; (n = in.readBytes(buffer, sizeof buffer)) > 0;)
            decoded += (size_t)n;
        // The coding only frames the data: the body is never longer than what was sent.
        if (decoded > size || in.unread().size() > size)
            __builtin_trap();
    }
    close(fds[0]);
    return 0;
}
