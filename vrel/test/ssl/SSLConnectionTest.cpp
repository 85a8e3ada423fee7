/*
 * Tests SSLConnection as a TLS client and as a TLS server against real openssl processes. A
 * Certificates object, built on first use, makes a CA, CA-signed certificates and self-signed
 * certificates once. SServer runs openssl s_server for the client tests. Those tests install a
 * process-wide default SSLClientConfig or a config lookup, and TearDown resets both. TestServer is
 * an in-process SSLServer: its thread accepts connections and drives the handshake with acceptSSL
 * and acceptRetry, while sClient and resumeWith run openssl s_client against it to check host
 * choice by server name, protocol limits, session resumption and ticket key rotation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include "../support/TestSupport.hpp"
#include "container/Container.hpp"
#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "net/Net.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"

using namespace vrel;
using vrel::test::Child;
using vrel::test::TempDir;
using vrel::test::writeFile;

namespace {

// Certificates made once for the whole program with the openssl command, removed at exit.
class Certificates {
public:
    // The authority must be made first, because signedByAuthority signs with ca.pem and ca.key.
    Certificates() {
        authority();
        signedByAuthority("localhost", "DNS:localhost,IP:127.0.0.1");
        signedByAuthority("other.test", "DNS:other.test");
        signedByAuthority("client", "DNS:client");
        selfSigned("self-localhost", "localhost");
        selfSigned("self-other", "other.test");
        selfSigned("a.test", "a.test");
        selfSigned("b.test", "b.test");
        // b.test keeps its key in the certificate file.
        writeFile(dir_.file("b.test-combined.pem"), vrel::test::readFile(cert("b.test")) + vrel::test::readFile(key("b.test")));
        // A directory of trusted certificates, as the system keeps them.
        std::string ca = dir_.file("ca-dir");
        // The CA directory is made private to the test user and gets a copy of the CA certificate.
        mkdir(ca.c_str(), 0700);
        writeFile(ca + "/ca.pem", vrel::test::readFile(cert("ca")));
        // openssl rehash creates the hash-named links that a directory lookup of trusted
        // certificates uses. Without them, the CADir case would find no issuer.
        openssl({"rehash", ca});
    }
    // Files are laid out as name.pem and name.key in the temporary directory, where newKey and the
    // openssl calls write them.
    std::string cert(const std::string &name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string &name) const { return dir_.file(name + ".key"); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    // Each openssl run logs to openssl.log. A non-zero exit throws with the captured output, which
    // aborts building the certificates.
    void openssl(std::vector<std::string> args) const {
        args.insert(args.begin(), "openssl");
        std::string output;
        if (vrel::test::run(args, dir_.file("openssl.log"), &output) != 0)
            throw std::runtime_error("openssl failed: " + output);
    }
    // These options make a fresh P-256 EC key, written without a passphrase (-nodes) to name.key.
    // They are appended to each req command.
    std::vector<std::string> newKey(const std::string &name) const {
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key(name)};
    }
    // req -x509 signs the certificate with its own new key. The name goes into both the CN and the
    // subjectAltName DNS entry, valid for two days.
    void selfSigned(const std::string &name, const std::string &dns) const {
        auto args = std::vector<std::string>{"req", "-x509", "-days", "2", "-subj", "/CN=" + dns, "-addext",
                                             "subjectAltName=DNS:" + dns, "-out", cert(name)};
        auto k = newKey(name);
        args.insert(args.end(), k.begin(), k.end());
        openssl(args);
    }
    // basicConstraints CA:TRUE and the keyCertSign usage let the verifier accept certificates that
    // this key signs.
    void authority() const {
        auto args = std::vector<std::string>{"req", "-x509", "-days", "2", "-subj", "/CN=Test CA", "-addext",
                                             "basicConstraints=critical,CA:TRUE", "-addext",
                                             "keyUsage=critical,keyCertSign,cRLSign", "-out", cert("ca")};
        auto k = newKey("ca");
        args.insert(args.end(), k.begin(), k.end());
        openssl(args);
    }
    // Makes a request with a new key, then has the CA sign it. The subjectAltName list is supplied
    // at signing through an extension file. -CAcreateserial creates the CA serial file on first
    // use.
    void signedByAuthority(const std::string &name, const std::string &san) const {
        auto args = std::vector<std::string>{"req", "-new", "-subj", "/CN=" + name, "-out", file(name + ".csr")};
        auto k = newKey(name);
        args.insert(args.end(), k.begin(), k.end());
        openssl(args);
        writeFile(file(name + ".ext"), "subjectAltName=" + san + "\n");
        openssl({"x509", "-req", "-days", "2", "-in", file(name + ".csr"), "-CA", cert("ca"), "-CAkey", key("ca"),
                 "-CAcreateserial", "-extfile", file(name + ".ext"), "-out", cert(name)});
    }

    TempDir dir_;
};

// Function-local static: built on the first call and shared by both suites. Each SetUpTestSuite
// calls it, so the openssl work happens before the tests run.
const Certificates &certificates() {
    static Certificates certs;
    return certs;
}

// openssl s_server on a free loopback port, echoing each line reversed.
class SServer {
public:
    // Accepting on port 0 lets s_server pick a free port. extra appends options such as -tls1_3 or
    // -Verify.
    SServer(const std::string &name, const std::vector<std::string> &extra = {}) {
        const Certificates &c = certificates();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.cert(name),
                                         "-key", c.key(name), "-rev"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(argv, dir_.file("s_server.out"));
        // The constructor waits for s_server to print its accept line, then reads the chosen port
        // from it.
        if (!child_->waitForOutput("ACCEPT 127.0.0.1:"))
            throw std::runtime_error("s_server did not start: " + child_->output());
        std::string out = child_->output();
        port_ = atoi(out.c_str() + out.find("ACCEPT 127.0.0.1:") + strlen("ACCEPT 127.0.0.1:"));
    }
    int port() const { return port_; }
    std::string output() const { return child_->output(); }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// Sends a line and expects it back reversed from s_server.
void expectEcho(SSLConnection &tls) {
    ASSERT_EQ(tls.write("hello\n", 6, 3000), 6);
    std::string answer;
    char buffer[64];
    // A reply can arrive in pieces, so this reads until a newline. A failed ASSERT returns from
    // this helper only.
    while (answer.find('\n') == std::string::npos) {
        ssize_t n = tls.read(buffer, sizeof buffer, 3000);
        ASSERT_GT(n, 0) << "read ended after '" << answer << "'";
        answer.append(buffer, (size_t)n);
    }
    EXPECT_EQ(answer, "olleh\n");
}

class TlsClient : public ::testing::Test {
protected:
    // start runs once before any SSLConnection is used in the suite, and the certificates are
    // built here as well.
    static void SetUpTestSuite() {
        SSLConnection::start();
        certificates();
    }
    // The default config and the lookup are process-wide and point at configs local to a test.
    // Clearing them keeps a later test from using a pointer to a destroyed config.
    void TearDown() override {
        SSLConnection::setDefaultSSLClientConfig(nullptr);
        SSLConnection::setConfigLookup(nullptr);
    }
};

} // namespace

TEST_F(TlsClient, VerificationAgainstOpensslServer) {
    enum Trust { System, CAFile, CADir };
    struct Case {
        const char *label, *server;
        std::vector<std::string> serverArgs;
        const char *host;
        Trust trust;
        bool allowSelfSigned, verifyHost;
        const char *protocols;
        bool ok;
        const char *log; // what the verification reports at verbose level
    } cases[] = {
        {"CA-signed, name matches", "localhost", {}, "localhost", CAFile, false, true, nullptr, true,
         "TLS: Certificate verification successful for host: localhost\n"},
        {"CA-signed, CA from a directory", "localhost", {}, "localhost", CADir, false, true, nullptr, true,
         "TLS: Certificate verification successful for host: localhost\n"},
        {"CA-signed, system trust only", "localhost", {}, "localhost", System, false, true, nullptr, false,
         "TLS: Certificate verification failed: unable to get local issuer certificate (error code: 20)\n"},
        {"CA-signed, address matches its IP entry", "localhost", {}, "127.0.0.1", CAFile, false, true, nullptr, true,
         "TLS: Certificate verification successful for host: 127.0.0.1\n"},
        {"CA-signed, wrong name", "other.test", {}, "localhost", CAFile, false, true, nullptr, false,
         "TLS: Hostname mismatch. Expected: localhost, Certificate subject: /CN=other.test\n"},
        {"CA-signed, wrong name, host check off", "other.test", {}, "localhost", CAFile, false, false, nullptr, true,
         "TLS: Hostname verification disabled as per configuration\n"},
        {"self-signed refused", "self-localhost", {}, "localhost", CAFile, false, true, nullptr, false,
         "TLS: Certificate verification failed: self-signed certificate (error code: 18)\n"},
        {"self-signed refused even without host check", "self-localhost", {}, "localhost", CAFile, false, false, nullptr,
         false, "(error code: 18)\n"},
        {"self-signed allowed", "self-localhost", {}, "localhost", CAFile, true, true, nullptr, true,
         "TLS: Allowing self-signed certificate as per configuration\n"},
        {"self-signed allowed, wrong name", "self-other", {}, "localhost", CAFile, true, true, nullptr, false,
         "TLS: Hostname mismatch. Expected: localhost, Certificate subject: /CN=other.test\n"},
        {"self-signed allowed, wrong name, host check off", "self-other", {}, "localhost", CAFile, true, false, nullptr,
         true, "TLS: Hostname verification disabled as per configuration\n"},
        {"TLS 1.3 only server, TLS 1.2 only client", "localhost", {"-tls1_3"}, "localhost", CAFile, false, true, "1.2",
         false, ""},
        {"TLS 1.3 only server, default client", "localhost", {"-tls1_3"}, "localhost", CAFile, false, true, nullptr, true,
         ""},
    };
    const Certificates &c = certificates();
    for (auto &t : cases) {
        SCOPED_TRACE(t.label);
        // A fresh s_server per case, so no case depends on state left by an earlier one.
        SServer server(t.server, t.serverArgs);
        SSLClientConfig config;
        // For System the CA path stays unset, so the CA-signed server fails with issuer error 20.
        if (t.trust == CAFile)
            config.setCACertificatePath(c.cert("ca").c_str());
        else if (t.trust == CADir)
            config.setCACertificatePath(c.file("ca-dir").c_str());
        config.setAllowSelfSigned(t.allowSelfSigned);
        config.setHostnameVerification(t.verifyHost);
        if (t.protocols)
            config.setProtocols(t.protocols);
        SSLConnection::setDefaultSSLClientConfig(&config);
        // Debug 2 makes the verification steps log to stdout. That output is captured and searched
        // for the case's log text.
        Container::Debug = 2;
        testing::internal::CaptureStdout();
        std::string failure;
        try {
            // Passing true makes the Socket do the TLS handshake in its constructor, so a
            // verification failure arrives here as IOException.
            Socket socket(t.host, server.port(), true);
            ASSERT_NE(socket.getSSL(), nullptr);
            expectEcho(*socket.getSSL());
        } catch (const IOException &e) {
            failure = e.message();
        }
        std::string log = testing::internal::GetCapturedStdout();
        Container::Debug = 0;
        EXPECT_EQ(failure.empty(), t.ok) << failure;
        if (!t.ok) {
            // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the connect
            // error for this host.
            EXPECT_EQ(failure.rfind(std::string("TLS: connect error [") + t.host + "]", 0), 0u) << failure;
        }
        // An empty expected log, as in the two protocol cases, always matches, because find("")
        // returns 0.
        EXPECT_NE(log.find(t.log), std::string::npos) << log;
    }
}

// The socket connects in plain text, then connectSSL(nullptr) starts TLS with no server name. With
// the host check on, that handshake fails; with it off, the same call works.
TEST_F(TlsClient, WithoutServerNameTheHostCheckFails) {
    SServer server("localhost");
    SSLClientConfig config;
    config.setCACertificatePath(certificates().cert("ca").c_str());
    SSLConnection::setDefaultSSLClientConfig(&config);
    for (bool verifyHost : {true, false}) {
        config.setHostnameVerification(verifyHost);
        Socket socket("127.0.0.1", server.port(), false);
        if (verifyHost) {
            Container::Debug = 1;
            testing::internal::CaptureStdout();
            try {
                socket.getInetAddress()->connectSSL(nullptr);
                FAIL();
            } catch (const IOException &e) {
                EXPECT_EQ(std::string(e.message()).rfind("TLS: connect error [127.0.0.1] ", 0), 0u) << e.message();
            }
            std::string log = testing::internal::GetCapturedStdout();
            Container::Debug = 0;
            EXPECT_NE(log.find("TLS: Hostname not provided via SNI\n"), std::string::npos) << log;
            EXPECT_NE(socket.getSSL(), nullptr) << "bound before the handshake, freed with the socket";
        } else {
            socket.getInetAddress()->connectSSL(nullptr);
            expectEcho(*socket.getSSL());
        }
    }
}

TEST_F(TlsClient, ThreadSettingsComeBeforeTheFallback) {
    SServer server("localhost");
    // These are static so that the lambda, which captures nothing, can return the address of
    // trusting.
    static SSLClientConfig trusting, fallback;
    trusting.setCACertificatePath(certificates().cert("ca").c_str());
    SSLConnection::setDefaultSSLClientConfig(&fallback);
    // fallback has no CA path, so the CA-signed server is refused. Once a lookup is set, its
    // config is used instead of the fallback.
    EXPECT_THROW(Socket("localhost", server.port(), true), IOException) << "the fallback trusts only the system";
    SSLConnection::setConfigLookup([]() -> const SSLClientConfig * { return &trusting; });
    Socket socket("localhost", server.port(), true);
    expectEcho(*socket.getSSL());
}

TEST_F(TlsClient, StreamsReadAndWriteThroughTlsAndKeepItOverRelease) {
    SServer server("localhost");
    SSLClientConfig config;
    config.setCACertificatePath(certificates().cert("ca").c_str());
    SSLConnection::setDefaultSSLClientConfig(&config);
    Socket socket("localhost", server.port(), true);
    InetAddress &connection = *socket.getInetAddress();
    SSLConnection *tls = connection.getSSL();
    ASSERT_NE(tls, nullptr);
    for (const char *line : {"first\n", "second\n"}) {
        // The streams are fetched again each round, after release, to show they still send through
        // the same SSLConnection.
        OutputStream &out = connection.getOutputStream();
        InputStream &in = connection.getInputStream();
        EXPECT_EQ(out.getTransport(), tls);
        EXPECT_EQ(in.getTransport(), tls);
        out.print("%s", line);
        // flush returns the number of bytes sent, which here is the length of the line.
        EXPECT_EQ(out.flush(), (ssize_t)strlen(line));
        char answer[64];
        ASSERT_NE(in.readLine(answer, sizeof answer), nullptr);
        // Example: "first\n" without its newline is "first"; reversed it is "tsrif", and "\n" is
        // appended to compare.
        std::string reversed(line, strlen(line) - 1);
        EXPECT_EQ(std::string(answer), std::string(reversed.rbegin(), reversed.rend()) + "\n");
        connection.release(); // the TLS session outlives the request
        EXPECT_EQ(connection.getSSL(), tls);
    }
}

TEST_F(TlsClient, ClientCertificateIsSent) {
    const Certificates &c = certificates();
    // -Verify 1 makes s_server ask for a client certificate and check it against the CA.
    SServer server("localhost", {"-Verify", "1", "-CAfile", c.cert("ca")});
    SSLClientConfig config;
    config.setCACertificatePath(c.cert("ca").c_str());
    SSLConnection::setDefaultSSLClientConfig(&config);
    {
        Socket anonymous("localhost", server.port(), true);
        char buffer[16];
        anonymous.getSSL()->write("hello\n", 6, 3000);
        // The missing certificate shows on the exchange, not at connect: the read returns 0 or
        // less.
        EXPECT_LE(anonymous.getSSL()->read(buffer, sizeof buffer, 3000), 0) << "the server wants a certificate";
    }
    config.setClientCertificate(c.cert("client").c_str(), c.key("client").c_str());
    Socket socket("localhost", server.port(), true);
    expectEcho(*socket.getSSL());

    // A key that does not match the certificate is refused while the connection is being set up,
    // before any data is sent.
    config.setClientCertificate(c.cert("client").c_str(), c.key("other.test").c_str());
    try {
        Socket mismatched("localhost", server.port(), true);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_NE(strstr(e.message(), "TLS: Error setting client certificate private key"), nullptr) << e.message();
    }
}

// Both failures happen while the client sets up, and are checked by the start of their messages.
TEST_F(TlsClient, SettingFailures) {
    SServer server("localhost");
    SSLClientConfig config;
    SSLConnection::setDefaultSSLClientConfig(&config);
    config.setCipherSuites("NO-SUCH-CIPHER");
    try {
        Socket socket("localhost", server.port(), true);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_EQ(std::string(e.message()).rfind("Error setting cipher suits 'NO-SUCH-CIPHER' -- ", 0), 0u) << e.message();
    }
    // The default ciphers are restored so that the second failure comes from the CA file alone.
    config.setCipherSuites(SSLClientConfig::DefaultCipherSuites);
    config.setCACertificatePath("/nonexistent/ca.pem");
    try {
        Socket socket("localhost", server.port(), true);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_EQ(std::string(e.message()).rfind("TLS: Error loading CA file '/nonexistent/ca.pem'", 0), 0u) << e.message();
    }
}

TEST_F(TlsClient, SilentServerEndsTheHandshakeAtTheTimeout) {
    // With nothing reading on the other side, only the 100 handshake timeout set below can end the
    // connect, and it is reported with ETIMEDOUT's text.
    ServerSocket silent(0, "127.0.0.1", 4); // accepts in the kernel's backlog, never answers
    SSLClientConfig config;
    config.setHandshakeTimeout(100);
    SSLConnection::setDefaultSSLClientConfig(&config);
    try {
        Socket socket("127.0.0.1", Net::getLocalPort(silent.getSocket()), true);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_EQ(std::string(e.message()), std::string("TLS: connect error [127.0.0.1] ") + strerror(ETIMEDOUT));
    }
}

namespace {

// A TLS server in this process: the connector's side of the handshake, serving a.test (the default
// host), b.test, and nocert.test, which has no certificate. Each connection gets "served" and is closed;
// after STARTTLS it echoes what it reads instead.
class TestServer : public SSLServer {
public:
    explicit TestServer(bool starttls = false, bool resumption = true) : starttls_(starttls), resumption_(resumption) {
        const Certificates &c = certificates();
        a_ = SSLConnection::newHost(c.cert("a.test").c_str(), c.key("a.test").c_str());
        b_ = SSLConnection::newHost(c.file("b.test-combined.pem").c_str(), nullptr);
        hosts_ = {{"a.test", a_.get()}, {"www.a.test", a_.get()}, {"b.test", b_.get()}, {"nocert.test", nullptr}};
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ ends the serve loop within one 20 wait. The join must come before the members it uses
    // are destroyed.
    ~TestServer() override {
        stop_ = true;
        thread_.join();
    }
    int port() const { return Net::getLocalPort(listener_.getSocket()); }

    // Counted here because reading the minimum version is part of building the accept context.
    // ServerNameSelectsTheHost expects 1 after six connections.
    int getMinTLSVersion() const override {
        contextBuilds++;
        return 0x0303;
    }
    int getMaxTLSVersion() const override { return 0; }
    const char *getCiphers() const override { return nullptr; }
    // The match ignores case, so B.TEST selects b.test. Unknown names return false, and the tests
    // show the default host a.test then serves.
    bool findHost(const char *name, Host &host) const override {
        for (auto &[hostName, ssl] : hosts_) {
            if (!strcasecmp(hostName, name)) {
                host = {hostName, ssl};
                return true;
            }
        }
        return false;
    }
    Host getDefaultHost() const override { return {"a.test", a_.get()}; }
    bool getResumption() const override { return resumption_; }

    // mutable so that the const getMinTLSVersion can count.
    mutable std::atomic<int> contextBuilds{0};
    std::atomic<int> served{0}, failed{0};

private:
    // Polling 20 at a time lets the loop see stop_ soon. Connections are handled one after another
    // on this thread.
    void serve() {
        while (!stop_) {
            if (!Descriptor::canRead(listener_.getSocket(), 20))
                continue;
            if (auto connection = listener_.accept())
                handle(*connection);
        }
    }
    // In STARTTLS mode, any first plain read is answered "OK\r\n" before the handshake. The test
    // expects exactly these 4 bytes.
    void handle(InetAddress &connection) {
        int fd = connection.getSocket();
        char buffer[256];
        if (starttls_) {
            if (Descriptor::read(fd, buffer, sizeof buffer, 3000) <= 0)
                return;
            Descriptor::write(fd, "OK\r\n", 4, 3000);
        }
        // acceptSSL may return before the handshake is done. WantRead or WantWrite means: wait for
        // the socket, then call acceptRetry. If the socket is not ready within 3000, the handshake
        // is given up.
        int state = connection.acceptSSL(*this);
        SSLConnection &tls = *connection.getSSL();
        while (state == SSLConnection::WantRead || state == SSLConnection::WantWrite) {
            bool ready = state == SSLConnection::WantRead ? Descriptor::canRead(fd, 3000) : Descriptor::canWrite(fd, 3000);
            if (!ready)
                break;
            state = tls.acceptRetry();
        }
        // Any other end state counts as failed. The resumption tests expect failed to stay 0.
        if (state != SSLConnection::Done) {
            failed++;
            return;
        }
        served++;
        tls.write("served\n", 7, 3000);
        if (!starttls_)
            return; // s_client's exchange ends here, once it has read what came (TLS 1.3 tickets too)
        ssize_t n;
        // Echoes until the client closes or a read gets nothing within its timeout.
        while ((n = tls.read(buffer, sizeof buffer, 3000)) > 0)
            tls.write(buffer, (size_t)n, 3000);
    }

    bool starttls_, resumption_;
    // Port 0 picks a free port, and port() reads it back.
    ServerSocket listener_{0, "127.0.0.1", 4};
    std::unique_ptr<SSLConnection> a_, b_;
    // These pointers refer into a_ and b_ and stay valid while the server lives.
    std::vector<std::pair<const char *, const SSLConnection *>> hosts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// openssl s_client against the test server; its exit status and output.
int sClient(const TestServer &server, const std::vector<std::string> &options, std::string &output) {
    TempDir dir;
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port())};
    argv.insert(argv.end(), options.begin(), options.end());
    return vrel::test::run(argv, dir.file("s_client.out"), &output);
}

class TlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SSLConnection::start();
        certificates();
    }
};

} // namespace

TEST_F(TlsServer, ServerNameSelectsTheHost) {
    TestServer server;
    struct Case {
        std::vector<std::string> options;
        const char *subject;
    } cases[] = {
        {{"-servername", "b.test"}, "subject=CN = b.test"},
        {{"-servername", "B.TEST"}, "subject=CN = b.test"},
        {{"-servername", "a.test"}, "subject=CN = a.test"},
        {{"-servername", "www.a.test"}, "subject=CN = a.test"},
        {{"-servername", "unknown.test"}, "subject=CN = a.test"},
        {{"-noservername"}, "subject=CN = a.test"},
    };
    for (auto &c : cases) {
        std::string output;
        EXPECT_EQ(sClient(server, c.options, output), 0) << output;
        EXPECT_NE(output.find(c.subject), std::string::npos) << c.options[0] << ": " << output;
    }
    // Six cases, each counted once as served.
    EXPECT_EQ(server.served, 6);
    EXPECT_EQ(server.contextBuilds, 1) << "the accept context is built once, not per connection";
}

TEST_F(TlsServer, HostWithoutCertificateEndsTheHandshakeWithAlert48) {
    TestServer server;
    std::string output;
    testing::internal::CaptureStderr();
    int status = sClient(server, {"-servername", "nocert.test"}, output);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    // A host with a null context ends the handshake with alert 48, which s_client prints as
    // unknown ca. The server logs the reason to stderr.
    EXPECT_NE(output.find("alert unknown ca"), std::string::npos) << output;
    EXPECT_NE(output.find("alert number 48"), std::string::npos) << output;
    EXPECT_NE(log.find("TLS: No certificate defined for host 'nocert.test'\n"), std::string::npos) << log;
    EXPECT_EQ(server.served, 0);
}

TEST_F(TlsServer, OldProtocolsAreRefused) {
    TestServer server;
    std::string output;
    // The client is allowed TLS 1.1 so that the refusal is the server's.
    EXPECT_NE(sClient(server, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-servername", "a.test"}, output), 0);
    EXPECT_NE(output.find("alert protocol version"), std::string::npos) << output;
    EXPECT_EQ(server.served, 0);
    // The same server accepts TLS 1.2, so the refusal above concerns only the protocol version.
    EXPECT_EQ(sClient(server, {"-tls1_2", "-servername", "a.test"}, output), 0) << output;
    EXPECT_NE(output.find("Protocol  : TLSv1.2"), std::string::npos) << output;
}

TEST_F(TlsServer, StarttlsAndEncryptedExchangeInProcess) {
    TestServer server(true);
    SSLClientConfig config;
    config.setAllowSelfSigned(true);
    config.setHostnameVerification(false);
    SSLConnection::setDefaultSSLClientConfig(&config);
    Socket socket("127.0.0.1", server.port(), false);
    // The plain exchange first: the command, then the server's 4-byte OK, before the TLS
    // handshake.
    ASSERT_EQ(Descriptor::write(socket.getSocket(), "STARTTLS\r\n", 10, 3000), 10);
    char buffer[64];
    ASSERT_EQ(Descriptor::read(socket.getSocket(), buffer, sizeof buffer, 3000), 4);
    // starttls handshakes over the open socket using the default config. The checks are relaxed
    // because a.test is self-signed and the connection is made to an IP address.
    socket.starttls();
    SSLConnection *tls = socket.getSSL();
    ASSERT_NE(tls, nullptr);
    socket.starttls(); // already secure: nothing happens
    EXPECT_EQ(socket.getSSL(), tls);

    std::string text;
    while (text.size() < 7) {
        // Reads one byte at a time. After the first read, 6 of the 7 bytes of "served\n" are
        // already decrypted and held.
        ssize_t n = tls->read(buffer, 1, 3000);
        ASSERT_EQ(n, 1);
        text.append(buffer, 1);
        if (text.size() == 1) {
            EXPECT_EQ(tls->pending(), 6) << "the rest of the record is decrypted and waiting";
        }
    }
    EXPECT_EQ(text, "served\n");
    // A read waits no longer than it is told: with nothing sent, at once for 0, and the input stream passes its own.
    errno = 0;
    // With timeout 0 and nothing sent, the read returns 0 at once and sets errno to EAGAIN.
    EXPECT_EQ(tls->read(buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(errno, EAGAIN);
    InputStream &in = socket.getInputStream();
    in.setTimeout(0);
    errno = 0;
    // The stream reports -1 with EAGAIN, and does not mark itself closed.
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(in.isClosed() || in.peerClosed()) << "nothing yet is not the end";
    in.setTimeout(InputStream::DefaultTimeout);
    // Larger than a record, in chunks the server echoes one at a time.
    std::string big;
    // Builds "0;1;2;..." until it reaches at least 100000 bytes.
    for (int i = 0; big.size() < 100000; i++)
        big += std::to_string(i) + ";";
    std::string echoed;
    for (size_t sent = 0; sent < big.size();) {
        // 20000-byte chunks, the last one shorter. Each chunk's echo is drained before the next is
        // sent, so neither side's buffers fill up.
        size_t chunk = std::min<size_t>(20000, big.size() - sent);
        for (size_t done = 0; done < chunk;) {
            // write may send less than asked, so this loops until the chunk is done.
            ssize_t n = tls->write(big.data() + sent + done, chunk - done, 3000);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
        sent += chunk;
        while (echoed.size() < sent) {
            ssize_t n = tls->read(buffer, sizeof buffer, 3000);
            ASSERT_GT(n, 0);
            echoed.append(buffer, (size_t)n);
        }
    }
    EXPECT_EQ(echoed, big);
    // Reset here, because TlsServer has no TearDown.
    SSLConnection::setDefaultSSLClientConfig(nullptr);
}

// A missing certificate file reports the "Error loading CA file" prefix. A key that does not
// match, or no key in the certificate file, reports the private key error.
TEST_F(TlsServer, HostContextLoadingFailures) {
    const Certificates &c = certificates();
    try {
        SSLConnection::newHost("/nonexistent/cert.pem", nullptr);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_EQ(std::string(e.message()).rfind("TLS: Error loading CA file '/nonexistent/cert.pem' -- ", 0), 0u);
    }
    try {
        SSLConnection::newHost(c.cert("a.test").c_str(), c.key("b.test").c_str());
        FAIL();
    } catch (const IOException &e) {
        EXPECT_EQ(std::string(e.message()).rfind("TLS: Error loading private key from file '" + c.key("b.test") + "'", 0), 0u)
            << e.message();
    }
    try {
        SSLConnection::newHost(c.cert("a.test").c_str(), nullptr);
        FAIL();
    } catch (const IOException &e) {
        EXPECT_NE(strstr(e.message(), "TLS: Error loading private key from file"), nullptr) << "no key in the certificate file";
    }
}

namespace {

// Two s_client runs: the first saves its session, the second offers it. The second's output, or
// NoSession when the server gave the first nothing to resume (neither ticket nor session id).
const std::string NoSession = "no session to offer";

// -sess_out writes the session file only when the server gave something to resume. between runs
// after that file is saved and before the second connection.
std::string resumeWith(const TestServer &server, const std::vector<std::string> &first,
                       const std::vector<std::string> &second, const std::function<void()> &between = nullptr) {
    TempDir dir;
    std::string session = dir.file("session.pem"), output;
    std::vector<std::string> options = first;
    options.push_back("-ign_eof"); // read on until the server closes, so TLS 1.3 tickets arrive
    options.push_back("-sess_out");
    options.push_back(session);
    EXPECT_EQ(sClient(server, options, output), 0) << output;
    // "New, TLSv1." shows the first connection made a full handshake.
    EXPECT_NE(output.find("New, TLSv1."), std::string::npos) << output;
    // If no session file exists, there is nothing to offer, and the second run is skipped.
    if (access(session.c_str(), F_OK) != 0)
        return NoSession;
    if (between)
        between();
    options = second;
    options.push_back("-ign_eof");
    options.push_back("-sess_in");
    options.push_back(session);
    EXPECT_EQ(sClient(server, options, output), 0) << output;
    return output;
}

// s_client prints "Reused, TLSv1." when the server accepted the offered session.
bool reused(const std::string &output) { return output.find("Reused, TLSv1.") != std::string::npos; }

} // namespace

TEST_F(TlsServer, SessionsResumeByTicketAndByIdUnlessResumptionIsOff) {
    TestServer on, off(false, false);
    struct Case {
        const char *label;
        std::vector<std::string> options;
    } cases[] = {
        {"TLS 1.2 ticket", {"-tls1_2", "-servername", "a.test"}},
        {"TLS 1.2 session id, from the cache", {"-tls1_2", "-no_ticket", "-servername", "a.test"}},
        {"TLS 1.3 ticket", {"-tls1_3", "-servername", "a.test"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string output = resumeWith(on, c.options, c.options);
        EXPECT_TRUE(reused(output)) << output;
        // The off server keeps neither tickets nor cached sessions. resumeWith may then return
        // NoSession, which also lacks "Reused".
        EXPECT_FALSE(reused(resumeWith(off, c.options, c.options))) << "no ticket, and no session kept";
    }
    EXPECT_EQ(on.failed + off.failed, 0);
}

TEST_F(TlsServer, ASessionResumesOnlyUnderTheCertificateItWasMadeWith) {
    TestServer server;
    for (const char *protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        std::vector<std::string> a = {protocol, "-servername", "a.test"};
        // A session made with a.test and offered under b.test gets a full handshake with b.test's
        // certificate.
        std::string output = resumeWith(server, a, {protocol, "-servername", "b.test"});
        EXPECT_FALSE(reused(output)) << output;
        EXPECT_NE(output.find("subject=CN = b.test"), std::string::npos) << output;
        // An alias of the same host has the same certificate.
        output = resumeWith(server, a, {protocol, "-servername", "www.a.test"});
        EXPECT_TRUE(reused(output)) << output;
    }
    EXPECT_EQ(server.failed, 0);
}

TEST_F(TlsServer, TicketsOutliveOneKeyRotationButNotTwo) {
    TestServer server;
    for (const char *protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        std::vector<std::string> options = {protocol, "-servername", "a.test"};
        // Rotating once still resumes. Rotating twice forces a full handshake, and the output then
        // shows the server's served line.
        std::string output = resumeWith(server, options, options, [&] { server.rotateTicketKeys(); });
        EXPECT_TRUE(reused(output)) << "the previous key still decrypts: " << output;
        output = resumeWith(server, options, options, [&] {
            server.rotateTicketKeys();
            server.rotateTicketKeys();
        });
        EXPECT_FALSE(reused(output)) << output;
        EXPECT_NE(output.find("served"), std::string::npos) << "a full handshake instead: " << output;
    }
    EXPECT_EQ(server.failed, 0);
}
