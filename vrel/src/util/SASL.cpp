#include "util/SASL.hpp"

#include <cstring>

#include <sodium.h>

#include "exceptions/Exception.hpp"
#include "util/Base64.hpp"

namespace vrel::SASL {

namespace {

// The joined text holds the secret: it is wiped as soon as it is encoded.
std::string encodeAndWipe(std::string &text) {
    std::string encoded = Base64::encode(text.data(), text.size());
    sodium_memzero(text.data(), text.size());
    return encoded;
}

} // namespace

std::string plain(const char *uname, const char *password) {
    VREL_ASSERT(uname);
    VREL_ASSERT(password);
    // The mail-server record keeps the encoded response in a fixed field; longer ones would not fit.
    constexpr size_t PlainMax = 191;
    std::string text;
    text.reserve(strlen(uname) + strlen(password) + 2); // one buffer: no stray copies of the password
    text.push_back('\0');
    text.append(uname).push_back('\0');
    text.append(password);
    if (text.size() > PlainMax) {
        sodium_memzero(text.data(), text.size());
        THROW_PLAIN(AssertException, "SASL PLAIN authentication failed -- username or password too long");
    }
    return encodeAndWipe(text);
}

std::string xoauth2(const char *user, const char *token) {
    VREL_ASSERT(user);
    VREL_ASSERT(token);
    std::string text;
    text.reserve(strlen(user) + strlen(token) + 24);
    text.append("user=").append(user).push_back('\x01');
    text.append("auth=Bearer ").append(token).append("\x01\x01");
    return encodeAndWipe(text);
}

} // namespace vrel::SASL
