#pragma once
// The settings of outgoing TLS connections: protocol range, ciphers, trusted CAs, client certificate,
// self-signed acceptance, host-name verification and handshake time-out. The server.xml builder makes one
// per host; SMTP, XMPP, the release check and the agent action client connect with them.
#include <optional>
#include <string>

namespace vrel {

class SSLClientConfig {
public:
    static constexpr const char *DefaultCipherSuites =
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
        "!aNULL:!eNULL:!LOW:!EXP:!RC4:!3DES:!MD5:!PSK:!SRP:!DSS:!SHA1:!SSLv3:@SECLEVEL=1:@STRENGTH";

    SSLClientConfig();

    bool allowSelfSigned() const noexcept { return allowSelfSigned_; }
    bool hostnameVerification() const noexcept { return hostnameVerification_; }
    int minTLSVersion() const noexcept { return minTLSVersion_; }
    int maxTLSVersion() const noexcept { return maxTLSVersion_; }
    int handshakeTimeout() const noexcept { return handshakeTimeout_; }
    const char *cipherSuites() const noexcept { return cipherSuites_.c_str(); }
    const char *clientCertificatePath() const noexcept { return text(clientCertificatePath_); }
    const char *clientCertificateKeyPath() const noexcept { return text(clientCertificateKeyPath_); }
    const char *caCertificatePath() const noexcept { return text(caCertificatePath_); }

    void setAllowSelfSigned(bool allow) noexcept { allowSelfSigned_ = allow; }
    void setHostnameVerification(bool verify) noexcept { hostnameVerification_ = verify; }
    void setHandshakeTimeout(int milliseconds) noexcept { handshakeTimeout_ = milliseconds; }
    /** A range in the TLSVersion syntax. */
    void setProtocols(const char *versions);
    /** Stored with white space trimmed at both ends. */
    void setCipherSuites(const char *cipherSuites);
    void setClientCertificate(const char *certificatePath, const char *keyPath);
    /** A file or a directory of CA certificates; null for the system's. */
    void setCACertificatePath(const char *path);

private:
    static const char *text(const std::optional<std::string> &s) noexcept { return s ? s->c_str() : nullptr; }
    static void set(std::optional<std::string> &s, const char *value);

    bool allowSelfSigned_ = false;
    bool hostnameVerification_ = true;
    int minTLSVersion_;
    int maxTLSVersion_ = 0;
    int handshakeTimeout_ = 3000;
    std::string cipherSuites_;
    std::optional<std::string> clientCertificatePath_;
    std::optional<std::string> clientCertificateKeyPath_;
    std::optional<std::string> caCertificatePath_;
};

} // namespace vrel
