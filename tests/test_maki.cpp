// The MAKI library through MMIO: decoding small files built here from the
// format's rules, refusal of damaged files, and its format description.
#include "mmio_helpers.h"
#include "testformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <tuple>

using zvtest::Bytes;
using zvtest::Picture;

namespace {

// The picture size is fixed at 640 x 400. Two pixels share a byte, so a row is 320 bytes and the
// whole bitmap 128000, the figures the tests below rely on.
constexpr int kColumns = 640, kRows = 400;
using Indices = std::vector<std::vector<BYTE>>; // [y][x], y = 0 the top row

// The parts of a MAKI file; the stated sizes default to the stored ones.
struct MakiParts {
    // Selects the letter in the signature and, in encodeMaki, the row distance of the XOR: 4 for
    // B, 2 for A.
    bool variantB = false;
    std::array<BYTE, 24> skipped{};
    std::array<USHORT, 5> skippedWords{};
    std::array<BYTE, 48> palette{}; // green, red, blue per entry
    // One bit per block of 8 x 4 pixels, highest bit first: 80 blocks across make 10 bytes per
    // band of four rows, and 100 bands make 1000.
    std::array<BYTE, 1000> flagA{};
    // flagB holds two bytes for each block marked in flagA, and pixels one byte for each pair
    // marked in flagB, so the three must agree unless a test wants a damaged file.
    Bytes flagB, pixels;
    // When set, these go into the header in place of the real sizes, while the stored bytes stay
    // as they are.
    std::optional<ULONG> statedFlagBSize, statedPixelSize;
};

// Big-endian, and only the low 16 bits of v are kept.
void putWord(Bytes& out, ULONG v)
{
    out.push_back(BYTE(v >> 8));
    out.push_back(BYTE(v));
}

// Offsets that follow from this order: signature 0, skipped bytes 8, flag B size 32, the two pixel
// sizes 34 and 36, skipped words 38, palette 48, flag A 96, flag B 1096. The truncation test cuts
// at these places, so a change here must be carried over there.
Bytes makiFile(const MakiParts& p)
{
    std::string signature = p.variantB ? "MAKI01B " : "MAKI01A ";
    Bytes out(signature.begin(), signature.end());
    out.insert(out.end(), p.skipped.begin(), p.skipped.end());
    ULONG pixelSize = p.statedPixelSize.value_or(static_cast<ULONG>(p.pixels.size()));
    putWord(out, p.statedFlagBSize.value_or(static_cast<ULONG>(p.flagB.size())));
    // The pixel size is stored as two halves that are added up, since 128000 bytes would not fit
    // one 16-bit word. An odd size puts the extra byte in the second half: 5 becomes 2 and 3.
    putWord(out, pixelSize / 2);
    putWord(out, pixelSize - pixelSize / 2);
    for (USHORT w : p.skippedWords) putWord(out, w);
    out.insert(out.end(), p.palette.begin(), p.palette.end());
    out.insert(out.end(), p.flagA.begin(), p.flagA.end());
    out.insert(out.end(), p.flagB.begin(), p.flagB.end());
    out.insert(out.end(), p.pixels.begin(), p.pixels.end());
    return out;
}

// The encoder's side of the format: XOR with the row d above, flag the
// non-zero pairs, flag the blocks that hold any.
MakiParts encodeMaki(const Indices& pic, bool variantB)
{
    const int d = variantB ? 4 : 2;
    // Starting from a copy leaves the first d rows as they are, since they have no row to be XORed
    // with.
    Indices diff = pic;
    for (int y = d; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x) diff[y][x] = pic[y][x] ^ pic[y - d][x];
    // x must be even; a pair is the two pixels that share one byte of pixel data.
    auto pairSet = [&](int y, int x) { return diff[y][x] || diff[y][x + 1]; };
    MakiParts p;
    p.variantB = variantB;
    for (int band = 0; band < kRows / 4; ++band)
        for (int block = 0; block < kColumns / 8; ++block) {
            // One nibble per row of the block, its highest bit for the leftmost of the four pairs.
            int nibble[4] = {};
            for (int r = 0; r < 4; ++r)
                for (int j = 0; j < 4; ++j)
                    if (pairSet(4 * band + r, 8 * block + 2 * j)) nibble[r] |= 8 >> j;
            // An unmarked block takes no flag B bytes at all, so a decoder can find its place in
            // flag B only by counting the marked blocks before it.
            if (!(nibble[0] | nibble[1] | nibble[2] | nibble[3])) continue;
            // Block 13 of band 2, for example, is bit 0x04 of byte 21.
            p.flagA[10 * band + block / 8] |= BYTE(0x80 >> (block % 8));
            p.flagB.push_back(BYTE(nibble[0] << 4 | nibble[1]));
            p.flagB.push_back(BYTE(nibble[2] << 4 | nibble[3]));
        }
    // Pixel bytes run row by row across the full width, not block by block, so they need a pass of
    // their own after the flags.
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; x += 2)
            if (pairSet(y, x)) p.pixels.push_back(BYTE(diff[y][x] << 4 | diff[y][x + 1]));
    return p;
}

