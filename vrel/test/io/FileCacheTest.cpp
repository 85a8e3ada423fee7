/*
 * Tests the process-wide cache of memory maps of files: one shared map per path and compression
 * flag, reference counting through get and returnMap, eviction against the size limit, remapping
 * when a file changes or is marked stale, and behavior under truncation and concurrent threads.
 * The fixture frees the singleton before and after each test so no map or limit carries over, and
 * points ContainerGlobals::WorkDir at a temporary directory because compressed maps are built as
 * gzip copies there. Each successful get in the tests is paired with a returnMap, and the
 * refcount, files and size checks depend on that pairing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/TestSupport.hpp"
#include "base/ContainerGlobals.hpp"
#include "exceptions/Exception.hpp"
#include "io/Descriptor.hpp"
#include "io/File.hpp"
#include "io/FileCache.hpp"
#include "net/Net.hpp"

using namespace vrel;
using vrel::test::TempDir;
using vrel::test::writeFile;

namespace {

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // free before getInstance discards any cache left by an earlier test, so each test starts
        // with the default limit and no entries.
        FileCache::free();
        cache = FileCache::getInstance();
        // Compressed maps write their gzip copy under WorkDir; the value is put back in TearDown.
        ContainerGlobals::WorkDir = work.path().c_str();
    }
    void TearDown() override {
        FileCache::free();
        ContainerGlobals::WorkDir = "/tmp";
    }
    // Creates size bytes of fill in the test directory and returns the full path.
    std::string make(const std::string &name, size_t size, char fill = 'x') {
        std::string path = dir.file(name);
        writeFile(path, std::string(size, fill));
        return path;
    }
    // Replaces the file by a new one (a new inode), as an editor or a deployment does.
    void replace(const std::string &path, const std::string &content) {
        // Renaming over the target swaps the file in one step, so a get never sees a half-written
        // file; a map made earlier keeps the old inode's pages.
        writeFile(path + ".new", content);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }
    size_t workEntries() {
        size_t n = 0;
        DIR *d = opendir(work.path().c_str());
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }

    TempDir dir, work;
    FileCache *cache = nullptr;
};

} // namespace

TEST_F(FileCacheTest, SingletonAndLimits) {
    EXPECT_EQ(FileCache::getInstance(), cache);
    // The default limit is 10240000 bytes; the test expects a small positive value such as 5000 to
    // come back as 1024000, while 0 is kept as given and a negative value raises.
    EXPECT_EQ(cache->getMaxSize(), 10240000);
    cache->setMaxSize(5000);
    EXPECT_EQ(cache->getMaxSize(), 1024000);
    cache->setMaxSize(0);
    EXPECT_EQ(cache->getMaxSize(), 0);
    cache->setMaxSize(2000000);
    EXPECT_EQ(cache->getMaxSize(), 2000000);
    try {
        cache->setMaxSize(-1);
        FAIL();
    } catch (const AssertException &e) {
        EXPECT_STREQ(e.message(), "size >= 0");
    }
    // Null arguments to get and returnMap are argument errors raised as AssertException.
    EXPECT_THROW(cache->get(nullptr, false), AssertException);
    EXPECT_THROW(cache->returnMap(nullptr), AssertException);
}

TEST_F(FileCacheTest, SamePathIsSharedAndStaysCached) {
    std::string path = make("a.css", 5000);
    FileMap *first = cache->get(path.c_str(), false);
    FileMap *second = cache->get(path.c_str(), false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Both gets return the same map with two users counted on the map itself.
    EXPECT_EQ(first->refcount, 2);
    cache->returnMap(first);
    cache->returnMap(second);
    // After the last return the map stays cached because 5000 bytes is under the default limit,
    // and the next get hands back the same object.
    EXPECT_EQ(cache->files(), 1);
    EXPECT_EQ(cache->size(), 5000);
    EXPECT_EQ(cache->get(path.c_str(), false), first);
    cache->returnMap(first);
}

TEST_F(FileCacheTest, UnmappableFileGivesNone) {
    EXPECT_EQ(cache->get(dir.file("missing").c_str(), false), nullptr);
    // A zero-length file cannot be mapped, so it gives null like a missing file and adds no entry.
    EXPECT_EQ(cache->get(make("empty", 0).c_str(), false), nullptr);
    EXPECT_EQ(cache->files(), 0);
}

TEST_F(FileCacheTest, EvictsUnusedMapsOnlyWhenOverTheLimit) {
    cache->setMaxSize(1024000);
    std::string a = make("a", 600000), b = make("b", 600000, 'y');

    // With a 1024000 limit, a (600000 bytes) is cached and unused; caching b brings the total to
    // 1200000, over the limit, so a is evicted and one 600000-byte entry is left.
    FileMap *ma = cache->get(a.c_str(), false);
    cache->returnMap(ma);
    FileMap *mb = cache->get(b.c_str(), false);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(cache->files(), 1) << "the unused older map was evicted";
    EXPECT_EQ(cache->size(), 600000);

    // Now b is in use: caching a again exceeds the limit, and both stay.
    ma = cache->get(a.c_str(), false);
    ASSERT_NE(ma, nullptr);
    // 1200000 is over the limit, but both maps are held, so neither can be evicted and the cache
    // is allowed to exceed its limit.
    EXPECT_EQ(cache->files(), 2);
    EXPECT_EQ(cache->size(), 1200000);
    EXPECT_EQ(((char *)mb->address)[599999], 'y') << "a map in use is never evicted";
    cache->returnMap(ma);
    cache->returnMap(mb);
}

TEST_F(FileCacheTest, LimitZeroFreesOnLastReturn) {
    // With limit 0 each map is marked removable, so it is freed when its last user returns it
    // instead of being kept.
    cache->setMaxSize(0);
    std::string a = make("a", 2000);
    FileMap *m1 = cache->get(a.c_str(), false);
    FileMap *m2 = cache->get(a.c_str(), false);
    EXPECT_EQ(m1, m2);
    EXPECT_TRUE(m1->removable);
    cache->returnMap(m1);
    // m1 and m2 are the same map; one user is still left, so the entry stays.
    EXPECT_EQ(cache->files(), 1);
    cache->returnMap(m2);
    EXPECT_EQ(cache->files(), 0);
    EXPECT_EQ(cache->size(), 0);
}

TEST_F(FileCacheTest, CompressedAndPlainAreSeparateEntries) {
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += "body { color: red; }\n";
    std::string path = dir.file("site.css");
    writeFile(path, content);
    FileMap *plain = cache->get(path.c_str(), false);
    // The compression flag is part of the key, so the same path gives a second, separate map, and
    // both lengths count toward size.
    FileMap *gz = cache->get(path.c_str(), true);
    ASSERT_NE(gz, nullptr);
    EXPECT_NE(plain, gz);
    EXPECT_EQ(plain->length, content.size());
    EXPECT_LT(gz->length, content.size() / 10);
    EXPECT_EQ(memcmp(gz->address, "\x1f\x8b", 2), 0) << "gzip magic";
    EXPECT_EQ(cache->size(), (int64_t)(plain->length + gz->length));
    EXPECT_EQ(workEntries(), 0u) << "the gzip copy is unlinked as soon as it is mapped";
    cache->returnMap(plain);
    cache->returnMap(gz);
}

TEST_F(FileCacheTest, ChangedFileIsMappedAfresh) {
    std::string path = make("page.html", 3000, 'a');
    FileMap *old = cache->get(path.c_str(), false);
    cache->returnMap(old);

    // The size changes from 3000 to 4000, so the next get finds the cached map out of date and
    // replaces it, leaving one entry of 4000 bytes.
    replace(path, std::string(4000, 'b'));
    FileMap *grown = cache->get(path.c_str(), false);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->length, 4000u);
    EXPECT_EQ(((char *)grown->address)[0], 'b');
    EXPECT_EQ(cache->files(), 1);
    EXPECT_EQ(cache->size(), 4000);
    cache->returnMap(grown);

    // Same size, only the modification time moves.
    replace(path, std::string(4000, 'c'));
    // utimes sets both access and modification time; a fixed past second differs from the mtime
    // recorded for the 4000-byte b map, and that difference alone triggers remapping.
    struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    FileMap *touched = cache->get(path.c_str(), false);
    ASSERT_NE(touched, nullptr);
    EXPECT_EQ(touched->mtime, 1500000000);
    EXPECT_EQ(((char *)touched->address)[0], 'c');
    cache->returnMap(touched);

    // Marked stale by its user: the next get maps again even though nothing changed on disk.
    FileMap *marked = cache->get(path.c_str(), false);
    FileCache::setStale(marked);
    cache->returnMap(marked);
    FileMap *fresh = cache->get(path.c_str(), false);
    ASSERT_NE(fresh, nullptr);
    // The remapped entry takes the stale one's place instead of adding a second, so files stays 1.
    EXPECT_FALSE(fresh->stale);
    EXPECT_EQ(cache->files(), 1);
    cache->returnMap(fresh);
}

TEST_F(FileCacheTest, StaleMapInUseLivesUntilItsLastUserReturnsIt) {
    std::string path = make("doc.txt", 3000, 'a');
    FileMap *held = cache->get(path.c_str(), false);
    replace(path, std::string(5000, 'b'));
    // held keeps the old map; the new get sees the change, creates a second map and caches it, so
    // files and size count only the fresh 5000 bytes.
    FileMap *fresh = cache->get(path.c_str(), false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(cache->files(), 1);
    EXPECT_EQ(cache->size(), 5000);
    // The old map still shows its 3000 bytes of 'a' because it maps the replaced inode, which the
    // rename did not touch.
    EXPECT_EQ(std::string((char *)held->address, held->length), std::string(3000, 'a'));
    cache->returnMap(held); // freed here; ASan reports a leak or a double free otherwise
    cache->returnMap(fresh);
    EXPECT_EQ(cache->files(), 1);
}

TEST_F(FileCacheTest, TruncatedFileNeverKillsTheSender) {
    std::string path = make("big.bin", 300000, 'z');
    FileMap *held = cache->get(path.c_str(), false);
    ASSERT_NE(held, nullptr);
    // Truncating the file under the map leaves held->length at 300000 while only 100 bytes remain
    // backed.
    ASSERT_EQ(truncate(path.c_str(), 100), 0);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<size_t> received{0};
    // The reader drains the socket concurrently, so the writes below never block on a full socket
    // buffer.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(fds[1], buffer, sizeof buffer)) > 0)
            received += (size_t)n;
    });
    // Sending from the old map reaches pages past the new end of file: the kernel refuses the copy
    // (a short write or EFAULT) where a read in user space would raise SIGBUS.
    ssize_t n = write(fds[0], held->address, held->length);
    EXPECT_LT(n, (ssize_t)held->length);

    // The next user gets the file as it is now, and sending stops at the mapped bytes.
    off_t offset = 0;
    // 300000 bytes are asked for but the file now has 100, so 100 are sent and offset moves to
    // 100.
    ssize_t sent = Descriptor::sendfile(fds[0], path.c_str(), &offset, 300000);
    EXPECT_EQ(sent, 100);
    EXPECT_EQ(offset, 100);
    EXPECT_EQ(Descriptor::sendfile(fds[0], path.c_str(), &offset, 300000), 0) << "nothing past the mapped size";
    // Closing the write side gives the reader end of file, so its loop ends and join returns.
    shutdown(fds[0], SHUT_WR);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    // n is -1 when the write fails with EFAULT, so only a positive short write counts toward what
    // the reader got.
    EXPECT_EQ(received.load(), (size_t)(n > 0 ? n : 0) + 100);
    cache->returnMap(held);
}

TEST_F(FileCacheTest, ConcurrentGetsAndReturns) {
    cache->setMaxSize(0); // every last return frees: the race between return and get is exercised
    std::vector<std::string> paths = {make("1", 4096, '1'), make("2", 8192, '2'), make("3", 100, '3')};
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                // Each thread starts at a different path, so the four threads overlap on all three
                // files.
                const std::string &p = paths[(size_t)(i + t) % paths.size()];
                FileMap *map = cache->get(p.c_str(), false);
                // Each file's last byte is its fill character, which equals the last character of
                // its name, so a wrong or freed map shows up as a mismatch.
                if (!map || ((char *)map->address)[map->length - 1] != p.back())
                    bad++;
                if (map)
                    cache->returnMap(map);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    // With limit 0 each map is freed on its last return, so nothing remains once all threads are
    // done.
    EXPECT_EQ(cache->files(), 0);
}
