// The data-copy script's time-out: a script still running after a minute is killed with everything
// it started, and the tool ends with the time-out text. It takes that minute, so it runs apart from
// the upgrade tool's other tests (label slow).
#include <gtest/gtest.h>

#include <cctype>
#include <dirent.h>
#include <fstream>
#include <string>

#include "support/UpgradeHomes.hpp"

namespace corvan::test {
namespace {

/** Processes of the process group that are not zombies. */
int livingInGroup(int group) {
    int living = 0;
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        if (!isdigit((unsigned char)entry->d_name[0]))
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group && state != 'Z')
            living++;
    }
    if (proc)
        closedir(proc);
    return living;
}

TEST(UpgradeScript, TimesOutAfterAMinute) {
    UpgradeHomes homes("good");
    FixtureDatabase(std::string("sqlite"), homes.oldHome + "/db/corvan.db", "", upgradeFixture("fixture/24.sql"));
    std::string pidFile = homes.newDir.file("script.pid");
    // The script waits in a child of its own, which must go too.
    homes.setScript("#!/bin/sh\necho $$ >'" + pidFile + "'\necho 'copying slowly'\nsleep 70\necho 'never shown'\n");
    std::string out;
    EXPECT_EQ(homes.upgrade(&out), 1) << out;
    expectInOrder(out, {"copying slowly\n", "AssertException: The upgrade script timed out. Please investigate any errors in the console\n"});
    EXPECT_EQ(out.find("never shown"), std::string::npos) << out;
    EXPECT_EQ(out.find("Upgrading schema version"), std::string::npos) << out;
    int script = std::stoi(readFile(pidFile));
    ASSERT_GT(script, 1);
    // The killed group is gone once its members are reaped.
    EXPECT_TRUE(waitUntil([&] { return livingInGroup(script) == 0; }, 30)) << livingInGroup(script);
}

} // namespace
} // namespace corvan::test
