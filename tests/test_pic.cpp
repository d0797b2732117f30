// The PIC library through MMIO: pictures built with the fixture writer from
// the format's rules, decoded over "MEM " files and checked pixel by pixel.
#include "mmio_helpers.h"
#include "picwriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

using zvtest::Bytes;
using zvtest::Picture;
using zvtest::PicHead;
using zvtest::PicStep;
using zvtest::PicWriter;

namespace {

// The test of the format description checks this same code as the number 0x4A434950, whose lowest
// byte is 'P'.
const FOURCC kPic = mmioFOURCC('P', 'I', 'C', 'J');

template <typename T> MMPARAM ptr(T* p) { return reinterpret_cast<MMPARAM>(p); }

// Sets the five fields most tests vary; comment, filler, leading bytes and the reserved byte keep
// the defaults of PicHead until a test changes them.
PicHead head(unsigned type, unsigned mode, unsigned depth, unsigned width, unsigned height)
{
    PicHead h;
    h.type = type, h.mode = mode, h.depth = depth, h.width = width, h.height = height;
    return h;
}

const BITMAPINFOHEADER2& info(const Picture& p) { return p.header.mmXDIBHeader.BMPInfoHeader2; }

// Pixel x of row y counted from the top: a palette index, or 0xRRGGBB.
uint32_t pixel(const Picture& p, unsigned x, unsigned y)
{
    const BITMAPINFOHEADER2& b = info(p);
    // The bitmap is stored bottom row first, so y is turned round. The product is formed in
    // size_t, so a large picture does not overflow 32 bits.
    const BYTE* row = p.bits.data() + size_t{b.cy - 1 - y} * zvtest::strideOf(b.cx, b.cBitCount);
    if (b.cBitCount == 8) return row[x];
    // A 24-bit pixel is stored blue, green, red.
    return uint32_t{row[3 * x + 2]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x];
}

// Gives 0xRRGGBB like pixel() does for 24-bit pictures, so both can be compared with the same kind
// of constant.
uint32_t paletteRgb(const Picture& p, unsigned i)
{
    const RGB2& c = p.header.bmiColors[i];
    return uint32_t{c.bRed} << 16 | uint32_t{c.bGreen} << 8 | c.bBlue;
}

// Rows of palette indices, top first, one digit per pixel.
std::vector<std::string> indexRows(const Picture& p)
{
    // Only indices 0 to 9 come out as digits, which is enough for the small pictures compared this
    // way.
    std::vector<std::string> rows;
    for (unsigned y = 0; y < info(p).cy; ++y) {
        std::string row;
        for (unsigned x = 0; x < info(p).cx; ++x) row += static_cast<char>('0' + pixel(p, x, y));
        rows.push_back(row);
    }
    return rows;
}

// An empty result means that the file could not be opened or read, which is what the tests of
// refused files look for.
std::optional<Picture> decode(const Bytes& file)
{
    Picture p;
    if (!zvtest::readPicture(file, kPic, p)) return std::nullopt;
    return p;
}

MMRESULT identify(const Bytes& file)
{
    // Opened without a format and without identification, so the handle delivers the file's own
    // bytes to the procedure under test.
    MMIOINFO mem = zvtest::memReadInfo(file, 0);
    HMMIO h = mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY);
    // Differs from both expected results, 0 and -1, so a failed open cannot be taken for an
    // answer.
    if (!h) return -99;
    PMMIOPROC entry = mmioFindIOProc(kPic);
    EXPECT_TRUE(entry) << "zvpic is not installed";
    MMRESULT r = entry ? entry(nullptr, MMIOM_IDENTIFYFILE, 0, ptr(h)) : -99;
    mmioClose(h, 0);
    return r;
}

// Ends the picture data with a length that passes the end.
Bytes finish(PicWriter& w, uint64_t remaining)
{
    // Lengths count from the previous change point, and the first counts from just before pixel 0,
    // so length 1 there means pixel 0. After any point, a length equal to the number of pixels in
    // the picture is therefore enough to reach the end.
    w.length(remaining);
    return w.bytes();
}

// Widens 5 bits to 8 by repeating the top bits below: 31 gives 255, 1 gives 8 and 16 gives 128 + 4
// = 132.
unsigned expand5(unsigned v) { return (v << 3) | (v >> 2); }
uint32_t rgb15(unsigned field) // G5 R5 B5
{
    // Green is in the top five bits and is not masked, so field must not exceed 15 bits.
    return expand5((field >> 5) & 31) << 16 | expand5(field >> 10) << 8 | expand5(field & 31);
}

// One change point at pixel 0 shows how each machine type lays out its
// colours and which bitmap it becomes.
struct TypeCase {
    const char* name;
    unsigned type, mode, depth, width, height;
    int aspectV, aspectH, componentBits; // type-15 extension; componentBits for palette depths
    // palette: the picture stores indices and decodes to 8 bits per pixel. cache: a colour is
    // written as a cache miss or hit. With neither, the bare colour field follows the length.
    bool palette, cache;
    // The colour as the file stores it and its width in bits; for palette pictures it is entry 1
    // of the palette.
    unsigned fieldBits;
    uint32_t field;
    // The size after stretching to the aspect, which differs from width and height where the
    // factors do.
    unsigned outWidth, outHeight;
    ULONG colorsUsed;
    uint32_t rgb;
};

