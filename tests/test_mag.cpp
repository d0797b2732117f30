// MAG pictures through MMIO: hand-made files read, identification and the
// format description. Writing, header acceptance, write failures and the
// identification block from the settings are in test_mag_write.cpp.
#include "mag_support.h"

#include <zarvel/os2.h>
#include <zarvel/profile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace magtest;

// ---- reading ----

struct GeometryCase {
    // One picture shape to decode. The coordinates are inclusive and listed as both x values, then
    // both y values, while MagParts takes the start pair and then the end pair. W is the span
    // widened to whole flag units on both sides, so columns 7 to 8 with 16 colours touch two units
    // of 8 pixels and give W = 16.
    const char* name;
    BYTE screenMode;
    int startX, endX, startY, endY;
    int W;          // pixels per stored line
    ULONG stride;   // bytes per bitmap row
};

// Runs the same check over every GeometryCase and takes the common fixture from MagTest.
class MagGeometry : public MagTest, public ::testing::WithParamInterface<GeometryCase> {};

// Each bitmap row starts at the picture's first column inside the stored line
// and carries the stored pixels after it; past the stored line it holds 0.
TEST_P(MagGeometry, RowsStartAtThePicturesFirstColumn)
{
    const GeometryCase& c = GetParam();
    const int colours = coloursOf(c.screenMode);
    const int lines = c.endY - c.startY + 1;
    const Bytes stored = storedPattern(c.W, lines, colours);
    // The end coordinates swap places here: MagParts wants startX, startY, endX, endY. The three
    // empty lists are flag A, flag B and pixel data, which literalMag gets from the stored pixels
    // instead.
    MagParts parts{c.screenMode, c.startX, c.startY, c.endX, c.endY, {}, {}, {}};
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(literalMag(parts, c.W, stored), kMag, pic));

    // The header reports the visible width, not W: columns 3 to 12 give cx = 10 although 16 pixels
    // are stored per line.
    const BITMAPINFOHEADER2& b = bmpOf(pic);
    EXPECT_EQ(b.cx, ULONG(c.endX - c.startX + 1));
    EXPECT_EQ(b.cy, ULONG(lines));
    EXPECT_EQ(b.cBitCount, colours == 256 ? 8 : 4);
    EXPECT_EQ(b.cclrUsed, ULONG(colours));
    EXPECT_EQ(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, c.stride * lines);
    EXPECT_EQ(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, FOURCC_PALB);

    // One flag byte covers 8 pixels with 16 colours and 4 with 256, and stored lines begin on such
    // a boundary. The remainder is therefore the picture's first column inside the stored line:
    // startX 5 with 256 colours gives 5 % 4 = 1.
    const int unit = colours == 256 ? 4 : 8;
    const int first = c.startX % unit;
    // Counts the padding pixels too, so the loop also checks what lies beyond cx. For "from3" the
    // stride of 8 bytes holds 16 pixels: x 0 to 12 show stored columns 3 to 15, and x 13 to 15
    // fall past W = 16 and must be 0.
    const ULONG rowPixels = c.stride * 8 / b.cBitCount;
    for (int row = 0; row < lines; ++row) {
        // Bitmap rows run from the bottom up, stored lines from the top down, so row 0 is the last
        // line.
        const int line = lines - 1 - row;
        for (ULONG x = 0; x < rowPixels; ++x) {
            const size_t col = first + x;
            const int expected = col < size_t(c.W) ? stored[line * c.W + col] : 0;
            ASSERT_EQ(pixelAt(pic, row, x), expected) << "row " << row << " x " << x;
        }
    }
}

