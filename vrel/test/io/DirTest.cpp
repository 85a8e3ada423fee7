/*
 * Exercises the directory wrapper on real temporary directories: listing with next, pos and
 * rewind, the map callback, canonical paths for relative opens, failures from open and glob, and
 * creating and removing directories. Tests that touch the disk build their own TempDir, so the set
 * of entries is known exactly. names collects basenames into a set because readdir yields entries
 * in no fixed order. inDirectory changes the process working directory for tests whose paths are
 * relative.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "../support/TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "io/Dir.hpp"

using namespace vrel;
using vrel::test::TempDir;
using vrel::test::writeFile;

namespace {

// Drains the iterator from wherever it stands, so a caller that needs the full listing must rewind
// first; duplicate basenames would collapse in the set.
std::set<std::string> names(Dir &dir) {
    std::set<std::string> seen;
    while (File *file = dir.next())
        seen.insert(File::basename(file->getPath()));
    return seen;
}

// Runs body with the working directory set to path, restoring it afterwards.
template <typename Body>
void inDirectory(const std::string &path, Body body) {
    // PATH_MAX bytes holds any path cwd can return; a fatal ASSERT here returns only from this
    // helper, so a failed chdir skips body entirely.
    char saved[PATH_MAX];
    ASSERT_NE(Dir::cwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(Dir::chdir(path.c_str()));
    // A fatal assertion inside body returns only from the lambda, so the restore below still runs.
    body();
    ASSERT_TRUE(Dir::chdir(saved));
}

} // namespace

TEST(Dir, ListsEveryEntryWithStatusAndRewinds) {
    TempDir tmp;
    writeFile(tmp.file("a"), "1");
    writeFile(tmp.file("b"), "22");
    auto dir = Dir::open("%s", tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    // The stored directory path ends with a separator, which the entry paths built from it rely
    // on.
    EXPECT_EQ(std::string(dir->getPath()), tmp.path() + "/");
    std::set<std::string> expected = {".", "..", "a", "b"};
    EXPECT_EQ(names(*dir), expected);
    // Four entries were read, so pos is 4, and next keeps returning null until rewind resets pos
    // to 0.
    EXPECT_EQ(dir->pos(), 4);
    EXPECT_EQ(dir->next(), nullptr);
    dir->rewind();
    EXPECT_EQ(dir->pos(), 0);
    EXPECT_EQ(names(*dir), expected);

    off_t total = 0;
    int visits = 0;
    // Of the four entries only a (1 byte) and b (2 bytes) are regular files, so total is 1 + 2 = 3
    // while visits still counts . and ..
    dir->map([&](File &file) {
        visits++;
        if (file.isaFile())
            total += file.getSize();
    });
    EXPECT_EQ(visits, 4);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(dir->pos(), 0) << "map rewinds when done";
    // A null callback is an argument error raised as AssertException, not a silent no-op.
    EXPECT_THROW(dir->map(nullptr), AssertException);
}

TEST(Dir, RelativePathIsMadeCanonical) {
    TempDir tmp;
    ASSERT_TRUE(Dir::mkdir(tmp.file("sub").c_str(), 0));
    writeFile(tmp.file("sub/x"), "");
    inDirectory(tmp.path(), [&] {
        // ./sub/../sub is resolved against the working directory set by inDirectory, so the stored
        // path becomes the absolute tmp/sub/ with the dot segments gone.
        auto dir = Dir::open("%s", "./sub/../sub");
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(std::string(dir->getPath()), tmp.path() + "/sub/");
        File *file;
        // Skips . and .. and stops at x; file is null after the loop only if x was never listed.
        while ((file = dir->next()) && strcmp(File::basename(file->getPath()), "x"))
            ;
        ASSERT_NE(file, nullptr);
        // Entry paths take the canonical directory as prefix, not the relative spelling passed to
        // open.
        EXPECT_EQ(std::string(file->getPath()), tmp.path() + "/sub/x");
    });
}

TEST(Dir, OpenFailuresAndArgumentChecks) {
    errno = 0;
    // A missing directory returns null with the system errno rather than throwing.
    EXPECT_EQ(Dir::open("%s", "/nonexistent/dir"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    try {
        // 1100 bytes is over the length open accepts, which is treated as a programming error and
        // raised, not returned as null.
        Dir::open("%s", std::string(1100, 'a').c_str());
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "path too long");
    }
    try {
        Dir::glob(nullptr);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "Illegal parameter value - null");
    }
}

TEST(Dir, GlobYieldsMatchesOnly) {
    TempDir tmp;
    for (const char *n : {"a.txt", "b.txt", "c.log"})
        writeFile(tmp.file(n), n);
    // glob takes the same printf-style format as open, and the directory part of the pattern
    // becomes the Dir path.
    auto dir = Dir::glob("%s/*.txt", tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir->getPath()), tmp.path() + "/");
    std::set<std::string> paths;
    while (File *file = dir->next()) {
        EXPECT_TRUE(file->exist());
        paths.insert(file->getPath());
    }
    // c.log is filtered out, and glob entries carry full paths.
    EXPECT_EQ(paths, (std::set<std::string>{tmp.file("a.txt"), tmp.file("b.txt")}));
    dir->rewind();
    EXPECT_NE(dir->next(), nullptr);

    errno = 0;
    // A pattern with no matches is reported like a missing directory: null with ENOENT.
    EXPECT_EQ(Dir::glob("%s/*.none", tmp.path().c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);

    inDirectory(tmp.path(), [&] {
        // A relative pattern is matched in the working directory set by inDirectory.
        auto relative = Dir::glob("*.log");
        ASSERT_NE(relative, nullptr);
        File *file = relative->next();
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::string(file->getPath()), tmp.file("c.log")) << "relative matches are put under the current directory";
        EXPECT_EQ(relative->next(), nullptr);
    });
}

TEST(Dir, MakeAndRemoveDirectories) {
    TempDir tmp;
    std::string path = tmp.file("d");
    // 0700 has none of the bits a typical umask clears, so mod reads back exactly 0700.
    EXPECT_TRUE(Dir::mkdir(path.c_str(), 0700));
    EXPECT_EQ(File::mod(path.c_str()), 0700);
    // Creating a directory that already exists fails, and so does a null path.
    EXPECT_FALSE(Dir::mkdir(path.c_str(), 0700));
    EXPECT_FALSE(Dir::mkdir(nullptr, 0));
    writeFile(path + "/f", "");
    // remove deletes only an empty directory; it does not recurse into f.
    EXPECT_FALSE(Dir::remove(path.c_str())) << "not empty";
    File::remove((path + "/f").c_str());
    EXPECT_TRUE(Dir::remove(path.c_str()));
    EXPECT_FALSE(File::isDirectory(path.c_str()));
}
