// PIC2 reading through MMIO: palette and comment skipped, block placement
// and transparency, unknown blocks, resolution and aspect.
#include "pic2_read_support.h"

#include <gtest/gtest.h>

namespace {

using namespace pic2read;

// ---- header parts, blocks and placement ----

TEST(Pic2Read, PaletteAndCommentAreSkippedUpToDataOffset)
{
    pic2test::File f = picture(1, 1, {pic2test::rawBlock({0x010203}, 1, 1, 24)});
    // The palette takes three bytes an entry, so two entries are the 6 filler bytes. The pixel
    // comes out right only if the reader goes by the data offset and does not start at the palette
    // or the comment.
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
    // Columns 0 and 2 hold the transparent value 5 and leave RED and BLUE standing. Column 1
    // differs from it, so GREEN replaces the RED below.
    pic2test::Block over = pic2test::rawBlock({0x000005, GREEN, 0x000005}, 3, 1, 24);
    over.flags = 1;
    over.transparentValue = 0x000005;
    Decoded d = decode(picture(3, 1, {pic2test::rawBlock({RED, RED, BLUE}, 3, 1, 24), over}).build());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.row(0), (std::vector<ULONG>{RED, GREEN, BLUE}));
}

TEST(Pic2Read, UnknownBlocksAreSkippedAndTheChainEndsAtAZeroTagByte)
{
    // This block has no picture header, so only its size field can lead the reader to the next
    // tag. The BLUE block behind it shows that the chain goes on.
    pic2test::Block unknown;
    unknown.tag = "XYZW";
    unknown.pictureHeader = false;
    unknown.data = Bytes(5, 0xEE);
    pic2test::File f = picture(2, 1, {pic2test::rawBlock({RED, RED}, 2, 1, 24), unknown,
                                      at(pic2test::rawBlock({BLUE}, 1, 1, 24), 1, 0)});
    // Only the first byte is zero. A reader that wanted four zero bytes would take this for a
    // block of size 0xFFFFFFFF and fail.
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
    // One block is written for each entry, in order, so {300, 96} must end with the value for 96.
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

// Dots per inch are divided by 0.0254 and cut: 72 gives 2834.6, so 2834. The vertical value is
// scaled by aspectY / aspectX before the cut, so 1:2 gives 5669 and not twice 2834.
INSTANTIATE_TEST_SUITE_P(Dpi, Pic2Resolution,
                         testing::Values(ResolutionCase{1, 1, {72}, 2834, 2834}, ResolutionCase{1, 2, {72}, 2834, 5669},
                                         ResolutionCase{2, 1, {72}, 2834, 1417},
                                         ResolutionCase{1, 1, {300, 96}, 3779, 3779}));

struct AspectCase {
    SHORT aspectX, aspectY, width, height;
    // Holds (width - blockX) * height values, not a full picture when blockX is above 0.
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
    // Must stop the test on a mismatch, because the loop indexes c.rows by the decoded height.
    ASSERT_EQ(d.height(), c.rows.size());
    for (ULONG y = 0; y < d.height(); ++y) EXPECT_EQ(d.row(y), c.rows[y]) << "row " << y;
}

const ULONG A = 0x102030, B = 0x405060, C = 0x708090;

// The stretched size is rounded down: 3 columns at 3:2 become 4. Output column x shows source
// column x * 2 / 3, which gives 0, 0, 1, 2 and so A, A, B, C. Columns that no block covers are
// stretched as well, as the two leading zeros of the third case show.
INSTANTIATE_TEST_SUITE_P(
    Stretch, Pic2Aspect,
    testing::Values(AspectCase{2, 1, 3, 1, {A, B, C}, 0, {{A, A, B, B, C, C}}},
                    AspectCase{3, 2, 3, 1, {A, B, C}, 0, {{A, A, B, C}}},
                    AspectCase{2, 1, 3, 1, {B, C}, 1, {{0, 0, B, B, C, C}}},
                    AspectCase{1, 2, 1, 2, {A, B}, 0, {{A}, {A}, {B}, {B}}},
                    AspectCase{2, 3, 1, 3, {A, B, C}, 0, {{A}, {A}, {B}, {C}}}));

} // namespace