// Strides are rounded up to 4 bytes: 10 pixels take 5 bytes with 16 colours and become 8, or 10
// bytes with 256 colours and become 12. "edge4095" uses the largest end coordinates that still
// open; 4096 is refused in badFiles.
INSTANTIATE_TEST_SUITE_P(Cases, MagGeometry,
                         ::testing::Values(GeometryCase{"w10", 0x00, 0, 9, 0, 2, 16, 8},
                                           GeometryCase{"from3", 0x00, 3, 12, 0, 1, 16, 8},
                                           GeometryCase{"from7to8", 0x00, 7, 8, 0, 0, 16, 4},
                                           GeometryCase{"onePixel", 0x00, 0, 0, 0, 0, 8, 4},
                                           GeometryCase{"lines5to7", 0x02, 8, 23, 5, 7, 16, 8},
                                           GeometryCase{"edge4095", 0x00, 4088, 4095, 4093, 4095, 8, 4},
                                           GeometryCase{"wide100", 0x80, 0, 99, 0, 2, 100, 100},
                                           GeometryCase{"wideFrom2", 0x80, 2, 5, 0, 1, 8, 4},
                                           GeometryCase{"wideFrom3", 0x81, 3, 12, 0, 1, 16, 12},
                                           GeometryCase{"wideOne", 0x80, 5, 5, 0, 0, 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MagTest, ReadsThePalette)
{
    MagParts parts{0x80, 0, 0, 3, 0, {}, {}, {}};
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(literalMag(parts, 4, Bytes(4, 0)), kMag, pic));
    // The file keeps each palette entry as green, red, blue, so byte 0 of an entry must arrive in
    // bGreen and not in bBlue.
    for (int i = 0; i < 256; ++i) {
        const RGB2& e = pic.header.bmiColors[i];
        ASSERT_EQ(e.bGreen, paletteByte(i, 0));
        ASSERT_EQ(e.bRed, paletteByte(i, 1));
        ASSERT_EQ(e.bBlue, paletteByte(i, 2));
        ASSERT_EQ(e.fcOptions, 0);
    }
    // Reuses the Picture that just held 256 entries. With 16 colours entry 15 is the last one
    // filled, and entry 16 must read as 0 rather than keep its earlier value.
    parts.screenMode = 0;
    parts.endX = 7;
    ASSERT_TRUE(zvtest::readPicture(literalMag(parts, 8, Bytes(8, 0)), kMag, pic));
    EXPECT_EQ(pic.header.bmiColors[15].bBlue, paletteByte(15, 2));
    EXPECT_EQ(pic.header.bmiColors[16].bBlue, 0);
}

TEST_F(MagTest, TwoHundredLineBitDoublesSixteenColourLinesOnly)
{
    const Bytes stored = storedPattern(8, 3, 16);
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(literalMag({0x01, 0, 0, 7, 2, {}, {}, {}}, 8, stored), kMag, pic));
    ASSERT_EQ(bmpOf(pic).cy, 6u);
    ASSERT_EQ(pic.bits.size(), 6u * 4);
    for (int row = 0; row < 6; ++row)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(pixelAt(pic, row, x), stored[(2 - row / 2) * 8 + x]);

    ASSERT_TRUE(zvtest::readPicture(literalMag({0x81, 0, 0, 7, 2, {}, {}, {}}, 8, storedPattern(8, 3, 256)), kMag, pic));
    EXPECT_EQ(bmpOf(pic).cy, 3u);
    EXPECT_EQ(pic.bits.size(), 3u * 8);
}

// The stored grid of a 200-line picture is half its decoded height; the
// bit is ignored for 256 colours.
TEST_F(MagTest, StoredSizeOfTwoHundredLinePictures)
{
    // Mode 0x00 is the case without the bit. All three report 3 lines, although the 0x01 picture
    // decodes to 6 rows.
    const struct {
        BYTE mode;
        int colours;
        ULONG storedHeight;
    } cases[] = {{0x01, 16, 3}, {0x00, 16, 3}, {0x81, 256, 3}};
    for (const auto& c : cases) {
        const Bytes file = literalMag({c.mode, 0, 0, 7, 2, {}, {}, {}}, 8, storedPattern(8, 3, c.colours));
        HMMIO h = zvtest::openMemRead(file, kMag);
        ASSERT_TRUE(h);
        ULONG size[2] = {};
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_QUERYSTOREDSIZE, reinterpret_cast<MMPARAM>(size), 0), 0);
        EXPECT_EQ(size[0], 8u);
        EXPECT_EQ(size[1], c.storedHeight);
        mmioClose(h, 0);
    }
}

