// PIC2 reading through MMIO: header location, pixel values of every depth,
// block placement, aspect, resolution, hand-made P2SF and P2SS streams, and
// inconsistent or damaged files.
#include "mmio_helpers.h"
#include "pic2_fixtures.h"
#include "pic2model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using pic2test::Bytes;
using pic2test::kPic2;

constexpr ULONG RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, WHITE = 0xFFFFFF;

struct Decoded {
    bool ok = false;
    zvtest::Picture pic;
    ULONG width() const { return pic.header.mmXDIBHeader.BMPInfoHeader2.cx; }
    ULONG height() const { return pic.header.mmXDIBHeader.BMPInfoHeader2.cy; }
    ULONG at(ULONG x, ULONG y) const { return pic2test::pixelAt(pic.bits, width(), height(), x, y); }
    std::vector<ULONG> row(ULONG y) const
    {
        std::vector<ULONG> out;
        for (ULONG x = 0; x < width(); ++x) out.push_back(at(x, y));
        return out;
    }
};

Decoded decode(const Bytes& file)
{
    Decoded d;
    d.ok = zvtest::readPicture(file, kPic2, d.pic);
    return d;
}

bool opens(const Bytes& file)
{
    HMMIO h = zvtest::openMemRead(file, kPic2);
    if (h) mmioClose(h, 0);
    return h != nullptr;
}

pic2test::File picture(SHORT width, SHORT height, std::vector<pic2test::Block> blocks, SHORT depth = 24)
{
    pic2test::File f;
    f.width = width;
    f.height = height;
    f.depth = depth;
    f.blocks = std::move(blocks);
    return f;
}

pic2test::Block at(pic2test::Block b, SHORT x, SHORT y)
{
    b.x = x;
    b.y = y;
    return b;
}

pic2test::Block dpiBlock(SHORT dpi)
{
    pic2test::Block b;
    b.tag = "PDPI";
    b.pictureHeader = false;
    pic2test::put16(b.data, static_cast<USHORT>(dpi));
    return b;
}

pic2test::Block codedBlock(const char* tag, SHORT width, SHORT height, Bytes data)
{
    pic2test::Block b;
    b.tag = tag;
    b.width = width;
    b.height = height;
    b.data = std::move(data);
    return b;
}

// ---- header location ----

struct SignatureCase {
    size_t prefix;
    bool found;
};

class Pic2Signature : public testing::TestWithParam<SignatureCase> {};

TEST_P(Pic2Signature, MagicWithinTheFirst253BytesIsFoundAndOffsetsCountFromIt)
{
    pic2test::File f = picture(2, 1, {pic2test::rawBlock({0x123456, 0xABCDEF}, 2, 1, 24)});
    f.endMarker.resize(300, 0); // the first fill delivers at least 256 bytes
    Decoded plain = decode(f.build());
    ASSERT_TRUE(plain.ok);
    f.prefix = GetParam().prefix;
    Bytes file = f.build();
    ASSERT_GE(file.size(), 256u);

    MMIOINFO info = zvtest::memReadInfo(file, 0);
    FOURCC fcc = 0;
    ULONG identified = mmioIdentifyFile(nullptr, &info, &fcc);
    Decoded shifted = decode(file);
    if (!GetParam().found) {
        EXPECT_FALSE(identified == 0 && fcc == kPic2);
        EXPECT_FALSE(shifted.ok);
        return;
    }
    EXPECT_EQ(identified, 0u);
    EXPECT_EQ(fcc, kPic2);
    ASSERT_TRUE(shifted.ok);
    EXPECT_EQ(shifted.pic.bits, plain.pic.bits);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Pic2Signature,
                         testing::Values(SignatureCase{0, true}, SignatureCase{128, true}, SignatureCase{252, true},
                                         SignatureCase{253, false}));

// ---- uncompressed pixels of every depth ----