// Components are widened by repeating their bits, so full intensity becomes 0xFF. In the 16-bit
// case red 1 with I = 1 is the 6-bit value 3, and 3 << 2 gives 0x0C. A 9 pixel wide type 0 picture
// of these depths is shown at 13 : 9 and becomes 9 * 13 / 9 = 13 wide; 6 pixels at 5 : 3 become
// 10.
const TypeCase kTypeCases[] = {
    // G5 R5 B5 I1: 31 / 1 / 16 with I = 1 widen to 63 / 3 / 33.
    {"type0-4bit", 0, 0, 4, 8, 8, -1, -1, -1, true, false, 16, 31u << 11 | 1u << 6 | 16u << 1 | 1, 8, 8, 16, 0x0CFF86},
    {"type0-8bit", 0, 0, 8, 9, 2, -1, -1, -1, true, false, 16, 31u << 11 | 1u << 6 | 16u << 1 | 1, 13, 2, 256, 0x0CFF86},
    {"type0-15bit", 0, 0, 15, 9, 2, -1, -1, -1, false, true, 15, 31u << 10 | 1u << 5 | 16, 13, 2, 32768, 0x08FF84},
    {"type0-16bit", 0, 0, 16, 9, 2, -1, -1, -1, false, true, 16, 31u << 11 | 1u << 6 | 16u << 1 | 1, 13, 2, 65536, 0x0CFF86},
    {"type1-8bit", 1, 0, 8, 640, 400, -1, -1, -1, false, false, 8, 7u << 5 | 1u << 2 | 2, 640, 400, 256, 0x24FFAA},
    {"type1-12bit", 1, 0, 12, 640, 400, -1, -1, -1, false, true, 12, 15u << 8 | 1u << 4 | 8, 640, 400, 4096, 0x11FF88},
    {"type1-16bit", 1, 0, 16, 640, 400, -1, -1, -1, false, true, 16, 63u << 10 | 1u << 5 | 16, 640, 400, 65536, 0x08FF84},
    {"type1-16bit-mode2", 1, 2, 16, 640, 400, -1, -1, -1, false, true, 16, 63u << 10 | 1u << 5 | 16, 640, 400, 65536, 0x08FF84},
    {"type2-mode5", 2, 5, 15, 8, 8, -1, -1, -1, false, true, 15, 31u << 10 | 1u << 5 | 16, 8, 8, 32768, 0x08FF84},
    {"type2-mode12", 2, 12, 15, 8, 8, -1, -1, -1, false, true, 15, 31u << 10 | 1u << 5 | 16, 8, 8, 32768, 0x08FF84},
    // Red first, and no cache bit.
    {"type3", 3, 7, 15, 8, 8, -1, -1, -1, false, false, 15, 1u << 10 | 31u << 5 | 16, 8, 8, 32768, 0x08FF84},
    {"type15-4bit-G3R3B3", 15, 0, 4, 8, 8, 0, 0, 3, true, false, 9, 7u << 6 | 1u << 3 | 4, 8, 8, 16, 0x24FF92},
    // 10-bit components keep their low 8 bits; mode 1 presets 4 : 3.
    {"type15-8bit-wide-components", 15, 1, 8, 6, 3, 0, 0, 10, true, false, 30, 0x3FFu << 20 | 0x101u << 10 | 0x280, 8, 3,
     256, 0x01FF80},
    {"type15-4bit-empty-components", 15, 0, 4, 8, 8, 0, 0, 0, true, false, 0, 0, 8, 8, 16, 0x000000},
    {"type15-12bit-taller", 15, 15, 12, 8, 4, 2, 1, -1, false, true, 12, 15u << 8 | 1u << 4 | 8, 8, 8, 4096, 0x11FF88},
    {"type15-15bit-5to3", 15, 0, 15, 6, 2, 3, 5, -1, false, true, 15, 31u << 10 | 1u << 5 | 16, 10, 2, 32768, 0x08FF84},
    {"type15-16bit", 15, 1, 16, 8, 6, 1, 1, -1, false, true, 16, 31u << 11 | 1u << 6 | 16u << 1 | 1, 8, 6, 65536, 0x0CFF86},
    {"type15-24bit", 15, 0, 24, 8, 8, 0, 0, -1, false, true, 24, 0xABu << 16 | 0x12u << 8 | 0xCD, 8, 8, 16777216,
     0x12ABCD},
};

Bytes typeCaseFile(const TypeCase& c)
{
    PicWriter w(head(c.type, c.mode, c.depth, c.width, c.height));
    // The type-15 extension comes ahead of the palette in the file. The aspect is given with the
    // vertical factor first.
    if (c.type == 15) w.type15(static_cast<unsigned>(c.aspectV), static_cast<unsigned>(c.aspectH), c.componentBits);
    // The palette has 1 << depth entries, and all but entry 1 are 0, so a wrong index would show
    // as black.
    if (c.palette)
        for (unsigned i = 0; i < (1u << c.depth); ++i) w.color(i == 1 ? c.field : 0, c.fieldBits);
    // Puts the change point on pixel 0.
    w.length(1);
    // A palette picture names its colour by an index of depth bits; the others write the colour
    // itself, with or without the cache coding.
    if (c.palette)
        w.color(1, c.depth);
    else if (c.cache)
        w.miss(c.field, c.fieldBits);
    else
        w.color(c.field, c.fieldBits);
    w.noChain();
    return finish(w, uint64_t{c.width} * c.height);
}

TEST(PicTypes, MachineTypesAndDepthsGiveTheirBitmap)
{
    for (const TypeCase& c : kTypeCases) {
        SCOPED_TRACE(c.name);
        Bytes file = typeCaseFile(c);
        EXPECT_EQ(identify(file), 0);
        auto p = decode(file);
        ASSERT_TRUE(p);
        const BITMAPINFOHEADER2& b = info(*p);
        // Palette pictures become 8-bit bitmaps even at depth 4, and all direct colours become
        // 24-bit, including type 1 with depth 8.
        USHORT bits = c.palette ? 8 : 24;
        ULONG size = zvtest::strideOf(c.outWidth, bits) * c.outHeight;
        EXPECT_EQ(p->header.ulHeaderLength, 1116u);
        EXPECT_EQ(p->header.ulMediaType, MMIO_MEDIATYPE_IMAGE);
        EXPECT_EQ(p->header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, c.palette ? FOURCC_PALB : FOURCC_RGBB);
        EXPECT_EQ(p->header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, size);
        EXPECT_EQ(b.cbFix, 64u);
        EXPECT_EQ(b.cx, c.outWidth);
        EXPECT_EQ(b.cy, c.outHeight);
        EXPECT_EQ(b.cPlanes, 1);
        EXPECT_EQ(b.cBitCount, bits);
        EXPECT_EQ(b.cbImage, size);
        EXPECT_EQ(b.cclrUsed, c.colorsUsed);
        // The single change point sets the colour for the whole picture, so the first and last
        // pixels must both show it.
        uint32_t want = c.palette ? 1 : c.rgb;
        EXPECT_EQ(pixel(*p, 0, 0), want);
        EXPECT_EQ(pixel(*p, c.outWidth - 1, c.outHeight - 1), want) << "the colour carries to the end";
        if (c.palette) {
            EXPECT_EQ(paletteRgb(*p, 1), c.rgb);
            EXPECT_EQ(paletteRgb(*p, 0), 0u);
            EXPECT_EQ(p->header.bmiColors[1].fcOptions, 0);
        }
    }
}