TEST_F(MagTest, ReadsReferencesAndCarriesFlagsToTheNextLine)
{
    MagParts parts{0x00, 0, 0, 15, 1, {0xE0, 0x00}, {0x01, 0x11, 0x40, 0x00}, {0x55, 0x55}};
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(buildMag(parts), kMag, pic));
    ASSERT_EQ(pic.bits.size(), 16u);
    for (BYTE b : pic.bits) ASSERT_EQ(b, 0x55);

    // W = 8: line 1's left unit copies the unit at the end of line 0 (one unit
    // to its left, across the line start), its right unit copies the left one.
    // Line 2 has no flag A bit: it keeps line 1's flags, and the pixel data
    // bytes 9A BC are never used.
    parts = {0x00, 0, 0, 7, 2, {0x40, 0x00}, {0x11, 0x00}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};
    ASSERT_TRUE(zvtest::readPicture(buildMag(parts), kMag, pic));
    const BYTE expected[3][4] = {{0x56, 0x78, 0x56, 0x78}, {0x56, 0x78, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}};
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(0, std::memcmp(pic.bits.data() + row * 4, expected[row], 4)) << "row " << row;
}

TEST_F(MagTest, PixelDataPastTheEndReadsAsLastColour)
{
    Bytes file = literalMag({0x00, 0, 0, 7, 1, {}, {}, {}}, 8, storedPattern(8, 2, 16));
    file.resize(file.size() - 5); // 3 of the 8 pixel bytes left
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(file, kMag, pic));
    const Bytes stored = storedPattern(8, 2, 16);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixelAt(pic, 0, x), 15) << x; // line 1: nothing left
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixelAt(pic, 1, x), x < 6 ? stored[x] : 15) << x;

    // With 256 colours a missing byte becomes 255, the last index there, as 15 is for 16 colours.
    file = literalMag({0x80, 0, 0, 3, 0, {}, {}, {}}, 4, {1, 2, 3, 4});
    file.resize(file.size() - 1);
    ASSERT_TRUE(zvtest::readPicture(file, kMag, pic));
    EXPECT_EQ(pic.bits, (Bytes{1, 2, 3, 255}));
}

struct BadFile {
    const char* name;
    Bytes bytes;
};

// An intact 16 by 2 picture with 16 colours, the base for the damaged copies.
// DamagedFilesFailTheOpen also opens it unchanged, to show that the damage causes the refusals.
Bytes plainFile() { return literalMag({0x00, 0, 0, 15, 1, {}, {}, {}}, 16, storedPattern(16, 2, 16)); }

Bytes withCoordinates(int startX, int startY, int endX, int endY)
{
    return buildMag({0x00, startX, startY, endX, endY, Bytes(64, 0), {}, {}});
}

// Takes the bytes by value, so the caller's copy stays intact and calls can be nested to change
// two fields. The position counts from the start of the file, and four bytes are overwritten.
Bytes mutated(Bytes b, size_t at, ULONG value)
{
    setLE32(b, at, value);
    return b;
}

