/*
 * Checks how TLSVersion::parse reads a version range, and the defaults and setters of
 * SSLClientConfig. parse turns a "min:max" text into protocol numbers and uses 0 for an open end.
 * On bad input it throws AssertException with a fixed message. The config cases show three things:
 * setters trim text, an equal text keeps the stored copy, and null is refused wherever a value is
 * required.
 */
#include <gtest/gtest.h>

#include "exceptions/Exception.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/TLSVersion.hpp"

using namespace vrel;

// Traced cases: "1.2" gives 0x0303 for both ends. "1.2:" leaves max at 0, an open upper bound.
// Spaces and a "TLS" word on either side of each version are accepted.
TEST(TLSVersion, ParsesRanges) {
    struct Case {
        const char *text;
        int min, max;
    } cases[] = {
        {"1.2", 0x0303, 0x0303}, {"1.3", 0x0304, 0x0304}, {"1.2:1.3", 0x0303, 0x0304},
        {"1.2:", 0x0303, 0},     {":1.3", 0, 0x0304},     {" TLS 1.2 : TLS 1.3 ", 0x0303, 0x0304},
    };
    for (auto &c : cases) {
        // Starting both outputs at -1 shows that parse writes each of them, including the 0 for an
        // open end.
        int min = -1, max = -1;
        TLSVersion::parse(c.text, &min, &max);
        EXPECT_EQ(min, c.min) << c.text;
        EXPECT_EQ(max, c.max) << c.text;
    }
}

TEST(TLSVersion, RefusesWithItsMessages) {
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"1.3:1.2", "TLS min > TLS max"},
        {"1.1", "Unsupported tls version '1.1'"},
        {"1.0:1.3", "Unsupported tls version '1.0'"},
        {"1.2:1.5", "Unknown tls version '1.5'. See tls format string"},
        {"TLS", "Invalid tls format string"},
        {"", "Invalid tls format string"},
        {nullptr, "version"},
    };
    for (auto &c : cases) {
        int min = 0, max = 0;
        try {
            TLSVersion::parse(c.text, &min, &max);
            // Reaching this line means parse accepted a text it should refuse, and the case's
            // message is printed to say which.
            ADD_FAILURE() << c.message;
        } catch (const AssertException &e) {
            EXPECT_STREQ(e.message(), c.message);
        }
    }
}

// The defaults are a TLS 1.2 minimum and no maximum, encoded as 0x0303 and 0 in the same way as
// the parse cases above.
TEST(SSLClientConfig, DefaultsAndSetters) {
    SSLClientConfig config;
    EXPECT_FALSE(config.allowSelfSigned());
    EXPECT_TRUE(config.hostnameVerification());
    EXPECT_EQ(config.minTLSVersion(), 0x0303);
    EXPECT_EQ(config.maxTLSVersion(), 0);
    EXPECT_EQ(config.handshakeTimeout(), 3000);
    EXPECT_STREQ(config.cipherSuites(), SSLClientConfig::DefaultCipherSuites);
    EXPECT_EQ(config.clientCertificatePath(), nullptr);
    EXPECT_EQ(config.caCertificatePath(), nullptr);

    config.setProtocols("1.3");
    EXPECT_EQ(config.minTLSVersion(), 0x0304);
    EXPECT_EQ(config.maxTLSVersion(), 0x0304);
    // setProtocols goes through the same parsing, so a version below 1.2 throws here too.
    EXPECT_THROW(config.setProtocols("1.1"), AssertException);

    config.setCipherSuites("  ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256 \n");
    EXPECT_STREQ(config.cipherSuites(), "ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256");
    const char *first = config.cipherSuites();
    config.setCipherSuites("ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(config.cipherSuites(), first) << "an equal text keeps the first copy";

    config.setCACertificatePath("/etc/ssl/certs");
    const char *ca = config.caCertificatePath();
    config.setCACertificatePath("/etc/ssl/certs");
    EXPECT_EQ(config.caCertificatePath(), ca);
    // The CA path accepts null and clears it. By contrast, null cipher suites and a null key path
    // throw.
    config.setCACertificatePath(nullptr);
    EXPECT_EQ(config.caCertificatePath(), nullptr);

    config.setClientCertificate("/c.pem", "/k.pem");
    EXPECT_STREQ(config.clientCertificatePath(), "/c.pem");
    EXPECT_STREQ(config.clientCertificateKeyPath(), "/k.pem");
    try {
        config.setClientCertificate("/c.pem", nullptr);
        FAIL();
    } catch (const AssertException &e) {
        // The message for a null key path is the argument name, in the same way that a null text
        // to parse reports "version".
        EXPECT_STREQ(e.message(), "keyPath");
    }
    EXPECT_THROW(config.setCipherSuites(nullptr), AssertException);
}