struct RawCase {
    const char* name;
    SHORT depth;
    bool littleEndian;
    ULONG stored;   // the stored number
    ULONG expected; // 0xRRGGBB after widening
};

class Pic2RawPixels : public testing::TestWithParam<RawCase> {};

TEST_P(Pic2RawPixels, StoredNumberBecomesWidenedComponents)
{
    const RawCase& c = GetParam();
    Decoded d = decode(picture(1, 1, {pic2test::rawBlock({c.stored}, 1, 1, c.depth, c.littleEndian)}, c.depth).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.at(0, 0), c.expected) << c.name;
    ASSERT_EQ(d.pic.bits.size(), 4u);
    EXPECT_EQ(d.pic.bits[3], 0) << "row padding";
}

INSTANTIATE_TEST_SUITE_P(
    Depths, Pic2RawPixels,
    testing::Values(RawCase{"24 bits are red green blue", 24, false, 0x123456, 0x123456},
                    RawCase{"P2BI 24 bits", 24, true, 0x123456, 0x123456},
                    RawCase{"18 bits: 6-bit components", 18, false, (63u << 12) | 32u, 0xFF0082},
                    RawCase{"16 bits little-endian, shifted and swapped", 16, true, 0x8001, 0x008400},
                    RawCase{"16 bits big-endian, shifted and swapped", 16, false, 0x8001, 0x008400},
                    RawCase{"15 bits: all ones stay white", 15, false, 0xFFFE, WHITE},
                    RawCase{"12 bits are not swapped", 12, false, 0x0ABC, 0xAABBCC},
                    RawCase{"8 bits: 2-bit components, top bits ignored", 8, false, 0xE4, 0xAA5500},
                    RawCase{"3 bits: one bit per component", 3, false, 0x5, 0xFF00FF},
                    RawCase{"2 bits: no component bits", 2, false, 0x3, 0x000000}),
    [](const testing::TestParamInfo<RawCase>& info) { return "case" + std::to_string(info.index); });

TEST(Pic2Read, HeaderDescribesA24BitPictureWhateverTheDepth)
{
    Decoded d = decode(picture(3, 2, {pic2test::rawBlock(std::vector<ULONG>(6, 0x1234), 3, 2, 16)}, 16).build());
    ASSERT_TRUE(d.ok);
    const MMIMAGEHEADER& h = d.pic.header;
    const BITMAPINFOHEADER2& bmp = h.mmXDIBHeader.BMPInfoHeader2;
    EXPECT_EQ(h.ulHeaderLength, 1116u);
    EXPECT_EQ(h.ulMediaType, 1u);
    EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, FOURCC_RGBB);
    EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 24u);
    EXPECT_EQ(bmp.cbFix, 64u);
    EXPECT_EQ(bmp.cx, 3u);
    EXPECT_EQ(bmp.cy, 2u);
    EXPECT_EQ(bmp.cPlanes, 1);
    EXPECT_EQ(bmp.cBitCount, 24);
    EXPECT_EQ(bmp.cbImage, 24u);
    EXPECT_EQ(bmp.cclrUsed, 65536u);
    EXPECT_EQ(bmp.cxResolution, 0u);
    EXPECT_EQ(bmp.cyResolution, 0u);
}

// ---- header parts, blocks and placement ----

TEST(Pic2Read, PaletteAndCommentAreSkippedUpToDataOffset)
{
    pic2test::File f = picture(1, 1, {pic2test::rawBlock({0x010203}, 1, 1, 24)});
    f.flags = 1;
    f.paletteCount = 2;
    f.paletteEntries = Bytes(6, 0x77);
    f.comment = "a comment\r\n";
    Decoded d = decode(f.build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.at(0, 0), 0x010203u);
}