std::vector<BadFile> badFiles()
{
    const Bytes plain = plainFile();
    // Flag A follows the 32 header bytes and 16 palette entries of 3 bytes. The offsets in the
    // header count from the header's start, so kIdLength is added only where the file itself is
    // cut.
    const ULONG flagA = 32 + 48;
    std::vector<BadFile> v = {
        {"noBlockEnd", text("MAKI02  no end of the block")},
        {"magicOnly", text("MAKI02  ")},
        {"shortHeader", Bytes(plain.begin(), plain.begin() + kHeaderAt + 10)},
        {"endBeforeStartX", withCoordinates(8, 0, 7, 0)},
        {"endBeforeStartY", withCoordinates(0, 3, 7, 2)},
        {"negativeStart", withCoordinates(-8, 0, 7, 0)},
        {"endX4096", withCoordinates(0, 0, 4096, 0)},
        {"endY4096", withCoordinates(0, 0, 7, 4096)},
        {"flagBBeforeFlagA", mutated(plain, kFlagBOffsetAt, flagA - 2)},
        {"pixelsBeforeFlagB", mutated(plain, kPixelOffsetAt, flagA)},
        {"flagATooShort", mutated(mutated(plain, kFlagBOffsetAt, flagA), kPixelOffsetAt, flagA)},
        {"flagAHuge", mutated(mutated(plain, kFlagBOffsetAt, 0xFFFFFFF0), kPixelOffsetAt, 0xFFFFFFF0)},
        {"flagBTooShort", buildMag({0x00, 0, 0, 7, 0, {0x80, 0x00}, {}, {0x11, 0x11}})},
        {"flagAPastTheEnd", Bytes(plain.begin(), plain.begin() + kIdLength + 32 + 48 + 1)},
        {"paletteCut", Bytes(plain.begin(), plain.begin() + kIdLength + 32 + 20)},
        {"referenceAboveLine0", buildMag({0x00, 0, 0, 7, 0, {0x80, 0x00}, {0x40, 0x00}, {0x11, 0x11}})},
        {"referenceLeftOfStart", buildMag({0x00, 0, 0, 7, 0, {0x80, 0x00}, {0x10, 0x00}, {0x11, 0x11}})},
        {"wideReferenceFarLeft", buildMag({0x80, 0, 0, 3, 1, {0x40, 0x00}, {0x30, 0x00}, Bytes(8, 1)})},
    };
    return v;
}

TEST_F(MagTest, DamagedFilesFailTheOpen)
{
    for (const BadFile& bad : badFiles()) {
        MMIOINFO info{};
        EXPECT_EQ(zvtest::openMemRead(bad.bytes, kMag, &info), nullptr) << bad.name;
    }
    Picture pic;
    EXPECT_TRUE(zvtest::readPicture(plainFile(), kMag, pic)) << "the unmodified file opens";
}

