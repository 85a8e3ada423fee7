/*
 * Checks that Random fills buffers and draws numbers that vary. Over 64 fills, each of the 64 byte
 * positions must take more than one value. Over 1000 numbers, every bit must be seen both set and
 * clear.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "util/Random.hpp"

using namespace vrel;

TEST(Random, BytesFillTheWholeBuffer) {
    // Every byte position takes more than one value over a few fills: nothing is left unwritten.
    unsigned char seen[64][256] = {};
    for (int round = 0; round < 64; round++) {
        unsigned char buffer[64];
        memset(buffer, 0, sizeof buffer);
        EXPECT_TRUE(Random::bytes(buffer, sizeof buffer));
        for (size_t i = 0; i < sizeof buffer; i++)
            seen[i][buffer[i]] = 1;
    }
    for (size_t i = 0; i < 64; i++) {
        int distinct = 0;
        for (int v = 0; v < 256; v++)
            distinct += seen[i][v];
        EXPECT_GT(distinct, 1) << "byte " << i;
    }
    // A null buffer of length zero is accepted and reported as success.
    EXPECT_TRUE(Random::bytes(nullptr, 0));
}

TEST(Random, NumbersUseAll64Bits) {
    // ever collects every bit that was set in any draw, and never keeps only the bits set in every
    // draw. ever must end with all bits set, and never with none.
    uint64_t ever = 0, never = ~uint64_t(0);
    for (int i = 0; i < 1000; i++) {
        uint64_t n = Random::number();
        ever |= n;
        never &= n;
    }
    EXPECT_EQ(ever, ~uint64_t(0));
    EXPECT_EQ(never, 0u);
}