// The 4-bit bottom-up bitmap MMIO READ delivers for the picture.
Bytes packedBitmap(const Indices& pic)
{
    Bytes out;
    // The left pixel is the high nibble. Rows need no padding, as 320 is already a multiple of 4.
    for (int y = kRows - 1; y >= 0; --y)
        for (int x = 0; x < kColumns; x += 2) out.push_back(BYTE(pic[y][x] << 4 | pic[y][x + 1]));
    return out;
}

const FOURCC kMaki = mmioFOURCC('M', 'A', 'K', 'I');
constexpr ULONG kBoth = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;

template <typename T> MMPARAM ptr(T* p) { return reinterpret_cast<MMPARAM>(p); }

PMMIOPROC makiEntry()
{
    PMMIOPROC entry = mmioFindIOProc(kMaki);
    EXPECT_TRUE(entry) << "zvmaki is not installed";
    return entry;
}

// IDENTIFYFILE over a handle of the bytes.
MMRESULT identify(const Bytes& file)
{
    // No format is named and MMIO_NOIDENTIFY is set, so the handle gives the bytes of the file as
    // they are, and the MAKI procedure can be asked about them directly.
    MMIOINFO mem = zvtest::memReadInfo(file, 0);
    HMMIO h = mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY);
    // The tests expect 0 or -1, so a handle that could not be opened fails them either way.
    if (!h) return -99;
    MMRESULT r = makiEntry()(nullptr, MMIOM_IDENTIFYFILE, 0, ptr(h));
    mmioClose(h, 0);
    return r;
}

bool opens(const Bytes& file)
{
    HMMIO h = zvtest::openMemRead(file, kMaki);
    if (h) mmioClose(h, 0);
    return h != nullptr;
}

// The smallest file with something to see: flag A marks block 0, flag B its first pair in row 0,
// and the single pixel byte sets that pair to colours 1 and 2.
Bytes topLeftBlockFile(bool variantB)
{
    MakiParts p;
    p.variantB = variantB;
    p.flagA[0] = 0x80;
    p.flagB = {0x80, 0x00};
    p.pixels = {0x12};
    return makiFile(p);
}

// A picture with flat areas, stripes and noise, so that every kind of block occurs.
Indices samplePicture(unsigned seed)
{
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Indices pic(kRows, std::vector<BYTE>(kColumns));
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x) {
            // Regions are 160 x 50 pixels, four across and eight down, numbered 0 to 31.
            int region = (y / 50) * 4 + x / 160;
            // The remainder by 3 picks flat colour, diagonal stripes or noise. Region 21 is flat
            // with colour 21 & 15 = 5, region 22 striped, region 23 noise.
            BYTE v = region % 3 == 0 ? BYTE(region & 15) : region % 3 == 1 ? BYTE((x / 3 + y) & 15) : BYTE(rng() & 15);
            pic[y][x] = v;
        }
    return pic;
}