// With salvage, a flag that copies pixels from before the first line takes
// them as colour 0; the rest of the picture decodes and a note names the rows.
TEST_F(MagTest, ReferencesAboveTheTopAreSalvagedAsColourZero)
{
    // These are the three reference cases of badFiles with the result salvage must give. Only the
    // left unit is lost; the right one is literal and keeps its 11 11 or 1 1. Notes count rows
    // from the top, so in the last case "row 1" is the bottom line, which comes first in bits.
    struct {
        const char* name;
        Bytes file;
        Bytes bits; // bottom row first
        const char* note;
    } cases[] = {
        {"above line 0", buildMag({0x00, 0, 0, 7, 0, {0x80, 0x00}, {0x40, 0x00}, {0x11, 0x11}}), {0x00, 0x00, 0x11, 0x11},
         "a flag refers to pixels above the top of the picture (taken as colour 0): row 0 missing"},
        {"left of the start", buildMag({0x00, 0, 0, 7, 0, {0x80, 0x00}, {0x10, 0x00}, {0x11, 0x11}}),
         {0x00, 0x00, 0x11, 0x11}, "a flag refers to pixels above the top of the picture (taken as colour 0): row 0 missing"},
        {"256 colours, from line 1", buildMag({0x80, 0, 0, 3, 1, {0x40, 0x00}, {0x30, 0x00}, Bytes(8, 1)}),
         {0, 0, 1, 1, 1, 1, 1, 1}, "a flag refers to pixels above the top of the picture (taken as colour 0): row 1 missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic;
        EXPECT_FALSE(zvtest::readPicture(c.file, kMag, pic)) << "fails without salvage";
        std::vector<std::string> notes;
        ASSERT_TRUE(zvtest::readPictureWith(c.file, kMag, MMIO_ZV_SALVAGE, pic, &notes));
        EXPECT_EQ(pic.bits, c.bits);
        // Comparing the whole list also demands that there is exactly one note.
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
    }
}

TEST_F(MagTest, PictureSizeLimitApplies)
{
    // 100 by 10 pixels at one byte each make 1000 bytes, with no padding since 100 is a multiple
    // of 4. The limit is inclusive: 999 refuses the picture and 1000 admits it. This relies on the
    // variable being read again for each open.
    const Bytes file = literalMag({0x80, 0, 0, 99, 9, {}, {}, {}}, 100, storedPattern(100, 10, 256));
    Picture pic;
    setenv("ZARVEL_MAX_PICTURE_BYTES", "999", 1);
    EXPECT_FALSE(zvtest::readPicture(file, kMag, pic));
    setenv("ZARVEL_MAX_PICTURE_BYTES", "1000", 1);
    EXPECT_TRUE(zvtest::readPicture(file, kMag, pic));
    // The variable belongs to the whole process and would limit later tests. The checks above are
    // EXPECT, not ASSERT, so a failure still reaches this line.
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

// ---- identification ----

TEST_F(MagTest, IdentifiesByTheEightByteMagic)
{
    // All eight bytes count, including both trailing spaces, and so does letter case. The last
    // entry has only seven bytes and tests a file shorter than the magic.
    const struct {
        const char* bytes;
        bool recognised;
    } cases[] = {
        {"MAKI02  ", true},  {"MAKI02  anything", true}, {"maki02  ", false},
        {"MAKI01A ", false}, {"MAKI02 x", false},        {"MAKI02 ", false},
    };
    PMMIOPROC proc = mmioFindIOProc(kMag);
    ASSERT_NE(proc, nullptr);
    for (const auto& c : cases) {
        Bytes bytes = text(c.bytes);
        // Opens the bytes as a plain memory file, so that the MAG procedure is called only by the
        // explicit message below.
        MMIOINFO info = zvtest::memReadInfo(bytes, FOURCC_MEM, 0);
        HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(proc(nullptr, MMIOM_IDENTIFYFILE, 0, reinterpret_cast<MMPARAM>(h)), c.recognised ? 0 : -1) << c.bytes;
        // A successful seek shows that the procedure did not close the caller's handle. The
        // position is 8, or 7 for the seven-byte entry, so identification reads no further than
        // the magic and does not rewind.
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), std::min<LONG>(8, LONG(bytes.size()))) << "the handle stays open";
        mmioClose(h, 0);
    }
}

TEST_F(MagTest, DescribesItsFormat)
{
    PMMIOPROC proc = mmioFindIOProc(kMag);
    ASSERT_NE(proc, nullptr);
    MMFORMATINFO fi{};
    ASSERT_EQ(proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0), 0);
    EXPECT_EQ(fi.fccIOProc, kMag);
    EXPECT_EQ(fi.ulFlags, 0x43u);
    EXPECT_STREQ(fi.szDefaultFormatExt, "MAG");
    // Both this value and the language pack two numbers into one ULONG: here 437 in the low 16
    // bits and 81 in the high ones.
    EXPECT_EQ(fi.ulCodePage, 437u + 65536u * 81);
    EXPECT_EQ(fi.ulLanguage, 17u + 65536u * 1);
    // The length excludes the terminating zero, and MMIOM_GETFORMATNAME must return the same 19.
    // The buffer below starts zeroed, so the string comparison finds an end in any case.
    EXPECT_EQ(fi.lNameLength, 19);
    char name[32] = {};
    ASSERT_EQ(proc(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<MMPARAM>(name), sizeof(name)), 19);
    EXPECT_STREQ(name, "MAG Image - Korvane");
}

} // namespace