// Stretched pictures: output pixel i of row j shows the unstretched pixel
// at column i * v / h of source row j * h / v; the unstretched picture is
// the same file with "/MM/XSS" (factors 1 : 1).
struct StretchCase {
    const char* name;
    unsigned type, mode, depth, width, height;
    int aspectV, aspectH;
    unsigned outWidth, outHeight;
    // Written horizontal first, the reverse of aspectV and aspectH above: aspectV 3 with aspectH 2
    // gives h 2 and v 3.
    unsigned h, v; // the factors in effect; 0 : 0 for none
};

// Only one side grows, by the larger factor over the smaller, and the result is rounded down: 512
// * 13 / 9 = 739 wide, 2 * 13 / 9 = 2 wide, and 7 rows at 2 : 3 become 10. Equal factors such as 2
// : 2 change nothing.
const StretchCase kStretchCases[] = {
    {"type1-640x200", 1, 0, 8, 640, 200, -1, -1, 640, 400, 1, 2},
    {"type1-320x400", 1, 0, 12, 320, 400, -1, -1, 640, 400, 2, 1},
    {"type1-320x200", 1, 0, 16, 320, 200, -1, -1, 320, 200, 2, 2},
    {"type1-320x200-mode1", 1, 1, 16, 320, 200, -1, -1, 640, 200, 4, 2},
    {"type1-640x400-mode1", 1, 1, 8, 640, 400, -1, -1, 1280, 400, 2, 1},
    {"type1-640x204", 1, 0, 8, 640, 204, -1, -1, 640, 204, 1, 1},
    {"type1-320x408-unknown-aspect", 1, 1, 16, 320, 408, -1, -1, 320, 408, 0, 0},
    {"type0-512x512", 0, 0, 16, 512, 512, -1, -1, 739, 512, 13, 9},
    {"type0-palette-20x3", 0, 0, 8, 20, 3, -1, -1, 28, 3, 13, 9},
    {"type0-palette-2x3", 0, 0, 8, 2, 3, -1, -1, 2, 3, 13, 9},
    {"type0-palette-67x5", 0, 0, 8, 67, 5, -1, -1, 96, 5, 13, 9}, // eight at a time, then a tail
    {"type15-2to3", 15, 15, 15, 10, 7, 3, 2, 10, 10, 2, 3},
    {"type15-palette-7to2", 15, 0, 4, 5, 3, 2, 7, 17, 3, 7, 2},
    // 8-bit rows spread a period at a time while 16 pixels fit: the longest
    // period, and one too long for that
    {"type15-palette-16to15", 15, 0, 8, 45, 3, 15, 16, 48, 3, 16, 15},
    {"type15-palette-17to16", 15, 0, 8, 48, 3, 16, 17, 51, 3, 17, 16},
    {"type15-palette-8to6", 15, 0, 8, 31, 2, 6, 8, 41, 2, 8, 6},
};

// Tells the encoder whether colours are written as cache hits and misses. It has to match what the
// reader expects for the type and depth, since a wrong choice shifts all later bits.
bool usesCache(unsigned type, unsigned depth)
{
    if (type == 3) return false;
    if (type == 1) return depth != 8;
    return depth > 8;
}

// For direct colours only; callers use the depth itself for palette pictures. Depths without a
// case of their own, such as 15, have 15-bit fields.
unsigned fieldBitsOf(unsigned type, unsigned depth)
{
    if (type == 1 && depth == 8) return 8;
    if (type == 15 && depth == 24) return 24;
    return depth == 12 ? 12 : depth == 16 ? 16 : 15;
}

// Runs of a few colours, so that there are cache hits and chains.
std::vector<uint32_t> randomRaster(unsigned width, unsigned height, unsigned fieldBits, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> colours;
    // fieldBits must be below 32 for the shift; the widest field used here is 24 bits.
    for (int i = 0; i < 6; ++i) colours.push_back(rng() & ((1u << fieldBits) - 1));
    std::vector<uint32_t> raster(size_t{width} * height);
    for (size_t i = 0; i < raster.size();) {
        uint32_t c = colours[rng() % colours.size()];
        // Runs are 1 to 5 pixels long and may pass the end of a row; the second condition clips
        // the last one at the end of the raster.
        for (size_t run = 1 + rng() % 5; run-- > 0 && i < raster.size();) raster[i++] = c;
    }
    return raster;
}

