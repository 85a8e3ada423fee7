/*
 * Encodes and decodes Base64 in memory, using the crypto library's block encoder and a local
 * decoder, and copies between descriptors through a Base64 filter BIO stacked on a descriptor BIO.
 * The in-memory decoder stops at the first character outside the alphabet, so padding and line
 * breaks end the input rather than raising. The stream functions read only what is readable
 * without waiting, and they wait with poll only when writing to out would block. Chain frees its
 * BIO pair and clears the crypto error queue on every exit, including one by exception.
 */
#include "util/Base64.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "exceptions/Exception.hpp"

namespace vrel::Base64 {

namespace {

// 6-bit value of an alphabet character, -1 for anything else (padding included).
constexpr signed char valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return (signed char)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (signed char)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (signed char)(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Padding "=" also gives -1, so it ends decoding like any other foreign character.
    return -1;
}

// Whether the descriptor is ready for events within milliseconds (-1: for ever); a hang-up or error counts.
// Kept here because util sits below io, whose Descriptor has the same wait.
bool ready(int fd, short events, int milliseconds) {
    struct pollfd fds = {fd, events, 0};
    int rc;
    do
        rc = poll(&fds, 1, milliseconds);
    while (rc == -1 && errno == EINTR);
    // A hang-up or error counts as ready, so the caller's next read or write fails and reports it
    // instead of waiting for ever.
    return rc > 0 && (fds.revents & (events | POLLHUP | POLLERR));
}

size_t alphabetPrefix(const char *text) {
    size_t n = 0;
    // The string's NUL is not in the alphabet, so the count always stops at the end of the text.
    while (valueOf((unsigned char)text[n]) >= 0)
        n++;
    return n;
}

bool writeAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            // A short write advances the pointer, and EAGAIN waits for POLLOUT, so even a
            // non-blocking out gets everything; any other error gives false.
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && ready(fd, POLLOUT, -1)))
                continue;
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

// Writes through a filter chain whose last link is a descriptor; a non-blocking one is waited for.
bool writeAll(BIO *chain, int out, const char *data, int length) {
    while (length > 0) {
        int n = BIO_write(chain, data, length);
        if (n <= 0) {
            // A retryable failure here means the non-blocking descriptor under the filter was
            // full.
            if (BIO_should_retry(chain) && ready(out, POLLOUT, -1))
                continue;
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

bool flush(BIO *chain, int out) {
    // Flushing pushes out what the filter still holds; if that would block, it is retried once out
    // is writable.
    while (BIO_flush(chain) != 1)
        if (!BIO_should_retry(chain) || !ready(out, POLLOUT, -1))
            return false;
    return true;
}

struct Chain {
    BIO *filter;
    BIO *fd;
    // BIO_NOCLOSE leaves the descriptor open when the chain is freed; the caller keeps owning it.
    explicit Chain(int descriptor) : filter(BIO_new(BIO_f_base64())), fd(BIO_new_fd(descriptor, BIO_NOCLOSE)) {
        if (!filter || !fd) {
            BIO_free(filter);
            BIO_free(fd);
            THROW_PLAIN(MemoryException, "Base64: cannot create the filter");
        }
        // With fd after filter, writes to filter reach the descriptor encoded, and reads through
        // filter come back decoded.
        BIO_push(filter, fd);
    }
    ~Chain() {
        BIO_free_all(filter);
        ERR_clear_error();
    }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
};

} // namespace

std::string encode(const void *data, size_t length) {
    VREL_ASSERT(data || length == 0);
    std::string text;
    // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes make 2 groups, so 9 bytes.
    text.resize((length + 2) / 3 * 4 + 1);
    // EVP_EncodeBlock takes an int length: long inputs go in chunks of whole 3-byte groups.
    constexpr size_t chunk = (INT_MAX / 4 / 3) * 3;
    const unsigned char *in = (const unsigned char *)data;
    size_t done = 0;
    while (length > 0) {
        size_t n = length < chunk ? length : chunk;
        // done grows by the characters written but not the NUL, so the next chunk writes over that
        // NUL.
        done += (size_t)EVP_EncodeBlock((unsigned char *)text.data() + done, in, (int)n);
        in += n;
        length -= n;
    }
    // Drops the trailing NUL and the spare byte.
    text.resize(done);
    return text;
}

size_t decode_len(const char *text) {
    VREL_ASSERT(text);
    // Each character carries 6 bits: 3 characters give 18 bits, so 2 bytes, which matches what
    // decode() produces.
    return alphabetPrefix(text) * 3 / 4;
}

std::string decode(const char *text) {
    VREL_ASSERT(text);
    size_t n = alphabetPrefix(text);
    std::string bytes;
    bytes.reserve(n * 3 / 4);
    unsigned bits = 0;
    int count = 0;
    for (size_t i = 0; i < n; i++) {
        // Only the low count bits are pending; older bits shift out of the way and are masked off
        // below.
        bits = (bits << 6) | (unsigned)valueOf((unsigned char)text[i]);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Emits the top 8 pending bits. With 3 characters, bytes come out at 12 and 18 bits,
            // and the last 2 bits are dropped.
            bytes.push_back((char)((bits >> count) & 0xff));
        }
    }
    return bytes;
}

int64_t encodeStream(int in, int out) {
    VREL_ASSERT(in >= 0);
    VREL_ASSERT(out >= 0);
    Chain chain(out);
    char buffer[1500];
    bool ok = true;
    // The zero timeout polls without waiting, so the copy ends as soon as in has nothing readable
    // right now.
    while (ok && ready(in, POLLIN, 0)) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break;
        // If a write fails, the loop stops, the flush below is skipped, and the result is -1.
        ok = writeAll(chain.filter, out, buffer, (int)n);
    }
    ok = ok && flush(chain.filter, out);
    // Counts what the descriptor BIO wrote to out, which is the encoded text with its line breaks,
    // not the bytes read from in.
    return ok ? (int64_t)BIO_number_written(chain.fd) : -1;
}

int64_t decodeStream(int in, int out) {
    VREL_ASSERT(in >= 0);
    VREL_ASSERT(out >= 0);
    // Here the descriptor BIO wraps the input, and reading through the filter decodes it.
    Chain chain(in);
    char buffer[512];
    int64_t written = 0;
    // The filter may hold decoded bytes of what it already read, so it is asked before the descriptor.
    while (BIO_pending(chain.filter) > 0 || ready(in, POLLIN, 0)) {
        int n = BIO_read(chain.filter, buffer, sizeof buffer);
        if (n > 0) {
            if (!writeAll(out, buffer, (size_t)n))
                return -1;
            written += n;
        } else if (!BIO_should_retry(chain.filter)) {
            break;
        }
    }
    return written;
}

} // namespace vrel::Base64
