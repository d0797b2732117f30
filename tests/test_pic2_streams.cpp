// PIC2 reading through MMIO: hand-made P2SF and P2SS streams, and the P2SS
// model's numbering and buckets.
#include "pic2_read_support.h"
#include "pic2model.h"

#include <gtest/gtest.h>

namespace {

using namespace pic2read;

// ---- P2SF streams ----

TEST(Pic2P2sf, AllBlackBlockIsOneRunLength)
{
    pic2test::BitSink s;
    s.run(6);
    Decoded d = decode(picture(3, 2, {pic2test::rawBlock(std::vector<ULONG>(6, WHITE), 3, 2, 24),
                                      codedBlock("P2SF", 3, 2, s.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>(3, 0)));
    EXPECT_EQ(d.row(1), (std::vector<ULONG>(3, 0)));
}

TEST(Pic2P2sf, RunsOf1023AndMoreAreStoredOneHigher)
{
    pic2test::BitSink s;
    s.run(1024); // 1023 plain pixels
    literal(s, RED);
    s.put(0, 1); // no chain
    s.run(0);
    Decoded d = decode(picture(1024, 1, {codedBlock("P2SF", 1024, 1, s.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.at(1022, 0), 0u);
    EXPECT_EQ(d.at(1023, 0), RED);
}

// The previous colour keys the bucket; a hit counts from its head.
TEST(Pic2P2sf, CacheHitCountsFromTheMostRecentLiteral)
{
    pic2test::BitSink s;
    s.run(0), literal(s, BLUE), s.put(0, 1);
    s.run(0), literal(s, RED), s.put(0, 1);
    s.run(0), s.put(1, 1), s.put(1, 6), s.put(0, 1); // second entry of the bucket of RED's key (0): BLUE
    s.run(0);
    Decoded d = decode(picture(3, 1, {codedBlock("P2SF", 3, 1, s.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{BLUE, RED, BLUE}));
}

TEST(Pic2P2sf, LiteralOfDepth9IsSwapped)
{
    pic2test::BitSink s;
    s.run(0);
    s.put(0, 1), s.put(0x3D, 9); // red 7, green 0, blue 5 in the swapped order
    s.put(0, 1);
    s.run(0);
    Decoded d = decode(picture(1, 1, {codedBlock("P2SF", 1, 1, s.finish())}, 9).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.at(0, 0), 0xFF00B6u);
}

struct ChainCase {
    uint32_t bits;
    int length;
    int target;
};

class Pic2P2sfChain : public testing::TestWithParam<ChainCase> {};

// Row 0: black, black, RED (chained), GREEN, GREEN. Row 1 is plain but for
// the chained pixel, so it is GREEN (the last colour above) up to the
// target and RED from there on.
TEST_P(Pic2P2sfChain, ChainCodeCarriesTheColourToItsColumn)
{
    const ChainCase& c = GetParam();
    pic2test::BitSink s;
    s.run(2);
    literal(s, RED), s.put(c.bits, c.length);
    s.run(0);
    literal(s, GREEN), s.put(0, 1);
    s.run(5);
    s.put(0, 1); // the chained pixel of the last row carries a code too
    Decoded d = decode(picture(5, 2, {codedBlock("P2SF", 5, 2, s.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{0, 0, RED, GREEN, GREEN}));
    std::vector<ULONG> below;
    for (int x = 0; x < 5; ++x) below.push_back(x < c.target ? GREEN : RED);
    EXPECT_EQ(d.row(1), below);
}

INSTANTIATE_TEST_SUITE_P(Codes, Pic2P2sfChain,
                         testing::Values(ChainCase{0x3, 2, 2}, ChainCase{0xB, 4, 1}, ChainCase{0xA, 4, 0},
                                         ChainCase{0x9, 4, 3}, ChainCase{0x8, 4, 4}));

// A stored 1023 keeps the colour over plain pixels until 1023 chained
// pixels have passed; the next run length is read there.
TEST(Pic2P2sf, LongRunEndsAfter1023ChainedPixels)
{
    const SHORT width = 1025;
    pic2test::BitSink s;
    s.run(0);
    std::vector<ULONG> top;
    for (int i = 0; i < 1024; ++i) {
        ULONG col = i % 2 ? GREEN : RED;
        top.push_back(col);
        literal(s, col);
        s.put(0x3, 2);               // straight down
        s.run(i < 1023 ? 0 : 1023);  // the last one opens a long run
    }
    top.push_back(top.back());       // plain under the long run
    for (int i = 0; i < 1023; ++i) s.put(0, 1);
    s.run(0);                        // read at the 1023rd chained pixel
    s.put(0, 1);                     // chained pixel 1023
    literal(s, BLUE), s.put(0, 1);   // pixel 1024 starts a colour
    s.run(0);
    Decoded d = decode(picture(width, 2, {codedBlock("P2SF", width, 2, s.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), top);
    std::vector<ULONG> below(top.begin(), top.end() - 1);
    below.push_back(BLUE);
    EXPECT_EQ(d.row(1), below);
}

// ---- P2SS streams ----

TEST(Pic2P2ss, FirstPixelBlackRepeatsTheImplicitColour)
{
    pic2test::SymbolCoder c = skewedCoder();
    c.symbol(0, 0);
    Decoded d = decode(picture(1, 1, {pic2test::rawBlock({WHITE}, 1, 1, 24), codedBlock("P2SS", 1, 1, c.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.at(0, 0), 0u);
}

// A: around predictions 0: middle 32, top 16 (index 32), low 48 (index 31).
// B: every component equals its prediction (indices 0). Then cache index 1
// (A, swapped to the head) and index 0 (A again).
TEST(Pic2P2ss, LiteralsAndCacheIndicesInOneBucket)
{
    pic2test::SymbolCoder c = skewedCoder();
    c.symbol(1, 0), c.symbol(1, 16), c.magnitude(32, 32), c.magnitude(32, 48), c.magnitude(31, 64);
    c.symbol(1, 1), c.symbol(1, 16), c.magnitude(0, 32), c.magnitude(0, 48), c.magnitude(0, 64);
    c.symbol(1, 2), c.symbol(0, 16), c.magnitude(1, 17);
    c.symbol(1, 2), c.symbol(0, 15), c.magnitude(0, 17);
    Decoded d = decode(picture(4, 1, {codedBlock("P2SS", 4, 1, c.finish())}).build());
    ASSERT_TRUE(d.ok);
    const ULONG a = 0x102030, b = 0x081018;
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{a, b, a, a}));
}

class Pic2P2ssChain : public testing::TestWithParam<int> {};

// As the P2SF chain case: RED (all-zero classes for 255) chains by code k,
// GREEN follows; row 1 has neighbour counts 0, 1, 2, 2, 1 and no chain codes.
TEST_P(Pic2P2ssChain, ChainCodeByKindCarriesTheColour)
{
    const int code = GetParam();
    const int dx[6] = {0, 0, -1, 1, -2, 2};
    const int target = 2 + dx[code];
    pic2test::SymbolCoder c = skewedCoder();
    c.symbol(0, 0), c.symbol(0, 0);
    c.symbol(1, 0), c.symbol(1, 16), c.magnitude(0, 32), c.magnitude(255, 48), c.magnitude(0, 64);
    for (int j = 0; j < code; ++j) c.symbol(0, 80 + j);
    if (code < 5) c.symbol(1, 80 + code);
    c.symbol(1, 1), c.symbol(1, 16), c.magnitude(255, 32), c.magnitude(255, 48), c.magnitude(255, 64);
    c.symbol(1, 80);
    c.symbol(0, 2);
    const int rowCounts[5] = {0, 1, 2, 2, 1};
    for (int x = 0; x < 5; ++x)
        if (x != target) c.symbol(0, rowCounts[x]);
    Decoded d = decode(picture(5, 2, {codedBlock("P2SS", 5, 2, c.finish())}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{0, 0, RED, GREEN, GREEN}));
    std::vector<ULONG> below;
    for (int x = 0; x < 5; ++x) below.push_back(x < target ? GREEN : RED);
    EXPECT_EQ(d.row(1), below);
}

INSTANTIATE_TEST_SUITE_P(Codes, Pic2P2ssChain, testing::Values(1, 2, 3, 4, 5));

TEST(Pic2P2ssModel, ValuesAreNumberedOutwardFromThePrediction)
{
    using zvpic2::pic2_map_value;
    std::vector<int> got;
    for (int n : {0, 1, 2, 3, 4}) got.push_back(pic2_map_value(n, 100, 255));
    EXPECT_EQ(got, (std::vector<int>{100, 101, 99, 102, 98}));
    EXPECT_EQ(pic2_map_value(200, 100, 255), 0);
    EXPECT_EQ(pic2_map_value(201, 100, 255), 201);
    for (int n : {0, 1, 2, 3}) {
        EXPECT_EQ(pic2_map_value(n, 0, 255), n);
        EXPECT_EQ(pic2_map_value(n, 255, 255), 255 - n);
        EXPECT_EQ(pic2_map_value(n, 31, 31), 31 - n);
    }
    for (int b = 1; b <= 8; ++b) {
        int m = (1 << b) - 1;
        for (int p = 0; p <= m; ++p)
            for (int v = 0; v <= m; ++v) {
                int n = zvpic2::pic2_index_of(v, p, m);
                ASSERT_GE(n, 0);
                ASSERT_LE(n, m);
                ASSERT_EQ(pic2_map_value(n, p, m), v) << "b " << b << " p " << p << " v " << v;
            }
    }
}

TEST(Pic2P2ssModel, BucketTakesTheTopThreeBitsOfEachComponent)
{
    using zvpic2::pic2_bucket;
    EXPECT_EQ(pic2_bucket(0xFF0000, 8), 0x1C0u);
    EXPECT_EQ(pic2_bucket(0x00FF00, 8), 0x038u);
    EXPECT_EQ(pic2_bucket(0x0000E0, 8), 0x007u);
    EXPECT_EQ(pic2_bucket(31u << 10, 5), 0x038u) << "b = 5 swaps the upper groups";
    EXPECT_EQ(pic2_bucket(31u << 5, 5), 0x1C0u);
    EXPECT_EQ(pic2_bucket(0x1FF, 3), 0x1FFu);
    EXPECT_EQ(pic2_bucket(0x3F, 2), 0u);
}

} // namespace