Bytes stretchFile(const StretchCase& c, const std::vector<uint32_t>& raster, const std::string& comment)
{
    PicHead h = head(c.type, c.mode, c.depth, c.width, c.height);
    h.comment = comment;
    PicWriter w(h);
    // Type 1 has no palette even at depth 8, so its pixels are colours and not indices.
    bool palette = c.depth <= 8 && c.type != 1;
    if (c.type == 15) w.type15(static_cast<unsigned>(c.aspectV), static_cast<unsigned>(c.aspectH), palette ? 5 : -1);
    // 0x1F3 is odd, so its multiples stay distinct modulo 2^15 and no two entries share a field.
    // Type 15 writes three 5-bit components, 15 bits, where the other palette types use 16.
    if (palette)
        for (unsigned i = 0; i < (1u << c.depth); ++i) w.color(i * 0x1F3u & 0x7FFF, c.type == 15 ? 15 : 16);
    unsigned bits = palette ? c.depth : fieldBitsOf(c.type, c.depth);
    // The rasters are in source pixels; the aspect affects only how the reader lays them out.
    zvtest::picEncodeRaster(w, c.width, c.height, raster, bits, !palette && usesCache(c.type, c.depth), true);
    return w.bytes();
}

// A host that shows the stored pixels (display aspect off) asks for the
// grid the file holds; the decoded header has the stretched size.
TEST(PicStretch, StoredSizeIsTheSourceGrid)
{
    for (const StretchCase& c : kStretchCases) {
        SCOPED_TRACE(c.name);
        bool palette = c.depth <= 8 && c.type != 1;
        auto raster = randomRaster(c.width, c.height, palette ? c.depth : fieldBitsOf(c.type, c.depth), 7);
        Bytes file = stretchFile(c, raster, "");
        HMMIO h = zvtest::openMemRead(file, kPic);
        ASSERT_TRUE(h);
        // Width first, then height. The 512 x 512 picture answers 512 x 512 here, while its
        // decoded header says 739 x 512.
        ULONG size[2] = {};
        EXPECT_EQ(mmioSendMessage(h, MMIOM_ZV_QUERYSTOREDSIZE, ptr(size), 0), 0);
        EXPECT_EQ(size[0], c.width);
        EXPECT_EQ(size[1], c.height);
        mmioClose(h, 0);
    }
}

TEST(PicStretch, OutputPixelsShowTheUnstretchedPixelTheyCover)
{
    unsigned seed = 1;
    for (const StretchCase& c : kStretchCases) {
        SCOPED_TRACE(c.name);
        bool palette = c.depth <= 8 && c.type != 1;
        // Each case gets its own seed, and the raster is shared by the two files below, which
        // differ only in the comment.
        auto raster = randomRaster(c.width, c.height, palette ? c.depth : fieldBitsOf(c.type, c.depth), seed++);
        auto stretched = decode(stretchFile(c, raster, ""));
        auto flat = decode(stretchFile(c, raster, "/MM/XSS"));
        ASSERT_TRUE(stretched && flat);
        ASSERT_EQ(info(*stretched).cx, c.outWidth);
        ASSERT_EQ(info(*stretched).cy, c.outHeight);
        ASSERT_EQ(info(*flat).cx, c.width);
        ASSERT_EQ(info(*flat).cy, c.height);
        // Mismatches are counted and checked once per case, so a broken stretch gives one failure
        // and not one per pixel.
        unsigned bad = 0;
        // Only indices can be compared with the raster directly. Direct colours are widened by the
        // reader, so for them this loop does nothing and the flat picture serves as the reference.
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width && palette; ++x)
                bad += pixel(*flat, x, y) != raster[size_t{y} * c.width + x];
        for (unsigned j = 0; j < c.outHeight; ++j)
            for (unsigned i = 0; i < c.outWidth; ++i) {
                // At 13 : 9, output columns 0 to 3 show source columns 0, 0, 1 and 2 (3 * 9 / 13 =
                // 2). Comparing the factors first also keeps 0 : 0 away from the division.
                unsigned sx = c.h > c.v ? i * c.v / c.h : i;
                // At 1 : 2, output rows 4 and 5 both show source row 2.
                unsigned sy = c.h < c.v ? j * c.h / c.v : j;
                bad += pixel(*stretched, i, j) != pixel(*flat, sx, sy);
            }
        EXPECT_EQ(bad, 0u);
    }
}

// A change in a source column that no output pixel shows still carries
// into the next row.
TEST(PicStretch, ChangeInAnUnshownColumnCarriesIntoTheNextRow)
{
    // Type 0 at depth 8 is shown at 13 : 9, and 2 * 13 / 9 is still 2. Both output columns read
    // source column 0, the second because 1 * 9 / 13 = 0.
    PicWriter w(head(0, 0, 8, 2, 2));
    for (unsigned i = 0; i < 256; ++i) w.color(i, 16);
    w.length(1).color(1, 8).noChain();  // (0,0)
    w.length(1).color(2, 8).noChain();  // (1,0): no output pixel reads column 1
    auto p = decode(finish(w, 4));
    ASSERT_TRUE(p);
    // Colour 2 starts at (1,0), which is not shown, yet row 1 must have it. A decoder that skipped
    // changes in unshown columns would give 11 for both rows.
    EXPECT_EQ(indexRows(*p), (std::vector<std::string>{"11", "22"}));
}

// The 1 : 1 base pictures: type 0 4-bit 8 x 8; type 0 16-bit 9 x 9
// (13 : 9); type 3 8 x 8 (no aspect).
struct MmCase {
    // Tokens are read only after an exact, upper-case "/MM/" at the very start of the comment; the
    // entries without it keep the machine's own aspect.
    std::string comment;
    unsigned type, depth;
    unsigned outWidth, outHeight; // 0: OPEN fails
};

