#pragma once
// Test support: Debian's prosody with a configuration of its own in a temporary folder (pid file, data
// and certificates there), on free loopback ports for STARTTLS and for TLS from the start, with a
// multi-user-chat component. Its certificate names localhost and the other hosts and comes from a test
// CA made with openssl, which the client trusts through the default client TLS settings while the
// server lives. Hosts: "localhost" (STARTTLS, PLAIN once under TLS), "noplain.localhost" (no PLAIN at
// all), "open.localhost" (no TLS, PLAIN in the clear) and the rooms at "conference.localhost".
// xmpp-peer.py is the recipients' client: it logs in and reports the messages it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../vrel/test/support/Clients.hpp"
#include "../../../vrel/test/support/TestSupport.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"

namespace corvan::test {

class XMPPServer {
public:
    static constexpr const char *Password = "s3cret pass";

    /** Starts prosody with accounts made by prosodyctl: user@host for each of accounts. */
    explicit XMPPServer(const std::vector<std::string> &accounts) {
        vrel::SSLConnection::start();
        certificates();
        for (int attempt = 0; attempt < 5 && !child_; attempt++)
            start(accounts);
        if (!child_)
            throw std::runtime_error("prosody did not start: " + vrel::test::readFile(dir_.file("prosody.log")));
        config_.setCACertificatePath(ca().c_str());
        vrel::SSLConnection::setDefaultSSLClientConfig(&config_);
    }
    ~XMPPServer() {
        vrel::SSLConnection::setDefaultSSLClientConfig(nullptr);
        child_.reset();
    }
    XMPPServer(const XMPPServer &) = delete;
    XMPPServer &operator=(const XMPPServer &) = delete;

    int port() const { return port_; }
    /** The server's debug log, for failure messages. */
    std::string log() const { return vrel::test::readFile(dir_.file("prosody.log")); }
    int tlsPort() const { return tlsPort_; }
    std::string ca() const { return dir_.file("ca.pem"); }

    /** Runs xmpp-peer.py as jid for seconds (in room when given); its output file. */
    std::unique_ptr<vrel::test::Child> peer(const std::string &jid, double seconds, const std::string &room = "") {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/../notification/xmpp-peer.py",
                                         std::to_string(port_), ca(), jid, Password, std::to_string(seconds)};
        if (!room.empty())
            argv.push_back(room);
        return std::make_unique<vrel::test::Child>(argv, dir_.file("peer-" + std::to_string(peers_++) + ".out"));
    }

private:
    void openssl(std::vector<std::string> argv) {
        std::string output;
        argv.insert(argv.begin(), "openssl");
        if (vrel::test::run(argv, dir_.file("openssl.out"), &output) != 0)
            throw std::runtime_error("openssl: " + output);
    }

    void certificates() {
        std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", "/CN=Corvan Test CA", "-keyout",
                                       dir_.file("ca.key"), "-out", dir_.file("ca.pem")};
        ca.insert(ca.begin() + 2, ec.begin(), ec.end());
        openssl(ca);
        std::vector<std::string> request = {"req", "-subj", "/CN=localhost", "-keyout", dir_.file("server.key"),
                                            "-out", dir_.file("server.csr")};
        request.insert(request.begin() + 1, ec.begin(), ec.end());
        openssl(request);
        dir_.write("ext", "subjectAltName=DNS:localhost,DNS:noplain.localhost,DNS:open.localhost,"
                          "DNS:conference.localhost\n");
        openssl({"x509", "-req", "-days", "2", "-in", dir_.file("server.csr"), "-CA", dir_.file("ca.pem"), "-CAkey",
                 dir_.file("ca.key"), "-CAcreateserial", "-extfile", dir_.file("ext"), "-out",
                 dir_.file("server.pem")});
    }

    void start(const std::vector<std::string> &accounts) {
        port_ = vrel::test::freePort();
        tlsPort_ = vrel::test::freePort();
        const std::string d = dir_.path();
        mkdir(dir_.file("data").c_str(), 0700);
        dir_.write("prosody.cfg.lua",
                   "pidfile = '" + d + "/prosody.pid'\n"
                   "data_path = '" + d + "/data'\n"
                   "certificates = '" + d + "'\n"
                   "run_as_root = true\n"
                   "log = { { levels = { min = 'debug' }, to = 'file', filename = '" + d + "/prosody.log' } }\n"
                   "interfaces = { '127.0.0.1' }\n"
                   "c2s_ports = { " + std::to_string(port_) + " }\n"
                   "c2s_direct_tls_ports = { " + std::to_string(tlsPort_) + " }\n"
                   "s2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\n"
                   "modules_enabled = { 'roster', 'saslauth', 'tls', 'disco', 'offline' }\n"
                   "modules_disabled = { 's2s' }\n"
                   "authentication = 'internal_hashed'\nstorage = 'internal'\n"
                   "c2s_require_encryption = false\n"
                   "ssl = { certificate = '" + d + "/server.pem', key = '" + d + "/server.key' }\n"
                   "VirtualHost 'localhost'\n"
                   "VirtualHost 'open.localhost'\n"
                   "  modules_disabled = { 'tls' }\n"
                   "  allow_unencrypted_plain_auth = true\n"
                   "VirtualHost 'noplain.localhost'\n"
                   "  disable_sasl_mechanisms = { 'PLAIN' }\n"
                   "Component 'conference.localhost' 'muc'\n"
                   "  muc_room_locking = false\n");
        const std::string config = dir_.file("prosody.cfg.lua");
        for (const std::string &account : accounts) {
            size_t at = account.find('@');
            std::string output;
            if (vrel::test::run({"prosodyctl", "--config", config, "register", account.substr(0, at),
                                 account.substr(at + 1), Password},
                                dir_.file("prosodyctl.out"), &output) != 0)
                throw std::runtime_error("prosodyctl register " + account + ": " + output);
        }
        auto child = std::make_unique<vrel::test::Child>(std::vector<std::string>{"prosody", "--config", config, "-F"},
                                                         dir_.file("prosody.out"));
        // Until both ports answer, or prosody gave up (a generous limit, only so that nothing hangs).
        for (int i = 0; i < 1000; i++) {
            if (vrel::test::accepts(port_) && vrel::test::accepts(tlsPort_)) {
                child_ = std::move(child);
                return;
            }
            if (vrel::test::readFile(dir_.file("prosody.log")).find("Failed to open server port") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    vrel::test::TempDir dir_;
    vrel::SSLClientConfig config_;
    int port_ = 0;
    int tlsPort_ = 0;
    int peers_ = 0;
    std::unique_ptr<vrel::test::Child> child_;
};

} // namespace corvan::test
