#pragma once
// A release feed served over HTTPS by Python with a certificate for localhost made at start: the
// release-check tests point the check at it and trust its certificate as the CA.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../../../vrel/test/support/Clients.hpp"
#include "../../../vrel/test/support/TestSupport.hpp"
#include "../../../vrel/test/support/Wait.hpp"

namespace corvan::test {

class FeedServer {
public:
    /** Makes the certificate and starts the server; a failure is a test failure (check HasFatalFailure). */
    void start() {
        mkdir(dir_.file("www").c_str(), 0755);
        std::string output;
        ASSERT_EQ(vrel::test::run({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                   "subjectAltName=DNS:localhost", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.file("key.pem"), "-out",
                                   certificate()},
                                  dir_.file("req.out"), &output),
                  0)
            << output;
        vrel::test::writeFile(dir_.file("feed.py"), Script);
        port_ = vrel::test::freePort();
        server_ = std::make_unique<vrel::test::Child>(
            std::vector<std::string>{"/usr/bin/python3", dir_.file("feed.py"), dir_.file("www"), std::to_string(port_),
                                     certificate(), dir_.file("key.pem")},
            dir_.file("server.out"));
        ASSERT_TRUE(waitUntil([this] { return vrel::test::accepts(port_); }, 10))
            << vrel::test::readFile(dir_.file("server.out"));
    }
    void stop() { server_.reset(); }

    /** The certificate the server presents, to be trusted as the CA. */
    std::string certificate() { return dir_.file("cert.pem"); }
    std::string url(const std::string &file) { return "https://localhost:" + std::to_string(port_) + "/" + file; }
    /** Serves line as releases.json. */
    void feed(const std::string &line) { vrel::test::writeFile(dir_.file("www/releases.json"), line + "\n"); }
    /** No releases.json: the server answers 404. */
    void remove() { unlink(dir_.file("www/releases.json").c_str()); }

private:
    // Serves the files of its folder over TLS, answering 404 for the others.
    static constexpr const char *Script = R"(
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[2])), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

    vrel::test::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<vrel::test::Child> server_;
};

} // namespace corvan::test
