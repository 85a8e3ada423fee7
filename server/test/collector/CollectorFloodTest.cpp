// What agents never send, posted with the agents' login from a few addresses again and again: gzip
// multipart bodies of some 50 KB that inflate to 51,199,000 bytes of empty named parts (a million parts
// to parse). The collector takes a text/xml body only, so each is answered 415 on its head, before any of
// it is read or inflated: the server's resident memory stays near what it was idle, during the flood and
// after it, and an agent reporting meanwhile has every report answered 200.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentReport.hpp"
#include "support/Gzip.hpp"
#include "support/ReportingServer.hpp"
#include "support/TempDir.hpp"

namespace corvan::test {
namespace {

using MultipartFlood = ReportingServer;

/** A figure of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), -1 when it cannot be read. */
long long statusKiB(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(field.size()));
    return -1;
}

/** The request sent whole from the address on a connection of its own: the answer's status, 0 for none. */
int sendFrom(int port, const char *from, const std::string &request) {
    int s = vrel::test::connectTo(port, 0, from);
    if (s < 0)
        return 0;
    int status = 0;
    if (vrel::test::sendBytes(s, request)) {
        std::string answer = vrel::test::readToEnd(s, nullptr, 60000);
        if (answer.compare(0, 9, "HTTP/1.1 ") == 0)
            status = atoi(answer.c_str() + 9);
    }
    close(s);
    return status;
}

TEST_P(MultipartFlood, RefusedOnTheHeadAndMemoryStaysNearIdle) {
    home->start();
    AgentReportOptions o;
    o.vigilid = "agent-beside-the-flood";
    o.services = 20;
    const std::string report = agentReport(o);
    ASSERT_EQ(postOnConnection(home->port, report), 200) << home->errorLog();

    const std::string part = "--B\r\nContent-Disposition:form-data;name=a\r\n\r\n\r\n";
    std::string parts;
    parts.reserve(51199000 + 16);
    for (size_t n = 51199000 / part.size(); n > 0; n--)
        parts += part;
    parts += "--B--\r\n";
    const std::string body = vrel::test::gzip(parts);
    parts.clear();
    parts.shrink_to_fit();
    ASSERT_LT(body.size(), 200000u);
    const std::string request =
        "POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dmlnaWw6dmlnaWw=\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\nContent-Encoding: gzip\r\nConnection: close\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    const long long idle = statusKiB(home->pid, "VmRSS:"), startPeak = statusKiB(home->pid, "VmHWM:");
    ASSERT_GT(idle, 0);
    // The peak: VmHWM when the flood raised it past the start's, else the most resident memory sampled.
    std::atomic<long long> sampled{idle};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            long long now = statusKiB(home->pid, "VmRSS:");
            if (now > sampled)
                sampled = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // 4 addresses, 2 connections each, 6 bodies on each connection's turn; an agent reporting beside them.
    std::mutex mutex;
    std::map<int, int> answered;
    std::vector<std::thread> flood;
    for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int c = 0; c < 2; c++)
            flood.emplace_back([&, from] {
                for (int i = 0; i < 6; i++) {
                    int status = sendFrom(home->port, from, request);
                    std::lock_guard lock(mutex);
                    answered[status]++;
                }
            });
    std::atomic<bool> flooding{true};
    std::atomic<int> reports{0}, applied{0};
    std::thread agent([&] {
        while (flooding || reports < 5) {
            reports++;
            applied += postOnConnection(home->port, report) == 200;
        }
    });
    for (auto &t : flood)
        t.join();
    flooding = false;
    agent.join();
    sampling = false;
    sampler.join();

    EXPECT_EQ(answered[415], 48) << "statuses: " << [&] {
        std::string all;
        for (auto &[status, n] : answered)
            all += std::to_string(status) + " x" + std::to_string(n) + " ";
        return all;
    }();
    EXPECT_EQ(applied, reports);
    // Refusals a client makes at will are counted in a line a minute, the first at once, never one each.
    const std::string log = home->errorLog();
    const size_t counted = vrel::test::occurrences(log, "HTTP 415 Unsupported media type");
    EXPECT_GE(counted, 1u) << log;
    EXPECT_LE(counted, 2u) << log;
    // A refused body costs its connection and its error page; a parsed one cost some 150 MB for as long as
    // it was parsed (its mapped file and a record for each part), several at once.
    const long long hwm = statusKiB(home->pid, "VmHWM:");
    const long long peak = hwm > startPeak ? std::max(hwm, sampled.load()) : sampled.load();
    EXPECT_LT(peak - idle, 100 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    EXPECT_LT(statusKiB(home->pid, "VmRSS:") - idle, 100 * 1024);
    EXPECT_EQ(home->stop(), 0) << home->output();
}

INSTANTIATE_TEST_SUITE_P(Dialects, MultipartFlood, ::testing::Values("sqlite"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace corvan::test
