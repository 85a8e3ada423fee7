// wrk against vrel-testd: 64 connections for 10 s on a servlet and on a 1 KiB answer. Every request must
// succeed, and once wrk is gone the server must hold no connection of it. The server runs with the
// sanitizers of the test build, so it must also end clean.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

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

TEST(Load, SixtyFourConnectionsForTenSecondsWithoutAnError) {
    Testd server;
    // One exchange first, so that what a first request sets up (threads, logs) is in the baseline.
    server.curl({"-o", "/dev/null", server.url("/big?n=1024")});
    int baseline = openDescriptors(server.pid);
    for (const char *path : {"/echo/load?x=1", "/big?n=1024"}) {
        std::string out;
        int rc = run({"wrk", "-t", "2", "-c", "64", "-d", "10s", server.url(path)}, server.home.file("wrk.out"), &out);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("Requests/sec:"), std::string::npos) << out;
        EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
        EXPECT_EQ(out.find("Non-2xx or 3xx responses"), std::string::npos) << out;
        // Processor threads may still be idle in the pool; connections must all be closed.
        EXPECT_TRUE(waitUntil([&] { return openDescriptors(server.pid) <= baseline; }, 30))
            << openDescriptors(server.pid) << " descriptors open, " << baseline << " before " << path;
    }
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(server.output().find("Sanitizer"), std::string::npos) << server.output();
}

} // namespace