// These values hold for any MAKI picture, whatever its variant, flags or skipped words, so both
// the full decode and the empty picture are checked against them.
void expectMakiHeader(const MMIMAGEHEADER& h)
{
    const BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    EXPECT_EQ(h.ulHeaderLength, 1116u);
    EXPECT_EQ(h.ulContentType, 0u);
    EXPECT_EQ(h.ulMediaType, 1u);
    EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 128000u);
    EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, FOURCC_PALB);
    EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.usTransType, 0u);
    EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulTransVal, 0u);
    EXPECT_EQ(b.cbFix, 64u);
    EXPECT_EQ(b.cx, 640u);
    EXPECT_EQ(b.cy, 400u);
    EXPECT_EQ(b.cPlanes, 1u);
    EXPECT_EQ(b.cBitCount, 4u);
    EXPECT_EQ(b.ulCompression, 0u);
    EXPECT_EQ(b.cbImage, 128000u);
    EXPECT_EQ(b.cxResolution, 0u);
    EXPECT_EQ(b.cyResolution, 0u);
    EXPECT_EQ(b.cclrUsed, 16u);
    EXPECT_EQ(b.cclrImportant, 0u);
    // An OR of unsigned fields is 0 only if each of them is 0.
    EXPECT_EQ(b.usUnits | b.usReserved | b.usRecording | b.usRendering, 0u);
    EXPECT_EQ(b.cSize1 | b.cSize2 | b.ulColorEncoding | b.ulIdentifier, 0u);
}

// The parameter is MakiParts::variantB.
class MakiVariant : public ::testing::TestWithParam<bool> {};

// Encodes a sample picture and reads it back in two ways: a raw read of one row through a handle
// found by identification, then header and all bits through readPicture.
TEST_P(MakiVariant, DecodesWhatTheFlagsDescribe)
{
    Indices pic = samplePicture(GetParam() ? 2 : 1);
    MakiParts parts = encodeMaki(pic, GetParam());
    parts.skippedWords = {320, 200, 0xFFFF, 7, 9}; // other dimensions change nothing
    for (size_t i = 0; i < parts.skipped.size(); ++i) parts.skipped[i] = BYTE(0xA0 + i);
    Bytes file = makiFile(parts);
    file.insert(file.end(), {1, 2, 3}); // trailing bytes are ignored

    HMMIO h = zvtest::openMemRead(file, 0);
    ASSERT_TRUE(h) << "found by identification";
    EXPECT_EQ(mmioGetInfo(h)->fccIOProc, kMaki);
    // One row is read by itself, which shows that a read shorter than the bitmap works and that
    // the bitmap starts with row 399.
    Bytes bottomRow(320);
    EXPECT_EQ(mmioRead(h, bottomRow.data(), 320), 320);
    Bytes expected = packedBitmap(pic);
    EXPECT_TRUE(std::equal(bottomRow.begin(), bottomRow.end(), expected.begin())) << "bottom row first";
    mmioClose(h, 0);

    Picture got;
    ASSERT_TRUE(zvtest::readPicture(file, kMaki, got));
    expectMakiHeader(got.header);
    EXPECT_EQ(got.bits, expected);
}

