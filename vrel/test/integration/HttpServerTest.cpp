#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/time.h>
#include <thread>

#include "Testd.hpp"

using namespace vrel::test;

namespace {

// One server for the tests that only ask it things.
class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new Testd("timeout 2\n"); }
    static void TearDownTestSuite() {
        // The server runs with the sanitizers of the test build: it must end clean.
        EXPECT_EQ(server->stop(), 0) << server->output();
        EXPECT_EQ(server->output().find("Sanitizer"), std::string::npos) << server->output();
        delete server;
        server = nullptr;
    }
    static Testd *server;
};
Testd *Server::server = nullptr;

std::string body(const std::string &answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST_F(Server, RoutesByExactPrefixExtensionAndDefaultPatterns) {
    struct Case {
        const char *path;
        const char *expected;
    } cases[] = {
        {"/big?n=5", "xxxxx"},                                                  // exact
        {"/echo/a/b?x=1", "servlet path: /echo\npath info: /a/b\nparameter x: 1"}, // prefix
        {"/echo", "servlet path: /echo\npath info: -"},                           // the prefix itself
        {"/dir/page.echo", "servlet path: /dir/page.echo\npath info: -"},         // extension
        {"/app/x/y.html", "uri: /app/x/y.html\nservlet path: /x/y.html\npath info: -"}, // default, in context /app
        {"/app/echo/z", "servlet path: /echo\npath info: /z"},                  // prefix, in context /app
    };
    for (const Case &c : cases) {
        std::string out = server->curl({server->url(c.path)});
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.path << "\n" << out;
    }
}

TEST_F(Server, EchoShowsMethodUriAndParametersOfGetAndPost) {
    std::string out = server->curl({"-d", "a=1&b=two", server->url("/echo/form?q=z")});
    for (const char *line : {"method: POST", "uri: /echo/form", "parameter a: 1", "parameter b: two", "parameter q: z",
                             "session: -"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // A body larger than the memory limit of the body store goes through a temporary file.
    std::string big(40000, 'v');
    std::string form = server->home.file("form");
    writeFile(form, "big=" + big);
    out = server->curl({"--data-binary", "@" + form, server->url("/echo/")});
    EXPECT_NE(out.find("parameter big: " + big + "\n"), std::string::npos) << out.substr(0, 200);
}

TEST_F(Server, EarlyErrorsAnswerWithTheirPageAndClose) {
    struct Case {
        std::string request;
        const char *status;
        const char *message;
    } cases[] = {
        {"GET /" + std::string(2000, 'u') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", "414", nullptr},
        {"POST /echo/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 60000000\r\n\r\n", "413", nullptr},
        {"GET /echo/ HTTP/1.1\r\nHost: localhost\r\nCookie: secret=s3cr3t\r\nX-Long: " + std::string(9000, 'h'), "413",
         "Request too large"},
        {"", "408", nullptr}, // nothing within the connection time-out of 2 s
    };
    for (const Case &c : cases) {
        bool closed = false;
        std::string answer = server->exchange(c.request, &closed);
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer.substr(0, 300);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("<hr>Vrel/2.1.1\r\n"), std::string::npos);
        if (c.message) {
            EXPECT_NE(answer.find(c.message), std::string::npos);
        }
        EXPECT_TRUE(closed) << c.status;
    }
    // The report of a too large head names its request line, never the header values after it.
    std::string log = server->errorLog();
    EXPECT_NE(log.find("Request exceeded maximum size 8192:\n---\nGET /echo/ HTTP/1.1\n---\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

TEST_F(Server, AConnectionServesAtMostOneHundredRequests) {
    std::vector<std::string> args = {"-w", "%{num_connects}\n"};
    for (int i = 0; i < 101; i++) {
        args.insert(args.end(), {"-o", "/dev/null"});
        args.push_back(server->url("/big?n=10"));
    }
    std::string out = server->curl(args);
    int connects = 0, lines = 0;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1, lines++)
        connects += std::stoi(out.substr(at, end - at));
    EXPECT_EQ(lines, 101);
    EXPECT_EQ(connects, 2);
}

TEST_F(Server, LongAnswersAreChunkedShortOnesCarryTheirLength) {
    std::string raw = server->curl({"--raw", "-i", server->url("/big?n=20000")});
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw.substr(0, 400);
    std::string b = body(raw);
    EXPECT_TRUE(std::regex_search(b, std::regex("^[0-9a-f]+\r\nx")));
    EXPECT_EQ(b.substr(b.size() - 7), "\r\n0\r\n\r\n");
    std::string plain = server->curl({server->url("/big?n=20000")});
    EXPECT_EQ(plain.size(), 20000u);

    raw = server->curl({"--raw", "-i", server->url("/big?n=100")});
    EXPECT_NE(raw.find("Content-Length: 100\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(body(raw), std::string(63, 'x') + "\n" + std::string(36, 'x'));
}

TEST_F(Server, AServletExceptionGives500WithItsNameAndMessage) {
    std::string out = server->curl({"-i", server->url("/throw")});
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 500") << out;
    EXPECT_NE(out.find("IOException: thrown on purpose by /throw"), std::string::npos) << out;
    EXPECT_TRUE(waitUntil([] {
        return server->errorLog().find("IOException: thrown on purpose by /throw raised in doThrow at ") != std::string::npos;
    })) << server->errorLog();
    EXPECT_NE(server->errorLog().find("when processing URL /throw\n"), std::string::npos);
}

TEST_F(Server, HttpsPicksTheCertificateByServerName) {
    struct Case {
        const char *name;
        const char *subject;
    } cases[] = {{"vrel.test", "CN = vrel.test"}, {"localhost", "CN = localhost"}, {"unknown.example", "CN = localhost"}};
    for (const Case &c : cases) {
        std::string out;
        run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server->https), "-servername", c.name},
            server->home.file("s_client.out"), &out);
        EXPECT_NE(out.find("subject=" + std::string(c.subject)), std::string::npos) << c.name << "\n" << out;
    }
    // A whole exchange with the second host, its certificate verified.
    std::string port = std::to_string(server->https);
    std::string out = server->curl({"--cacert", certificates() + "/vrel.test.crt", "--resolve", "vrel.test:" + port + ":127.0.0.1",
                                    "https://vrel.test:" + port + "/echo/tls?k=v"});
    EXPECT_NE(out.find("parameter k: v"), std::string::npos) << out;
    out = server->curl({"-i", "--cacert", certificates() + "/localhost.crt", "--resolve", "localhost:" + port + ":127.0.0.1",
                        "https://localhost:" + port + "/big?n=30000"});
    EXPECT_NE(out.find("Strict-Transport-Security"), std::string::npos);
    EXPECT_EQ(body(out).size(), 30000u);
}

TEST(LoadedServlet, AnswersGetRefusesPostAndIsReloadedWhenReplaced) {
    TempDir setup;
    std::string classes;
    // The servlet file is in place before the server starts: the loader finds it at the context's start.
    auto install = [](const std::string &dir, const char *version) {
        std::string target = dir + "/hello.clazz", staged = dir + "/.hello.staged";
        writeFile(staged, readFile(std::string(VREL_TEST_SERVLET_DIR) + "/" + version + ".clazz"));
        // A newer time than the file it replaces, whatever the clock's resolution.
        static time_t stamp = time(nullptr);
        stamp += 10;
        struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
        utimes(staged.c_str(), times);
        ASSERT_EQ(rename(staged.c_str(), target.c_str()), 0); // never rewritten in place: it is mapped
    };
    Testd server("", [&](const TempDir &home) {
        classes = home.file("docroot/WEB-INF/classes");
        mkdir(home.file("docroot/WEB-INF").c_str(), 0755);
        mkdir(classes.c_str(), 0755);
        install(classes, "hello-v1");
    });
    std::string out = server.curl({"-i", server.url("/hello")});
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 200") << out;
    EXPECT_NE(out.find("X-Hello-Version: 1\r\n"), std::string::npos) << out;
    out = server.curl({"-i", "-d", "x=1", server.url("/hello")});
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 405") << out;
    EXPECT_NE(out.find("Method: POST not allowed for this URL"), std::string::npos) << out;
    install(classes, "hello-v2");
    out = server.curl({"-i", server.url("/hello")});
    EXPECT_NE(out.find("X-Hello-Version: 2\r\n"), std::string::npos) << out;
}

// The process's own end: each test has its own server.

TEST(ServerLifetime, SigtermEndsTheServerAfterItsRunningRequestAndRemovesThePidFile) {
    Testd server;
    ASSERT_TRUE(fileExists(server.pidFile()));
    std::string out;
    std::thread slow([&] { out = server.curl({"-i", server.url("/sleep?ms=1500")}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.stop(5), 0);
    slow.join();
    EXPECT_FALSE(fileExists(server.pidFile()));
    EXPECT_NE(out.find("slept 1500 ms"), std::string::npos) << out;
}

TEST(ServerLifetime, EachAnswerHasOneAccessLogLine) {
    Testd server;
    server.curl({"-o", "/dev/null", "-A", "tester/1.0", "-e", "http://ref.example/", server.url("/echo/x?a=1")});
    server.curl({"-o", "/dev/null", server.url("/big?n=100")});
    ASSERT_EQ(server.stop(), 0);
    std::string log = readFile(server.home.file("logs/access.log"));
    std::regex line(R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /echo/x HTTP/1\.1" 200 \d+ "http://ref\.example/" "tester/1\.0" \d+
127\.0\.0\.1 - - \[[^\]]+\] "GET /big HTTP/1\.1" 200 100 "-" "curl/[^"]+" \d+
)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

} // namespace
