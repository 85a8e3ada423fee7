#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/Clients.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "net/URL.hpp"
#include "net/URLClient.hpp"
#include "ssl/SSLClientConfig.hpp"
#include "ssl/SSLConnection.hpp"
#include "util/Base64.hpp"

using namespace vrel;
using vrel::test::accepts;
using vrel::test::Child;
using vrel::test::freePort;
using vrel::test::TempDir;
using vrel::test::readFile;
using vrel::test::writeFile;

namespace {

std::string str(const char *s) { return s ? s : "(null)"; }

// ---- Parsing and printing

struct Parsed {
    const char *text;
    const char *protocol;
    const char *user;
    const char *password;
    const char *host;
    int port;
    const char *path;
    const char *query;
    const char *ref;
    bool ipv6;
    const char *printed;
};

TEST(URL, PartsOfValidURLs) {
    const Parsed cases[] = {
        {"https://www.example.test/path", "https", nullptr, nullptr, "www.example.test", 443, "/path", nullptr, nullptr,
         false, "https://www.example.test/path"},
        {"HTTP://host:8080", "HTTP", nullptr, nullptr, "host", 8080, nullptr, nullptr, nullptr, false,
         "HTTP://host:8080"},
        {"mysql://u:p@h/db?a=1&b=2", "mysql", "u", "p", "h", 3306, "/db", "a=1&b=2", nullptr, false,
         "mysql://u:p@h/db?a=1&b=2"},
        {"http://[::1]:81/x", "http", nullptr, nullptr, "::1", 81, "/x", nullptr, nullptr, true, "http://[::1]:81/x"},
        {"http://[fe80::1:2]/", "http", nullptr, nullptr, "fe80::1:2", 80, "/", nullptr, nullptr, true,
         "http://[fe80::1:2]/"},
        // Leading characters before the scheme are skipped.
        {"x; \t http://host/a", "http", nullptr, nullptr, "host", 80, "/a", nullptr, nullptr, false,
         "http://host/a"},
        // No host: sqlite and file URLs name a path only.
        {"sqlite:///var/db/x.db", "sqlite", nullptr, nullptr, nullptr, -1, "/var/db/x.db", nullptr, nullptr, false,
         "sqlite:///var/db/x.db"},
        {"file:///home/my docs/server.xml", "file", nullptr, nullptr, nullptr, -1, "/home/my docs/server.xml",
         nullptr, nullptr, false, "file:///home/my%20docs/server.xml"},
        // Escaped user, password and path are unescaped, and printed escaped again.
        {"postgresql://us%40r:p%3As%2Fw+d@db.test:5432/my%20db", "postgresql", "us@r", "p:s/w d", "db.test", 5432,
         "/my db", nullptr, nullptr, false, "postgresql://us%40r:p%3As%2Fw%20d@db.test:5432/my%20db"},
        // The last "@" ends the user information.
        {"http://u:p@ss@host/", "http", "u", "p@ss", "host", 80, "/", nullptr, nullptr, false,
         "http://u:p%40ss@host/"},
        {"http://user@host", "http", "user", nullptr, "host", 80, nullptr, nullptr, nullptr, false,
         "http://user@host"},
        // The fragment is kept but not printed; the query is kept as written.
        {"http://h/p?q=a%20b#frag", "http", nullptr, nullptr, "h", 80, "/p", "q=a%20b", "frag", false,
         "http://h/p?q=a%20b"},
        {"http://h:0/", "http", nullptr, nullptr, "h", 0, "/", nullptr, nullptr, false, "http://h:0/"},
        {"http://h:65535/", "http", nullptr, nullptr, "h", 65535, "/", nullptr, nullptr, false, "http://h:65535/"},
        {"http://h:00080/", "http", nullptr, nullptr, "h", 80, "/", nullptr, nullptr, false, "http://h:00080/"},
        {"gopher://h", "gopher", nullptr, nullptr, "h", 70, nullptr, nullptr, nullptr, false, "gopher://h"},
        {"unknown://h", "unknown", nullptr, nullptr, "h", -1, nullptr, nullptr, nullptr, false, "unknown://h"},
        // A path that escapes "?" and ";" prints them escaped, so the text parses back to the same path.
        {"http://h/a%3Fb%3Bc", "http", nullptr, nullptr, "h", 80, "/a?b;c", nullptr, nullptr, false,
         "http://h/a%3Fb%3Bc"},
        // Trailing line ends (a line read from a file) are not part of the URL.
        {"http://h/x\r\n", "http", nullptr, nullptr, "h", 80, "/x", nullptr, nullptr, false, "http://h/x"},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(str(url->getProtocol()), str(c.protocol));
        EXPECT_EQ(str(url->getUser()), str(c.user));
        EXPECT_EQ(str(url->getPassword()), str(c.password));
        EXPECT_EQ(str(url->getHost()), str(c.host));
        EXPECT_EQ(url->getPort(), c.port);
        EXPECT_EQ(str(url->getPath()), str(c.path));
        EXPECT_EQ(str(url->getQueryString()), str(c.query));
        EXPECT_EQ(str(url->getRef()), str(c.ref));
        EXPECT_EQ(url->isIPv6(), c.ipv6);
        EXPECT_STREQ(url->toString(), c.printed);
        // What is printed parses back to the same parts.
        auto again = URL::parse(url->toString());
        ASSERT_TRUE(again);
        EXPECT_EQ(str(again->getUser()), str(c.user));
        EXPECT_EQ(str(again->getPassword()), str(c.password));
        EXPECT_EQ(str(again->getHost()), str(c.host));
        EXPECT_EQ(str(again->getPath()), str(c.path));
        EXPECT_EQ(again->getPort(), c.port);
    }
}

TEST(URL, TextsThatDoNotParse) {
    const char *cases[] = {
        "",
        "host/path",
        "http:/host/path",
        "://host",
        // Ports outside 0 to 65535, or no digits after the colon.
        "http://h:65536/",
        "http://h:99999999999999999999/",
        "http://h:-1/",
        "http://h:/",
        "http://h:80x/",
        // Hosts with characters no host name has.
        "http://ho st/",
        "http://host\">/",
        "http://[]/",
        "http://[::1/",
        "http://[::g]/",
        "http://[::1]x/",
        // Control characters anywhere after the scheme: a header could be smuggled through them.
        "http://host/a\r\nX-Evil: 1",
        "http://host/\x01",
        "http://host/?a=\nb",
        "http://host/#\x7f",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text));
    }
    EXPECT_FALSE(URL::parse(nullptr));
}

