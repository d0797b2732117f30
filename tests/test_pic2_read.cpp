// PIC2 reading through MMIO: header location and pixel values of every
// depth. Block placement, aspect and resolution are in test_pic2_blocks.cpp,
// hand-made P2SF and P2SS streams in test_pic2_streams.cpp, damaged files in
// test_pic2_damaged.cpp.
#include "pic2_read_support.h"

#include <gtest/gtest.h>

namespace {

using namespace pic2read;

// ---- header location ----

struct SignatureCase {
    // Number of bytes placed in front of the magic.
    size_t prefix;
    bool found;
};

class Pic2Signature : public testing::TestWithParam<SignatureCase> {};

TEST_P(Pic2Signature, MagicWithinTheFirst253BytesIsFoundAndOffsetsCountFromIt)
{
    pic2test::File f = picture(2, 1, {pic2test::rawBlock({0x123456, 0xABCDEF}, 2, 1, 24)});
    f.endMarker.resize(300, 0); // the first fill delivers at least 256 bytes
    // Decoded before the prefix is set, as the reference for the shifted file.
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
        // Identification may succeed with some other format's code, so only the pair of success
        // and PIC2 counts as wrong here.
        EXPECT_FALSE(identified == 0 && fcc == kPic2);
        EXPECT_FALSE(shifted.ok);
        return;
    }
    EXPECT_EQ(identified, 0u);
    EXPECT_EQ(fcc, kPic2);
    ASSERT_TRUE(shifted.ok);
    // Equal pixels mean that the data offset was counted from the magic and not from the start of
    // the file.
    EXPECT_EQ(shifted.pic.bits, plain.pic.bits);
}

// The four magic bytes must lie within the first 256 bytes: at offset 252 they end exactly there,
// at 253 the last one falls outside.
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
    // The depth goes in twice, once to pack the block's pixel and once for the picture header, and
    // the two must agree.
    Decoded d = decode(picture(1, 1, {pic2test::rawBlock({c.stored}, 1, 1, c.depth, c.littleEndian)}, c.depth).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.at(0, 0), c.expected) << c.name;
    ASSERT_EQ(d.pic.bits.size(), 4u);
    EXPECT_EQ(d.pic.bits[3], 0) << "row padding";
}

// Components are widened by repeating their top bits: the 6-bit value 32 is 100000 and becomes
// 10000010, or 0x82. Depths 15 and 16 drop the lowest stored bit and hold green above red: 0x8001
// becomes 0x4000, whose upper group is 16, so green is 0x84. For 8 bits, 0xE4 is 11 10 01 00; the
// leading pair is ignored and the others give 0xAA, 0x55 and 0.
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
    // A row of 3 pixels is 9 bytes, padded to 12, and there are two rows.
    EXPECT_EQ(bmp.cbImage, 24u);
    // This follows the stored depth, 2 to the power of 16, although the bitmap itself is delivered
    // with 24 bits.
    EXPECT_EQ(bmp.cclrUsed, 65536u);
    // Both resolutions stay 0 because the picture has no block that gives one.
    EXPECT_EQ(bmp.cxResolution, 0u);
    EXPECT_EQ(bmp.cyResolution, 0u);
}

} // namespace
