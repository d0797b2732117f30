// PIC2 writing through MMIO: round trips of every block kind and bit count,
// the bytes of the header and comment, and the "PIC2" settings. Block data,
// refused headers and failing storage are in test_pic2_write_blocks.cpp.
#include "pic2_write_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

using namespace pic2write;

// ---- round trips ----

// A bitmap of the given bit count and the 0xRRGGBB values it stands for.
struct Source {
    // The header and bits go to the writer; expected is what the reader must return, always as
    // 24-bit colours.
    MMIMAGEHEADER header;
    Bytes bits;
    std::vector<ULONG> expected; // top row first
};

// Draws the pattern at the given bit count. With 24 bits the colours are kept. Below that, each
// colour is folded to a palette index, and the expected value is looked up from that index, so the
// picture need not resemble the pattern.
Source makeSource(const Pattern& p, USHORT bitCount)
{
    Source s{zvtest::makeHeader(p.width, p.height, bitCount), {}, {}};
    // Seeding with the bit count gives random but repeatable palettes.
    std::mt19937 rng(bitCount);
    for (RGB2& c : s.header.bmiColors) c = {BYTE(rng()), BYTE(rng()), BYTE(rng()), 0};
    if (bitCount == 1) s.header.bmiColors[0] = {0, 0, 0, 0}, s.header.bmiColors[1] = {255, 255, 255, 0};
    ULONG stride = zvtest::strideOf(p.width, bitCount);
    // The rows must start out zeroed, because 4-bit and 1-bit pixels are ORed into shared bytes.
    s.bits.assign(size_t(stride) * p.height, 0);
    for (ULONG y = 0; y < p.height; ++y) {
        // Bitmap rows are stored bottom up: in a picture 3 rows high, row 0 starts at 2 * stride.
        // The expected values are still collected from the top.
        BYTE* row = s.bits.data() + size_t(p.height - 1 - y) * stride;
        for (ULONG x = 0; x < p.width; ++x) {
            ULONG v = p.colour(x, y);
            if (bitCount == 24) {
                // The bytes are stored in the order blue, green, red.
                row[3 * x] = BYTE(v), row[3 * x + 1] = BYTE(v >> 8), row[3 * x + 2] = BYTE(v >> 16);
                s.expected.push_back(v);
                continue;
            }
            // XORs the three colour bytes and keeps the low bits: 0xABCDEF folds to 0x89, which
            // gives index 0x89 with 8 bits, 9 with 4 bits and 1 with 1 bit.
            ULONG index = (v ^ (v >> 8) ^ (v >> 16)) & ((1u << bitCount) - 1);
            if (bitCount == 8) row[x] = BYTE(index);
            // The even pixel takes the high half of the byte; with 1 bit, the leftmost pixel is
            // likewise the highest bit.
            if (bitCount == 4) row[x / 2] |= BYTE(index << (x % 2 ? 0 : 4));
            if (bitCount == 1) row[x / 8] |= BYTE(index << (7 - x % 8));
            const RGB2& c = s.header.bmiColors[index];
            // set bits are black on white, whatever the palette says
            s.expected.push_back(bitCount == 1 ? (index ? 0u : 0xFFFFFFu) : (ULONG(c.bRed) << 16) | (c.bGreen << 8) | c.bBlue);
        }
    }
    return s;
}

struct RoundTrip {
    // Serves both as the compression setting and as the index into the table of expected tags.
    int kind;
    USHORT bitCount;
};

class Pic2RoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(Pic2RoundTrip, EveryPictureReadsBackToTheSamePixels)
{
    static const char* const tags[4] = {"P2SS", "P2SF", "P2BM", "P2BI"};
    Settings settings;
    settings.put(keys().compression, GetParam().kind);
    for (const Pattern& p : patterns()) {
        Source s = makeSource(p, GetParam().bitCount);
        // Starts at a value other than 0, so a close result that was never filled in cannot pass
        // for success.
        LONG close = -9;
        Bytes file = zvtest::writePicture(kPic2, s.header, s.bits, &close);
        ASSERT_EQ(close, 0) << p.name;
        ASSERT_FALSE(file.empty()) << p.name;
        // The pixels would also match if the writer had chosen another block kind, so the tag is
        // checked separately.
        EXPECT_EQ(firstBlockTag(file), tags[GetParam().kind]) << p.name;
        zvtest::Picture back;
        ASSERT_TRUE(zvtest::readPicture(file, kPic2, back)) << p.name;
        ASSERT_EQ(back.header.mmXDIBHeader.BMPInfoHeader2.cx, p.width);
        ASSERT_EQ(back.header.mmXDIBHeader.BMPInfoHeader2.cy, p.height);
        std::vector<ULONG> got;
        for (ULONG y = 0; y < p.height; ++y)
            for (ULONG x = 0; x < p.width; ++x) got.push_back(pic2test::pixelAt(back.bits, p.width, p.height, x, y));
        // Both lists run from the top row down and left to right, so they compare element by
        // element.
        EXPECT_EQ(got, s.expected) << p.name;
    }
}