TEST(URL, CreateFormatsTheText) {
    auto url = URL::create("%s://[%s]:%d%s", "https", "2001:db8::7", 8443, "/_ping");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getHost(), "2001:db8::7");
    EXPECT_EQ(url->getPort(), 8443);
    EXPECT_STREQ(url->toString(), "https://[2001:db8::7]:8443/_ping");
    EXPECT_FALSE(URL::create("%s", "no scheme here"));
}

TEST(URL, ParametersFromPathAndQuery) {
    auto url = URL::parse("mysql://u:p@h/db?a=1&b=2");
    ASSERT_TRUE(url);
    const char *const *names = url->getParameterNames();
    ASSERT_TRUE(names);
    EXPECT_STREQ(names[0], "b");
    EXPECT_STREQ(names[1], "a");
    EXPECT_EQ(names[2], nullptr);
    // Built once and kept.
    EXPECT_EQ(url->getParameterNames(), names);
    EXPECT_STREQ(url->getParameter("a"), "1");
    EXPECT_STREQ(url->getParameter("b"), "2");
    EXPECT_EQ(url->getParameter("A"), nullptr);
    EXPECT_EQ(url->getParameter("c"), nullptr);
    EXPECT_THROW(url->getParameter(nullptr), AssertException);

    // Path parameters come first in the text, so the query's value of the same name wins; values are
    // unescaped, items without "=" are not parameters, and a path parameter's value ends at "/".
    url = URL::parse("http://h/a;x=1;y=v%20w/z;flag?x=2&e=%41+b&noval&=nothing#f");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getPath(), "/a");
    EXPECT_STREQ(url->getParameter("x"), "2");
    EXPECT_STREQ(url->getParameter("y"), "v w");
    EXPECT_STREQ(url->getParameter("e"), "A b");
    EXPECT_EQ(url->getParameter("noval"), nullptr);
    EXPECT_EQ(url->getParameter("flag"), nullptr);
    EXPECT_STREQ(url->getQueryString(), "x=2&e=%41+b&noval&=nothing");
    std::vector<std::string> all;
    for (const char *const *n = url->getParameterNames(); *n; n++)
        all.push_back(*n);
    EXPECT_EQ(all, (std::vector<std::string>{"e", "x", "y", "x"}));

    url = URL::parse("http://h/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->getParameterNames(), nullptr);
}