std::string repeat(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// MY doubles the vertical factor each time it occurs, so two of them turn 8 rows into 32. A colon
// ends the reading, and a token that is not known is passed over up to the next slash. At 13 : 18,
// 9 rows become 9 * 18 / 13 = 12.
const MmCase kMmCases[] = {
    {"/MM/XSS/MY", 0, 4, 8, 16},
    {"/MM/XFL", 0, 4, 8, 10},
    {"/MM/MY/MY", 0, 4, 8, 32},
    {"/MM/MY/:/MY", 0, 4, 8, 16},
    {"/MM/:MY", 0, 4, 8, 8},
    {"/MM/XS/MY", 0, 4, 8, 8},        // the third character of XS/ swallows the slash
    {"/MM/MX/MY", 0, 4, 8, 16},
    {"/MM/AMY/MY", 0, 4, 8, 16},
    {"/MM/M", 0, 4, 8, 8},
    {"/MM/X", 0, 4, 8, 8},
    {"/MM/MY", 0, 4, 8, 16},
    {"MM/MY", 0, 4, 8, 8},
    {"/mm/MY", 0, 4, 8, 8},
    {" /MM/MY", 0, 4, 8, 8},
    {"/MM/XSS", 0, 16, 9, 9},
    {"/MM/MY", 0, 16, 9, 12},         // 13 : 18
    {"/MM/MY", 3, 15, 8, 8},          // 0 : 0 stays 0 : 0
    {"/MM/XSS/MY", 3, 15, 8, 16},
    {"/MM/" + repeat("MY/", 40), 3, 15, 8, 8},
    {"/MM/" + repeat("MY/", 31), 0, 4, 0, 0}, // 2^31 leaves the factor's range
    {"/MM/MY/" + std::string(9000, 'a'), 0, 4, 8, 16},
};

TEST(PicComment, MmTokensSetTheAspect)
{
    for (const MmCase& c : kMmCases) {
        SCOPED_TRACE(c.comment.substr(0, 40));
        PicHead h = head(c.type, 0, c.depth, c.depth == 16 ? 9 : 8, c.depth == 16 ? 9 : 8);
        h.comment = c.comment;
        // The filler holds arbitrary bytes, which must be skipped and not taken as part of the
        // comment or the header.
        h.filler = "filler\x01\xFF";
        PicWriter w(h);
        // Of the base pictures only the 4-bit one has a palette, which has to be written before
        // the picture data.
        if (c.depth == 4)
            for (int i = 0; i < 16; ++i) w.color(0, 16);
        // The pictures have 64 or 81 pixels, so a first length of 100 ends them without a single
        // change point; only their size matters here.
        auto p = decode(finish(w, 100));
        if (!c.outWidth) {
            EXPECT_FALSE(p);
            continue;
        }
        ASSERT_TRUE(p);
        EXPECT_EQ(info(*p).cx, c.outWidth);
        EXPECT_EQ(info(*p).cy, c.outHeight);
    }
}

Bytes palettePicture(const PicHead& h)
{
    PicWriter w(h);
    // Entry i has blue i and I = 0, so entry 3 becomes the 6-bit value 6, widened to 0x18.
    for (int i = 0; i < 16; ++i) w.color(static_cast<uint32_t>(i) << 1, 16);
    // One point at pixel 0 gives the entire picture index 3.
    w.length(1).color(3, 4).noChain();
    return finish(w, 64);
}

TEST(PicHead, MagicIsFoundInTheFirst256Bytes)
{
    // The magic is three bytes long. After 253 leading bytes it takes the last three of the first
    // 256; after 254 its last byte lies outside.
    for (size_t lead : {0, 1, 200, 253, 254, 300}) {
        SCOPED_TRACE(lead);
        PicHead h = head(0, 0, 4, 8, 8);
        // Filled with the first letter of the magic, so the search must go on correctly after
        // false starts such as "PPPIC".
        h.leading = std::string(lead, 'P');
        Bytes file = palettePicture(h);
        bool found = lead <= 253;
        EXPECT_EQ(identify(file), found ? 0 : -1);
        auto p = decode(file);
        EXPECT_EQ(p.has_value(), found);
        if (p) {
            EXPECT_EQ(pixel(*p, 7, 7), 3u);
        }
    }
}

// Files the reader refuses: OPEN and IDENTIFYFILE both fail.
struct BadCase {
    const char* name;
    Bytes file;
};

// Ends right after the header fields, without picture data. For types without a palette this is
// still a complete file, as missing data reads as zero bits.
Bytes headerOnly(const PicHead& h) { return PicWriter(h).bytes(); }

// v and hz are the vertical and horizontal factors. Palette depths get 5-bit components, so the
// rest of the header is well formed and only the combination asked for can be at fault.
Bytes withType15(unsigned mode, unsigned depth, unsigned v, unsigned hz)
{
    PicWriter w(head(15, mode, depth, 8, 8));
    w.type15(v, hz, depth <= 8 ? 5 : -1);
    return finish(w, 64);
}

std::vector<BadCase> badCases()
{
    std::vector<BadCase> cases;
    auto add = [&](const char* name, Bytes file) { cases.push_back({name, std::move(file)}); };
    auto cut = [](Bytes b, size_t n) { b.resize(n); return b; };
    // A valid base: the cases alter a field of it or cut it, so a refusal can be traced to one
    // cause.
    PicHead h = head(3, 0, 15, 8, 8);
    Bytes good = headerOnly(h);
    add("empty", {});
    add("no magic", Bytes{'P', 'I', 'X', 0x1A, 0, 0, 0});
    add("magic only", Bytes{'P', 'I', 'C'});
    PicHead longer = h;
    longer.comment = "abc";
    longer.filler = "def";
    // Leaves the magic and two of the three comment characters.
    add("end in comment", cut(headerOnly(longer), 5));
    add("end in filler", cut(headerOnly(longer), 8));
    // With an empty comment and filler, five bytes hold the magic and the two end marks, so the
    // file stops where the reserved byte should come.
    add("no reserved byte", cut(good, 5));
    PicHead reserved = h;
    reserved.reserved = 1;
    add("reserved byte not 0", headerOnly(reserved));
    add("type 4", headerOnly(head(4, 0, 15, 8, 8)));
    add("type 14", headerOnly(head(14, 0, 15, 8, 8)));
    add("type 0 mode 1", headerOnly(head(0, 1, 15, 8, 8)));
    add("type 0 depth 12", headerOnly(head(0, 0, 12, 8, 8)));
    add("type 1 depth 15", headerOnly(head(1, 0, 15, 640, 400)));
    // Type 1 accepts only certain sizes: 320 x 300 is refused, while 320 x 200, 320 x 400 and 320
    // x 408 open in the stretch cases.
    add("type 1 320x300", headerOnly(head(1, 0, 16, 320, 300)));
    add("type 1 640x1001", headerOnly(head(1, 0, 16, 640, 1001)));
    add("type 1 mode 2 depth 12", headerOnly(head(1, 2, 12, 640, 400)));
    add("type 2 mode 4", headerOnly(head(2, 4, 15, 8, 8)));
    add("type 2 depth 16", headerOnly(head(2, 5, 16, 8, 8)));
    add("type 3 depth 16", headerOnly(head(3, 0, 16, 8, 8)));
    add("type 15 mode 2", withType15(2, 15, 1, 1));
    // Mode 15 takes its aspect from these factors, so neither may be 0. Modes 0 and 1 open with 0
    // and 0, as the type cases show.
    add("type 15 mode 15 vertical 0", withType15(15, 15, 0, 1));
    add("type 15 mode 15 horizontal 0", withType15(15, 15, 1, 0));
    add("type 15 depth 32", withType15(0, 32, 1, 1));
    add("type 15 depth 1", withType15(0, 1, 1, 1));
    add("width 0", headerOnly(head(3, 0, 15, 0, 8)));
    add("height 0", headerOnly(head(3, 0, 15, 8, 0)));
    // The last three bytes hold size fields, so the header is found but incomplete.
    add("header cut short", cut(good, good.size() - 3));
    // Each side fits its 16-bit field, but at 24 bits per pixel the bitmap would need 196608 *
    // 65535 bytes, more than 32 bits can count.
    add("65535 x 65535", headerOnly(head(3, 0, 15, 65535, 65535)));
    return cases;
}

TEST(PicHead, DamagedOrUnsupportedFilesFail)
{
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) { // "MEM " opens no empty buffer
            EXPECT_EQ(identify(c.file), -1);
        }
        EXPECT_EQ(zvtest::openMemRead(c.file, kPic), nullptr);
    }
}