TEST(Pic2Read, PixelsNoBlockCoversAreBlack)
{
    Decoded d = decode(picture(2, 2, {at(pic2test::rawBlock({WHITE}, 1, 1, 24), 1, 1)}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(d.row(1), (std::vector<ULONG>{0, WHITE}));
}

TEST(Pic2Read, LaterBlocksDrawOverEarlierOnesExceptTransparentValues)
{
    pic2test::Block over = pic2test::rawBlock({0x000005, GREEN, 0x000005}, 3, 1, 24);
    over.flags = 1;
    over.transparentValue = 0x000005;
    Decoded d = decode(picture(3, 1, {pic2test::rawBlock({RED, RED, BLUE}, 3, 1, 24), over}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{RED, GREEN, BLUE}));
}

TEST(Pic2Read, UnknownBlocksAreSkippedAndTheChainEndsAtAZeroTagByte)
{
    pic2test::Block unknown;
    unknown.tag = "XYZW";
    unknown.pictureHeader = false;
    unknown.data = Bytes(5, 0xEE);
    pic2test::File f = picture(2, 1, {pic2test::rawBlock({RED, RED}, 2, 1, 24), unknown,
                                      at(pic2test::rawBlock({BLUE}, 1, 1, 24), 1, 0)});
    f.endMarker = {0, 'P', '2', 'B', 0xFF, 0xFF, 0xFF, 0xFF, 'g', 'a', 'r', 'b'};
    Decoded d = decode(f.build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{RED, BLUE}));
}

struct ResolutionCase {
    SHORT aspectX, aspectY;
    std::vector<SHORT> dpi;
    ULONG cx, cy;
};

class Pic2Resolution : public testing::TestWithParam<ResolutionCase> {};

TEST_P(Pic2Resolution, PdpiGivesPixelsPerMetreAndTheLastOneWins)
{
    const ResolutionCase& c = GetParam();
    std::vector<pic2test::Block> blocks;
    for (SHORT dpi : c.dpi) blocks.push_back(dpiBlock(dpi));
    blocks.push_back(pic2test::rawBlock({RED}, 1, 1, 24));
    pic2test::File f = picture(1, 1, blocks);
    f.aspectX = c.aspectX;
    f.aspectY = c.aspectY;
    Decoded d = decode(f.build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pic.header.mmXDIBHeader.BMPInfoHeader2.cxResolution, c.cx);
    EXPECT_EQ(d.pic.header.mmXDIBHeader.BMPInfoHeader2.cyResolution, c.cy);
}

INSTANTIATE_TEST_SUITE_P(Dpi, Pic2Resolution,
                         testing::Values(ResolutionCase{1, 1, {72}, 2834, 2834}, ResolutionCase{1, 2, {72}, 2834, 5669},
                                         ResolutionCase{2, 1, {72}, 2834, 1417},
                                         ResolutionCase{1, 1, {300, 96}, 3779, 3779}));

struct AspectCase {
    SHORT aspectX, aspectY, width, height;
    std::vector<ULONG> source; // top row first
    SHORT blockX;              // the block covers width - blockX columns from blockX
    std::vector<std::vector<ULONG>> rows;
};

class Pic2Aspect : public testing::TestWithParam<AspectCase> {};

TEST_P(Pic2Aspect, WiderDimensionIsStretchedToSquarePixels)
{
    const AspectCase& c = GetParam();
    SHORT blockWidth = static_cast<SHORT>(c.width - c.blockX);
    pic2test::File f = picture(c.width, c.height, {at(pic2test::rawBlock(c.source, blockWidth, c.height, 24), c.blockX, 0)});
    f.aspectX = c.aspectX;
    f.aspectY = c.aspectY;
    Decoded d = decode(f.build());
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.height(), c.rows.size());
    for (ULONG y = 0; y < d.height(); ++y) EXPECT_EQ(d.row(y), c.rows[y]) << "row " << y;
}

const ULONG A = 0x102030, B = 0x405060, C = 0x708090;