TEST(URL, SettersReplaceThePrintedText) {
    auto url = URL::parse("http://[::1]:2812/_ping");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->toString(), "http://[::1]:2812/_ping");
    url->setUser("admin");
    url->setPassword("s3cr:t");
    EXPECT_STREQ(url->toString(), "http://admin:s3cr%3At@[::1]:2812/_ping");
    url->setPath("/other path");
    EXPECT_STREQ(url->getPath(), "/other path");
    EXPECT_STREQ(url->toString(), "http://admin:s3cr%3At@[::1]:2812/other%20path");
    url->setPassword(nullptr);
    EXPECT_STREQ(url->toString(), "http://admin@[::1]:2812/other%20path");
    EXPECT_THROW(url->setPath(nullptr), AssertException);
}

TEST(URL, PasswordWithoutUserSurvivesTheTextForm) {
    auto url = URL::parse("postgresql://:s3cret@db/corvan");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getPassword(), "s3cret");
    EXPECT_STREQ(url->toString(), "postgresql://:s3cret@db/corvan");
    EXPECT_STREQ(url->toRedactedString(), "postgresql://:*****@db/corvan");
    auto again = URL::parse(url->toString());
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->getPassword(), "s3cret");
}

TEST(URL, RedactedFormHidesPasswords) {
    struct {
        const char *text;
        const char *redacted;
    } cases[] = {
        {"postgresql://corvan:swordfish@db:5432/corvan", "postgresql://corvan:*****@db:5432/corvan"},
        {"mysql://db/corvan?user=corvan&password=swordfish&x=1", "mysql://db/corvan?user=corvan&password=*****&x=1"},
        {"mysql://db/corvan?PASSWORD=swordfish", "mysql://db/corvan?PASSWORD=*****"},
        {"mysql://db/corvan?password=", "mysql://db/corvan?password=*****"},
        {"http://user@h/x%0Ay", "http://user@h/x%0Ay"},
        {"http://h/?passwords=kept&a", "http://h/?passwords=kept&a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_STREQ(url->toRedactedString(), c.redacted);
        EXPECT_EQ(strstr(url->toRedactedString(), "swordfish"), nullptr);
    }
    auto url = URL::parse("http://h:81/_ping");
    ASSERT_TRUE(url);
    url->setUser("monitor");
    url->setPassword("swordfish");
    EXPECT_STREQ(url->toRedactedString(), "http://monitor:*****@h:81/_ping");
    EXPECT_STREQ(url->toString(), "http://monitor:swordfish@h:81/_ping");
}

// ---- Escaping, normalising and the small tests

TEST(URL, EscapeAndUnescape) {
    struct {
        const char *plain;
        const char *escaped;
    } escapes[] = {
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"/path/to/x.html", "/path/to/x.html"},
        {"\"#<>[\\]^`{|}", "%22%23%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
        {"\r\n\t\x7f\xff", "%0D%0A%09%7F%FF"},
        {"", ""},
    };
    for (const auto &c : escapes) {
        EXPECT_EQ(URL::escape(c.plain), c.escaped);
        std::string back = c.escaped;
        URL::unescape(back.data());
        EXPECT_STREQ(back.c_str(), c.plain);
    }
    EXPECT_EQ(URL::escape(nullptr), "");

    struct {
        const char *escaped;
        const char *plain;
    } unescapes[] = {
        {"a+b", "a b"},   {"%41", "A"},       {"%4a%4A", "JJ"}, {"abc%4", "abc"},     {"abc%", "abc"},
        {"%zz1", "%zz1"}, {"50%+off", "50% off"}, {"%2541", "%41"}, {"", ""},
    };
    for (const auto &c : unescapes) {
        std::string s = c.escaped;
        EXPECT_STREQ(URL::unescape(s.data()), c.plain) << c.escaped;
    }
    EXPECT_EQ(URL::unescape(nullptr), nullptr);
}

TEST(URL, UnsafeCharacters) {
    int count = 0;
    for (int c = 0; c < 256; c++)
        count += URL::isunsafe(c);
    EXPECT_EQ(count, 175);
    for (int c : std::initializer_list<int>{0, ' ', 127, 200, 255, '"', '#', '%', '<', '>', '[', '\\', ']', '^', '`', '{', '|', '}'})
        EXPECT_TRUE(URL::isunsafe(c)) << c;
    for (int c : {'a', 'Z', '0', '/', '?', '&', '=', '+', ':', ';', '@', '.', '-', '_', '~'})
        EXPECT_FALSE(URL::isunsafe(c)) << (char)c;
}

TEST(URL, IsAbsolute) {
    EXPECT_TRUE(URL::isabsolute("http://host/"));
    EXPECT_TRUE(URL::isabsolute("x://"));
    EXPECT_FALSE(URL::isabsolute("/relative/path"));
    EXPECT_FALSE(URL::isabsolute("edit"));
    EXPECT_FALSE(URL::isabsolute("mailto:x@y"));
    EXPECT_FALSE(URL::isabsolute("://host"));
    EXPECT_FALSE(URL::isabsolute("a:/"));
    EXPECT_FALSE(URL::isabsolute(""));
    EXPECT_FALSE(URL::isabsolute(nullptr));
}

TEST(URL, Normalize) {
    struct {
        const char *path;
        const char *normal;
    } cases[] = {
        {"/a//b/./c/../d", "/a/b/d"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/b/../../../c", "/c"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"/a/b/", "/a/b/"},
        {"//", "/"},
        {"/", "/"},
        {"/...", "/..."},
        {"/.hidden/..x", "/.hidden/..x"},
        {"a/../b", "b"},
        {"a/..", "/"},
        {".", "/"},
        {"/WEB-INF/../x/./../WEB-INF/web.xml", "/WEB-INF/web.xml"},
    };
    for (const auto &c : cases) {
        std::string s = c.path;
        EXPECT_STREQ(URL::normalize(s.data()), c.normal) << c.path;
        std::string t = c.path;
        EXPECT_EQ(URL::normalize(t), c.normal) << c.path;
    }
    std::string empty;
    EXPECT_EQ(URL::normalize(empty), "/");
    EXPECT_EQ(URL::normalize((char *)nullptr), nullptr);
}

// ---- The client

// Bytes of every value, with the texts that end a chunk or a chunked body among them.
std::string binaryBody(size_t size) {
    std::mt19937 random(5);
    std::string body;
    while (body.size() < size) {
        body += (char)(random() & 0xff);
        if (random() % 4096 == 0)
            body += "\r\n0\r\n\r\n";
    }
    return body;
}

/**
 * nginx on two free loopback ports, plain and TLS with a self-signed certificate for "localhost", run in
 * the foreground from a temporary folder that holds its configuration, pid, logs and temporary files.
 * /private/ asks for Basic authentication of monitor with the password "p@ss:wörd"; /chunked/ passes
 * files through a filter, so that they go out chunked; /many adds 50 header lines; /echo answers with
 * what it was sent.
 */
class Nginx {
public:
    static constexpr const char *Password = "p@ss:w\xc3\xb6rd";

    Nginx() {
        for (const char *d : {"www", "www/private", "www/chunked", "tmp"})
            mkdir(dir_.file(d).c_str(), 0700);
        writeFile(dir_.file("www/index.html"), "hello\n");
        writeFile(dir_.file("www/private/x.txt"), "secret\n");
        body_ = binaryBody(300000);
        writeFile(dir_.file("www/chunked/data.bin"), body_);
        std::string output;
        if (vrel::test::run({"openssl", "passwd", "-6", Password}, dir_.file("passwd.out"), &output) != 0)
            throw std::runtime_error("openssl passwd: " + output);
        writeFile(dir_.file("htpasswd"), "monitor:" + output);
        if (vrel::test::run({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=DNS:localhost", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.file("key.pem"), "-out",
                             dir_.file("cert.pem")},
                            dir_.file("req.out"), &output) != 0)
            throw std::runtime_error("openssl req: " + output);
        // A port taken by someone else between the probe and nginx's bind: try other ones.
        for (int attempt = 0; attempt < 5 && !child_; attempt++)
            start();
        if (!child_)
            throw std::runtime_error("nginx did not start: " + readFile(dir_.file("error.log")));
    }

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    const std::string &body() const { return body_; }

private:
    void start() {
        port_ = freePort();
        tlsPort_ = freePort();
        std::string d = dir_.path();
        std::string many;
        for (int i = 1; i <= 50; i++)
            many += "add_header X-Header-" + std::to_string(i) + " " + std::to_string(i) + ";\n";
        writeFile(dir_.file("nginx.conf"),
                  "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                      "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
                      "access_log " + d + "/access.log;\n"
                      "client_body_temp_path " + d + "/tmp/body;\nproxy_temp_path " + d + "/tmp/proxy;\n"
                      "fastcgi_temp_path " + d + "/tmp/fastcgi;\nuwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                      "scgi_temp_path " + d + "/tmp/scgi;\ndefault_type application/octet-stream;\n"
                      "server {\nlisten 127.0.0.1:" + std::to_string(port_) + ";\nroot " + d + "/www;\n"
                      "location /private/ { auth_basic \"corvan test\"; auth_basic_user_file " + d + "/htpasswd; }\n"
                      "location /chunked/ { sub_filter_types *; sub_filter 'no such text' 'x'; }\n"
                      "location = /many {\n" + many + "return 200 \"many\\n\";\n}\n"
                      "location ~ ^/echo { return 200 \"$request_method $request_uri|$http_host|$http_authorization|"
                      "$http_connection|$http_x_test|$http_injected\\n\"; }\n"
                      "}\n"
                      "server {\nlisten 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\nroot " + d + "/www;\n"
                      "ssl_certificate " + d + "/cert.pem;\nssl_certificate_key " + d + "/key.pem;\n}\n"
                      "}\n");
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
            dir_.file("nginx.out"));
        // Until both ports answer, or nginx gave up (a generous limit, only so that nothing hangs).
        for (int i = 0; i < 1000; i++) {
            if (accepts(port_) && accepts(tlsPort_)) {
                child_ = std::move(child);
                return;
            }
            if (readFile(dir_.file("error.log")).find("[emerg]") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TempDir dir_;
    std::string body_;
    int port_ = 0;
    int tlsPort_ = 0;
    std::unique_ptr<Child> child_;
};

// Everything the stream gives until its end.
std::string readBody(InputStream &input) {
    std::string body;
    char buffer[8192];
    int n;
    while ((n = input.readBytes(buffer, sizeof buffer)) > 0)
        body.append(buffer, (size_t)n);
    return body;
}

// The body of a GET, and the status it came with.
std::string get(const std::string &text, int *status = nullptr) {
    auto url = URL::parse(text.c_str());
    if (!url)
        throw std::runtime_error("does not parse: " + text);
    URLClient client(*url);
    std::string body = readBody(client.getInputStream());
    if (status)
        *status = client.getConnection().status();
    return body;
}

class NginxClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SSLConnection::start();
        try {
            nginx_ = new Nginx();
        } catch (const std::exception &e) {
            failure_ = e.what();
        }
    }
    void SetUp() override {
        if (!nginx_)
            FAIL() << failure_;
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void TearDown() override { SSLConnection::setDefaultSSLClientConfig(nullptr); }

    static std::string http(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
    }

    static Nginx *nginx_;
    static std::string failure_;
};

Nginx *NginxClient::nginx_ = nullptr;
std::string NginxClient::failure_;

/**
 * One connection on a loopback port, answered with a fixed text by a thread: for the answers that no real
 * server gives, and to see the request's bytes exactly as they were sent.
 */
class OneShotServer {
public:
    explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listener_, (sockaddr *)&a, sizeof a) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, (sockaddr *)&a, &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        request();
        close(listener_);
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    /** The request as received, once the answer went out. */
    std::string request() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return request_;
    }

private:
    void serve() {
        pollfd p = {listener_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_ && !(p.revents & POLLIN))
            return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        // The head, then as many body bytes as it announces.
        char buffer[4096];
        size_t headEnd = std::string::npos, wanted = 0;
        while (headEnd == std::string::npos || request_.size() < headEnd + wanted) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request_.append(buffer, (size_t)n);
            if (headEnd == std::string::npos && (headEnd = request_.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                size_t at = request_.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd)
                    wanted = strtoul(request_.c_str() + at + 16, nullptr, 10);
            }
        }
        for (size_t done = 0; done < answer_.size();) {
            ssize_t n = write(fd, answer_.data() + done, answer_.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        close(fd);
    }

    std::string answer_;
    std::string request_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string headLines(int count) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 1; i <= count; i++)
        head += "X-Line-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return head;
}

} // namespace