TEST(PicHead, CommentOfAnyLengthAndEmptyComment)
{
    // Comment and filler grow together, so the fixed fields move back by twice this number. At
    // 20000 they lie more than 40000 bytes into the file, far past the range searched for the
    // magic.
    for (size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{20000}}) {
        SCOPED_TRACE(n);
        PicHead h = head(0, 0, 4, 8, 8);
        h.comment = std::string(n, '\x1B');
        h.filler = std::string(n, 'f');
        auto p = decode(palettePicture(h));
        ASSERT_TRUE(p);
        EXPECT_EQ(pixel(*p, 0, 0), 3u);
        EXPECT_EQ(paletteRgb(*p, 3), 0x000018u); // G5 R5 B5 I1 = 0 0 3 0
    }
}

// Chains on a 1 : 1 palette picture, every point colour 1 unless noted.
TEST(PicChain, EveryStepCode)
{
    PicWriter w(head(0, 0, 4, 8, 8));
    for (int i = 0; i < 16; ++i) w.color(0, 16);
    // Returns the writer so that the caller can add either a chain or its absence, one of which
    // must follow each colour.
    auto point = [&](uint64_t len, uint32_t index) -> PicWriter& { return w.length(len).color(index, 4); };
    point(1, 1).noChain();                                         // p 0
    // This point is (3,0). Each step goes one row down from the last mark, so colour 2 is also
    // marked at (3,1), (4,2), (3,3), (1,4) and (3,5).
    point(3, 2).chain({PicStep::Down, PicStep::DownRight, PicStep::DownLeft, PicStep::Left2, PicStep::Right2});
    // Lengths count from the previous point, not from a mark: 3 + 2 = 5. Colour 2 has therefore
    // covered (3,0) and (4,0) by the time colour 1 returns.
    point(2, 1).noChain();                                         // (5,0)
    point(7, 1).noChain();                                         // (4,1)
    point(9, 1).noChain();                                         // (5,2)
    point(7, 1).noChain();                                         // (4,3)
    point(6, 1).noChain();                                         // (2,4)
    point(10, 1).noChain();                                        // (4,5)
    auto p = decode(finish(w, 64));
    ASSERT_TRUE(p);
    EXPECT_EQ(indexRows(*p), (std::vector<std::string>{"11122111", "11121111", "11112111", "11121111", "12111111",
                                                       "11121111", "11111111", "11111111"}));
}

TEST(PicChain, MarksAtTheEdgesUseTheLinearIndex)
{
    PicWriter w(head(0, 0, 4, 8, 8));
    for (int i = 0; i < 16; ++i) w.color(0, 16);
    auto point = [&](uint64_t len, uint32_t index) -> PicWriter& { return w.length(len).color(index, 4); };
    point(1, 1).noChain();                         // p 0
    // The point is index 8, and down-left adds 8 - 1, which gives 15. That is the last pixel of
    // the same row, not a pixel outside the picture.
    point(8, 2).chain({PicStep::DownLeft});        // (0,1): the mark lands on (7,1)
    point(1, 1).noChain();                         // (1,1)
    // Index 17. The mark at 15 carries its colour over the row end, so (0,2) shows 2 until this
    // point.
    point(8, 1).noChain();                         // (1,2)
    // Index 17 + 15 = 32, and the step adds 8 - 2, which gives 38.
    point(15, 3).chain({PicStep::Left2});          // (0,4): the mark lands on (6,4)
    point(1, 1).noChain();                         // (1,4)
    point(6, 1).noChain();                         // (7,4)
    // Index 62; the first step already gives 70, past the 64 pixels, and the steps after it go
    // further down.
    point(23, 2).chain({PicStep::Down, PicStep::DownRight, PicStep::Down}); // (6,7): marks fall off the bottom
    point(1, 1).noChain();                         // (7,7)
    auto p = decode(finish(w, 64));
    ASSERT_TRUE(p);
    EXPECT_EQ(indexRows(*p), (std::vector<std::string>{"11111111", "21111112", "21111111", "11111111", "31111131",
                                                       "11111111", "11111111", "11111121"}));

    // One pixel wide, x - 2 moves the linear index back: the marks reach
    // the rows above, and those below index 0 are dropped.
    PicWriter column(head(0, 0, 4, 1, 4));
    for (int i = 0; i < 16; ++i) column.color(0, 16);
    column.length(1).color(1, 4).noChain();
    // From index 3 each step adds 1 - 2 = -1 and so marks 2, 1 and 0, then -1 and -2, which are
    // dropped. Pixel 0 changes from colour 1 to 2, so marks must count even behind the point that
    // sets them.
    column.length(3).color(2, 4).chain(std::vector<PicStep>(5, PicStep::Left2));
    auto q = decode(finish(column, 64));
    ASSERT_TRUE(q);
    EXPECT_EQ(indexRows(*q), (std::vector<std::string>{"2", "2", "2", "2"}));
}

