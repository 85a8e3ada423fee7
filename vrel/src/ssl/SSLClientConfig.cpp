/*
 * Setters of the outgoing TLS settings. Each text setter keeps the stored copy when the new text
 * is equal, and the constructor starts from TLS 1.2 upwards with the default cipher list.
 */
#include "ssl/SSLClientConfig.hpp"

#include <cctype>
#include <cstring>

#include "exceptions/Exception.hpp"
#include "ssl/TLSVersion.hpp"

namespace vrel {

SSLClientConfig::SSLClientConfig() : minTLSVersion_(TLSVersion::TLS1_2), cipherSuites_(DefaultCipherSuites) {}

// An equal text keeps the stored copy.
void SSLClientConfig::set(std::optional<std::string> &s, const char *value) {
    // Null clears the setting, so its getter then returns null.
    if (!value)
        s.reset();
    else if (!s || *s != value)
        s = value;
}

void SSLClientConfig::setProtocols(const char *versions) {
    VREL_ASSERT(versions);
    TLSVersion::parse(versions, &minTLSVersion_, &maxTLSVersion_);
}

void SSLClientConfig::setCipherSuites(const char *cipherSuites) {
    VREL_ASSERT(cipherSuites);
    // Trimmed at both ends: "  ALL:!MD5 \n" is stored as "ALL:!MD5", and an all-space text stores
    // an empty list.
    const char *start = cipherSuites;
    while (isspace((unsigned char)*start))
        start++;
    size_t n = strlen(start);
    while (n > 0 && isspace((unsigned char)start[n - 1]))
        n--;
    if (cipherSuites_.compare(0, std::string::npos, start, n) != 0)
        cipherSuites_.assign(start, n);
}

void SSLClientConfig::setClientCertificate(const char *certificatePath, const char *keyPath) {
    VREL_ASSERT(certificatePath);
    VREL_ASSERT(keyPath);
    set(clientCertificatePath_, certificatePath);
    set(clientCertificateKeyPath_, keyPath);
}

void SSLClientConfig::setCACertificatePath(const char *path) { set(caCertificatePath_, path); }

} // namespace vrel