TEST_F(NginxClient, StatusAndBody) {
    int status = 0;
    EXPECT_EQ(get(http("/index.html"), &status), "hello\n");
    EXPECT_EQ(status, 200);
    std::string body = get(http("/no/such/file"), &status);
    EXPECT_EQ(status, 404);
    EXPECT_NE(body.find("404 Not Found"), std::string::npos);
}

TEST_F(NginxClient, ChunkedBodyIsByteExact) {
    auto url = URL::parse(http("/chunked/data.bin").c_str());
    ASSERT_TRUE(url);
    URLClient client(*url);
    InputStream &input = client.getInputStream();
    EXPECT_EQ(client.getConnection().status(), 200);
    EXPECT_TRUE(input.isChunked());
    std::string body = readBody(input);
    ASSERT_EQ(body.size(), nginx_->body().size());
    EXPECT_TRUE(body == nginx_->body());
}

TEST_F(NginxClient, BasicAuthorization) {
    std::string good = "http://monitor:p%40ss%3Aw%C3%B6rd@127.0.0.1:" + std::to_string(nginx_->port()) + "/private/x.txt";
    int status = 0;
    EXPECT_EQ(get(good, &status), "secret\n");
    EXPECT_EQ(status, 200);
    for (std::string bad : {http("/private/x.txt"),
                            "http://monitor:wrong@127.0.0.1:" + std::to_string(nginx_->port()) + "/private/x.txt",
                            "http://monitor@127.0.0.1:" + std::to_string(nginx_->port()) + "/private/x.txt"}) {
        SCOPED_TRACE(bad);
        auto url = URL::parse(bad.c_str());
        ASSERT_TRUE(url);
        EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); }, "Invalid username or password"));
    }
    // Set on the object, as the agent client does.
    auto url = URL::parse(http("/private/x.txt").c_str());
    ASSERT_TRUE(url);
    url->setUser("monitor");
    url->setPassword(Nginx::Password);
    EXPECT_EQ(readBody(URLClient(*url).getInputStream()), "secret\n");
}

