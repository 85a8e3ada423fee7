/*
 * Tests the buffered file output and input streams against real files: append versus truncate on
 * open, buffering up to the buffer size, gzip output, errors on write, close and destruction, and
 * reading, rewinding and seeking. raises<IOException> wraps each call expected to throw, together
 * with the expected message. /dev/full makes writes fail with ENOSPC, which drives the error
 * paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "../support/Loopback.hpp"
#include "../support/TestSupport.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "io/FileInputStream.hpp"
#include "io/FileOutputStream.hpp"

using namespace vrel;
using vrel::test::readFile;
using vrel::test::sampleText;
using vrel::test::TempDir;
using vrel::test::writeFile;

TEST(FileOutputStream, OpensAppendingOrTruncating) {
    TempDir dir;
    std::string path = dir.file("log");
    {
        // The constructor creates the file if needed and appends; the output stays buffered until
        // the stream is destroyed at the closing brace.
        FileOutputStream out(File("%s", path.c_str()));
        out.print("%s\n", "first");
    }
    EXPECT_EQ(readFile(path), "first\n") << "created, then written on close";
    {
        FileOutputStream out(File("%s", path.c_str()));
        out.write("second\n", 7);
    }
    EXPECT_EQ(readFile(path), "first\nsecond\n") << "appended";
    {
        // create opens the same path truncated, unlike the constructor, which appends.
        auto out = FileOutputStream::create(File("%s", path.c_str()));
        out->write("new\n", 4);
    }
    EXPECT_EQ(readFile(path), "new\n") << "truncated";

    std::string missing = dir.file("no-such-dir/log");
    // An open failure raises with the path and the system error text in the message.
    EXPECT_TRUE(raises<IOException>([&] { FileOutputStream out(File("%s", missing.c_str())); },
                                    ("Error opening '" + missing + "' for writing: " + strerror(ENOENT)).c_str()));
}

TEST(FileOutputStream, BufferedUntilFlushOrTheBufferSize) {
    TempDir dir;
    std::string path = dir.file("data");
    FileOutputStream out(File("%s", path.c_str()));
    // The 4095-byte text fits in the 4096-byte buffer, so nothing reaches the file yet.
    EXPECT_EQ(out.getBufferSize(), 4096);
    std::string text = sampleText(4095);
    out.write(text.data(), (ssize_t)text.size());
    // A null buffer, a zero length, a null format and an empty result each add nothing, so the
    // buffer still holds exactly 4095 bytes.
    out.write(nullptr, 10);
    out.write("x", 0);
    out.print(nullptr);
    out.print("%s", "");
    EXPECT_EQ(readFile(path), "") << "fewer than 4096 bytes stay buffered";
    // flush writes the buffered bytes and returns how many, 4095.
    EXPECT_EQ(out.flush(), 4095);
    EXPECT_EQ(readFile(path), text);
    out.write(text.data(), (ssize_t)text.size());
    // 4095 + 1 = 4096 fills the buffer and sends it at once; with the 4095 flushed earlier that
    // makes 8191 bytes on disk.
    out.write("y", 1);
    EXPECT_EQ(readFile(path).size(), 8191u) << "4096 buffered bytes go out at once";
    // size reports 8191, the same as the file, since nothing is left in the buffer.
    EXPECT_EQ(out.size(), 8191);
    out.close();
    EXPECT_TRUE(out.isClosed());
    out.close(); // once is enough
}

TEST(FileOutputStream, CompressedFile) {
    TempDir dir;
    std::string path = dir.file("data.gz");
    std::string text = sampleText(100000);
    {
        FileOutputStream out(File("%s", path.c_str()));
        // Compression starts on an empty file with an empty buffer, at level 9, and everything
        // written after it goes out as gzip.
        out.startCompress(9);
        EXPECT_TRUE(out.isCompressed());
        out.write(text.data(), (ssize_t)text.size());
        out.close();
    }
    EXPECT_EQ(vrel::test::gunzip(readFile(path)), text);
    std::string output;
    // gzip -t checks the file is a complete, well-formed gzip stream; output captures its messages
    // for the failure report.
    EXPECT_EQ(vrel::test::run({"gzip", "-t", path}, dir.file("gzip.log"), &output), 0) << output;

    // The file already has content, so starting compression on an appending stream raises.
    FileOutputStream appending(File("%s", path.c_str()));
    EXPECT_TRUE(raises<IOException>([&] { appending.startCompress(6); }, "File not empty. Compress append is not supported"));
    FileOutputStream buffered(File("%s", dir.file("other").c_str()));
    buffered.print("pending");
    EXPECT_TRUE(raises<IOException>([&] { buffered.startCompress(6); }, "File not empty. Compress append is not supported"))
        << "buffered bytes count";
}

TEST(FileOutputStream, FailuresRaiseAndTheStreamIsFreedAnyway) {
    // /dev/full refuses every write with ENOSPC.
    {
        FileOutputStream out(File("/dev/full"));
        std::string text = sampleText(5000);
        // 5000 bytes exceed the 4096-byte buffer, so write reaches the device and raises; the
        // stream is closed after the failure and a later print raises the same error.
        EXPECT_TRUE(raises<IOException>([&] { out.write(text.data(), (ssize_t)text.size()); }, strerror(ENOSPC)));
        EXPECT_TRUE(out.isClosed());
        EXPECT_TRUE(raises<IOException>([&] { out.print("more"); }, strerror(ENOSPC)));
    }
    {
        auto out = std::make_unique<FileOutputStream>(File("/dev/full"));
        out->print("small, still buffered");
        // close flushes the buffered text; the lost output is raised, and the stream is still left
        // closed.
        EXPECT_TRUE(raises<IOException>([&] { out->close(); }, strerror(ENOSPC))) << "lost output is not a success";
        EXPECT_TRUE(out->isClosed());
        out.reset(); // nothing left to do, nothing leaks
    }
    {
        auto out = std::make_unique<FileOutputStream>(File("/dev/full"));
        out->print("never written");
        testing::internal::CaptureStderr();
        out.reset(); // the destructor closes: it reports, raises nothing and frees everything
        std::string log = testing::internal::GetCapturedStderr();
        // The message written to stderr names the stream and the system error text.
        EXPECT_NE(log.find("FileOutputStream: output lost on close -- " + std::string(strerror(ENOSPC))), std::string::npos)
            << log;
    }
}

TEST(FileInputStream, ReadsAndRaisesOnFailure) {
    TempDir dir;
    std::string path = dir.file("input");
    writeFile(path, "line one\nline two\n" + sampleText(20000));
    FileInputStream in(File("%s", path.c_str()));
    char line[64];
    EXPECT_STREQ(in.readLine(line, sizeof line), "line one\n");
    // read after readLine yields the next byte, the 'l' of line two.
    EXPECT_EQ(in.read(), 'l');
    EXPECT_EQ(in.pos(), 8192) << "the offset after the block read ahead";
    char rest[30000];
    // The file holds 18 bytes of two lines plus 20000; after 9 bytes of line one and the one 'l',
    // 20008 remain, less than the 30000 asked for.
    EXPECT_EQ(in.readBytes(rest, sizeof rest), 20000 + 8);
    // -1 marks end of file; the stream is not closed by reaching it, so rewind can start over.
    EXPECT_EQ(in.read(), -1);
    EXPECT_FALSE(in.isClosed());
    EXPECT_TRUE(in.rewind());
    EXPECT_STREQ(in.readLine(line, sizeof line), "line one\n");
    in.close();
    // After close, readBytes raises EBADF instead of returning a count.
    EXPECT_TRUE(raises<IOException>([&] { in.readBytes(rest, sizeof rest); }, strerror(EBADF))) << "a read error raises";

    std::string missing = dir.file("missing");
    EXPECT_TRUE(raises<IOException>([&] { FileInputStream bad(File("%s", missing.c_str())); },
                                    ("Error opening '" + missing + "' for reading: " + strerror(ENOENT)).c_str()));
}

TEST(FileInputStream, Seek) {
    TempDir dir;
    std::string path = dir.file("hundred");
    std::string text = sampleText(100);
    writeFile(path, text);
    FileInputStream in(File("%s", path.c_str()));
    // whence 'a' counts from the start, 'c' from the current offset and 'e' from the end, and
    // results past the end stop at 100: 500 absolute gives 100, 10 after 40 gives 50, and 100 more
    // gives 100, not 150.
    struct Case {
        off_t offset;
        char whence;
        off_t result;
    } cases[] = {
        {-10, 'e', 90}, {500, 'a', 100}, {40, 'a', 40}, {10, 'c', 50}, {100, 'c', 100}, {0, 'e', 100}, {5, 'e', 100},
        {0, 'a', 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(in.seek(c.offset, c.whence), c.result) << c.offset << c.whence;
    }
    EXPECT_EQ(in.seek(20, 'a'), 20);
    EXPECT_EQ(in.read(), (unsigned char)text[20]) << "reading goes on from the new offset";
    errno = 0;
    // An unknown whence gives -1 with EINVAL.
    EXPECT_EQ(in.seek(1, 'x'), -1);
    EXPECT_EQ(errno, EINVAL);
}
