#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "../support/Raises.hpp"
#include "exceptions/Exception.hpp"
#include "util/Arena.hpp"

using namespace vrel;

namespace {

// Spare lists are per thread: each case that counts chunks runs on a thread of its own, which
// starts with none and frees its spares when it ends (the leak checker sees any it keeps).
template <class F>
void onFreshThread(F &&body) {
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Allocates nbytes and fills them, so a block that overlaps another or runs past its chunk shows up.
char *fill(Arena &arena, int64_t nbytes, char c) {
    char *p = static_cast<char *>(ARENA_ALLOC(&arena, nbytes));
    memset(p, c, (size_t)nbytes);
    return p;
}

// The first block of a chunk sits right after the chunk's header.
char *chunkOf(char *firstBlock) { return firstBlock - Arena::HeaderSize; }

} // namespace

TEST(Arena, SmallBlocksAreSixteenBytesApartAndAligned) {
    Arena arena;
    char *a = static_cast<char *>(ARENA_ALLOC(&arena, 1));
    char *b = static_cast<char *>(ARENA_ALLOC(&arena, 1));
    char *c = static_cast<char *>(ARENA_ALLOC(&arena, 17));
    char *d = static_cast<char *>(ARENA_ALLOC(&arena, 1));
    EXPECT_EQ(b - a, 16);
    EXPECT_EQ(c - b, 16);
    EXPECT_EQ(d - c, 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
}

TEST(Arena, NewChunkHasTheRequestPlusSlack) {
    onFreshThread([] {
        Arena arena;
        char *big = fill(arena, 20000, 'a');
        // The chunk is 20,000 + 10,272 bytes: exactly 10,240 more fit behind the first block.
        char *rest = fill(arena, 10240, 'b');
        EXPECT_EQ(rest, big + 20000);
        char *beyond = fill(arena, 1, 'c');
        EXPECT_NE(beyond, rest + 10240);
        EXPECT_EQ(big[19999], 'a');
        EXPECT_EQ(rest[0], 'b');
    });
}

TEST(Arena, FreedChunksAreReusedOnTheSameThread) {
    onFreshThread([] {
        Arena first;
        std::vector<char *> chunks;
        for (int i = 0; i < 3; i++)
            chunks.push_back(chunkOf(fill(first, 20000, 'x')));
        EXPECT_EQ(Arena::spareChunks(), 0);
        first.free();
        EXPECT_EQ(Arena::spareChunks(), 3);

        // Release goes newest first, so the oldest chunk is on top of the spares.
        Arena second;
        char *p = fill(second, 100, 'y');
        EXPECT_EQ(chunkOf(p), chunks[0]);
        EXPECT_EQ(Arena::spareChunks(), 2);
        // The freed arena is empty and usable again.
        char *q = fill(first, 100, 'z');
        EXPECT_EQ(chunkOf(q), chunks[1]);
        EXPECT_EQ(Arena::spareChunks(), 1);
    });
}

TEST(Arena, SpareListHoldsAtMostTenChunks) {
    onFreshThread([] {
        Arena arena;
        for (int i = 0; i < 12; i++)
            fill(arena, 20000, 'x');
        arena.free();
        EXPECT_EQ(Arena::spareChunks(), Arena::MaxSpares);
        // One block from a spare and one too large for any spare: eleven chunks come back.
        Arena other;
        fill(other, 20000, 'x');
        fill(other, 50000, 'x');
        EXPECT_EQ(Arena::spareChunks(), Arena::MaxSpares - 1);
        other.free();
        EXPECT_EQ(Arena::spareChunks(), Arena::MaxSpares);
    });
}

// A chunk larger than a spare may be (a large body's) goes back to the system: a thread keeps no more
// than ten ordinary chunks, whatever its requests carried.
TEST(Arena, LargeChunksAreNotKept) {
    onFreshThread([] {
        Arena arena;
        fill(arena, 16, 'x');
        fill(arena, Arena::SpareMax - Arena::ChunkSlack - 2 * Arena::HeaderSize, 'x');
        fill(arena, Arena::SpareMax, 'x');
        fill(arena, 8 * Arena::SpareMax, 'x');
        arena.free();
        EXPECT_EQ(Arena::spareChunks(), 2);
    });
}

TEST(Arena, LargeRequestsSkipSparesTooSmallForThem) {
    onFreshThread([] {
        Arena arena;
        char *small = chunkOf(fill(arena, 16, 'x'));
        char *large = chunkOf(fill(arena, 40000, 'x'));
        arena.free();
        ASSERT_EQ(Arena::spareChunks(), 2); // the small chunk on top, the large one below

        // 20,000 bytes do not fit the small spare's 10,256: the large spare serves them.
        char *p = fill(arena, 20000, 'y');
        EXPECT_EQ(chunkOf(p), large);
        EXPECT_EQ(Arena::spareChunks(), 1);
        // 60,000 fit no spare: a new chunk, and the small spare stays for small requests.
        char *big = fill(arena, 60000, 'z');
        EXPECT_EQ(big[59999], 'z');
        EXPECT_EQ(Arena::spareChunks(), 1);
        Arena other;
        EXPECT_EQ(chunkOf(fill(other, 100, 'w')), small);
    });
}

TEST(Arena, ChunksGoToTheThreadThatFrees) {
    Arena *arena = nullptr;
    onFreshThread([&] {
        arena = new Arena;
        for (int i = 0; i < 2; i++)
            fill(*arena, 20000, 'x');
    });
    onFreshThread([&] {
        Arena mine; // gives this thread a spare list
        arena->free();
        EXPECT_EQ(Arena::spareChunks(), 2);
        Arena::dispose(&arena);
    });
    EXPECT_EQ(arena, nullptr);
}

TEST(Arena, ThreadWithoutSpareListReleasesToTheSystem) {
    Arena *arena = nullptr;
    onFreshThread([&] {
        arena = new Arena;
        fill(*arena, 100, 'x');
    });
    std::thread([&] {
        // This thread never made an arena, so it has no spare list to keep chunks on.
        arena->free();
        EXPECT_EQ(Arena::spareChunks(), 0);
        fill(*arena, 100, 'y');
        Arena::dispose(&arena);
    }).join();
}

TEST(Arena, CallocZeroesReusedMemory) {
    onFreshThread([] {
        Arena arena;
        fill(arena, 4096, '\xff');
        arena.free();
        auto *p = static_cast<unsigned char *>(ARENA_CALLOC(&arena, 64, 64));
        for (int i = 0; i < 4096; i++)
            ASSERT_EQ(p[i], 0) << i;
    });
}

TEST(Arena, MisuseRaisesAssertions) {
    Arena arena;
    Arena *none = nullptr;
    struct Case {
        const char *expected;
        std::function<void()> call;
    } cases[] = {
        {"nbytes > 0", [&] { ARENA_ALLOC(&arena, 0); }},
        {"nbytes > 0", [&] { ARENA_ALLOC(&arena, -8); }},
        {"count > 0", [&] { ARENA_CALLOC(&arena, 0, 8); }},
        {"nbytes > 0", [&] { ARENA_CALLOC(&arena, 4, 0); }},
        {"A", [&] { ARENA_ALLOC(none, 8); }},
        {"A && *A", [&] { Arena::dispose(nullptr); }},
        {"A && *A", [&] { Arena::dispose(&none); }},
    };
    for (auto &c : cases)
        EXPECT_EQ(raised<AssertException>(c.call), c.expected);
}

TEST(Arena, OversizedRequestsRaiseMemoryExceptionAtTheCaller) {
    Arena arena;
    EXPECT_THROW(ARENA_CALLOC(&arena, INT64_MAX / 2, 4), MemoryException);
    EXPECT_THROW(ARENA_CALLOC(&arena, 3, INT64_MAX / 2), MemoryException);
    try {
        ARENA_ALLOC(&arena, INT64_MAX - 4);
        FAIL();
    } catch (const MemoryException &e) {
        EXPECT_STREQ(e.func(), "TestBody");
        EXPECT_STREQ(e.file(), __FILE__);
    }
    // The arena keeps working after a refusal.
    char *p = fill(arena, 32, 'k');
    EXPECT_EQ(p[31], 'k');
}

TEST(Arena, DisposeClearsThePointer) {
    Arena *arena = new Arena;
    fill(*arena, 50000, 'x');
    Arena::dispose(&arena);
    EXPECT_EQ(arena, nullptr);
}

TEST(Arena, ServesStandardContainers) {
    onFreshThread([] {
        Arena arena;
        {
            std::pmr::vector<std::pmr::string> words(&arena);
            for (int i = 0; i < 1000; i++)
                words.emplace_back(std::string(40, char('a' + i % 26)).c_str());
            EXPECT_EQ(std::string_view(words[999]), std::string(40, char('a' + 999 % 26)));
            EXPECT_EQ(words.get_allocator().resource(), &arena);
            EXPECT_EQ(words[5].get_allocator().resource(), &arena);
        }
        // Over-aligned blocks keep their alignment.
        for (size_t align : {32u, 64u, 4096u}) {
            void *p = arena.allocate(100, align);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        }
        EXPECT_NE(arena.allocate(0), nullptr);
        EXPECT_TRUE(arena.is_equal(arena));
        Arena other;
        EXPECT_FALSE(arena.is_equal(other));
        EXPECT_EQ(Arena::resource(&arena), &arena);
        EXPECT_EQ(Arena::resource(nullptr), std::pmr::new_delete_resource());
    });
}

TEST(Arena, RequestArenaIsPerThread) {
    Arena arena;
    Arena::setRequestArena(&arena);
    EXPECT_EQ(Arena::requestArena(), &arena);
    Arena *seen = &arena;
    std::thread([&] { seen = Arena::requestArena(); }).join();
    EXPECT_EQ(seen, nullptr);
    Arena::setRequestArena(nullptr);
    EXPECT_EQ(Arena::requestArena(), nullptr);
}

namespace {

// Writes its name into a shared log when it ends: the order of the log is the order of the cleanups.
struct Noted {
    Noted(std::vector<std::string> *log, const char *name) : log_(log), name_(name) {}
    ~Noted() { log_->push_back(name_); }
    std::vector<std::string> *log_;
    std::string name_;
};

} // namespace

TEST(Arena, CleanupsRunNewestFirstOnFreeAndOnDestruction) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "freed");
        std::vector<std::string> log;
        auto arena = std::make_unique<Arena>();
        arena->make<Noted>(&log, "first");
        arena->addCleanup([](void *data) noexcept { static_cast<std::vector<std::string> *>(data)->push_back("plain"); },
                          &log);
        fill(*arena, 50000, 'x'); // a cleanup registered before a new chunk still runs
        arena->make<Noted>(&log, "last");
        EXPECT_TRUE(log.empty());
        if (destroy)
            arena.reset();
        else
            arena->free();
        EXPECT_EQ(log, (std::vector<std::string>{"last", "plain", "first"}));
        if (!destroy) {
            // Once only: a freed arena starts without cleanups, and takes new ones.
            arena->make<Noted>(&log, "again");
            arena->free();
            arena->free();
            EXPECT_EQ(log.back(), "again");
            EXPECT_EQ(log.size(), 4u);
        }
    }
}

TEST(Arena, ACleanupMayRegisterAnother) {
    std::vector<std::string> log;
    Arena arena;
    struct Owner {
        Arena *arena;
        std::vector<std::string> *log;
    } owner{&arena, &log};
    arena.addCleanup(
        [](void *data) noexcept {
            auto *o = static_cast<Owner *>(data);
            o->log->push_back("owner");
            o->arena->make<Noted>(o->log, "owned");
        },
        &owner);
    arena.free();
    EXPECT_EQ(log, (std::vector<std::string>{"owner", "owned"}));
}