// Only row 0 has a marked pair. Each later row is XORed with the decoded row above at the
// variant's distance, so the pair comes back in rows 0, 2, 4 for A and 0, 4, 8 for B, and the rows
// between stay 0.
TEST_P(MakiVariant, TopLeftBlockRepeatsDownTheColumn)
{
    const int distance = GetParam() ? 4 : 2;
    Picture got;
    ASSERT_TRUE(zvtest::readPicture(topLeftBlockFile(GetParam()), kMaki, got));
    ASSERT_EQ(got.bits.size(), 128000u);
    for (int y = 0; y < kRows; ++y) {
        // Row y from the top sits at 399 - y in the bottom-up bitmap.
        const BYTE* row = got.bits.data() + (kRows - 1 - y) * 320;
        ASSERT_EQ(row[0], y % distance == 0 ? 0x12 : 0x00) << "row " << y;
        // The other 319 bytes of the row must be 0, so that nothing spills beside the pair.
        ASSERT_EQ(std::count(row + 1, row + 320, 0), 319) << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, MakiVariant, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MAKI01B" : "MAKI01A"; });

TEST(Maki, AllZeroFlagsGivePaletteIndexZero)
{
    MakiParts parts;
    // The three components of an entry differ, so swapped channels would show. The largest value
    // is 16 * 15 + 3 = 243, which still fits a byte.
    for (int i = 0; i < 16; ++i) {
        parts.palette[3 * i] = BYTE(16 * i + 1);     // green
        parts.palette[3 * i + 1] = BYTE(16 * i + 2); // red
        parts.palette[3 * i + 2] = BYTE(16 * i + 3); // blue
    }
    Picture got;
    ASSERT_TRUE(zvtest::readPicture(makiFile(parts), kMaki, got));
    expectMakiHeader(got.header);
    EXPECT_EQ(got.bits, Bytes(128000, 0));
    for (int i = 0; i < 256; ++i) {
        const RGB2& c = got.header.bmiColors[i];
        // RGB2 is filled in the order blue, green, red, while the file has green, red, blue. The
        // 240 entries the file does not supply must be 0.
        RGB2 want = i < 16 ? RGB2{BYTE(16 * i + 3), BYTE(16 * i + 1), BYTE(16 * i + 2), 0} : RGB2{0, 0, 0, 0};
        EXPECT_EQ(std::tie(c.bBlue, c.bGreen, c.bRed, c.fcOptions), std::tie(want.bBlue, want.bGreen, want.bRed, want.fcOptions))
            << "entry " << i;
    }
}

// The first seven characters decide and case matters; the eighth may be a space, a NUL or another
// byte.
TEST(Maki, Signatures)
{
    struct Case {
        const char* signature;
        // Given explicitly because one signature contains a NUL, where a string length would stop.
        size_t length;
        bool recognised;
    } cases[] = {
        {"MAKI01A ", 8, true}, {"MAKI01A\0", 8, true}, {"MAKI01B\x1a", 8, true}, {"MAKI01C ", 8, false},
        {"MAKI01a ", 8, false}, {"MAKI02  ", 8, false}, {"maki01A ", 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signature " << std::string(c.signature, 7));
        Bytes file = makiFile(MakiParts{});
        std::copy(c.signature, c.signature + c.length, file.begin());
        EXPECT_EQ(identify(file), c.recognised ? 0 : -1);
        EXPECT_EQ(opens(file), c.recognised);
    }
    // The letters are right, but the file ends before the eighth byte of the signature.
    Bytes sevenBytes{'M', 'A', 'K', 'I', '0', '1', 'A'};
    EXPECT_EQ(identify(sevenBytes), -1);
    EXPECT_FALSE(opens(sevenBytes));
}

// Cut files fail to open; with salvage, a cut after the palette gives the
// rows its flags and pixel data cover, the rest colour 0, and a note. The
// top 40 rows are colour 0, so flag A's first ten bands ask for no flag B.
TEST(Maki, TruncatedFilesFailToOpenOrAreSalvaged)
{
    Indices pic = samplePicture(3);
    // Ten bands of four rows. Their flag A bits are all 0, so these rows can be decoded without
    // flag B or pixel data.
    for (int y = 0; y < 40; ++y) std::fill(pic[y].begin(), pic[y].end(), 0);
    Bytes whole = makiFile(encodeMaki(pic, false));
    // The flag B size is the big-endian word at offset 32, and flag B begins at 96 + 1000 = 1096.
    const size_t pixelStart = 1096 + whole[32] * 256u + whole[33];
    // Not 0, because a salvaged picture may keep 0 rows.
    constexpr int kFails = -1;
    struct Case {
        const char* where;
        size_t length;
        // Flag A cut in band 50 still keeps just 40 rows: from band 10 on the blocks need flag B,
        // which is gone altogether. With the last pixel byte missing, only row 399 is lost.
        int rowsSalvaged; // rows from the top kept with salvage
        const char* note;
    } cases[] = {
        {"in the skipped bytes", 20, kFails, ""},
        {"in the sizes", 34, kFails, ""},
        {"in the palette", 60, kFails, ""},
        {"at flag A", 96, 0, "the flag data ends early: rows 0-399 missing"},
        {"in flag A, band 50", 96 + 505, 40, "the flag data ends early: rows 40-399 missing"},
        {"one byte short of flag A", 96 + 999, 40, "the flag data ends early: rows 40-399 missing"},
        {"in flag B", 1097, 40, "the flag data ends early: rows 40-399 missing"},
        {"at the pixel data", pixelStart, 40, "the pixel data ends early: rows 40-399 missing"},
        {"one byte short", whole.size() - 1, 399, "the pixel data ends early: row 399 missing"},
    };
    // The uncut file has to decode, or the failures below would prove nothing about the cuts.
    Picture clean;
    ASSERT_TRUE(zvtest::readPicture(whole, kMaki, clean));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.length));
        // Identification looks at the signature alone, so even the cut at 20 bytes is recognised
        // though it cannot be opened.
        EXPECT_EQ(identify(cut), 0) << "the signature is there";
        EXPECT_FALSE(opens(cut));
        Picture got;
        std::vector<std::string> notes;
        bool salvaged = zvtest::readPictureWith(cut, kMaki, MMIO_ZV_SALVAGE, got, &notes);
        ASSERT_EQ(salvaged, c.rowsSalvaged != kFails);
        if (!salvaged) continue;
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
        Indices expected = pic;
        for (int y = c.rowsSalvaged; y < kRows; ++y) std::fill(expected[y].begin(), expected[y].end(), 0);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print the contents of both
        // bitmaps.
        EXPECT_TRUE(got.bits == packedBitmap(expected)) << "rows kept or the colour 0 fill differ";
    }
}