// Type 2 pictures (15-bit, cached), one point per pixel of a single row.
TEST(PicCache, HitsMoveASlotBehindTheCurrentOneAndMissesReplaceTheLeastRecent)
{
    // The green, red and blue fields at full intensity; green comes first in the 15-bit field of
    // this type.
    const uint32_t g = 0x7C00, r = 0x03E0, b = 0x001F, white = 0x7FFF;
    struct Op {
        int slot; // -1: miss with field
        uint32_t field;
        uint32_t rgb;
    };
    // Misses take slots 1, 2, 3 and so on in turn. Green misses a second time and gets slot 5
    // although slot 1 still holds it, so hits on 1 and 5 both give green. Slot 0 has not been
    // written and reads as black.
    const Op ops[] = {
        {-1, g, 0x00FF00}, {-1, r, 0xFF0000}, {1, 0, 0x00FF00},  {-1, b, 0x0000FF},
        {2, 0, 0xFF0000},  {-1, white, 0xFFFFFF}, {4, 0, 0xFFFFFF}, {-1, g, 0x00FF00},
        {3, 0, 0x0000FF},  {0, 0, 0x000000},  {-1, r, 0xFF0000},  {6, 0, 0xFF0000},
        {1, 0, 0x00FF00},  {5, 0, 0x00FF00},  {2, 0, 0xFF0000},  {4, 0, 0xFFFFFF},
    };
    const unsigned n = sizeof ops / sizeof ops[0];
    PicWriter w(head(2, 5, 15, n, 1));
    for (const Op& op : ops) {
        w.length(1);
        if (op.slot < 0)
            w.miss(op.field, 15);
        else
            w.hit(static_cast<unsigned>(op.slot));
        w.noChain();
    }
    // The last point is on the last pixel, so a length of 1 reaches the end.
    auto p = decode(finish(w, 1));
    ASSERT_TRUE(p);
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(pixel(*p, i, 0), ops[i].rgb) << "pixel " << i;
}

// 127 misses fill slots 1 to 127; a hit on slot 1 then takes it out of its
// place in the replacement order, so the next two misses go to slots 0
// and 2.
TEST(PicCache, HitsReorderTheSlotsThatMissesReplace)
{
    // Spreads i over the green and blue components, so each number used here has a colour of its
    // own.
    auto field = [](unsigned i) { return (i / 32) << 10 | (i % 32); };
    // 127 misses, 1 hit, 2 misses and 4 hits, one pixel each, make 134.
    PicWriter w(head(2, 12, 15, 134, 1));
    for (unsigned i = 1; i <= 127; ++i) w.length(1).miss(field(i), 15).noChain();
    w.length(1).hit(1).noChain();
    w.length(1).miss(field(200), 15).noChain();
    w.length(1).miss(field(201), 15).noChain();
    // Reads the slots back: 1 must still hold colour 1, 2 now holds 201, 0 holds 200, and 3 is
    // unchanged. If hits did not count as use, the second miss would have taken slot 1.
    for (unsigned slot : {1u, 2u, 0u, 3u}) w.length(1).hit(slot).noChain();
    auto p = decode(finish(w, 1));
    ASSERT_TRUE(p);
    EXPECT_EQ(pixel(*p, 0, 0), rgb15(field(1)));
    EXPECT_EQ(pixel(*p, 126, 0), rgb15(field(127)));
    EXPECT_EQ(pixel(*p, 127, 0), rgb15(field(1)));
    const unsigned hits[] = {1, 201, 200, 3};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(pixel(*p, 130 + i, 0), rgb15(field(hits[i]))) << "hit " << i;
}

// A 1 x 4 palette picture: points 1 and 2 at rows 0 and 1, then the tail.
// Bits after the last length, read as a colour and a chain going up, would
// mark rows 3 and 2.
TEST(PicDecode, FinalLengthPastTheEndReadsNoColour)
{
    struct Tail {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing.
        void (*write)(PicWriter&);
    };
    // The last point is pixel 1 of 4, so a length of 3 lands exactly on the end and 1000 goes
    // beyond it. The long run of one bits codes a length that would come out too small if it were
    // cut to 32 bits.
    const Tail tails[] = {
        {"reaches the end", [](PicWriter& w) { w.length(3); }},
        {"passes the end", [](PicWriter& w) { w.length(1000); }},
        {"passes 2^32", [](PicWriter& w) { w.bits(~uint64_t{0}, 40).bits(0, 8); }},
    };
    for (const Tail& t : tails) {
        SCOPED_TRACE(t.name);
        PicWriter w(head(0, 0, 4, 1, 4));
        for (int i = 0; i < 16; ++i) w.color(0, 16);
        w.length(1).color(1, 4).noChain();
        w.length(1).color(2, 4).noChain();
        t.write(w);
        // Colours 5 and 6 must not appear in the result, which would mean that the reader went on
        // after the final length.
        w.color(5, 4).chain({PicStep::Left2, PicStep::Left2}).length(1).color(6, 4).noChain();
        auto p = decode(w.bytes());
        ASSERT_TRUE(p);
        EXPECT_EQ(indexRows(*p), (std::vector<std::string>{"1", "2", "2", "2"}));
    }
}

