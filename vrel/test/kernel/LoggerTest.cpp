/*
 * Tests the Logger class against a real file in a fresh temporary directory. The checks cover the
 * time stamp written before each line, buffered and unbuffered writing, appending to an existing
 * file, rejected arguments, rotation periods, whole lines from concurrent writers and recovery
 * after a failed write. Each test reads the file back with readFile and compares it exactly or
 * with a regular expression. The process-wide error log is static, so its test opens and closes it
 * within its own body.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/ErrorCapture.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Logger.hpp"
#include "base/Error.hpp"

using namespace vrel;
using vrel::test::readFile;
using vrel::test::TempDir;

namespace {

// Each test gets its own directory, so the file never holds text left by another test.
struct LoggerTest : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("app.log");
};

TEST_F(LoggerTest, EachWriteStartsWithTheLocalTimeAndOneBlank) {
    Logger log(path.c_str());
    // Unbuffered, each log call reaches the file at once, so readFile can run right after it; the
    // buffered test below shows text staying in memory until a flush.
    log.setUnbuffered();
    log.log("hello %s\n", "world");
    std::string text = readFile(path);
    // The stamp is the date and the time to the second, followed by exactly one space before the
    // text.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d hello world\n)"))) << text;
}

TEST_F(LoggerTest, WithoutTimeStampsTheTextIsWrittenAsGiven) {
    Logger log(path.c_str());
    log.setUnbuffered();
    log.setTimestamp(false);
    log.log("%d - %s\n", 7, "x");
    // A null format and an empty result add nothing: no empty line and, with stamps off, no stray
    // prefix, so the file holds only the first line.
    log.log(nullptr);
    log.log("%s", "");
    EXPECT_EQ(readFile(path), "7 - x\n");
}

TEST_F(LoggerTest, ACustomFormatStampsWithIt) {
    Logger log(path.c_str());
    log.setUnbuffered();
    log.setTimeStampFormat("[%Y]");
    log.log("line\n");
    EXPECT_TRUE(std::regex_match(readFile(path), std::regex(R"(\[\d{4}\] line\n)")));
    // A null format is refused with an AssertException whose message names the format.
    EXPECT_TRUE(raises<AssertException>([&] { log.setTimeStampFormat(nullptr); }, "format"));
}

TEST_F(LoggerTest, ABufferedLoggerWritesOnFlushAndWhenClosed) {
    {
        Logger log(path.c_str());
        log.setTimestamp(false);
        log.log("first\n");
        // Buffered, the first line stays in memory until flush() is called.
        EXPECT_EQ(readFile(path), "");
        log.flush();
        EXPECT_EQ(readFile(path), "first\n");
        log.flog("second\n");
        // flog is still buffered here; the second line reaches the file only when the logger is
        // destroyed at the end of the block.
        EXPECT_EQ(readFile(path), "first\n");
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n");
}

TEST_F(LoggerTest, ItAppendsToAnExistingFile) {
    test::writeFile(path, "old\n");
    Logger log(path.c_str());
    log.setUnbuffered();
    log.setTimestamp(false);
    log.log("new\n");
    EXPECT_EQ(readFile(path), "old\nnew\n");
}

TEST_F(LoggerTest, BadArgumentsAreRefused) {
    EXPECT_TRUE(raises<AssertException>([] { Logger log(nullptr); }, "filename && *filename"));
    EXPECT_TRUE(raises<AssertException>([] { Logger log(""); }, "filename && *filename"));
    // A file in a missing directory raises an IOException naming the path, not the AssertException
    // used for bad arguments.
    std::string missing = dir.file("no/such/dir/x.log");
    try {
        Logger log(missing.c_str());
        FAIL() << "opened a file in a missing directory";
    } catch (const IOException &e) {
        EXPECT_NE(std::string(e.message()).find("Error opening '" + missing + "' for writing"), std::string::npos);
    }
}

TEST_F(LoggerTest, RotationPeriodsAreDayWeekOrMonthInAnyCase) {
    Logger log(path.c_str());
    EXPECT_FALSE(log.getRotate());
    for (const char *period : {"day", "Week", "MONTH"})
        EXPECT_NO_THROW(log.setRotate(period)) << period;
    EXPECT_TRUE(log.getRotate());
    EXPECT_TRUE(raises<AssertException>([&] { log.setRotate("fortnight"); }, "Invalid period fortnight"));
    EXPECT_TRUE(raises<AssertException>([&] { log.setRotate(nullptr); }, "Invalid period null"));
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    Logger log(path.c_str());
    log.setUnbuffered();
    // Eight threads each write 200 lines of about 130 bytes, 1600 lines in all; a torn or mixed
    // line would fail the regex below.
    constexpr int threads = 8, lines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines; i++)
                log.log("thread %d line %d %s\n", t, i, std::string(100, (char)('a' + t)).c_str());
        });
    for (auto &w : writers)
        w.join();
    std::string text = readFile(path);
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread (\d) line \d+ ([a-h])\2{99})");
    int count = 0;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, count++) {
        std::smatch m;
        std::string one = text.substr(at, end - at);
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        // The filler letter must belong to the thread named in the line: thread 0 writes 'a', and
        // thread 7 writes 'h'.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    }
    EXPECT_EQ(count, threads * lines);
}

// A log whose file cannot be written is not silent for good: the next flush opens the file again.
TEST_F(LoggerTest, AFailedFileIsReopenedAtTheNextFlush) {
    std::string link = dir.file("link.log");
    // Writes to /dev/full fail on Linux, so the first unbuffered write puts the logger in error
    // and reports the failure through the error channel.
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    Logger log(link.c_str());
    log.setUnbuffered();
    log.setTimestamp(false);
    {
        ErrorCapture errors;
        log.log("lost\n");
        EXPECT_TRUE(log.inError());
        EXPECT_TRUE(errors.contains("Logger " + link + " -- ")) << errors.text();
    }
    // Still nowhere to write: the flush tries and the logger stays in error.
    ASSERT_EQ(unlink(link.c_str()), 0);
    // The link now leads into a missing directory, so reopening at the flush fails as well.
    ASSERT_EQ(symlink(dir.file("gone/x.log").c_str(), link.c_str()), 0);
    log.flush();
    EXPECT_TRUE(log.inError());
    log.log("lost too\n");
    // The file comes back.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // The link now leads to app.log; the reopen creates it, and "lost too", written while in
    // error, never appears in it.
    log.flush();
    EXPECT_FALSE(log.inError());
    log.log("kept\n");
    EXPECT_EQ(readFile(path), "kept\n");
}

TEST_F(LoggerTest, TheErrorLogTakesErrorsAndSurvivesItsOwnFailure) {
    // The error log is a static: it outlives any Logger object and is closed at the end of this
    // test.
    Logger::openErrorLog(path.c_str());
    ASSERT_NE(Logger::errorLog(), nullptr);
    Error::error("reported %d\n", 1);
    // Warnings are not written to the error log.
    Error::warn("not in the error log\n");
    std::string text = readFile(path);
    EXPECT_NE(text.find(" reported 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not in the error log"), std::string::npos);
    // A second init replaces the log.
    std::string full = dir.file("full.log");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    // Opening again replaces the current error log; this one points at /dev/full, so its next
    // write fails.
    Logger::openErrorLog(full.c_str());
    EXPECT_EQ(Logger::errorLog()->getFileName(), full);
    Error::error("the error log reports its own failure without waiting on itself\n");
    EXPECT_TRUE(Logger::errorLog()->inError());
    Logger::closeErrorLog();
    EXPECT_EQ(Logger::errorLog(), nullptr);
    Error::error("after destroy, standard error only\n");
    // A null path is refused with a message naming errorLogFile.
    EXPECT_TRUE(raises<AssertException>([] { Logger::openErrorLog(nullptr); }, "errorLogFile"));
}

} // namespace