TEST_F(NginxClient, TooManyHeaderLines) {
    auto url = URL::parse(http("/many").c_str());
    ASSERT_TRUE(url);
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); }, "HTTP response too large"));
}

TEST_F(NginxClient, RequestAsTheServerSawIt) {
    // The path goes out escaped, so its unescaped CR LF cannot start a header; the query as written,
    // with only its blank escaped.
    auto url = URL::parse(("http://monitor:p%40ss%3Aw%C3%B6rd@127.0.0.1:" + std::to_string(nginx_->port()) +
                           "/echo%20a%0D%0AInjected:%201%3Fx?q=a b&r=%41")
                              .c_str());
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getPath(), "/echo a\r\nInjected: 1?x");
    URLClient client(*url);
    client.getConnection().addHeader("X-Test", "%d-%s", 7, "seven");
    std::string credentials = std::string("monitor:") + Nginx::Password;
    EXPECT_EQ(readBody(client.getInputStream()),
              "GET /echo%20a%0D%0AInjected:%201%3Fx?q=a%20b&r=%41|127.0.0.1:" + std::to_string(nginx_->port()) +
                  "|Basic " + Base64::encode(credentials.data(), credentials.size()) + "|close|7-seven|\n");

    auto echo = URL::parse(http("/echo").c_str());
    ASSERT_TRUE(echo);
    echo->setPath("/echo/\r\nInjected: 2");
    EXPECT_EQ(readBody(URLClient(*echo).getInputStream()),
              "GET /echo/%0D%0AInjected:%202|127.0.0.1:" + std::to_string(nginx_->port()) + "||close||\n");
}

