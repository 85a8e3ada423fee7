#include "ssl/Crypto.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "base/Error.hpp"

#ifndef STR_DEF
#define STR_DEF(s) ((s) && *(s))
#endif

namespace vrel::Crypto {

namespace {

// Stored salted SHA-256 values longer than this are refused before any work.
constexpr size_t CredentialsMax = 256;
// The salt and the password were joined in a 256-byte buffer when those rows were written, so the
// joined text is cut to 255 bytes here too, or long passwords in old rows would never verify.
constexpr size_t SaltedTextMax = 255;
constexpr size_t Sha256HexLength = 64;
// Argon2id at 19 MiB and 2 passes: every agent report logs in again, so a verify must stay cheap
// (about 12 ms) while still costing an attacker memory per guess.
constexpr unsigned long long PasswordOpsLimit = 2;
constexpr size_t PasswordMemLimit = 19u * 1024 * 1024;

struct MdFree {
    void operator()(EVP_MD *md) const noexcept { EVP_MD_free(md); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX *ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Md = std::unique_ptr<EVP_MD, MdFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

void startSodium() {
    static const bool started = sodium_init() >= 0;
    if (!started)
        THROW_PLAIN(AssertException, "Could not initialise libsodium\n");
}

std::string hex(const unsigned char *bytes, size_t length) {
    std::string text(length * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, length);
    text.resize(length * 2);
    return text;
}

std::string hexDigest(const EVP_MD *md, const void *data, size_t length) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!md || EVP_Digest(data, length, value, &size, md, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return hex(value, size);
}

Md fetch(const char *algorithm) {
    Md md(EVP_MD_fetch(nullptr, algorithm, nullptr));
    if (!md) {
        ERR_clear_error(); // keep the thread's error queue clean for the next TLS call
        Error::debug("Crypto: digest algorithm %s not supported\n", algorithm);
    }
    return md;
}

bool isLowerHex(const char *text, size_t length) {
    size_t i = 0;
    for (; text[i] && i <= length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return i == length;
}

// SHA-256 hex of salt followed by password, as the salted rows were written.
std::string saltedHash(const char *salt, size_t saltLength, const char *password) {
    char joined[SaltedTextMax + 1];
    int n = snprintf(joined, sizeof joined, "%.*s%s", (int)saltLength, salt, password);
    std::string hash;
    if (n >= 0)
        hash = hexDigest(EVP_sha256(), joined, strlen(joined));
    sodium_memzero(joined, sizeof joined);
    return hash;
}

} // namespace

std::string md5(const char *text) {
    VREL_ASSERT(text);
    return hexDigest(EVP_md5(), text, strlen(text));
}

std::string sha1(const char *text) {
    VREL_ASSERT(text);
    return hexDigest(EVP_sha1(), text, strlen(text));
}

std::string sha256(const char *text) {
    VREL_ASSERT(text);
    return hexDigest(EVP_sha256(), text, strlen(text));
}

std::string digest(const char *algorithm, const char *text) {
    VREL_ASSERT(algorithm);
    VREL_ASSERT(text);
    Md md = fetch(algorithm);
    return md ? hexDigest(md.get(), text, strlen(text)) : std::string();
}

std::string digestStream(const char *algorithm, int in) {
    VREL_ASSERT(algorithm);
    VREL_ASSERT(in >= 0);
    Md md = fetch(algorithm);
    if (!md)
        return {};
    MdContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    unsigned char buffer[4096];
    for (;;) {
        // An input that is not readable at once has not ended: a digest of part of it would be wrong.
        if (!Descriptor::canRead(in, 0))
            return {};
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return {};
        }
        if (EVP_DigestUpdate(ctx.get(), buffer, (size_t)n) != 1) {
            ERR_clear_error();
            return {};
        }
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), value, &size) != 1) {
        ERR_clear_error();
        return {};
    }
    return hex(value, size);
}

std::string sodiumPassword(const char *password) {
    VREL_ASSERT(STR_DEF(password));
    startSodium();
    char stored[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(stored, password, strlen(password), PasswordOpsLimit, PasswordMemLimit) != 0)
        return {};
    return stored;
}

PasswordCost sodiumPasswordCost() noexcept { return {PasswordOpsLimit, PasswordMemLimit}; }

std::string sodiumPassword(const char *password, const PasswordCost &cost) {
    VREL_ASSERT(STR_DEF(password));
    startSodium();
    char stored[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(stored, password, strlen(password), cost.opslimit, cost.memlimit) != 0)
        return {};
    return stored;
}

bool sodiumCost(const char *credentials, PasswordCost &cost) {
    if (!credentials)
        return false;
    unsigned long long m = 0, t = 0;
    unsigned p = 0;
    int used = 0;
    if (sscanf(credentials, "$argon2id$v=19$m=%llu,t=%llu,p=%u$%n", &m, &t, &p, &used) != 3 || !used)
        if (sscanf(credentials, "$argon2i$v=19$m=%llu,t=%llu,p=%u$%n", &m, &t, &p, &used) != 3 || !used)
            return false;
    if (m == 0 || t == 0 || m > SIZE_MAX / 1024)
        return false;
    cost.opslimit = t;
    cost.memlimit = (size_t)m * 1024;
    return true;
}

bool sodiumAuth(const char *password, const char *credentials) {
    VREL_ASSERT(password);
    VREL_ASSERT(credentials);
    startSodium();
    // The library reads the stored string as a text of fewer than crypto_pwhash_STRBYTES bytes.
    if (strnlen(credentials, crypto_pwhash_STRBYTES) >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(credentials, password, strlen(password)) == 0;
}

bool shaAuth(const char *password, const char *credentials) {
    VREL_ASSERT(STR_DEF(password));
    VREL_ASSERT(STR_DEF(credentials));
    if (strnlen(credentials, CredentialsMax + 1) > CredentialsMax) {
        Error::debug("Crypto_shaAuth: invalid credentials, longer than %d\n", (int)CredentialsMax);
        return false;
    }
    const char *salt = credentials + 1;
    const char *separator = strchr(salt, '#');
    // A hash part of any other shape cannot have come from this system; comparing it would read
    // past a short one or ignore the tail of a long one.
    if (*credentials != '#' || !separator || !isLowerHex(separator + 1, Sha256HexLength)) {
        Error::debug("Crypto_shaAuth: invalid formated credentials\n");
        return false;
    }
    std::string computed = saltedHash(salt, (size_t)(separator - salt), password);
    return computed.size() == Sha256HexLength && sodium_memcmp(computed.data(), separator + 1, Sha256HexLength) == 0;
}

int compare(const void *a, const void *b, size_t length) noexcept {
    if (!a || !b || length == 0)
        return -1;
    return sodium_memcmp(a, b, length);
}

std::string sessionId() {
    startSodium();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

std::string uuid() {
    startSodium();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    unsigned timeLow = (unsigned)b[0] << 24 | (unsigned)b[1] << 16 | (unsigned)b[2] << 8 | b[3];
    unsigned timeMid = (unsigned)b[4] << 8 | b[5];
    unsigned timeHiAndVersion = (((unsigned)b[6] << 8 | b[7]) & 0x0fff) | 0x4000;
    unsigned clockSeqHi = (b[8] & 0x3f) | 0x80;
    char text[37];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", timeLow, timeMid,
             timeHiAndVersion, clockSeqHi, b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace vrel::Crypto