INSTANTIATE_TEST_SUITE_P(
    Stretch, Pic2Aspect,
    testing::Values(AspectCase{2, 1, 3, 1, {A, B, C}, 0, {{A, A, B, B, C, C}}},
                    AspectCase{3, 2, 3, 1, {A, B, C}, 0, {{A, A, B, C}}},
                    AspectCase{2, 1, 3, 1, {B, C}, 1, {{0, 0, B, B, C, C}}},
                    AspectCase{1, 2, 1, 2, {A, B}, 0, {{A}, {A}, {B}, {B}}},
                    AspectCase{2, 3, 1, 3, {A, B, C}, 0, {{A}, {A}, {B}, {C}}}));

// ---- P2SF streams ----

void literal(pic2test::BitSink& s, ULONG rgb) { s.put(0, 1), s.put(((rgb & 0xFF00) << 8) | ((rgb >> 8) & 0xFF00) | (rgb & 0xFF), 24); }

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

// Distinct probabilities per context, so a wrong context decodes garbage.
pic2test::SymbolCoder skewedCoder()
{
    pic2test::SymbolCoder c;
    for (int x = 0; x < 128; ++x) c.p[x] = static_cast<USHORT>(0x0800 + x * 0x01C3);
    return c;
}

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

// ---- damaged and inconsistent files ----

struct BadCase {
    const char* name;
    Bytes file;
};

Bytes truncated(Bytes file, size_t drop)
{
    file.erase(file.end() - static_cast<long>(drop), file.end());
    return file;
}

std::vector<BadCase> badFiles()
{
    auto one = [] { return picture(1, 1, {pic2test::rawBlock({RED}, 1, 1, 24)}); };
    auto with = [&](auto change) {
        pic2test::File f = one();
        change(f);
        return f.build();
    };
    pic2test::Block tiny;
    tiny.tag = "XYZW";
    tiny.pictureHeader = false;
    tiny.sizeDelta = -4;
    pic2test::BitSink run;
    run.run(0), literal(run, RED), run.put(0, 1), run.run(0);
    Bytes sf = picture(1, 1, {codedBlock("P2SF", 1, 1, run.finish())}).build();
    pic2test::SymbolCoder ss = skewedCoder();
    ss.symbol(1, 0), ss.symbol(1, 16), ss.magnitude(0, 32), ss.magnitude(255, 48), ss.magnitude(0, 64);
    Bytes p2ss = picture(1, 1, {codedBlock("P2SS", 1, 1, ss.finish())}).build();
    return {
        {"block size below 8", picture(1, 1, {tiny, pic2test::rawBlock({RED}, 1, 1, 24)}).build()},
        {"palette count 257", with([](auto& f) { f.flags = 1, f.paletteCount = 257, f.paletteEntries = Bytes(771); })},
        {"palette count -1", with([](auto& f) { f.flags = 1, f.paletteCount = -1; })},
        {"dataOffset inside the header", with([](auto& f) { f.dataOffsetDelta = -1; })},
        {"dataOffset inside the palette", with([](auto& f) { f.flags = 1, f.paletteCount = 1, f.paletteEntries = Bytes(3), f.dataOffsetDelta = -2; })},
        {"dataOffset beyond the file", with([](auto& f) { f.dataOffsetDelta = 1000; })},
        {"block size beyond the file", with([](auto& f) { f.blocks[0].sizeDelta = 1000; })},
        {"block left of the picture", with([](auto& f) { f.blocks[0].x = -1; })},
        {"block above the picture", with([](auto& f) { f.blocks[0].y = -1; })},
        {"block right of the picture", with([](auto& f) { f.blocks[0].x = 1; })},
        {"block below the picture", with([](auto& f) { f.blocks[0].y = 1; })},
        {"block of negative width", with([](auto& f) { f.blocks[0].width = -1; })},
        {"width 0", with([](auto& f) { f.width = 0; })},
        {"height -1", with([](auto& f) { f.height = -1; })},
        {"depth 0", with([](auto& f) { f.depth = 0; })},
        {"depth 25", with([](auto& f) { f.depth = 25; })},
        {"aspectX 0", with([](auto& f) { f.aspectX = 0; })},
        {"aspectY -1", with([](auto& f) { f.aspectY = -1; })},
        {"P2SF of depth 16", picture(1, 1, {codedBlock("P2SF", 1, 1, Bytes(4, 0))}, 16).build()},
        {"P2SS of depth 16", picture(1, 1, {codedBlock("P2SS", 1, 1, Bytes(300, 0))}, 16).build()},
        {"no end marker", truncated(one().build(), 8)},
        {"short end marker", truncated(one().build(), 1)},
        {"truncated P2BM", truncated(one().build(), 9)},
        {"truncated P2SF", truncated(sf, 9)},
        {"truncated P2SS code", truncated(p2ss, 9)},
        {"P2SS probabilities beyond the file", picture(1, 1, {codedBlock("P2SS", 1, 1, Bytes(10, 0))}).build()},
        {"P2SS code ends before the picture does",
         picture(64, 64, {codedBlock("P2SS", 64, 64, [] {
                     pic2test::SymbolCoder even;
                     Bytes data = even.finish();
                     data.resize(256 + 4, 0x5A);
                     return data;
                 }())}).build()},
        {"P2SF code ends before the picture does", picture(64, 64, {codedBlock("P2SF", 64, 64, Bytes(16, 0))}).build()},
        {"bitmap above 1 GiB", picture(32767, 32767, {}).build()},
        {"stretched bitmap above 1 GiB", with([](auto& f) { f.width = 30000, f.aspectX = 30000, f.blocks.clear(); })},
        {"uncompressed block data beyond the file",
         [] {
             pic2test::Block b = pic2test::rawBlock({}, 10000, 10000, 24);
             return picture(10000, 10000, {b}).build();
         }()},
    };
}