TEST(Maki, FlagsAskingForMoreThanStoredFailToOpen)
{
    struct Case {
        const char* what;
        MakiParts parts;
        bool opens;
    } cases[3];
    cases[0].what = "flags and data agree";
    // Blocks 0 and 1 are marked. Flag B gives one pair in block 0 (0x80) and two in block 1 (0x88:
    // rows 0 and 1), which makes three pairs for three pixel bytes.
    cases[0].parts.flagA[0] = 0xC0;
    cases[0].parts.flagB = {0x80, 0x00, 0x88, 0x00};
    cases[0].parts.pixels = {0x12, 0x34, 0x56};
    cases[0].opens = true;
    cases[1] = cases[0];
    cases[1].what = "flag A sets more blocks than flag B holds";
    // Two bytes describe one block, while flag A marks two.
    cases[1].parts.statedFlagBSize = 2;
    cases[1].opens = false;
    cases[2] = cases[0];
    cases[2].what = "flag B marks more pairs than the pixel data holds";
    // Two pixel bytes for three marked pairs.
    cases[2].parts.statedPixelSize = 2;
    cases[2].opens = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = makiFile(c.parts);
        // With this padding the file itself is long enough, so a refusal must come from the stated
        // sizes and not from reaching the end of the file.
        file.insert(file.end(), 64, 0x77); // bytes past the stored data must not be taken
        EXPECT_EQ(opens(file), c.opens);
    }
}

