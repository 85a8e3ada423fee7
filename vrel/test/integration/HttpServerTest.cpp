#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "../support/Testd.hpp"
#include "../support/KeptConnection.hpp"
#include "../support/TlsClient.hpp"

using namespace vrel::test;

namespace {

// One server for the tests that only ask it things.
class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestdConfig config;
        config.connectionTimeout = 2;
        server = new Testd(config);
    }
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

// A urlencoded body of n names, "p0=1&p1=1&...".
std::string names(int n) {
    std::string form;
    for (int i = 0; i < n; i++)
        form += "p" + std::to_string(i) + "=1&";
    return form;
}

std::string post(const std::string &path, const std::string &form) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Forms far past any real one are refused before any servlet or login runs, on any URL, and cost the
// server little: 16 clients posting at once do not hold it. A full form of the limit still works.
TEST_F(Server, ParametersPastTheLimitAre413) {
    const std::string refused = names(80000); // 709 KB
    ASSERT_GT(refused.size(), 700000u);
    bool closed = false;
    std::string answer = server->exchange(post("/echo/", refused), &closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 300);
    EXPECT_NE(answer.find("Too many request parameters"), std::string::npos);
    EXPECT_TRUE(closed);

    const std::string large = names(155000); // 1.4 MB
    ASSERT_GT(large.size(), 1400000u);
    std::vector<std::string> answers(16);
    std::vector<std::thread> clients;
    for (auto &a : answers)
        clients.emplace_back([&a, &large] { a = server->exchange(post("/app/nothing/here", large)); });
    for (auto &c : clients)
        c.join();
    for (const auto &a : answers)
        EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 413") << a.substr(0, 300);

    answer = server->exchange(post("/echo/", names(10000)));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
    EXPECT_NE(answer.find("parameter p9999: 1\n"), std::string::npos);
}