std::vector<RoundTrip> roundTrips()
{
    std::vector<RoundTrip> all;
    for (int kind = 0; kind < 4; ++kind)
        for (USHORT bits : {24, 8, 4, 1}) all.push_back({kind, bits});
    return all;
}

INSTANTIATE_TEST_SUITE_P(KindsAndBitCounts, Pic2RoundTrip, testing::ValuesIn(roundTrips()),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                             // Gives names such as kind2_bits8. Test names must be unique and may
                             // hold only letters, digits and underscores.
                             return "kind" + std::to_string(info.param.kind) + "_bits" + std::to_string(info.param.bitCount);
                         });

// ---- file layout ----

TEST(Pic2Write, WithoutSettingsTheDefaultsApplyAndNoCommentIsWritten)
{
    NoSettings none;
    Bytes file = write24({0xFF0000}, 1, 1);
    // The smallest possible file: 124 bytes of header, 26 of block header and 8 of end marker.
    // Stopping here keeps the reads below inside the buffer.
    ASSERT_GE(file.size(), 124u + 26 + 8);
    EXPECT_EQ(field(file, 0, 4), "P2DT");
    EXPECT_EQ(field(file, 4, 18), std::string("\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29", 10) + std::string(8, ' '));
    EXPECT_EQ(field(file, 22, 8), "NONAME  ");
    EXPECT_EQ(field(file, 30, 2), "\r\n");
    EXPECT_EQ(field(file, 32, 30), std::string(30, ' '));
    EXPECT_EQ(field(file, 62, 2), "\r\n");
    EXPECT_EQ(field(file, 64, 30), "zarvel for MMOS/2" + std::string(13, ' '));
    EXPECT_EQ(field(file, 94, 2), "\r\n");
    EXPECT_EQ(file[96], 0x1A);
    EXPECT_EQ(file[97], 0);
    EXPECT_EQ(be16(file, 98), 0) << "flags";
    EXPECT_EQ(be16(file, 100), 0) << "sequence number";
    // The data starts right behind the fixed header, as there is not even an empty comment. The
    // four bytes at 102 are left unchecked because they change with the time of writing.
    EXPECT_EQ(be32(file, 106), 124u) << "dataOffset";
    EXPECT_EQ(be16(file, 110), 24) << "depth";
    EXPECT_EQ(be16(file, 112), 1);
    EXPECT_EQ(be16(file, 114), 1);
    EXPECT_EQ(be16(file, 116), 1) << "width";
    EXPECT_EQ(be16(file, 118), 1) << "height";
    EXPECT_EQ(be32(file, 120), 0u);
    EXPECT_EQ(field(file, 124, 4), "P2SS");
    ULONG size = be32(file, 128);
    // The block size includes the tag and the size field, so header, block and end marker add up
    // to the whole file.
    ASSERT_EQ(file.size(), 124 + size + 8);
    EXPECT_EQ(Bytes(file.end() - 8, file.end()), Bytes(8, 0)) << "end marker";
    // the block header: flags, width, height, x, y, transparent value, reserved
    EXPECT_EQ(Bytes(file.begin() + 132, file.begin() + 150), (Bytes{0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Pic2Write, UncompressedBlockHoldsThreeBytesPerPixelBehindTheEmptyComment)
{
    Settings settings;
    settings.put(keys().compression, 2);
    Bytes file = write24({0x123456}, 1, 1);
    // 124 bytes of header, 1 for the comment's terminator, 26 of block header, 3 of pixel and 8 of
    // end marker.
    ASSERT_EQ(file.size(), 162u);
    EXPECT_EQ(file[124], 0) << "empty comment";
    EXPECT_EQ(be32(file, 106), 125u);
    EXPECT_EQ(field(file, 125, 4), "P2BM");
    EXPECT_EQ(be32(file, 129), 29u);
    EXPECT_EQ(Bytes(file.begin() + 151, file.begin() + 154), (Bytes{0x12, 0x34, 0x56}));

    settings.put(keys().compression, 3);
    // Three pixels make a row of 9 bytes, which shows that rows are not padded in the file;
    // padding to 4 bytes would make each one 12.
    Bytes bi = write24({0x123456, 0xABCDEF, 0, 1, 2, 3}, 3, 2);
    EXPECT_EQ(field(bi, 125, 4), "P2BI");
    EXPECT_EQ(be32(bi, 129), 26u + 3 * 6);
}

TEST(Pic2Write, CommentLineFeedsBecomeCrLfAndCarriageReturnsAreDropped)
{
    Settings settings;
    // Without their carriage returns all three texts are a, line feed, b, so they must produce the
    // same 5 bytes including the terminator. That puts the data offset at 124 + 5 = 129.
    for (const char* text : {"a\nb", "a\r\nb", "\ra\n\rb\r"}) {
        settings.text(keys().comment, text);
        Bytes file = write24({0}, 1, 1);
        EXPECT_EQ(be32(file, 106), 129u) << text;
        EXPECT_EQ(Bytes(file.begin() + 124, file.begin() + 129), (Bytes{0x61, 0x0D, 0x0A, 0x62, 0x00})) << text;
    }
}

TEST(Pic2Write, SettingsBecomeTheHeaderText)
{
    Settings settings;
    settings.text(keys().author, "An author with a long name");
    settings.text(keys().title, "Title\nsecond line");
    // Too large for the 16-bit field, which keeps the low half: 70000 - 65536 = 4464.
    settings.put(keys().sequenceNumber, 70000);
    Bytes file = write24({0}, 1, 1);
    EXPECT_EQ(field(file, 4, 18), "An author with a l");
    EXPECT_EQ(field(file, 32, 30), "Title" + std::string(25, ' '));
    EXPECT_EQ(be16(file, 100), 70000 % 65536);

    // A two-byte character that would straddle the field's end is left out.
    const std::string kanji = "\x88\xA4";
    // After the single A, eight characters fill 17 of the author's 18 bytes; the ninth would be
    // cut in half, so a space takes its place. The title AB plus 14 characters fills 30 bytes
    // exactly. The extra A added further down makes the count odd and forces a space there too.
    std::string author = "A", title = "AB";
    for (int i = 0; i < 20; ++i) author += kanji, title += kanji;
    settings.text(keys().author, author.c_str());
    settings.text(keys().title, title.c_str());
    file = write24({0}, 1, 1);
    EXPECT_EQ(field(file, 4, 18), author.substr(0, 17) + " ");
    EXPECT_EQ(field(file, 32, 30), title.substr(0, 30)) << "a cut between characters stays as it is";
    settings.text(keys().title, ("A" + title).c_str());
    file = write24({0}, 1, 1);
    EXPECT_EQ(field(file, 32, 30), ("A" + title).substr(0, 29) + " ");
}

TEST(Pic2Write, CompressionFormatOutsideTheBlockTableFallsBackToP2ss)
{
    Settings settings;
    // The valid values are 0 to 3, so 4 is the first one past the table.
    for (int value : {4, -1, 99}) {
        settings.put(keys().compression, value);
        EXPECT_EQ(firstBlockTag(write24({0x010203}, 1, 1)), "P2SS") << value;
    }
}

struct NameCase {
    const char* given;
    // Exactly 8 characters, filled up with spaces.
    const char* field;
};

class Pic2NameField : public testing::TestWithParam<NameCase> {};

TEST_P(Pic2NameField, BaseNameWithoutAP2Extension)
{
    NoSettings none;
    Bytes file = write24({0}, 1, 1, GetParam().given);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(field(file, 22, 8), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(Names, Pic2NameField,
                         testing::Values(NameCase{"C:\\PICS\\sample.p2", "sample  "}, NameCase{"photo.P2", "photo   "},
                                         NameCase{"photo.pic2", "photo.pi"}, NameCase{"image", "image   "},
                                         NameCase{"/tmp/dir/a.b.p2", "a.b     "}, NameCase{"dir\\sub/x.p2x", "x.p2x   "},
                                         NameCase{"a/b\\.p2", "        "}));

TEST(Pic2Write, TwoWritesOfOnePictureDifferOnlyInTheTime)
{
    Settings settings;
    std::vector<ULONG> pixels;
    for (ULONG i = 0; i < 64; ++i) pixels.push_back(noise(i, 3));
    // Both writes use the same name, since it is stored in the header and would otherwise make a
    // second difference.
    Bytes first = write24(pixels, 8, 8, "same.p2");
    // Waits for the stored time to move on; two writes in quick succession could carry the same
    // value and fail the inequality below.
    sleep(1);
    Bytes second = write24(pixels, 8, 8, "same.p2");
    ASSERT_EQ(first.size(), second.size());
    EXPECT_NE(be32(first, 102), be32(second, 102));
    // Clears the time field in both files, so the comparison covers every other byte.
    for (size_t i = 102; i < 106; ++i) first[i] = second[i] = 0;
    EXPECT_EQ(first, second);
}

} // namespace