TEST(Pic2Read, InconsistentOrTruncatedFilesFailToOpen)
{
    ASSERT_TRUE(opens(picture(1, 1, {pic2test::rawBlock({RED}, 1, 1, 24)}).build()));
    for (const BadCase& c : badFiles()) EXPECT_FALSE(opens(c.file)) << c.name;
}

struct ScopedPictureLimit {
    explicit ScopedPictureLimit(const char* bytes) { setenv("ZARVEL_MAX_PICTURE_BYTES", bytes, 1); }
    ~ScopedPictureLimit() { unsetenv("ZARVEL_MAX_PICTURE_BYTES"); }
};

TEST(Pic2Read, PictureLimitComesFromTheEnvironment)
{
    Bytes file = picture(20, 20, {}).build(); // 60 bytes per row, 1200 in all
    {
        ScopedPictureLimit limit("1199");
        EXPECT_FALSE(opens(file));
    }
    {
        ScopedPictureLimit limit("1200");
        EXPECT_TRUE(opens(file));
    }
}

// Damaged code decodes to wrong pixels but never outside the buffers (the
// sanitizer build checks that), whatever the depth.
TEST(Pic2Read, RandomCodedDataStaysInsideTheBuffers)
{
    std::mt19937 rng(7);
    for (SHORT depth : {24, 15, 3, 12}) {
        for (const char* tag : {"P2SS", "P2SF"}) {
            for (int trial = 0; trial < 8; ++trial) {
                Bytes data(2000);
                for (BYTE& b : data) b = static_cast<BYTE>(rng());
                SHORT w = static_cast<SHORT>(1 + rng() % 40), h = static_cast<SHORT>(1 + rng() % 40);
                Decoded d = decode(picture(w, h, {codedBlock(tag, w, h, data)}, depth).build());
                if (d.ok) {
                    EXPECT_EQ(d.pic.bits.size(), size_t((w * 3 + 3) / 4 * 4) * size_t(h));
                }
            }
        }
    }
}

} // namespace