TEST(Maki, ReadOnly)
{
    testformat::installAndReset();
    MMIOINFO info{};
    info.fccIOProc = kMaki;
    info.fccChildIOProc = testformat::kFaultStorage;
    info.ulTranslate = kBoth;
    EXPECT_FALSE(mmioOpen("out.mki", &info, MMIO_WRITE | MMIO_CREATE));
    // Reading without header translation is refused too, again before the storage procedure is
    // asked to open anything.
    info.ulTranslate = MMIO_TRANSLATEDATA;
    EXPECT_FALSE(mmioOpen("in.mki", &info, MMIO_READ));
    EXPECT_EQ(testformat::storage().opens, 0) << "the file is not touched";

    Bytes file = topLeftBlockFile(false);
    HMMIO h = zvtest::openMemRead(file, kMaki);
    ASSERT_TRUE(h);
    MMIMAGEHEADER hdr{};
    for (USHORT msg : {USHORT(MMIOM_WRITE), USHORT(MMIOM_SETHEADER)}) {
        // Cleared each time, so that the code left by the first message cannot pass for that of
        // the second.
        mmioGetInfo(h)->ulErrorRet = 0;
        EXPECT_EQ(mmioSendMessage(h, msg, ptr(&hdr), sizeof hdr), MMIOERR_UNSUPPORTED_MESSAGE);
        EXPECT_EQ(mmioGetInfo(h)->ulErrorRet, static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE));
    }
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST(Maki, FormatInfo)
{
    MMFORMATINFO fi;
    // The fill pattern makes any field or padding byte that the procedure leaves alone
    // recognisable.
    std::memset(&fi, 0xEE, sizeof fi);
    ASSERT_EQ(makiEntry()(nullptr, MMIOM_GETFORMATINFO, ptr(&fi), 0), 0);
    EXPECT_EQ(fi.ulStructLen, 40u);
    EXPECT_EQ(fi.fccIOProc, kMaki);
    EXPECT_EQ(fi.ulIOProcType, 2u);
    EXPECT_EQ(fi.ulMediaType, 1u);
    EXPECT_EQ(fi.ulFlags, 0x41u);
    EXPECT_STREQ(fi.szDefaultFormatExt, "MKI");
    EXPECT_EQ(fi.abPad[0] & fi.abPad[1] & fi.abPad[2], 0xEE) << "padding is not written";
    EXPECT_EQ(fi.ulCodePage, 437u + 65536u * 81u);
    EXPECT_EQ(fi.ulLanguage, 17u + 65536u * 1u);
    EXPECT_EQ(fi.lNameLength, 10);

    // The array is sized by the count first, then shrunk to the number of entries really
    // delivered.
    std::vector<MMFORMATINFO> all(mmioQueryFormatCount());
    all.resize(mmioGetFormats(all.data(), static_cast<ULONG>(all.size())));
    auto listed = std::find_if(all.begin(), all.end(), [](const MMFORMATINFO& f) { return f.fccIOProc == kMaki; });
    ASSERT_NE(listed, all.end());
    EXPECT_EQ(listed->ulFlags, 0x41u);
    EXPECT_EQ(listed->lNameLength, 10);
}

// The result is the smaller of the given length and 10, and 0 for a negative length. Without a
// buffer the same count is returned and nothing is copied.
TEST(Maki, FormatName)
{
    struct Case {
        LONG length;
        bool nullBuffer;
        MMRESULT result;
    } cases[] = {{4, false, 4}, {100, false, 10}, {10, false, 10}, {11, false, 10}, {9, false, 9},
                 {0, false, 0}, {-5, false, 0}, {100, true, 10}, {3, true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << (c.nullBuffer ? " null" : ""));
        // The filler shows where copying stopped: after a result of 4, buf[4] must still be '#'.
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(makiEntry()(nullptr, MMIOM_GETFORMATNAME, c.nullBuffer ? 0 : ptr(buf), c.length), c.result);
        if (c.nullBuffer) continue;
        EXPECT_EQ(std::string(buf, c.result), std::string("MAKI Image").substr(0, c.result));
        EXPECT_EQ(buf[c.result], '#') << "no NUL, nothing past the name";
    }
}

// Writes the fixtures as seeds of the fuzz corpus when ZV_WRITE_SEEDS names a directory.
TEST(Maki, WriteFuzzSeeds)
{
    const char* dir = std::getenv("ZV_WRITE_SEEDS");
    if (!dir) GTEST_SKIP() << "set ZV_WRITE_SEEDS to write the seeds";
    // Marks blocks 0 and 7 of the first band and the very last block. Their six flag B bytes set
    // 8, 2 and 2 pairs, which matches the 12 pixel bytes.
    MakiParts sparse;
    sparse.variantB = true;
    sparse.flagA[0] = 0x81;
    sparse.flagA[999] = 0x01;
    sparse.flagB = {0xF0, 0x0F, 0x80, 0x01, 0x11, 0x00};
    sparse.pixels = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x21, 0x43, 0x65, 0x87};
    const std::pair<const char*, Bytes> seeds[] = {
        {"maki-zero-flags", makiFile(MakiParts{})},
        {"maki-top-left-a", topLeftBlockFile(false)},
        {"maki-top-left-b", topLeftBlockFile(true)},
        {"maki-sparse-b", makiFile(sparse)},
    };
    for (const auto& [name, bytes] : seeds) {
        // A seed has to open, or it would exercise little more than the refusal of bad files.
        ASSERT_TRUE(opens(bytes)) << name;
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

} // namespace
