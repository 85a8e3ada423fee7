#pragma once
// Some failures (a C library that cannot get memory) cannot be caused inside a test process. A test that
// needs one runs itself again in a child whose sanitizer allocator refuses blocks over 1 MB:
//
//     if (test::underMemoryLimit()) { ...provoke and check the failure...; return; }
//     test::runUnderMemoryLimit();
//
// Without the address sanitizer there is no such limit and the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vrel::test {

inline bool underMemoryLimit() { return getenv("VREL_TEST_MEMORY_LIMIT") != nullptr; }

/** Runs the current test in a child under the limit and expects it to pass there. */
inline void runUnderMemoryLimit() {
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "needs the address sanitizer's allocation limit";
#else
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VREL_TEST_MEMORY_LIMIT", "1", 1);
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=1", 1);
        execl("/proc/self/exe", "memory-limited-test", filter.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed under the memory limit (its output is above)";
#endif
}

} // namespace vrel::test