// The Host header names the server in absolute URLs (redirects): it must be a host name or address,
// and without it the default host's name stands there, never the local address. Headers of a proxy
// mean nothing from a client when no proxy is configured.
TEST_F(Server, TheServerNameComesFromAValidHostOrTheDefaultHost) {
    const std::string port = std::to_string(server->http);
    struct Case {
        const char *label;
        std::string head;
        const char *status;
        std::string serverURL;
    } cases[] = {
        {"a host name", "GET /echo/ HTTP/1.1\r\nHost: vrel.test:" + port + "\r\n", "200", "http://vrel.test:" + port},
        {"an address", "GET /echo/ HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", "200", "http://127.0.0.1:" + port},
        {"no Host", "GET /echo/ HTTP/1.0\r\n", "200", "http://localhost:" + port},
        {"a path in Host", "GET /echo/ HTTP/1.1\r\nHost: evil.example/x?\r\n", "400", ""},
        {"a user in Host", "GET /echo/ HTTP/1.1\r\nHost: a@evil.example\r\n", "400", ""},
        {"forwarded headers from a client", "GET /echo/ HTTP/1.1\r\nHost: localhost:" + port +
         "\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Port: 443\r\n", "200", "http://localhost:" + port},
        {"a blank header", "GET /echo/ HTTP/1.1\r\nHost: localhost:" + port + "\r\nX-A: \r\n", "200",
         "http://localhost:" + port},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string answer = server->exchange(c.head + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer.substr(0, 300);
        if (*c.status == '2') {
            EXPECT_NE(answer.find("server URL: " + c.serverURL + "\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("servlet context: yes\n"), std::string::npos) << answer;
        } else {
            EXPECT_NE(answer.find("Invalid Host header"), std::string::npos) << answer;
        }
    }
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

// curl asks twice, on two connections (the server closes the first): a resumed second handshake sends
// no certificate, so a server that resumes shows one certificate in all, one that does not shows two.
TEST(HttpsSessions, ANewConnectionResumesUnlessTheConnectorTurnsResumptionOff) {
    TestdConfig off;
    off.connector = "tlsResumption=\"false\"";
    Testd resuming, full(off);
    for (Testd *testd : {&resuming, &full}) {
        for (std::vector<std::string> protocol : {std::vector<std::string>{"--tlsv1.2", "--tls-max", "1.2"}, {"--tlsv1.3"}}) {
            SCOPED_TRACE((testd == &full ? "resumption off, " : "resuming, ") + protocol[0]);
            std::string port = std::to_string(testd->https), url = "https://localhost:" + port + "/big?n=100";
            std::vector<std::string> args = {"-v", "-H", "Connection: close", "--cacert", certificates() + "/localhost.crt",
                                             "--resolve", "localhost:" + port + ":127.0.0.1", url, url};
            args.insert(args.begin(), protocol.begin(), protocol.end());
            std::string out = testd->curl(args);
            auto count = [&](const std::string &text) {
                size_t n = 0;
                for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at++)
                    n++;
                return n;
            };
            EXPECT_EQ(count("< HTTP/1.1 200"), 2u) << out;
            EXPECT_EQ(count("(IN), TLS handshake, Certificate (11)"), testd == &full ? 2u : 1u) << out;
        }
        // The session openssl s_client keeps resumes on the same connector, by its id, whichever of the
        // connector's loops (each with TLS state of its own) takes the next connections.
        TempDir dir;
        std::string session = dir.file("session.pem"), out;
        std::vector<std::string> client = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(testd->https),
                                           "-servername", "localhost", "-tls1_2", "-no_ticket"};
        auto first = client, again = client;
        first.insert(first.end(), {"-sess_out", session});
        again.insert(again.end(), {"-sess_in", session});
        EXPECT_EQ(run(first, dir.file("first.out"), &out), 0) << out;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(run(again, dir.file("again.out"), &out), 0) << out;
            EXPECT_EQ(out.find("Reused, TLSv1.2") != std::string::npos, testd == &resuming) << i << "\n" << out;
        }
    }
}

// A TLS 1.3 client uses a ticket once (as it should): it resumes again on its third connection only
// when its resumed second one brought it a new ticket.
TEST(HttpsSessions, AResumedTls13ConnectionBringsANewTicket) {
    Testd server;
    TempDir dir;
    std::string request = "printf 'GET /big?n=10 HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | ";
    for (int i = 1; i <= 3; i++) {
        std::string command = request + "openssl s_client -connect 127.0.0.1:" + std::to_string(server.https) +
                              " -servername localhost -tls1_3 -ign_eof -sess_out " + dir.file("s" + std::to_string(i));
        if (i > 1)
            command += " -sess_in " + dir.file("s" + std::to_string(i - 1));
        std::string out;
        EXPECT_EQ(run({"bash", "-c", command + " 2>&1"}, dir.file("out"), &out), 0) << out;
        EXPECT_EQ(out.find("Reused, TLSv1.3") != std::string::npos, i > 1) << "connection " << i << "\n" << out;
        EXPECT_NE(out.find("Post-Handshake New Session Ticket arrived"), std::string::npos) << "connection " << i << "\n" << out;
    }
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
    Testd server({}, [&](const TempDir &home) {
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
    // The signal must find the request running, however long a loaded machine takes to start curl.
    EXPECT_TRUE(waitUntil([&] { return server.output().find("sleeping 1500 ms") != std::string::npos; }, 20));
    EXPECT_EQ(server.stop(20), 0);
    slow.join();
    EXPECT_FALSE(fileExists(server.pidFile()));
    EXPECT_NE(out.find("slept 1500 ms"), std::string::npos) << out;
}

// A servlet that runs on the loop, and the default servlet's files, are answered while the only processor
// is busy for 2 s; a servlet that may wait, or anything in a context with a login to check, waits for it.
// What tells them apart is the order, not a duration: whether the sleep had ended when the answer came.
TEST(ServerLifetime, WhatRunsOnTheLoopIsAnsweredWhileTheProcessorsAreBusy) {
    TestdConfig config;
    config.connector = " processors=\"1\"";
    config.localhost = "    <Context path=\"/guarded\" docBase=\"guarded\"/>\n";
    Testd server(config, [](const TempDir &home) {
        writeFile(home.file("docroot/file.txt"), "static\n");
        mkdir(home.file("guarded").c_str(), 0755);
        mkdir(home.file("guarded/WEB-INF").c_str(), 0755);
        writeFile(home.file("guarded/file.txt"), "static\n");
        writeFile(home.file("docroot/page.csp"), "page <?cs var:Request.URI ?>\n");
        writeFile(home.file("guarded/page.csp"), "page <?cs var:Request.URI ?>\n");
        writeFile(home.file("guarded/WEB-INF/web.xml"), R"(<web-app>
 <security-constraint>
  <web-resource-collection><url-pattern>/guarded/private/*</url-pattern></web-resource-collection>
  <auth-constraint><role-name>*</role-name></auth-constraint>
 </security-constraint>
 <login-config><auth-method>BASIC</auth-method></login-config>
</web-app>
)");
    });
    struct Case {
        const char *path;
        bool onLoop;
    };
    const Case cases[] = {
        {"/file.txt", true},
        {"/loop/x", true},
        {"/quick?n=10", true},
        {"/echo/x", false},
        {"/guarded/file.txt", false},
        {"/page.csp", true},
        {"/guarded/page.csp", false},
    };
    auto count = [&](const char *line) {
        std::string out = server.output();
        size_t n = 0;
        for (size_t at = 0; (at = out.find(line, at)) != std::string::npos; at++)
            n++;
        return n;
    };
    for (const Case &c : cases) {
        size_t before = count("sleeping 2000 ms"), ended = count("slept 2000 ms");
        std::thread sleeper([&] { server.curl({"-s", "-o", "/dev/null", server.url("/sleep?ms=2000")}); });
        // The only processor is taken.
        EXPECT_TRUE(waitUntil([&] { return count("sleeping 2000 ms") > before; }, 10)) << c.path;
        std::string out = server.curl({"-s", "-i", server.url(c.path)});
        bool waited = count("slept 2000 ms") > ended;
        sleeper.join();
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << c.path << "\n" << out;
        EXPECT_EQ(waited, !c.onLoop) << c.path;
    }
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

// ---- Requests sent back to back on one connection

namespace {

// One answer as "status method uri" (the echo servlet's lines), "status" for other pages, and whether
// its head said "Connection: close".
struct Answer {
    std::string what;
    bool close = false;
    bool operator==(const Answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Answer &a) { return os << a.what << (a.close ? " (close)" : ""); }

// The answers on the wire, one after the other; a trailing "<...>" entry for bytes that do not parse.
std::vector<Answer> answersOf(const std::string &wire) {
    std::vector<Answer> answers;
    size_t at = 0;
    while (at < wire.size()) {
        size_t headEnd = wire.find("\r\n\r\n", at);
        if (headEnd == std::string::npos || wire.compare(at, 9, "HTTP/1.1 ") != 0) {
            answers.push_back({"<stray bytes>"});
            break;
        }
        std::string head = wire.substr(at, headEnd + 2 - at);
        at = headEnd + 4;
        std::string b;
        std::smatch m;
        if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
            b = wire.substr(at, std::stoul(m[1]));
            at += b.size();
        } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
            for (size_t size; (size = std::stoul(wire.substr(at), nullptr, 16)) > 0;) {
                at = wire.find("\r\n", at) + 2;
                b += wire.substr(at, size);
                at += size + 2;
            }
            at = wire.find("\r\n\r\n", at) + 4;
        } else {
            b = wire.substr(at); // ends with the connection
            at = wire.size();
        }
        Answer a{head.substr(9, 3), head.find("\r\nConnection: close\r\n") != std::string::npos};
        if (std::regex_search(b, m, std::regex("^method: (\\S+)\nuri: (\\S+)\n")))
            a.what += " " + m[1].str() + " " + m[2].str();
        answers.push_back(a);
    }
    return answers;
}

std::string get(const std::string &path, const std::string &more = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + more + "\r\n";
}

// The last request of a send closes the connection, so the answers end when the server is done.
const std::string closing = get("/echo/last", "Connection: close\r\n");

std::string gets(int n, const std::string &more = "") {
    std::string bytes;
    for (int i = 1; i <= n; i++)
        bytes += get("/echo/" + std::to_string(i), more);
    return bytes;
}

std::string loopGets(int n) {
    std::string bytes;
    for (int i = 1; i <= n; i++)
        bytes += get("/loop/" + std::to_string(i));
    return bytes;
}

std::vector<Answer> loopEchoes(int n) {
    std::vector<Answer> answers;
    for (int i = 1; i <= n; i++)
        answers.push_back({"200 GET /loop/" + std::to_string(i)});
    return answers;
}

// GET /echo/1 padded to size bytes.
std::string headOfSize(size_t size) {
    size_t bare = get("/echo/1", "X-Pad: \r\n").size();
    return get("/echo/1", "X-Pad: " + std::string(size - bare, 'p') + "\r\n");
}

std::vector<Answer> echoes(int n) {
    std::vector<Answer> answers;
    for (int i = 1; i <= n; i++)
        answers.push_back({"200 GET /echo/" + std::to_string(i)});
    return answers;
}

std::vector<Answer> operator+(std::vector<Answer> a, const std::vector<Answer> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Answer> last = {{"200 GET /echo/last", true}};

struct Pipelined {
    const char *label;
    std::string bytes;
    std::vector<Answer> answers;
};

const std::vector<Pipelined> &pipelined() {
    static const std::vector<Pipelined> cases = {
        {"two GETs", gets(1) + closing, echoes(1) + last},
        {"ten GETs", gets(9) + closing, echoes(9) + last},
        // 20 KB: more than the input buffer and, over TLS, more than one record.
        {"heads larger than the buffer together", gets(20, "X-Pad: " + std::string(1000, 'p') + "\r\n") + closing,
         echoes(20) + last},
        // Over TLS the GET stays decrypted in the TLS connection, with nothing left on the socket.
        {"a head as large as the buffer and a GET", headOfSize(8192) + closing,
         echoes(1) + last},
        {"a POST body and a GET",
         "POST /echo/form HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 9\r\n\r\na=1&b=two" + closing,
         {{"200 POST /echo/form"}, last[0]}},
        // The GET's processor takes the POST's head and leaves its body to the loop.
        {"a GET and a POST body",
         gets(1) + "POST /echo/form HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 9\r\n\r\na=1&b=two" + closing,
         echoes(1) + std::vector<Answer>{{"200 POST /echo/form"}, last[0]}},
        {"a chunked POST and a GET",
         "POST /echo/chunked HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\na=1\r\n6\r\n&b=two\r\n0\r\n\r\n" + closing,
         {{"200 POST /echo/chunked"}, last[0]}},
        {"blank lines between requests", gets(1) + "\r\n\r\n" + closing, echoes(1) + last},
        // Nothing after a refused request is read as a request.
        {"a GET, a refused request and a GET",
         gets(1) + "GET /echo/bad HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5x\r\n\r\n" + get("/echo/smuggled"),
         echoes(1) + std::vector<Answer>{{"400", true}}},
        {"a head too large after a GET", gets(1) + "GET /echo/huge HTTP/1.1\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n" +
                                             get("/echo/smuggled"),
         echoes(1) + std::vector<Answer>{{"413", true}}},
        // Run on the loop, one starting the next, then on a processor, and back.
        {"GETs on the loop", loopGets(30) + closing, loopEchoes(30) + last},
        {"GETs on the loop and on a processor", loopGets(3) + gets(3) + loopGets(3) + closing,
         loopEchoes(3) + echoes(3) + loopEchoes(3) + last},
        // The hundredth request closes the connection; the one after it is not read.
        {"101 GETs", gets(101), echoes(99) + std::vector<Answer>{{"200 GET /echo/100", true}}},
    };
    return cases;
}

// Everything written at once through TLS (records of up to 16 KB), then read until the server closes.
std::string tlsExchange(int port, const std::string &bytes, bool *closed) {
    TlsClient client(port, certificates() + "/localhost.crt");
    if (!client.connected()) {
        ADD_FAILURE() << "TLS handshake failed";
        *closed = false;
        return "";
    }
    EXPECT_TRUE(client.write(bytes));
    return client.readToEnd(closed);
}

} // namespace

TEST_F(Server, RequestsSentTogetherAreAnsweredInOrder) {
    for (const Pipelined &c : pipelined()) {
        bool closed = false;
        std::string wire = server->exchange(c.bytes, &closed);
        EXPECT_EQ(answersOf(wire), c.answers) << c.label << "\n" << wire.substr(0, 600);
        EXPECT_TRUE(closed) << c.label;
    }
}

TEST_F(Server, RequestsSentTogetherOverTlsAreAnsweredInOrder) {
    for (const Pipelined &c : pipelined()) {
        bool closed = false;
        std::string wire = tlsExchange(server->https, c.bytes, &closed);
        EXPECT_EQ(answersOf(wire), c.answers) << c.label << "\n" << wire.substr(0, 600);
        EXPECT_TRUE(closed) << c.label;
    }
}

// Files of the size that a plain connection sends from the file itself: whole on a kept connection over
// both connectors, and afresh once rewritten on disk (other bytes of the same size, then fewer bytes).
TEST_F(Server, LargeStaticFilesGoWholeAndFreshOverPlainAndTls) {
    const std::string file = server->home.file("docroot/large.txt");
    struct Version {
        size_t size;
        char first;
        time_t mtime;
    } versions[] = {{100000, 'a', 1700000000}, {100000, 'n', 1700000100}, {70000, 'A', 1700000200}};
    for (const Version &v : versions) {
        std::string content(v.size, ' ');
        for (size_t i = 0; i < v.size; i++)
            content[i] = (char)(v.first + i * 7 % 13);
        writeFile(file, content);
        struct timespec times[2] = {{v.mtime, 0}, {v.mtime, 0}};
        utimensat(AT_FDCWD, file.c_str(), times, 0);
        const std::string twice = "GET /large.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                  "GET /large.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        bool closed = false;
        std::string plain = server->exchange(twice, &closed);
        EXPECT_EQ(occurrences(plain, "HTTP/1.1 200 "), 2u) << v.size << plain.substr(0, 300);
        EXPECT_EQ(occurrences(plain, content), 2u) << v.size;
        std::string tls = tlsExchange(server->https, twice, &closed);
        EXPECT_EQ(occurrences(tls, content), 2u) << v.size;
    }
}

// A server page of megabytes, more than the socket takes at once, asked twice on one kept connection:
// each answer whole and in order, plain and compressed, over both connectors.
TEST_F(Server, LargeServerPagesGoWholeOnAKeptConnection) {
    writeFile(server->home.file("docroot/large.csp"),
              "<?cs loop:i = 1, 100000, 1 ?>row <?cs var:i ?> of <?cs var:html_escape(Request.Param.who) ?>\n<?cs /loop ?>");
    auto expected = [](const std::string &who) {
        std::string text;
        for (int i = 1; i <= 100000; i++)
            text += "row " + std::to_string(i) + " of " + who + "\n";
        return text;
    };
    for (bool secure : {false, true})
        for (bool gzip : {false, true}) {
            std::vector<std::string> args = {"-k"};
            if (gzip)
                args.push_back("--compressed");
            args.push_back(server->url("/large.csp?who=first", secure));
            args.push_back(server->url("/large.csp?who=second", secure));
            std::string out = server->curl(args);
            EXPECT_TRUE(out == expected("first") + expected("second"))
                << (secure ? "https" : "http") << (gzip ? " gzip: " : ": ") << out.size() << " bytes\n" << out.substr(0, 300);
        }
}

TEST_F(Server, APipelinedRequestCutShortWaitsForItsRest) {
    int s = connectTo(server->http);
    ASSERT_GE(s, 0);
    sendBytes(s, gets(1) + "GET /echo/2 HTTP/1.1\r\nHo");
    std::string wire;
    ASSERT_TRUE(readUntil(s, wire, [](const std::string &w) { return answersOf(w).size() == 1; })) << wire;
    sendBytes(s, "st: localhost\r\n\r\n" + closing);
    bool closed = false;
    wire += readToEnd(s, &closed);
    close(s);
    EXPECT_EQ(answersOf(wire), echoes(2) + last) << wire;
    EXPECT_TRUE(closed);
}

TEST_F(Server, RequestsBeforeTheClientsEndOfSendingAreAnswered) {
    int s = connectTo(server->http);
    ASSERT_GE(s, 0);
    sendBytes(s, gets(3));
    shutdown(s, SHUT_WR);
    bool closed = false;
    std::string wire = readToEnd(s, &closed);
    close(s);
    EXPECT_EQ(answersOf(wire), echoes(3)) << wire;
    EXPECT_TRUE(closed);
}

// ---- Large answers on kept connections

// Answers larger than the socket takes at once, one after another on kept connections of several clients
// at a time, plain and TLS: each comes whole with its end marked (a length or chunks), and a connection
// ends only after an answer that said so, the one at the connection's limit of requests included.
TEST_F(Server, LargeAnswersOnKeptConnectionsComeWholeAndEndOnlyWhenAnnounced) {
    const std::string path = "/big?n=200000";
    const std::string expected = server->curl({server->url(path)});
    ASSERT_EQ(expected.size(), 200000u);
    for (bool secure : {false, true}) {
        std::vector<std::string> faults(3);
        std::vector<std::thread> clients;
        for (size_t c = 0; c < faults.size(); c++)
            clients.emplace_back([&, c] {
                const int port = secure ? server->https : server->http;
                auto connection = std::make_unique<KeptConnection>(port, secure);
                int connections = 1;
                for (int round = 1; round <= 101 && faults[c].empty(); round++) {
                    std::string body, error;
                    bool closing = false;
                    const std::string at = "answer " + std::to_string(round) + ": ";
                    if (!connection->send(get(path)))
                        faults[c] = at + "the request could not be sent: the connection had ended";
                    else if (!connection->answer(body, closing, error))
                        faults[c] = at + error;
                    else if (body != expected)
                        faults[c] = at + "a body of " + std::to_string(body.size()) + " bytes, not the expected one";
                    else if (closing && !connection->ended())
                        faults[c] = at + "the connection stayed open after the answer said it closes";
                    if (closing) {
                        connection = std::make_unique<KeptConnection>(port, secure);
                        connections++;
                    }
                }
                if (faults[c].empty() && connections != 2)
                    faults[c] = std::to_string(connections) + " connections for 101 requests";
            });
        for (auto &t : clients)
            t.join();
        for (size_t c = 0; c < faults.size(); c++)
            EXPECT_EQ(faults[c], "") << (secure ? "https" : "http") << " client " << c;
    }
}