TEST_F(NginxClient, TlsVerification) {
    std::string self = "https://localhost:" + std::to_string(nginx_->tlsPort()) + "/index.html";
    // Not trusted by default.
    SSLClientConfig config;
    SSLConnection::setDefaultSSLClientConfig(&config);
    auto url = URL::parse(self.c_str());
    ASSERT_TRUE(url);
    std::string message = raised<IOException>([&] { URLClient(*url).getInputStream(); });
    EXPECT_EQ(message.rfind("TLS: connect error [localhost]", 0), 0u) << message;
    // Accepted when self-signed certificates are allowed, and the request names the port.
    config.setAllowSelfSigned(true);
    int status = 0;
    EXPECT_EQ(get(self, &status), "hello\n");
    EXPECT_EQ(status, 200);
    // Still checked against the host name.
    url = URL::parse(("https://127.0.0.1:" + std::to_string(nginx_->tlsPort()) + "/index.html").c_str());
    ASSERT_TRUE(url);
    message = raised<IOException>([&] { URLClient(*url).getInputStream(); });
    EXPECT_EQ(message.rfind("TLS: connect error [127.0.0.1]", 0), 0u) << message;
}

TEST(URLClient, PostRequestBytes) {
    OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    auto url = URL::parse(server.url("/form?a=1&b=2").c_str());
    ASSERT_TRUE(url);
    URLClient client(*url);
    URLConnection &connection = client.getConnection();
    EXPECT_EQ(connection.status(), 503);
    connection.setMethod("post");
    EXPECT_STREQ(connection.getMethod(), "POST");
    connection.addHeader("X-A", "1");
    connection.addHeader("X-B", "%s", "2");
    connection.addHeader("X-Empty", nullptr);
    EXPECT_STREQ(connection.getHeader("x-b"), "2");
    EXPECT_EQ(readBody(client.getInputStream()), "ok");
    EXPECT_EQ(connection.status(), 201);
    EXPECT_EQ(server.request(), "POST /form HTTP/1.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 7\r\n"
                                "X-Empty: \r\n"
                                "X-B: 2\r\n"
                                "X-A: 1\r\n"
                                "Host: 127.0.0.1:" +
                                    std::to_string(server.port()) +
                                    "\r\n"
                                    "Connection: close\r\n"
                                    "\r\n"
                                    "a=1&b=2");
}