TEST(PicDecode, TruncatedDataReadsAsZeroBits)
{
    // Type 3: 18 bits per point (length 1, 15-bit colour, no chain), so four
    // points end on a byte boundary 9 bytes into the data.
    PicWriter w(head(3, 0, 15, 8, 2));
    const uint32_t fields[] = {0x7C00, 0x03E0, 0x001F, 0x7FFF};
    for (uint32_t f : fields) w.length(1).color(f, 15).noChain();
    size_t dataEnd = w.bytes().size();
    // More points are written and then cut off, so the reader meets a real end of file in the
    // middle of a picture that had more to show.
    w.length(7).color(0x7FFF, 15).noChain();
    Bytes file = finish(w, 16);
    ASSERT_GT(file.size(), dataEnd);
    file.resize(dataEnd);
    auto p = decode(file);
    ASSERT_TRUE(p);
    // Type 3 has red in the top five bits, so 0x7C00 is red here, not green. From pixel 4 on, zero
    // bits read as length 1, colour 0 and no chain, which makes the remaining pixels black.
    const uint32_t want[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(pixel(*p, i % 8, i / 8), i < 4 ? want[i] : 0u) << "pixel " << i;

    // A palette cut after two entries: the rest are black, every pixel index 0.
    PicWriter pal(head(0, 0, 4, 8, 8));
    pal.color(0xFFFF, 16).color(0xFFFF, 16).color(0xFFFF, 16);
    Bytes cutPalette = pal.bytes();
    // Entries are 16 bits wide, so this removes exactly the third one.
    cutPalette.resize(cutPalette.size() - 2);
    auto q = decode(cutPalette);
    ASSERT_TRUE(q);
    EXPECT_EQ(paletteRgb(*q, 1), 0xFFFFFFu);
    EXPECT_EQ(paletteRgb(*q, 2), 0u);
    EXPECT_EQ(paletteRgb(*q, 3), 0u);
    EXPECT_EQ(indexRows(*q), std::vector<std::string>(8, "00000000"));
}

// Sets an environment variable for the length of a scope and puts the earlier state back at the
// end, also when a failed ASSERT_ leaves the test early. The change applies to the whole process.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // Copied into a string, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        // A variable that did not exist is removed again and not left behind empty.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// An 8 x 8 palette picture has a 64-byte bitmap; the limit is the frame's,
// on the bitmap, and identification knows nothing of it.
TEST(PicLimits, PictureSizeLimitIsTheBitmaps)
{
    // 8 x 8 pixels at one byte each, although the file stores 4-bit indices.
    Bytes file = palettePicture(head(0, 0, 4, 8, 8));
    ASSERT_TRUE(decode(file));
    struct Limit {
        const char* value;
        bool opens;
    };
    // The limit is inclusive, so 64 still opens. A value that is not a number does not stop the
    // picture from opening.
    const Limit limits[] = {{"1", false}, {"63", false}, {"64", true}, {"junk", true}};
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.value);
        ScopedEnv env("ZARVEL_MAX_PICTURE_BYTES", l.value);
        EXPECT_EQ(identify(file), 0);
        EXPECT_EQ(decode(file).has_value(), l.opens);
    }
    // A few bytes asking for 4096 x 4096 of one colour is fine within the limit.
    auto big = decode(headerOnly(head(3, 0, 15, 4096, 4096)));
    // With no picture data the points are read from zero bits, so all 4096 x 4096 pixels are
    // black; the bitmap takes 50331648 bytes.
    ASSERT_TRUE(big);
    EXPECT_EQ(pixel(*big, 4095, 0), 0u);
}

TEST(PicModule, FormatDescriptionAndReadOnly)
{
    PMMIOPROC entry = mmioFindIOProc(kPic);
    ASSERT_TRUE(entry);
    MMFORMATINFO fi{};
    ASSERT_EQ(entry(nullptr, MMIOM_GETFORMATINFO, ptr(&fi), 0), 0);
    EXPECT_EQ(fi.ulStructLen, 40u);
    // The bytes of the number from the lowest up are 'P', 'I', 'C', 'J'.
    EXPECT_EQ(fi.fccIOProc, 0x4A434950u);
    EXPECT_EQ(fi.ulFlags, 0x41u);
    EXPECT_STREQ(fi.szDefaultFormatExt, "PIC");
    EXPECT_EQ(fi.ulCodePage, 437u + 65536u * 81);
    EXPECT_EQ(fi.ulLanguage, 17u + 65536u * 1);
    EXPECT_EQ(fi.lNameLength, 9);
    // Zeroed first, so the name can be compared as a C string; the count of 9 leaves out any
    // terminator.
    char name[32] = {};
    EXPECT_EQ(entry(nullptr, MMIOM_GETFORMATNAME, ptr(name), sizeof name), 9);
    EXPECT_STREQ(name, "PIC Image");

    Bytes file = palettePicture(head(0, 0, 4, 8, 8));
    MMIOINFO writeInfo = zvtest::memReadInfo(file, kPic);
    // Opening for writing is refused at once, and on a handle opened for reading a new header is
    // answered as an unsupported message.
    EXPECT_EQ(mmioOpen(nullptr, &writeInfo, MMIO_WRITE), nullptr);
    MMIOINFO readInfo{};
    HMMIO h = zvtest::openMemRead(file, kPic, &readInfo);
    ASSERT_TRUE(h);
    MMIMAGEHEADER hdr{};
    EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, ptr(&hdr), sizeof hdr), MMIOERR_UNSUPPORTED_MESSAGE);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

} // namespace
