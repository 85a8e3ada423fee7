/*
 * Tests the File path wrapper and its static helpers on real files: status and entity tag, memory
 * mapping in plain, read-write and gzip form, content digests, in-place name splitting, open modes
 * and flags, and type and permission queries. setMtime pins the modification time so entity tags
 * are predictable, and entries counts what a directory holds besides . and .. so a test can check
 * that temporary copies are gone. Tests that change ContainerGlobals::WorkDir set it back to /tmp
 * at their end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "../support/Gzip.hpp"
#include "../support/TestSupport.hpp"
#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "io/File.hpp"

using namespace vrel;
using vrel::test::readFile;
using vrel::test::gunzip;
using vrel::test::TempDir;
using vrel::test::writeFile;

namespace {

void setMtime(const std::string &path, time_t when) {
    // utimes takes access time then modification time; both are set to the same whole second.
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

size_t entries(const std::string &dir) {
    size_t n = 0;
    // A directory that cannot be opened counts as empty.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
        closedir(d);
    }
    return n;
}

} // namespace

TEST(File, StatusAndEntityTagFollowTheFile) {
    TempDir dir;
    std::string path = dir.file("a.txt");
    File missing("%s", path.c_str());
    EXPECT_FALSE(missing.exist());
    EXPECT_EQ(missing.getSize(), -1);
    // A missing file still reports isaFile true and type ?, with size -1 and an empty tag.
    EXPECT_TRUE(missing.isaFile());
    EXPECT_STREQ(missing.getType(), "?");
    EXPECT_STREQ(missing.etag(), "");

    writeFile(path, "hello");
    setMtime(path, 1000000000);
    File file("%s/%s", dir.path().c_str(), "a.txt");
    EXPECT_EQ(file.getSize(), 5);
    EXPECT_STREQ(file.getType(), "r");
    // The tag is built from mtime and size, here 1000000000 and 5, inside double quotes.
    EXPECT_STREQ(file.etag(), "\"1000000000-5\"");

    writeFile(path, "hello world");
    setMtime(path, 1000000000);
    EXPECT_STREQ(file.etag(), "\"1000000000-5\"") << "the tag belongs to the last status read";
    // update rereads the status, so the tag now shows size 11, and after the next mtime change and
    // update it shows 1000000007.
    file.update();
    EXPECT_STREQ(file.etag(), "\"1000000000-11\"");
    setMtime(path, 1000000007);
    file.update();
    EXPECT_STREQ(file.etag(), "\"1000000007-11\"");

    EXPECT_TRUE(file.setMod(0600));
    EXPECT_EQ(file.getMod(), 0600);
    EXPECT_EQ(File::mod(path.c_str()), 0600);
    // setMod on a missing file returns false.
    EXPECT_FALSE(missing.setMod(0600));
}

TEST(File, NullFormatIsRefused) {
    try {
        File file(nullptr);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "Illegal path parameter value - null");
    }
}

TEST(File, MapRefusesWhatCannotBeMapped) {
    TempDir dir;
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("data"), "data");
    ASSERT_EQ(symlink(dir.file("data").c_str(), dir.file("link").c_str()), 0);
    struct Case {
        std::string path;
        const char *mode;
        int error;
    } cases[] = {
        {dir.file("empty"), "r", ENOMSG},  {dir.path(), "r", EINVAL},       {dir.file("data"), "w", EINVAL},
        {dir.file("data"), nullptr, EINVAL}, {dir.file("missing"), "r", ENOENT}, {dir.file("link"), "r", EINVAL},
    };
    for (auto &c : cases) {
        File file("%s", c.path.c_str());
        errno = 0;
        EXPECT_EQ(file.map(c.mode), nullptr) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
}

TEST(File, MapsPlainAndReadWrite) {
    TempDir dir;
    std::string path = dir.file("data");
    writeFile(path, "0123456789");
    {
        File file("%s", path.c_str());
        FileMap *map = file.map("r");
        ASSERT_NE(map, nullptr);
        // The map points back to the File that made it.
        EXPECT_EQ(map->file, &file);
        EXPECT_EQ(std::string((char *)map->address, map->length), "0123456789");
        EXPECT_STREQ(map->mode, "r");
        EXPECT_EQ(file.map("r"), map) << "an existing map is returned unchanged";
        // unmap also succeeds when nothing is mapped, so the second call returns true as well.
        EXPECT_TRUE(file.unmap());
        EXPECT_TRUE(file.unmap());
    }
    {
        File file("%s", path.c_str());
        FileMap *map = file.map("r+");
        ASSERT_NE(map, nullptr);
        // An r+ map is shared with the file, so these bytes are visible to the read after the
        // block.
        memcpy(map->address, "ABC", 3);
    }
    EXPECT_EQ(readFile(path), "ABC3456789") << "an r+ map writes through to the file";
}

TEST(File, CompressedMapIsAGzipCopyThatLeavesNothingBehind) {
    TempDir dir, work;
    ContainerGlobals::WorkDir = work.path().c_str();
    std::string content;
    for (int i = 0; i < 20000; i++)
        content += "line " + std::to_string(i) + "\n";
    writeFile(dir.file("big.txt"), content);
    File file("%s", dir.file("big.txt").c_str());
    // rz maps a gzip copy made under WorkDir: length is the compressed size while size keeps the
    // original file's size.
    FileMap *map = file.map("rz");
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(map->mode, "rz");
    EXPECT_LT(map->length, content.size());
    EXPECT_EQ(map->size, (off_t)content.size());
    EXPECT_EQ(gunzip(map->address, map->length), content);
    EXPECT_EQ(entries(work.path()), 0u) << "the copy's name is removed while it is mapped";
    file.unmap();
    ContainerGlobals::WorkDir = "/tmp";
}

TEST(File, CompressedMapFailsWithEioWithoutWorkDirectory) {
    TempDir dir;
    ContainerGlobals::WorkDir = "/nonexistent-work-dir";
    writeFile(dir.file("a"), "abc");
    File file("%s", dir.file("a").c_str());
    errno = 0;
    // Without a usable WorkDir the copy cannot be written, and the failure is reported as EIO.
    EXPECT_EQ(file.map("rz"), nullptr);
    EXPECT_EQ(errno, EIO);
    ContainerGlobals::WorkDir = "/tmp";
}

TEST(File, DigestOfContent) {
    TempDir dir;
    writeFile(dir.file("abc"), "abc");
    File file("%s", dir.file("abc").c_str());
    // md returns the digest of the file's content as a hex string, selected by digest name.
    EXPECT_STREQ(file.md("SHA256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_STREQ(file.md("MD5"), "900150983cd24fb0d6963f7d28e17f72");
    errno = 0;
    // An unknown digest name gives null with EINVAL, and a missing file gives ENOENT.
    EXPECT_EQ(file.md("no-such-digest"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    File missing("%s", dir.file("missing").c_str());
    errno = 0;
    EXPECT_EQ(missing.md("SHA256"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(File, NamesWorkInPlace) {
    struct Case {
        // extension takes what follows the last dot anywhere in the path, so /a.d/file gives
        // d/file; dirname of a bare name is ., a lone / is kept, and trailing spaces, tabs and
        // separators are all trimmed from /srv/www// \t.
        const char *in, *basename, *dirname, *extension, *noExtension, *trimmed;
    } cases[] = {
        {"/a/b/file.tar.gz", "file.tar.gz", "/a/b/", "gz", "file.tar", "/a/b/file.tar.gz"},
        {"name", "name", ".", nullptr, "name", "name"},
        {"/a.d/file", "file", "/a.d/", "d/file", "file", "/a.d/file"},
        {"/", "", "/", nullptr, "", "/"},
        {"/srv/www// \t", " \t", "/srv/www//", nullptr, " \t", "/srv/www"},
    };
    for (auto &c : cases) {
        char text[256];
        // The helpers edit the buffer in place, so it is copied afresh before dirname and before
        // noExtension; basename, extension and removeTrailingSeparator share one copy in that
        // order.
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_STREQ(File::basename(text), c.basename) << c.in;
        if (c.extension)
            EXPECT_STREQ(File::extension(text), c.extension) << c.in;
        else
            EXPECT_EQ(File::extension(text), nullptr) << c.in;
        EXPECT_STREQ(File::removeTrailingSeparator(text), c.trimmed) << c.in;
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_STREQ(File::dirname(text), c.dirname) << c.in;
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_STREQ(File::noExtension(text), c.noExtension) << c.in;
    }
    EXPECT_TRUE(File::isPathAbsolute("/x"));
    EXPECT_FALSE(File::isPathAbsolute("x"));
    // A null path counts as not absolute rather than raising.
    EXPECT_FALSE(File::isPathAbsolute(nullptr));
}

TEST(File, OpenModes) {
    TempDir dir;
    std::string path = dir.file("f");
    // Mode r on a missing file fails with -1.
    EXPECT_EQ(File::open(path.c_str(), "r"), -1);
    // umask 022 is set around the create so the resulting mode, 0644, is predictable; the previous
    // mask is restored straight after.
    int mask = File::setUmask(022);
    int fd = File::open(path.c_str(), "w");
    File::setUmask(mask);
    ASSERT_GE(fd, 0);
    // The descriptor from open is expected to be nonblocking and close-on-exec.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(write(fd, "ab", 2), 2);
    EXPECT_TRUE(File::close(fd));
    EXPECT_EQ(File::mod(path.c_str()), 0644);

    // Mode a appends after ab, and w+ then truncates the file to 0 bytes.
    fd = File::open(path.c_str(), "a");
    EXPECT_EQ(write(fd, "cd", 2), 2);
    File::close(fd);
    EXPECT_EQ(readFile(path), "abcd");
    fd = File::open(path.c_str(), "w+");
    File::close(fd);
    EXPECT_EQ(File::size(path.c_str()), 0);

    errno = 0;
    // rw is not a recognized mode and gives EINVAL; a null path also gives -1.
    EXPECT_EQ(File::open(path.c_str(), "rw"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(File::open(nullptr, "r"), -1);

    // a+ on the emptied file appends, so the file holds exactly xyz.
    FILE *stream = File::fopen(path.c_str(), "a+");
    ASSERT_NE(stream, nullptr);
    fputs("xyz", stream);
    fclose(stream);
    EXPECT_EQ(readFile(path), "xyz");
    // An unknown mode gives null.
    EXPECT_EQ(File::fopen(path.c_str(), "q"), nullptr);
}

TEST(File, PathTests) {
    TempDir dir;
    std::string file = dir.file("f"), link = dir.file("l"), fifo = dir.file("p");
    writeFile(file, "x");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // type reports one letter per kind: r regular, d directory, l link (not followed), p fifo, c
    // character device, and ? when missing.
    EXPECT_STREQ(File::type(file.c_str()), "r");
    EXPECT_STREQ(File::type(dir.path().c_str()), "d");
    EXPECT_STREQ(File::type(link.c_str()), "l");
    EXPECT_STREQ(File::type(fifo.c_str()), "p");
    EXPECT_STREQ(File::type("/dev/null"), "c");
    EXPECT_STREQ(File::type(dir.file("missing").c_str()), "?");
    EXPECT_TRUE(File::isFile(file.c_str()));
    EXPECT_FALSE(File::isFile(dir.path().c_str()));
    EXPECT_TRUE(File::isDirectory(dir.path().c_str()));
    // existFile is true for a fifo, so it checks existence rather than regular files; null gives
    // false.
    EXPECT_TRUE(File::existFile(fifo.c_str()));
    EXPECT_FALSE(File::existFile(nullptr));
    EXPECT_EQ(File::size(file.c_str()), 1);
    EXPECT_EQ(File::mtime(dir.file("missing").c_str()), -1);
    EXPECT_EQ(File::getUid(file.c_str()), (int)getuid());
    errno = 0;
    // getUid on a missing path gives -1 with EINVAL, not ENOENT.
    EXPECT_EQ(File::getUid(dir.file("missing").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(File::isReadable(file.c_str()));
    EXPECT_FALSE(File::isExecutable(file.c_str()));
    // chmod 0700 adds owner execute, which isExecutable then reports.
    EXPECT_TRUE(File::chmod(file.c_str(), 0700));
    EXPECT_TRUE(File::isExecutable(file.c_str()));

    int mask = File::umask();
    EXPECT_EQ(File::umask(), mask) << "reading the mask leaves it as it was";

    EXPECT_TRUE(File::rename(file.c_str(), dir.file("g").c_str()));
    EXPECT_FALSE(File::existFile(file.c_str()));
    EXPECT_TRUE(File::remove(dir.file("g").c_str()));
    errno = 0;
    EXPECT_FALSE(File::remove(nullptr));
    // remove of null fails with ENOENT.
    EXPECT_EQ(errno, ENOENT);

    char real[PATH_MAX];
    // getRealPath follows links, so once f has been renamed to g the link l no longer resolves.
    EXPECT_EQ(File::getRealPath(link.c_str(), real), nullptr) << "the link dangles now";
    ASSERT_NE(File::getRealPath((dir.path() + "/./").c_str(), real), nullptr);
    // The /./ and the trailing separator are gone from the resolved path.
    EXPECT_EQ(std::string(real), dir.path());
}