TEST(URLClient, ConnectionHeaderReplacesClose) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 here";
    close(probe);
    OneShotServer server("HTTP/1.0 204 No Content\r\n\r\n");
    auto url = URL::parse(("http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/").c_str());
    ASSERT_TRUE(url);
    URLClient client(*url);
    client.getConnection().addHeader("connection", "keep-alive");
    readBody(client.getInputStream());
    EXPECT_EQ(server.request(), "GET / HTTP/1.1\r\nconnection: keep-alive\r\nHost: [::ffff:127.0.0.1]:" +
                                    std::to_string(server.port()) + "\r\n\r\n");
}

TEST(URLClient, ResponseHeads) {
    struct {
        const char *label;
        std::string answer;
        const char *raises; // null: read as a response
        int status;
        std::string body;
    } cases[] = {
        {"49 header lines", headLines(49) + "\r\nbody", nullptr, 200, "body"},
        {"50 header lines", headLines(50) + "\r\nbody", "HTTP response too large", 200, ""},
        {"head ends with the data", headLines(3), nullptr, 200, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", nullptr, 200,
         "hello"},
        {"chunked, any case", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         nullptr, 200, "abc"},
        {"chunked named elsewhere", "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n3\r\nabc", nullptr, 200,
         "3\r\nabc"},
        {"no answer", "", "No response from 127.0.0.1", 503, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "127.0.0.1 did not return a HTTP response", 503, ""},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", "127.0.0.1 did not return a HTTP response", 503, ""},
        {"no status code", "HTTP/1.1 OK\r\n\r\n", "Cannot read HTTP status from 127.0.0.1", 503, ""},
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", "Invalid username or password", 401, ""},
        {"500 is only recorded", "HTTP/1.1 500 Internal Server Error\r\n\r\noops", nullptr, 500, "oops"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        OneShotServer server(c.answer);
        auto url = URL::parse(server.url("/x").c_str());
        ASSERT_TRUE(url);
        URLClient client(*url);
        if (c.raises) {
            EXPECT_TRUE(raises<IOException>([&] { client.getInputStream(); }, c.raises));
        } else {
            EXPECT_EQ(readBody(client.getInputStream()), c.body);
        }
        EXPECT_EQ(client.getConnection().status(), c.status);
    }
}

TEST(URLClient, RequestsRefusedBeforeConnecting) {
    // Nothing listens on these; each request is refused before a connection is tried.
    auto url = URL::parse("http://127.0.0.1:1/x");
    ASSERT_TRUE(url);
    {
        URLClient client(*url);
        EXPECT_TRUE(raises<IOException>([&] { client.getConnection().addHeader("X-Evil", "a\r\nInjected: 1"); },
                                        "CR or LF in the HTTP request head"));
        EXPECT_TRUE(raises<IOException>([&] { client.getConnection().addHeader("X-Evil\n", "a"); },
                                        "CR or LF in the HTTP request head"));
        EXPECT_EQ(client.getConnection().getHeader("X-Evil"), nullptr);
    }

    url = URL::parse("http://127.0.0.1:1/x");
    ASSERT_TRUE(url);
    url->setUser(std::string(100, 'u').c_str());
    url->setPassword(std::string(100, 'p').c_str());
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); }, "Authentication failed: Username and password too long"));

    url = URL::parse("http:///no/host");
    ASSERT_TRUE(url);
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); }, "Host not specified in the URL"));

    url = URL::parse("ftp://127.0.0.1/x");
    ASSERT_TRUE(url);
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getConnection(); },
                                    "Cannot create URLConnection -- Protocol 'ftp' not supported"));
    url = URL::parse("httpx://127.0.0.1/x");
    ASSERT_TRUE(url);
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); }, "URL: Protocol not supported"));

    url = URL::parse("http://127.0.0.1:1/x");
    ASSERT_TRUE(url);
    URLClient client(*url);
    EXPECT_TRUE(raises<AssertException>([&] { client.getConnection().setMethod("PUT"); }, "Method not supported"));
    EXPECT_STREQ(client.getConnection().getMethod(), "GET");
    // A refused connection raises as the socket does.
    EXPECT_THROW(client.getInputStream(), IOException);
}

TEST(URLClient, FileURLs) {
    TempDir dir;
    std::string path = dir.file("my server.xml");
    writeFile(path, "<Server/>\n");
    auto url = URL::parse(("file://" + path).c_str());
    ASSERT_TRUE(url);
    EXPECT_EQ(readBody(URLClient(*url).getInputStream()), "<Server/>\n");

    url = URL::parse(("file://" + dir.file("missing.xml")).c_str());
    ASSERT_TRUE(url);
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); },
                                    ("Cannot open the file '" + dir.file("missing.xml") +
                                     "' for reading -- No such file or directory")
                                        .c_str()));
    url = URL::parse("file://host");
    ASSERT_TRUE(url);
    EXPECT_TRUE(raises<IOException>([&] { URLClient(*url).getInputStream(); }, "The URL does not contain a file path"));
}
