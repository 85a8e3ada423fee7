#pragma once
// Test support: the scripted mail server of smtp-server.py (aiosmtpd, run by Debian's python), on two
// free loopback ports (STARTTLS and TLS from the start), with a certificate for "localhost" from a test
// CA made with openssl when first needed. The client trusts that CA through the default client TLS
// settings while a peer lives. What the server received is read back from its record.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../../vrel/test/support/TestSupport.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"

namespace corvan::test {

/** The test CA and the server's certificate, made once for the test program. */
class SMTPCertificates {
public:
    static const SMTPCertificates &get() {
        static SMTPCertificates certificates;
        return certificates;
    }
    std::string ca() const { return dir_.file("ca.pem"); }
    std::string cert() const { return dir_.file("server.pem"); }
    std::string key() const { return dir_.file("server.key"); }

private:
    SMTPCertificates() {
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto openssl = [this](std::vector<std::string> argv) {
            std::string output;
            argv.insert(argv.begin(), "openssl");
            if (vrel::test::run(argv, dir_.file("openssl.out"), &output) != 0)
                throw std::runtime_error("openssl: " + output);
        };
        std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", "/CN=Corvan Test CA", "-keyout",
                                       dir_.file("ca.key"), "-out", dir_.file("ca.pem")};
        ca.insert(ca.begin() + 2, ec.begin(), ec.end());
        openssl(ca);
        std::vector<std::string> request = {"req", "-subj", "/CN=localhost", "-keyout", key(), "-out",
                                            dir_.file("server.csr")};
        request.insert(request.begin() + 1, ec.begin(), ec.end());
        openssl(request);
        dir_.write("ext", "subjectAltName=DNS:localhost\n");
        openssl({"x509", "-req", "-days", "2", "-in", dir_.file("server.csr"), "-CA", dir_.file("ca.pem"), "-CAkey",
                 dir_.file("ca.key"), "-CAcreateserial", "-extfile", dir_.file("ext"), "-out", cert()});
    }
    vrel::test::TempDir dir_;
};

class SMTPPeer {
public:
    /** Starts the server with the script's options (see smtp-server.py). */
    explicit SMTPPeer(const std::vector<std::string> &options = {}) {
        vrel::SSLConnection::start();
        const SMTPCertificates &certificates = SMTPCertificates::get();
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/../notification/smtp-server.py",
                                         "--dir", dir_.path(), "--cert", certificates.cert(), "--key",
                                         certificates.key()};
        argv.insert(argv.end(), options.begin(), options.end());
        server_ = std::make_unique<vrel::test::Child>(argv, dir_.file("server.out"));
        if (!server_->waitForOutput("ready "))
            throw std::runtime_error("smtp-server.py did not start: " + server_->output());
        std::istringstream ready(server_->output().substr(server_->output().find("ready ")));
        std::string word;
        ready >> word >> starttls >> tls;
        config_.setCACertificatePath(certificates.ca().c_str());
        vrel::SSLConnection::setDefaultSSLClientConfig(&config_);
    }
    ~SMTPPeer() { vrel::SSLConnection::setDefaultSSLClientConfig(nullptr); }
    SMTPPeer(const SMTPPeer &) = delete;
    SMTPPeer &operator=(const SMTPPeer &) = delete;

    /** Stops the server now (SIGTERM); its record stays readable. */
    void stop() { server_.reset(); }

    /** The JSON lines the server recorded, each an object with compact separators and sorted keys. */
    std::vector<std::string> record() const {
        std::vector<std::string> lines;
        std::istringstream text(vrel::test::readFile(dir_.file("record.jsonl")));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    /** The recorded lines that contain every one of the parts. */
    std::vector<std::string> recorded(const std::vector<std::string> &parts) const {
        std::vector<std::string> found;
        for (const std::string &line : record()) {
            bool all = true;
            for (const std::string &part : parts)
                all = all && line.find(part) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }
    /** The data of the n-th message delivered, from 1, as the server received it (dots unstuffed). */
    std::string message(int n) const { return vrel::test::readFile(dir_.file(std::to_string(n) + ".eml")); }
    int messages() const { return (int)recorded({"\"event\":\"message\""}).size(); }
    /** Every byte the client sent on the n-th connection, from 1, as it arrived (after TLS). */
    std::string raw(int n) const { return vrel::test::readFile(dir_.file("raw-" + std::to_string(n) + ".bin")); }

    int starttls = 0;
    int tls = 0;

private:
    vrel::test::TempDir dir_;
    vrel::SSLClientConfig config_;
    std::unique_ptr<vrel::test::Child> server_;
};

} // namespace corvan::test
