/*
 * Tests Chain, a buffer of linked nodes that writes fill in nodes of a standard size, with
 * headroom left before each node's data. A limit makes the chain call a notify callback, which is
 * expected to take data off through consume or clear. Nodes that consume and clear empty are kept
 * as spares after getLast, and append, write and print reuse them. Compression runs through a
 * deflate stream that a thread keeps from one chain to the next. Other tests cover borrowed
 * read-only memory, prepending a head, and a chain allocated in an arena.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "../support/Loopback.hpp"
#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "io/Chain.hpp"
#include "util/Arena.hpp"

using namespace vrel;
using vrel::test::gunzip;
using vrel::test::sampleText;

namespace {

// Lengths of the nodes holding data, from first to last. The walk stops at getLast because spare
// nodes can follow it through next.
std::vector<size_t> nodeLengths(const Chain &chain) {
    std::vector<size_t> lengths;
    for (ChainNode *node = chain.getFirst(); node; node = node->next) {
        lengths.push_back(node->length());
        if (node == chain.getLast())
            break;
    }
    return lengths;
}

// Unlike the two walks beside it, this goes on past getLast into the spares, so tests can compare
// node addresses before and after clear or consume to see that nodes were reused.
std::vector<ChainNode *> allNodes(const Chain &chain) {
    std::vector<ChainNode *> nodes;
    for (ChainNode *node = chain.getFirst(); node; node = node->next)
        nodes.push_back(node);
    return nodes;
}

// Joins the length() bytes from start of each node up to getLast, which gives what a reader of the
// chain would get.
std::string content(const Chain &chain) {
    std::string text;
    for (ChainNode *node = chain.getFirst(); node; node = node->next) {
        text.append(node->start, node->length());
        if (node == chain.getLast())
            break;
    }
    return text;
}

// What a stream's flush does: takes everything written so far off the chain.
struct Drain {
    std::string out;
    int calls = 0;
    // Used as the chain's notify. It records the call, keeps everything written so far, then
    // consumes it all, so the chain is empty and writing goes on in reused nodes. It returns 0, so
    // the write goes on.
    static int notify(Chain &chain, void *self) {
        auto *d = static_cast<Drain *>(self);
        d->calls++;
        d->out += content(chain);
        chain.consume((size_t)chain.length());
        return 0;
    }
};

} // namespace

// 3000 bytes split as 1450 + 1450 + 100, so a standard node carries 1450 bytes after its
// Chain::Headroom.
TEST(Chain, WritesFillNodesOfTheStandardSize) {
    Chain chain;
    std::string data = sampleText(3000);
    EXPECT_EQ(chain.write(data.data(), data.size()), 0);
    EXPECT_EQ(nodeLengths(chain), (std::vector<size_t>{1450, 1450, 100}));
    EXPECT_EQ(chain.length(), 3000);
    EXPECT_EQ(content(chain), data);
    for (ChainNode *node : allNodes(chain))
        EXPECT_EQ(node->start - node->base, (long)Chain::Headroom) << "room for a chunk-size line";
}

TEST(Chain, NotifyAtTheLimit) {
    struct Clearing {
        int calls = 0;
        std::vector<int64_t> lengths;
        static int notify(Chain &chain, void *self) {
            auto *c = static_cast<Clearing *>(self);
            c->calls++;
            c->lengths.push_back(chain.length());
            chain.clear();
            return 0;
        }
    } clearing;
    Chain chain;
    // With a limit of 1000, notify comes when a node is full: 1450 written, then notify and clear,
    // then 1450 more, notify and clear, and the last 100 stay below the limit without a call.
    chain.setLimit(1000, Clearing::notify, &clearing);
    std::string data(3000, 'a');
    EXPECT_EQ(chain.write(data.data(), data.size()), 0);
    EXPECT_EQ(clearing.calls, 2);
    EXPECT_EQ(clearing.lengths, (std::vector<int64_t>{1450, 1450})) << "each time the single node is full";
    EXPECT_EQ(chain.length(), 100) << "below the limit";
    // Setting a limit with no notify raises an assertion whose message names "notify".
    EXPECT_TRUE(raises<AssertException>([&] { chain.setLimit(1, nullptr, nullptr); }, "notify"));

    // A limit of 0 flushes after every write; a failing flush stops the write and is returned.
    struct Failing {
        static int notify(Chain &, void *) { return -1; }
    };
    Chain unbuffered;
    unbuffered.setLimit(0, Failing::notify, nullptr);
    EXPECT_EQ(unbuffered.write("x", 1), -1);
    std::string big(5000, 'b');
    // The chain still holds the 1 byte from the failed first write, so 1449 more fill the node to
    // 1450 before the failing notify returns -1.
    EXPECT_EQ(unbuffered.write(big.data(), big.size()), -1);
    EXPECT_EQ(unbuffered.length(), 1450) << "the rest of the data is dropped at the failed flush";
}

TEST(Chain, FlushThatMakesNoRoomDoesNotSpin) {
    // A flush that wrote nothing (a peer that does not read) leaves the chain full; the data is kept.
    struct Stalled {
        int calls = 0;
        static int notify(Chain &, void *self) {
            static_cast<Stalled *>(self)->calls++;
            return 0;
        }
    } stalled;
    Chain chain;
    // Notify is called but never takes data off, so every byte stays in the chain. The bound of 10
    // calls for 10000 bytes shows no notify loop when no room was made.
    chain.setLimit(100, Stalled::notify, &stalled);
    std::string data = sampleText(10000);
    EXPECT_EQ(chain.write(data.data(), data.size()), 0);
    EXPECT_EQ(content(chain), data);
    EXPECT_LE(stalled.calls, 10);
}

// After clear one node is both first and last, and the rest wait as spares, so the same three
// nodes take 3000 bytes again.
TEST(Chain, ClearKeepsTheNodesForReuse) {
    Chain chain;
    std::string data = sampleText(3000);
    chain.write(data.data(), data.size());
    std::vector<ChainNode *> before = allNodes(chain);
    chain.clear();
    EXPECT_EQ(chain.length(), 0);
    EXPECT_EQ(chain.getFirst(), chain.getLast());
    chain.write(data.data(), data.size());
    EXPECT_EQ(allNodes(chain), before) << "no new node for data that fits the old ones";
    EXPECT_EQ(content(chain), data);
}

TEST(Chain, PrintFormatsIntoTheChain) {
    // The sizes 1449, 1450 and 1451 put formatted output just before, exactly at, and just past
    // the end of one node; 5000 spans several nodes.
    for (size_t size : {10u, 1449u, 1450u, 1451u, 5000u}) {
        Chain chain;
        std::string text = sampleText(size);
        EXPECT_EQ(chain.print("%s", text.c_str()), 0);
        EXPECT_EQ(chain.length(), (int64_t)size);
        EXPECT_EQ(content(chain), text) << size;
    }
    Chain chain;
    chain.print("%d-%s", 42, "x");
    EXPECT_EQ(content(chain), "42-x");
    // A null format raises an assertion whose message contains "s".
    EXPECT_TRUE(raises<AssertException>([&] { chain.print(nullptr); }, "s"));
}

// append(n) gives a node with room for at least n bytes. The empty 100-byte node serves 50. For
// 5000 a new node replaces it as first, and the small one becomes a spare behind it. After 3 bytes
// go into the big node, append(80) takes that spare as the new last node.
TEST(Chain, AppendReusesSparesAndReplacesAnEmptyNode) {
    Chain chain;
    ChainNode *small = chain.append(100);
    EXPECT_EQ(chain.append(50), small) << "the empty node being written has room";
    ChainNode *big = chain.append(5000);
    EXPECT_NE(big, small);
    EXPECT_EQ(chain.getFirst(), big) << "a larger node takes the empty one's place";
    EXPECT_EQ(big->next, small) << "and the empty one becomes a spare";
    chain.write("abc", 3);
    EXPECT_EQ(chain.append(80), small) << "the spare is taken when it is large enough";
    EXPECT_EQ(chain.getLast(), small);
    EXPECT_EQ(nodeLengths(chain), (std::vector<size_t>{3, 0}));
}

// 300000 bytes are written in 777-byte pieces at level 6. With the 8192 limit, Drain takes output
// while compressing, so the whole gzip member is what was drained followed by what remains in the
// chain.
TEST(Chain, GzipCompressionRoundTrip) {
    std::string data = sampleText(300000);
    for (bool drained : {false, true}) {
        SCOPED_TRACE(drained ? "flushed while compressing" : "kept whole");
        Chain chain;
        Drain drain;
        if (drained)
            chain.setLimit(8192, Drain::notify, &drain);
        ASSERT_TRUE(chain.startCompress(6));
        EXPECT_TRUE(chain.isCompressed());
        for (size_t at = 0; at < data.size(); at += 777)
            ASSERT_EQ(chain.write(data.data() + at, std::min<size_t>(777, data.size() - at)), 0);
        EXPECT_EQ(chain.stopCompress(), 0);
        EXPECT_FALSE(chain.isCompressed());
        std::string compressed = drain.out + content(chain);
        EXPECT_LT(compressed.size(), data.size() / 2);
        EXPECT_EQ(gunzip(compressed), data);
        if (drained) {
            EXPECT_GT(drain.calls, 1);
            EXPECT_EQ(allNodes(chain).size(), 1u) << "the compressed windows were reused";
        }
    }
}

// A thread keeps the deflate stream of its last compressed chain for the next one: every member it
// makes must be the very bytes a new stream makes, whatever the chains before it did with theirs.
TEST(Chain, CompressionAfterEarlierChainsOfTheThreadIsAsFromANewStream) {
    struct Step {
        int level;
        bool cleared; // dropped half-way, as an answer replaced by an error page
    };
    const std::vector<Step> steps = {{6, false}, {6, false}, {6, true}, {6, false}, {1, false},
                                     {9, true},  {9, false}, {6, false}, {1, true}, {6, false}};
    const std::string data = sampleText(40000);
    // A cleared step writes half the data and clears without stopCompress, which leaves the
    // thread's deflate stream in the middle of a member for the next chain.
    auto compress = [&](const Step &step) {
        Chain chain;
        EXPECT_TRUE(chain.startCompress(step.level));
        chain.write(data.data(), step.cleared ? data.size() / 2 : data.size());
        if (step.cleared) {
            chain.clear();
            return std::string();
        }
        chain.stopCompress();
        return content(chain);
    };
    // Each level's member from a thread that never compressed before.
    std::map<int, std::string> fresh;
    // Each level runs in a new thread that is joined at once, so the map is written only while
    // this thread waits.
    for (int level : {1, 6, 9})
        std::thread([&] { fresh[level] = compress({level, false}); }).join();
    ASSERT_NE(fresh[1], fresh[9]) << "the levels must tell apart";
    for (size_t i = 0; i < steps.size(); i++) {
        std::string member = compress(steps[i]);
        if (steps[i].cleared)
            continue;
        EXPECT_EQ(member, fresh[steps[i].level]) << "step " << i << ", level " << steps[i].level;
        EXPECT_EQ(gunzip(member), data) << "step " << i;
    }
}

TEST(Chain, StopCompressOnAnUncompressedChainRaises) {
    Chain chain;
    // The assertion message contains "C->compressed".
    EXPECT_TRUE(raises<AssertException>([&] { chain.stopCompress(); }, "C->compressed"));
}

TEST(Chain, ClearDropsACompressionInProgress) {
    Chain chain;
    ASSERT_TRUE(chain.startCompress(6));
    std::string data = sampleText(50000);
    chain.write(data.data(), data.size());
    chain.clear();
    // Clear ends compression, so what is written next stays plain.
    EXPECT_FALSE(chain.isCompressed());
    EXPECT_EQ(chain.length(), 0);
    chain.write("plain", 5);
    EXPECT_EQ(content(chain), "plain");
}

TEST(Chain, ZlibThatCannotStartLeavesTheChainUncompressed) {
    // zlib refuses a level outside 0..9; so it refuses when it cannot get its memory.
    Chain chain;
    testing::internal::CaptureStderr();
    // Level 42 is out of range, so startCompress returns false and the deflateInit2 error goes to
    // stderr.
    EXPECT_FALSE(chain.startCompress(42));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error: deflateInit2: stream error"), std::string::npos) << log;
    EXPECT_FALSE(chain.isCompressed());
    chain.write("plain", 5);
    EXPECT_EQ(content(chain), "plain") << "what is written stays as it is";
}

TEST(Chain, BorrowedBytesAreSentInPlaceAndNeverReused) {
    // Read-only memory, as a mapped file is: writing into it would fault.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // The page is filled with 'M' while writable, then made read-only, so any write into the
    // borrowed node would fault.
    void *map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    memset(map, 'M', page);
    ASSERT_EQ(mprotect(map, page, PROT_READ), 0);

    Chain chain;
    chain.write("head", 4);
    chain.appendBorrowed(map, page);
    chain.write("tail", 4);
    EXPECT_EQ(content(chain), "head" + std::string(page, 'M') + "tail");
    EXPECT_EQ(chain.length(), (int64_t)page + 8);
    // 4 + page + 2 consumes "head", the whole borrowed page and "ta", which leaves "il".
    chain.consume(4 + page + 2);
    EXPECT_EQ(content(chain), "il");
    chain.consume(2);
    EXPECT_EQ(chain.length(), 0);
    std::string data = sampleText(6000);
    // 6000 bytes after the chain emptied go only into the chain's own nodes; reusing the borrowed
    // node would fault.
    chain.write(data.data(), data.size());
    EXPECT_EQ(content(chain), data) << "written into the chain's own nodes only";

    // Borrowed into an empty chain, and cleared before it was sent.
    Chain other;
    other.append(100);
    // The empty node from append(100) leaves nothing behind: the chain then has just the borrowed
    // node of page length.
    other.appendBorrowed(map, page);
    EXPECT_EQ(nodeLengths(other), (std::vector<size_t>{page}));
    other.clear();
    other.write("x", 1);
    EXPECT_EQ(content(other), "x");
    munmap(map, page);
}

TEST(Chain, ConsumeMovesWrittenNodesBehindAsSpares) {
    Chain chain;
    std::string data = sampleText(4000);
    chain.write(data.data(), data.size());
    std::vector<ChainNode *> nodes = allNodes(chain);
    // 4000 bytes sit as 1450, 1450, 1100. The first 1000 are taken from inside the first node. The
    // next 1000 pass its end, so that node moves behind the last one as a spare.
    chain.consume(1000);
    EXPECT_EQ(content(chain), data.substr(1000));
    chain.consume(1000);
    EXPECT_EQ(chain.getFirst(), nodes[1]);
    EXPECT_EQ(chain.getLast()->next, nodes[0]) << "the written node waits behind the last one";
    chain.consume(2000);
    EXPECT_EQ(chain.length(), 0);
    EXPECT_EQ(nodeLengths(chain), (std::vector<size_t>{0}));
    chain.write(data.data(), data.size());
    // The old nodes take all 4000 bytes again, so there are still three nodes in all.
    EXPECT_EQ(allNodes(chain).size(), 3u);
    EXPECT_EQ(content(chain), data);
}

TEST(Chain, PrependPutsAHeadInFront) {
    Chain body, head;
    body.write("body", 4);
    // The head is 17 bytes of status line plus "X: y\r\n" (6), and the body adds 4, for 27 bytes.
    head.print("HTTP/1.1 200 OK\r\n%s\r\n", "X: y");
    // The head's nodes move in front of the body, and the last one moved is returned. This empties
    // the head, which can still be written to afterwards.
    ChainNode *last = body.prepend(head);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->framed) << "a head gets no chunk-size line";
    EXPECT_EQ(content(body), "HTTP/1.1 200 OK\r\nX: y\r\nbody");
    EXPECT_EQ(body.length(), 27);
    EXPECT_EQ(head.length(), 0);
    EXPECT_EQ(body.prepend(head), nullptr) << "nothing left to move";
    head.write("again", 5);
    EXPECT_EQ(content(head), "again");
}

TEST(Chain, ChainInAnArena) {
    Arena arena;
    // The chain comes from the arena. It takes 20000 plain bytes followed by a level-1 gzip member
    // of the same data, so content splits at 20000 into plain text and compressed text.
    Chain *chain = Chain::alloc(&arena);
    std::string data = sampleText(20000);
    chain->write(data.data(), data.size());
    ASSERT_TRUE(chain->startCompress(1));
    chain->write(data.data(), data.size());
    chain->stopCompress();
    std::string all = content(*chain);
    EXPECT_EQ(all.substr(0, data.size()), data);
    EXPECT_EQ(gunzip(all.substr(data.size())), data);
    arena.free(); // the chain and its nodes go with the arena
}
