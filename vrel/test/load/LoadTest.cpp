// wrk against vrel-testd: 64 connections for 10 s on a servlet and on a 1 KiB answer, and 2,000 at once
// for 10 s, a third of them over TLS with a new connection and handshake per request. What holds on any
// machine, however busy: every answer that comes is right, the server serves afterwards, once wrk is
// gone it holds no connection of it, and a second crowd served whole leaves its memory where the first
// one did. A loaded machine may refuse or time out connections (the TLS handshake has 3 s): rates,
// errors and time-outs under load are measured by bench/http.sh, not asserted here. The server runs
// with the sanitizers of the test build, so it must also end clean.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/Testd.hpp"

using namespace vrel::test;

namespace {

int openDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (readdir(dir))
        n++;
    closedir(dir);
    return n;
}

// The count once the server has finished starting: a connector's port answers as soon as its first loop
// listens, while its other loops and the connectors after it still open their descriptors.
int settledDescriptors(pid_t pid) {
    int last = openDescriptors(pid), same = 0;
    for (int i = 0; i < 100 && same < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int now = openDescriptors(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Resident kilobytes of the process.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The end of the server's error log, which says why a connection was dropped, without the answers that
// wrk's own end cut short.
std::string logTail(const Testd &server) {
    std::istringstream log(server.errorLog());
    std::string kept, line;
    while (std::getline(log, line))
        if (line.find("could not send full response -- connection was closed") == std::string::npos)
            kept += line + "\n";
    return kept.size() > 3000 ? kept.substr(kept.size() - 3000) : kept;
}

// A wrk script that checks every answer: status 200 and a body of the length, or holding the text,
// given after "--"; it prints the count of answers and of wrong ones.
const char *const CheckScript = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) expected = args[1]; answers = 0; wrong = 0 end
function response(status, headers, body)
  answers = answers + 1
  local length = tonumber(expected)
  local right = status == 200 and ((length and #body == length) or (not length and body:find(expected, 1, true)))
  if not right then wrong = wrong + 1 end
end
function done(summary, latency, requests)
  local a, w = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("answers"); w = w + t:get("wrong") end
  io.write(string.format("answers: %d, wrong: %d\n", a, w))
end
)";

std::string checkScript(const Testd &server) {
    std::string path = server.home.file("check.lua");
    std::ofstream(path) << CheckScript;
    return path;
}

void expectRightAnswers(const Testd &server, const std::string &out, const std::string &what) {
    EXPECT_NE(out.find("Requests/sec:"), std::string::npos) << what << "\n" << out;
    EXPECT_NE(out.find(", wrong: 0\n"), std::string::npos) << what << "\n" << out << "\nerror log:\n" << logTail(server);
    EXPECT_EQ(out.find("Non-2xx or 3xx responses"), std::string::npos) << what << "\n" << out;
}

// After a crowd the server answers a plain and a TLS request as before.
void expectServes(Testd &server, const std::string &what) {
    std::string answer = server.curl({"-w", "%{http_code} %{size_download}", "-o", "/dev/null", server.url("/big?n=1024")});
    EXPECT_EQ(answer, "200 1024") << what;
    answer = server.curl({"-k", "-w", "%{http_code} %{size_download}", "-o", "/dev/null", server.url("/big?n=1024", true)});
    EXPECT_EQ(answer, "200 1024") << what;
}

TEST(Load, SixtyFourConnectionsForTenSecondsWithoutAnError) {
    Testd server;
    // One exchange first, so that what a first request sets up (threads, logs) is in the baseline.
    server.curl({"-o", "/dev/null", server.url("/big?n=1024")});
    int baseline = settledDescriptors(server.pid);
    std::string script = checkScript(server);
    struct Case {
        const char *path, *expected;
    } cases[] = {{"/echo/load?x=1", "path info: /load\nparameter x: 1\n"}, {"/big?n=1024", "1024"}};
    for (const Case &c : cases) {
        const char *path = c.path;
        std::string out;
        int rc = run({"wrk", "-t", "2", "-c", "64", "-d", "10s", "-s", script, server.url(path), "--", c.expected},
                     server.home.file("wrk.out"), &out);
        ASSERT_EQ(rc, 0) << out;
        expectRightAnswers(server, out, path);
        expectServes(server, path);
        // Processor threads may still be idle in the pool; connections must all be closed.
        EXPECT_TRUE(waitUntil([&] { return openDescriptors(server.pid) <= baseline; }, 30))
            << openDescriptors(server.pid) << " descriptors open, " << baseline << " before " << path;
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(server.output().find("Sanitizer"), std::string::npos) << server.output();
}

TEST(Load, TwoThousandConnectionsAThirdOfThemNewTLSOnes) {
    // The crowd comes from one address, past the cap per address, and a busy machine's wrk may take longer
    // than the first-byte wait to send a request on each connection: both guards have tests of their own.
    TestdConfig config;
    config.connector = "maxConnectionsPerAddress=\"0\" firstByteTimeout=\"0\"";
    Testd server(config);
    server.curl({"-o", "/dev/null", server.url("/big?n=1024")});
    server.curl({"-k", "-o", "/dev/null", server.url("/big?n=1024", true)});
    int baseline = settledDescriptors(server.pid);
    std::string script = checkScript(server);
    long settled = 0;
    bool firstWhole = false;
    // The first crowd sets up what any crowd needs (threads, buffers, TLS state); the second must not
    // need more memory than the first left.
    for (int crowd = 0; crowd < 2; crowd++) {
        std::string plainOut, tlsOut;
        // wrk keeps a descriptor per connection: the crowd needs more than a shell's usual 1,024.
        Child plain({"prlimit", "--nofile=4096:4096", "wrk", "-t", "4", "-c", "1334", "-d", "10s", "--timeout", "10s",
                     "-s", script, server.url("/big?n=1024"), "--", "1024"},
                    server.home.file("plain.out"));
        Child tls({"prlimit", "--nofile=4096:4096", "wrk", "-t", "2", "-c", "666", "-d", "10s", "--timeout", "10s", "-H",
                   "Connection: close", "-s", script, server.url("/big?n=1024", true), "--", "1024"},
                  server.home.file("tls.out"));
        EXPECT_EQ(plain.wait(), 0);
        EXPECT_EQ(tls.wait(), 0);
        std::string what = "crowd " + std::to_string(crowd);
        expectRightAnswers(server, plain.output(), "plain keep-alive " + what);
        expectRightAnswers(server, tls.output(), "TLS new-connection " + what);
        expectServes(server, what);
        EXPECT_TRUE(waitUntil([&] { return openDescriptors(server.pid) <= baseline; }, 30))
            << openDescriptors(server.pid) << " descriptors open, " << baseline << " before crowd " << crowd;
        long resident = residentKiB(server.pid);
        // Only crowds that were served whole did the same work: on a busy machine one may have had
        // far fewer handshakes than the other.
        bool whole = plain.output().find("Socket errors") == std::string::npos &&
                     tls.output().find("Socket errors") == std::string::npos;
        if (crowd == 0) {
            settled = resident;
            firstWhole = whole;
        } else if (firstWhole && whole) {
            // a fifth of slack for the allocator's and the sanitizer's own bookkeeping (its quarantine
            // alone moved a run by a tenth); a leak per connection would be far more
            EXPECT_LE(resident, settled + settled / 5) << resident << " KiB resident after the second crowd, " << settled
                                                        << " after the first";
        }
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(server.output().find("Sanitizer"), std::string::npos) << server.output();
}

} // namespace
