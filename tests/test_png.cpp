// ZVPNG through MMIO: every read form, write round trips, the write life
// cycle, damaged and oversized files, and the library's message rules.
#include "mmio_helpers.h"
#include "test_png_support.h"
#include "testformat.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using pngtest::PngFixture;
using zvtest::Bytes;
using zvtest::Picture;

// Checks the PNG I/O procedure from outside, comparing its results with libpng-made files and a
// pixel model kept here. For reading, a PngFixture is encoded, opened as a memory file, and the
// resulting header, palette and bits are compared with expectedPalette and expectedPixel. For
// writing, a handle takes a header first, then bottom-up bitmap bytes, then the close, and the
// result is inspected or read back. Damaged files, size limits and direct calls to the procedure
// cover the refusals. The inner-file tests share testformat::storage() and g_innerHandle, which
// their SetUp resets.
const FOURCC kPng = mmioFOURCC('P', 'N', 'G', ' ');
// Opening for write passes both flags; SetHeaderChecksInOrder shows that SETHEADER depends on the
// data flag alone.
constexpr ULONG kTranslateBoth = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value, so each
// caller asserts the pointer again before calling through it.
PMMIOPROC pngEntry()
{
    PMMIOPROC proc = mmioFindIOProc(kPng);
    EXPECT_NE(proc, nullptr);
    return proc;
}

const BITMAPINFOHEADER2& bmpOf(const Picture& p) { return p.header.mmXDIBHeader.BMPInfoHeader2; }

// Pixel (x, y), y = 0 the top row, of a bottom-up bitmap: a palette index, or
// red << 16 | green << 8 | blue.
unsigned pixelAt(const Picture& p, unsigned x, unsigned y)
{
    const BITMAPINFOHEADER2& b = bmpOf(p);
    // Bitmap rows are stored bottom first, so with cy = 7 the top picture row y = 0 is the seventh
    // stored row, index 6.
    const BYTE* row = p.bits.data() + static_cast<size_t>(b.cy - 1 - y) * zvtest::strideOf(b.cx, b.cBitCount);
    if (b.cBitCount == 24) return row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x];
    size_t bit = static_cast<size_t>(x) * b.cBitCount;
    // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 gives bit 4 and shift 0, the
    // low nibble of byte 0; x = 2 gives bit 8 and shift 4, the high nibble of byte 1.
    return (row[bit / 8] >> (8 - b.cBitCount - bit % 8)) & ((1u << b.cBitCount) - 1);
}

// The inverse of pixelAt, with the same row order and bit order. The value must already fit the
// bit count, as patternBits ensures with its mask, or it would spill into neighbouring pixels.
void setPixel(Bytes& bits, const MMIMAGEHEADER& h, unsigned x, unsigned y, unsigned value)
{
    const BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    BYTE* row = bits.data() + static_cast<size_t>(b.cy - 1 - y) * zvtest::strideOf(b.cx, b.cBitCount);
    if (b.cBitCount == 24) {
        row[3 * x] = static_cast<BYTE>(value);
        row[3 * x + 1] = static_cast<BYTE>(value >> 8);
        row[3 * x + 2] = static_cast<BYTE>(value >> 16);
        return;
    }
    size_t bit = static_cast<size_t>(x) * b.cBitCount;
    // Bits are only ORed in, so below 24 bits the buffer must start zeroed and each pixel may be
    // set once.
    row[bit / 8] |= static_cast<BYTE>(value << (8 - b.cBitCount - bit % 8));
}

// ---- read forms ----

struct ReadCase {
    const char* name;
    PngFixture fixture;
    // Bit count of the bitmap that reading must produce, which can differ from the bit depth of
    // the PNG.
    USHORT bitCount;
};

// A 16-bit sample keeps its high byte without rounding: 0xABCD becomes 0xAB.
unsigned to8(const PngFixture& s, unsigned v) { return s.bitDepth == 16 ? v >> 8 : v; }

// Blends 8-bit values, with alpha 255 fully opaque. Adding 127 rounds to nearest: v = 100, alpha =
// 128, background = 200 gives (12800 + 25400 + 127) / 255 = 150, where plain division would give
// 149.
unsigned composite(unsigned v, unsigned alpha, unsigned background)
{
    return (v * alpha + background * (255 - alpha) + 127) / 255;
}

// What the bitmap must hold at (x, y): the model of the output forms.
unsigned expectedPixel(const PngFixture& s, unsigned x, unsigned y)
{
    auto at = [&](int c) { return to8(s, pngtest::sample(s, x, y, c)); };
    switch (s.colorType) {
    // Palette pixels and grey up to 8 bits are compared as raw indexes; the colours behind them
    // are checked through expectedPalette.
    case PNG_COLOR_TYPE_PALETTE: return pngtest::sample(s, x, y, 0);
    case PNG_COLOR_TYPE_GRAY: {
        if (s.bitDepth <= 8) return pngtest::sample(s, x, y, 0);
        unsigned g = at(0);
        // Grey of 16 bits has no palette form here, so it is expected as a 24-bit pixel with three
        // equal channels.
        return g << 16 | g << 8 | g;
    }
    // Grey with alpha becomes a single 8-bit value that is both the blended grey level and the
    // index into a 256-step grey ramp. Without a background the blend is against black.
    case PNG_COLOR_TYPE_GRAY_ALPHA: return composite(at(0), at(1), s.background ? 200 : 0);
    case PNG_COLOR_TYPE_RGB: return at(0) << 16 | at(1) << 8 | at(2);
    default: {
        unsigned a = at(3);
        unsigned r = composite(at(0), a, s.background ? 200 : 0), g = composite(at(1), a, s.background ? 100 : 0),
                 b = composite(at(2), a, s.background ? 50 : 0);
        return r << 16 | g << 8 | b;
    }
    }
}

// Compares byte by byte, so a small difference in one channel cannot be hidden by, or mistaken
// for, one in another. For indexed pixels only the lowest byte carries a value.
bool closeEnough(unsigned got, unsigned want, unsigned tolerance)
{
    for (int shift = 0; shift < 24; shift += 8) {
        // Both sides become signed first; an unsigned 3 - 5 would wrap to a huge number instead of
        // -2.
        int d = static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF);
        if (d > static_cast<int>(tolerance) || d < -static_cast<int>(tolerance)) return false;
    }
    return true;
}

// Builds the full 256-entry colour table, with unused entries zero, so that the whole array in the
// header can be compared at once.
std::vector<RGB2> expectedPalette(const PngFixture& s)
{
    std::vector<RGB2> colors(256, RGB2{0, 0, 0, 0});
    // Tests the palette flag and not the colour type, so an RGB picture carrying a suggested
    // palette must deliver those colours too.
    if (s.palette) {
        for (unsigned k = 0; k < pngtest::paletteEntries(s); ++k) {
            png_color c = pngtest::paletteColor(k);
            colors[k] = RGB2{c.blue, c.green, c.red, 0};
        }
        return colors;
    }
    // Zero means that no grey ramp is expected: true colour, and 16-bit grey, which is read as
    // 24-bit.
    int greyDepth = s.colorType == PNG_COLOR_TYPE_GRAY && s.bitDepth <= 8 ? s.bitDepth
                    : s.colorType == PNG_COLOR_TYPE_GRAY_ALPHA              ? 8
                                                                            : 0;
    if (!greyDepth) return colors;
    unsigned n = 1u << greyDepth;
    for (unsigned i = 0; i < n; ++i) {
        // Spreads the levels evenly from 0 to 255: at 2 bits n = 4 and the entries are 0, 85, 170
        // and 255. A 2-bit picture is read as 4 bits per pixel, yet its ramp still has only these
        // four entries.
        BYTE g = static_cast<BYTE>(i * 255 / (n - 1));
        colors[i] = RGB2{g, g, g, 0};
    }
    return colors;
}

// The default width of 13 is odd on purpose for these checks: rows below 8 bits end inside a byte,
// and 24-bit rows take 39 bytes and need one byte of padding.
PngFixture fixture(int colorType, int bitDepth, bool background = false, bool interlace = false, png_uint_32 width = 13)
{
    PngFixture s;
    s.colorType = colorType;
    s.bitDepth = bitDepth;
    s.background = background;
    s.interlace = interlace;
    s.width = width;
    s.palette = colorType == PNG_COLOR_TYPE_PALETTE;
    return s;
}

// For a true-colour picture the palette is only a hint, so the pixels stay 24-bit while the
// colours still appear in the header.
PngFixture withSuggestedPalette(PngFixture s)
{
    s.palette = true;
    return s;
}

constexpr int kPal = PNG_COLOR_TYPE_PALETTE, kGrey = PNG_COLOR_TYPE_GRAY, kGA = PNG_COLOR_TYPE_GRAY_ALPHA,
              kRgb = PNG_COLOR_TYPE_RGB, kRgba = PNG_COLOR_TYPE_RGB_ALPHA;

// The last number is the expected output depth: 2-bit input widens to 4, 16-bit grey becomes 24,
// and grey with alpha ends at 8. Interlaced entries must give the same pixels as the model, which
// ignores interlacing.
const ReadCase kReadCases[] = {
    {"palette1", fixture(kPal, 1), 1},
    {"palette2", fixture(kPal, 2), 4},
    {"palette4", fixture(kPal, 4), 4},
    {"palette8", fixture(kPal, 8), 8},
    {"grey1", fixture(kGrey, 1), 1},
    {"grey2", fixture(kGrey, 2), 4},
    {"grey4", fixture(kGrey, 4), 4},
    {"grey8", fixture(kGrey, 8), 8},
    {"grey16", fixture(kGrey, 16), 24},
    {"greyAlpha8", fixture(kGA, 8), 8},
    {"greyAlpha8Background", fixture(kGA, 8, true), 8},
    {"greyAlpha16Background", fixture(kGA, 16, true), 8},
    {"rgb8Width5", fixture(kRgb, 8, false, false, 5), 24},
    {"rgb8SuggestedPalette", withSuggestedPalette(fixture(kRgb, 8)), 24},
    {"rgb16", fixture(kRgb, 16), 24},
    {"rgba8", fixture(kRgba, 8), 24},
    {"rgba8Background", fixture(kRgba, 8, true), 24},
    {"rgba16Background", fixture(kRgba, 16, true), 24},
    {"interlacedPalette2", fixture(kPal, 2, false, true), 4},
    {"interlacedGrey4", fixture(kGrey, 4, false, true), 4},
    {"interlacedGrey16", fixture(kGrey, 16, false, true), 24},
    {"interlacedGreyAlpha8Background", fixture(kGA, 8, true, true), 8},
    {"interlacedRgb8", fixture(kRgb, 8, false, true), 24},
    {"interlacedRgba16", fixture(kRgba, 16, false, true), 24},
};

class PngReadForms : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PngReadForms, DecodesToBitmapWithHeaderPaletteAndPixels)
{
    const ReadCase& c = GetParam();
    const PngFixture& s = c.fixture;
    Picture pic;
    // Later checks index pic.bits by the fixture's size, so the test stops here if reading failed.
    ASSERT_TRUE(zvtest::readPicture(pngtest::encodePng(s), kPng, pic));

    const BITMAPINFOHEADER2& b = bmpOf(pic);
    // For 1 bit and width 13 the row is 2 bytes of pixels padded to 4, which the size must
    // include.
    ULONG size = zvtest::strideOf(s.width, c.bitCount) * s.height;
    EXPECT_EQ(pic.header.ulHeaderLength, 1116u);
    EXPECT_EQ(pic.header.ulMediaType, MMIO_MEDIATYPE_IMAGE);
    EXPECT_EQ(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, c.bitCount <= 8 ? FOURCC_PALB : FOURCC_RGBB);
    EXPECT_EQ(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, size);
    EXPECT_EQ(b.cbFix, 64u);
    EXPECT_EQ(b.cx, s.width);
    EXPECT_EQ(b.cy, s.height);
    EXPECT_EQ(b.cPlanes, 1);
    EXPECT_EQ(b.cBitCount, c.bitCount);
    EXPECT_EQ(b.cbImage, size);
    // No pixel density was requested in the fixture, so the resolution must be zero and not a
    // default.
    EXPECT_EQ(b.cxResolution, 0u);
    EXPECT_EQ(pic.bits.size(), size);

    std::vector<RGB2> palette = expectedPalette(s);
    // Compares all 256 entries, so leftover colours after the used ones fail as well.
    EXPECT_EQ(0, std::memcmp(pic.header.bmiColors, palette.data(), sizeof pic.header.bmiColors));

    // Blending may round differently from composite(), so pictures with alpha may be off by 2 per
    // channel. All others must match exactly.
    unsigned tolerance = pngtest::hasAlpha(s) ? 2 : 0;
    // ASSERT ends the test at the first wrong pixel, which avoids one failure line for every pixel
    // of a badly decoded picture.
    for (unsigned y = 0; y < s.height; ++y)
        for (unsigned x = 0; x < s.width; ++x)
            ASSERT_TRUE(closeEnough(pixelAt(pic, x, y), expectedPixel(s, x, y), tolerance))
                << "pixel " << x << "," << y << " is " << std::hex << pixelAt(pic, x, y) << ", want "
                << expectedPixel(s, x, y);
}

INSTANTIATE_TEST_SUITE_P(AllColourTypes, PngReadForms, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// Five pixels take 15 bytes, so one padding byte completes each row. The fixed offsets here check
// the layout independently of pixelAt and strideOf.
TEST(PngRead, RgbWidthFiveRowsArePaddedToSixteenBytes)
{
    PngFixture s = fixture(kRgb, 8, false, false, 5);
    s.height = 3;
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(pngtest::encodePng(s), kPng, pic));
    ASSERT_EQ(pic.bits.size(), 16u * 3);
    // Bottom bitmap row = top picture row; pixel 0 blue, green, red; padding zero.
    EXPECT_EQ(pic.bits[2 * 16 + 0], pngtest::sample(s, 0, 0, 2));
    EXPECT_EQ(pic.bits[2 * 16 + 2], pngtest::sample(s, 0, 0, 0));
    EXPECT_EQ(pic.bits[2 * 16 + 15], 0);
}

// Four pixels widened to 4 bits take 2 bytes, 0x01 and 0x23, followed by 2 bytes of row padding.
TEST(PngRead, TwoBitPixelsBecomeNibbles)
{
    PngFixture s = fixture(kPal, 2, false, false, 4);
    s.height = 1;
    s.samples = [](unsigned x, unsigned, int) { return x; };
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(pngtest::encodePng(s), kPng, pic)); // pixels 0, 1, 2, 3
    ASSERT_EQ(pic.bits.size(), 4u);
    EXPECT_EQ(pic.bits[0], 0x01);
    EXPECT_EQ(pic.bits[1], 0x23);
    EXPECT_EQ(pic.bits[2], 0x00);
}

// In a PNG, density with an unknown unit gives only the pixel aspect ratio, so it must not be
// reported as pixels per metre.
TEST(PngRead, ResolutionComesFromPhysInMetresOnly)
{
    struct {
        int unit;
        ULONG x, y;
    } cases[] = {{PNG_RESOLUTION_METER, 2835, 3780}, {PNG_RESOLUTION_UNKNOWN, 0, 0}};
    for (const auto& c : cases) {
        PngFixture s = fixture(kGrey, 8);
        s.physUnit = c.unit;
        Picture pic;
        ASSERT_TRUE(zvtest::readPicture(pngtest::encodePng(s), kPng, pic));
        EXPECT_EQ(bmpOf(pic).cxResolution, c.x) << "unit " << c.unit;
        EXPECT_EQ(bmpOf(pic).cyResolution, c.y) << "unit " << c.unit;
    }
}

// ---- damaged and oversized files ----

size_t chunkAt(const Bytes& file, const char* type)
{
    // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, the data and
    // 4 of CRC, so with 13 data bytes in IHDR the second chunk starts at 8 + 12 + 13 = 33.
    for (size_t pos = 8; pos + 12 <= file.size();) {
        size_t length = static_cast<size_t>(file[pos]) << 24 | file[pos + 1] << 16 | file[pos + 2] << 8 | file[pos + 3];
        if (std::memcmp(&file[pos + 4], type, 4) == 0) return pos;
        pos += 12 + length;
    }
    ADD_FAILURE() << "no chunk " << type;
    // Returns the offset of the first chunk so that callers still get a usable position after the
    // failure has been recorded.
    return 8;
}

void putBe32(Bytes& file, size_t pos, uint32_t v)
{
    for (int i = 0; i < 4; ++i) file[pos + i] = static_cast<BYTE>(v >> (24 - 8 * i));
}

// Needed after changing chunk contents; otherwise the reader would stop at the CRC and never reach
// the check that the case is about. The length field must still be correct, because it locates the
// CRC.
void fixCrc(Bytes& file, size_t chunk)
{
    size_t length = static_cast<size_t>(file[chunk]) << 24 | file[chunk + 1] << 16 | file[chunk + 2] << 8 | file[chunk + 3];
    // The CRC covers the 4 type bytes and the data but not the length, hence the start at chunk +
    // 4 and the size length + 4.
    uLong crc = crc32(0, &file[chunk + 4], static_cast<uInt>(length + 4));
    putBe32(file, chunk + 8 + length, static_cast<uint32_t>(crc));
}

void setIhdr(Bytes& file, uint32_t width, uint32_t height)
{
    size_t ihdr = chunkAt(file, "IHDR");
    // Chunk data starts 8 bytes in: width at 8, height at 12, both big-endian.
    putBe32(file, ihdr + 8, width);
    putBe32(file, ihdr + 12, height);
    fixCrc(file, ihdr);
}

Bytes noisyRgb()
{
    PngFixture s = fixture(kRgb, 8, false, false, 64);
    s.height = 64;
    return pngtest::encodePng(s);
}

struct DamageCase {
    const char* name;
    // Changes the encoded bytes in place and may shorten them.
    void (*damage)(Bytes& file);
    const char* message; // expected in libpng's report on standard error
};

// The byte before IEND is the last CRC byte of the chunk in front of it, and IHDR + 21 is the
// first CRC byte after 13 data bytes. IEND has no data, so removing 12 bytes drops exactly that
// chunk.
const DamageCase kDamageCases[] = {
    {"IdatCrc", [](Bytes& f) { f[chunkAt(f, "IEND") - 1] ^= 0x40; }, "CRC error"},
    {"IhdrCrc", [](Bytes& f) { f[chunkAt(f, "IHDR") + 21] ^= 0x01; }, "CRC error"},
    {"TruncatedInIdat", [](Bytes& f) { f.resize(chunkAt(f, "IDAT") + 40); }, "MMIO read error"},
    {"TruncatedBeforeIend", [](Bytes& f) { f.erase(f.end() - 12, f.end()); }, "MMIO read error"},
    {"SevenByteSignature", [](Bytes& f) { f.resize(7); }, "MMIO read error"},
    {"NotPng", [](Bytes& f) { f[1] = 'Q'; }, "Not a PNG file"},
    {"ZlibInvalidBlockType",
     [](Bytes& f) {
         size_t idat = chunkAt(f, "IDAT");
         // The first two data bytes are the zlib header, so offset 10 is the first deflate byte.
         // In 0xFF the two block-type bits are 11, the reserved type.
         f[idat + 10] = 0xFF;
         fixCrc(f, idat);
     },
     "invalid block type"},
    {"ZlibBadHeader",
     [](Bytes& f) {
         size_t idat = chunkAt(f, "IDAT");
         // The low four bits of the first zlib byte name the method and must be 8 for deflate;
         // zero makes the header invalid.
         f[idat + 8] = 0x00;
         fixCrc(f, idat);
     },
     "incorrect header check"},
    {"BadBitDepth",
     [](Bytes& f) {
         size_t ihdr = chunkAt(f, "IHDR");
         // Offset 16 is the bit depth, after width and height. PNG allows 1, 2, 4, 8 and 16, so 3
         // must be refused.
         f[ihdr + 16] = 3;
         fixCrc(f, ihdr);
     },
     "bit depth"},
    {"ZeroHeight", [](Bytes& f) { setIhdr(f, 64, 0); }, "height"},
    {"WidthBeyondLimit", [](Bytes& f) { setIhdr(f, 0x7FFFFFFF, 64); }, "width"},
    {"HeightBeyondLimit", [](Bytes& f) { setIhdr(f, 64, 1000001); }, "height"},
    // 1000000 x 1000000 passes libpng's limits but would need a 3 TB bitmap.
    {"BitmapBeyondMemoryLimit", [](Bytes& f) { setIhdr(f, 1000000, 1000000); }, "Not enough memory"},
};

class PngDamaged : public ::testing::TestWithParam<DamageCase> {};

// libpng's error (GetParam().message) is the failure; nothing is printed.
TEST_P(PngDamaged, OpenFailsSilently)
{
    Bytes file = noisyRgb();
    GetParam().damage(file);
    MMIOINFO info{};
    ::testing::internal::CaptureStderr();
    HMMIO h = zvtest::openMemRead(file, kPng, &info);
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    // Runs only if a damaged file opened after all, so that the failing test does not leave the
    // handle open.
    if (h) mmioClose(h, 0);
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Files, PngDamaged, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// Holds the limit in the process environment for one scope. The destructor unsets it even when an
// ASSERT returns early, so later tests do not run with a tiny limit.
class ScopedPictureLimit {
public:
    explicit ScopedPictureLimit(const char* bytes) { setenv("ZARVEL_MAX_PICTURE_BYTES", bytes, 1); }
    ~ScopedPictureLimit() { unsetenv("ZARVEL_MAX_PICTURE_BYTES"); }
};

// The limit is inclusive: 768 bytes pass at 768 and fail at 767. It applies both to opening for
// read and to the header given for writing.
TEST(PngLimit, EnvironmentSetsTheLargestBitmap)
{
    PngFixture s = fixture(kRgb, 8, false, false, 16);
    s.height = 16; // 48 x 16 = 768 bitmap bytes
    Bytes file = pngtest::encodePng(s);
    Picture pic;
    {
        ScopedPictureLimit limit("768");
        EXPECT_TRUE(zvtest::readPicture(file, kPng, pic));
    }
    {
        ScopedPictureLimit limit("767");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(zvtest::openMemRead(file, kPng), nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        MMIMAGEHEADER header = zvtest::makeHeader(16, 16, 24);
        MMMEMFILE mem{};
        MMIOINFO info{};
        info.fccIOProc = kPng;
        info.cchBuffer = MMIO_MEMFILE;
        info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
        info.ulTranslate = kTranslateBoth;
        HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
        // Opening for write succeeds because the picture size is unknown until SETHEADER, which is
        // where the limit takes effect.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header), -1);
        EXPECT_EQ(mmioGetLastError(h), 6534u);
        // With the header refused there is no bitmap to fill, so the write fails and so does the
        // close below.
        EXPECT_EQ(mmioWrite(h, pic.bits.data(), 10), -1);
        EXPECT_EQ(static_cast<SHORT>(mmioClose(h, 0)), -1);
        std::free(mem.data);
    }
    // Text that is not a positive whole number must leave the default in force. If "12x" were read
    // as 12, this 768-byte picture would be refused.
    for (const char* ignored : {"0", "-5", "12x", ""}) {
        ScopedPictureLimit limit(ignored);
        EXPECT_TRUE(zvtest::readPicture(file, kPng, pic)) << "limit text '" << ignored << "'";
    }
}

// ---- writing ----

MMIMAGEHEADER headerWithPalette(ULONG cx, ULONG cy, USHORT bitCount)
{
    MMIMAGEHEADER h = zvtest::makeHeader(cx, cy, bitCount);
    // Every entry gets a different colour, including those beyond the bit count, so the round trip
    // can show that exactly the first 1 << bitCount entries are stored.
    for (unsigned k = 0; k < 256; ++k) h.bmiColors[k] = RGB2{BYTE(k * 5 + 1), BYTE(255 - k), BYTE(k * 9 + 3), 0};
    h.mmXDIBHeader.BMPInfoHeader2.cclrUsed = 16; // not what decides the PLTE size
    return h;
}

// Starts from zeroed bytes, which setPixel relies on and which keeps row padding equal to what
// reading returns. At (1, 1) the value is 8 * 0x10307 = 0x81838: red 0x08, green 0x18, blue 0x38
// at 24 bits, or index 8 at 4 bits.
Bytes patternBits(const MMIMAGEHEADER& h)
{
    const BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    Bytes bits(h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, 0);
    unsigned mask = b.cBitCount == 24 ? 0xFFFFFF : (1u << b.cBitCount) - 1;
    for (unsigned y = 0; y < b.cy; ++y)
        for (unsigned x = 0; x < b.cx; ++x) setPixel(bits, h, x, y, ((x * 5 + y * 3) * 0x10307u) & mask);
    return bits;
}

class PngWriteRoundTrip : public ::testing::TestWithParam<USHORT> {};

TEST_P(PngWriteRoundTrip, ReadsBackSamePixelsAndPalette)
{
    USHORT bitCount = GetParam();
    MMIMAGEHEADER header = headerWithPalette(13, 7, bitCount);
    Bytes bits = patternBits(header);
    // A value that no check here expects, so a result that was never filled in fails.
    LONG closeResult = -9;
    Bytes file = zvtest::writePicture(kPng, header, bits, &closeResult);
    ASSERT_EQ(closeResult, 0);

    pngtest::PngFacts facts = pngtest::inspectPng(file);
    EXPECT_EQ(facts.width, 13u);
    EXPECT_EQ(facts.height, 7u);
    EXPECT_EQ(facts.interlace, PNG_INTERLACE_NONE);
    EXPECT_EQ(facts.colorType, bitCount == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(facts.bitDepth, bitCount == 24 ? 8 : bitCount);
    // The palette size follows the bit count: 2, 16 or 256 entries, although cclrUsed is 16 in
    // every case.
    EXPECT_EQ(facts.paletteEntries, bitCount == 24 ? 0 : 1 << bitCount);

    Picture back;
    ASSERT_TRUE(zvtest::readPicture(file, kPng, back));
    EXPECT_EQ(bmpOf(back).cBitCount, bitCount);
    EXPECT_EQ(back.bits, bits);
    unsigned entries = bitCount == 24 ? 0 : 1u << bitCount;
    for (unsigned k = 0; k < 256; ++k) {
        // Entries past the stored palette must come back as zero even though the written header
        // had colours there.
        RGB2 want = k < entries ? header.bmiColors[k] : RGB2{0, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(&back.header.bmiColors[k], &want, sizeof want)) << "entry " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(BitCounts, PngWriteRoundTrip, ::testing::Values(1, 4, 8, 24),
                         [](const ::testing::TestParamInfo<USHORT>& i) { return std::to_string(i.param) + "bit"; });

// Owns a write handle on a memory file. The handle refers to mem, so mem must stay alive and in
// place until the handle is closed.
struct MemWriter {
    MMMEMFILE mem{};
    MMIOINFO info{};
    HMMIO h = nullptr;

    MemWriter()
    {
        info.fccIOProc = kPng;
        info.cchBuffer = MMIO_MEMFILE;
        info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
        info.ulTranslate = kTranslateBoth;
        h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    }
    ~MemWriter()
    {
        // Closes before freeing, because closing can still write to the memory file. After close()
        // the handle is null and is not closed twice.
        if (h) mmioClose(h, 0);
        std::free(mem.data);
    }
    // Takes the header by value so that the message gets a writable copy and the caller's header
    // stays as it was.
    MMRESULT setHeader(MMIMAGEHEADER header, MMPARAM length = sizeof(MMIMAGEHEADER))
    {
        return mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), length);
    }
    LONG close()
    {
        // The result is narrowed to a signed 16-bit value first, so that a failure compares equal
        // to -1.
        LONG r = static_cast<SHORT>(mmioClose(h, 0));
        h = nullptr;
        return r;
    }
    // Meant for use after close(), since output is still written during the close.
    Bytes bytes() const { return Bytes(mem.data, mem.data + mem.size); }
};

// The second header discards the first bitmap and its 100 bytes. Three 24-bit pixels take 9 bytes
// padded to 12, so two rows accept 24 bytes, and further data counts as 0 written, not as an
// error.
TEST(PngWrite, EverySetHeaderStartsANewBitmap)
{
    MemWriter w;
    ASSERT_NE(w.h, nullptr);
    MMIMAGEHEADER first = headerWithPalette(40, 30, 8);
    Bytes junk(100, 0xAB);
    ASSERT_EQ(w.setHeader(first), 1116);
    ASSERT_EQ(mmioWrite(w.h, junk.data(), 100), 100);

    MMIMAGEHEADER second = headerWithPalette(3, 2, 24);
    Bytes bits = patternBits(second);
    ASSERT_EQ(w.setHeader(second), 1116);
    EXPECT_EQ(mmioWrite(w.h, bits.data(), static_cast<LONG>(bits.size())), 24);
    EXPECT_EQ(mmioWrite(w.h, junk.data(), 10), 0); // nothing beyond the bitmap
    ASSERT_EQ(w.close(), 0);

    Picture back;
    ASSERT_TRUE(zvtest::readPicture(w.bytes(), kPng, back));
    EXPECT_EQ(bmpOf(back).cx, 3u);
    EXPECT_EQ(bmpOf(back).cBitCount, 24);
    EXPECT_EQ(back.bits, bits);
}

TEST(PngWrite, ShortDataGivesTwoAndZeroTopRows)
{
    for (USHORT bitCount : {8, 24}) {
        MMIMAGEHEADER header = headerWithPalette(13, 7, bitCount);
        Bytes bits = patternBits(header);
        ULONG stride = zvtest::strideOf(13, bitCount);
        // Four whole rows and 3 bytes of the fifth: 67 of 112 bytes at 8 bits, 163 of 280 at 24.
        // As rows run bottom up, the missing part is the top of the picture.
        Bytes partial(bits.begin(), bits.begin() + 4 * stride + 3);
        LONG closeResult = -9;
        Bytes file = zvtest::writePicture(kPng, header, partial, &closeResult);
        // Distinguishes an incomplete bitmap from success (0) and failure (-1); the file must
        // still be a readable PNG.
        EXPECT_EQ(closeResult, 2);

        Bytes expected = bits;
        std::fill(expected.begin() + static_cast<long>(partial.size()), expected.end(), 0);
        Picture back;
        ASSERT_TRUE(zvtest::readPicture(file, kPng, back));
        EXPECT_EQ(back.bits, expected) << bitCount << " bits";
    }
}

TEST(PngWrite, CloseWithoutHeaderFailsAndWritesNothing)
{
    MemWriter w;
    ASSERT_NE(w.h, nullptr);
    EXPECT_EQ(w.close(), -1);
    EXPECT_EQ(w.mem.size, 0u);
}

// ---- the inner file: keep-open, failing writes and close, forwarding ----

HMMIO g_innerHandle = nullptr;

// The fault storage, noting the handle of the inner file it opens.
MMRESULT recordingStorage(PVOID info, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    // Noted before the call is passed on. A test needs this handle to use the inner file after the
    // PNG handle is gone.
    if (msg == MMIOM_OPEN && info) g_innerHandle = static_cast<PMMIOINFO>(info)->hmmio;
    return testformat::faultStorageEntry(info, msg, l1, l2);
}

class PngInnerFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The storage is shared by all tests, so fault switches and data from an earlier test must
        // be cleared.
        testformat::storage() = testformat::Storage{};
        g_innerHandle = nullptr;
        mmioInstallIOProc(testformat::kFaultStorage, recordingStorage, MMIO_INSTALLPROC);
    }
    void TearDown() override { mmioInstallIOProc(testformat::kFaultStorage, nullptr, MMIO_REMOVEPROC); }

    // Opens a PNG whose bytes go to the fault storage. With a header it also writes the complete
    // bitmap and keeps it in bits for comparison; without one the handle has no picture yet.
    HMMIO openForWrite(const MMIMAGEHEADER* header = nullptr)
    {
        MMIOINFO info{};
        info.fccIOProc = kPng;
        // Selects the fault storage as the layer below the PNG procedure, which lets tests count
        // open handles and inject errors.
        info.fccChildIOProc = testformat::kFaultStorage;
        info.ulTranslate = kTranslateBoth;
        HMMIO h = mmioOpen(const_cast<char*>("picture.png"), &info, MMIO_WRITE | MMIO_CREATE);
        if (h && header) {
            MMIMAGEHEADER copy = *header;
            EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof copy), 1116);
            bits = patternBits(copy);
            EXPECT_EQ(mmioWrite(h, bits.data(), static_cast<LONG>(bits.size())), static_cast<LONG>(bits.size()));
        }
        return h;
    }

    const MMIMAGEHEADER header = headerWithPalette(13, 7, 4);
    Bytes bits;
};

TEST_F(PngInnerFile, KeepOpenBitLeavesInnerFileOpenAfterThePng)
{
    HMMIO h = openForWrite(&header);
    ASSERT_NE(h, nullptr);
    // MMIO_FHOPEN finishes the PNG but hands the inner file on, so one live handle remains and
    // this test has to close it.
    EXPECT_EQ(mmioClose(h, MMIO_FHOPEN), 0);
    EXPECT_EQ(testformat::storage().liveHandles(), 1);
    ASSERT_NE(g_innerHandle, nullptr);
    EXPECT_EQ(mmioWrite(g_innerHandle, "tail", 4), 4); // positioned after the PNG data
    Bytes written = testformat::storage().data;
    EXPECT_EQ(Bytes(written.end() - 4, written.end()), (Bytes{'t', 'a', 'i', 'l'}));
    // The four extra bytes are removed so that the PNG alone is read back.
    written.resize(written.size() - 4);
    Picture back;
    ASSERT_TRUE(zvtest::readPicture(written, kPng, back));
    EXPECT_EQ(back.bits, bits);
    mmioClose(g_innerHandle, 0);
    EXPECT_EQ(testformat::storage().liveHandles(), 0);
}

TEST_F(PngInnerFile, PlainCloseClosesInnerFile)
{
    HMMIO h = openForWrite(&header);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioClose(h, 0), 0);
    EXPECT_EQ(testformat::storage().liveHandles(), 0);
}

TEST_F(PngInnerFile, FailingWritesMakeCloseFail)
{
    HMMIO h = openForWrite(&header);
    ASSERT_NE(h, nullptr);
    // Set only after the bitmap was accepted, so the failure must come from writing the PNG during
    // the close.
    testformat::storage().failWrites = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<SHORT>(mmioClose(h, 0)), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The inner file must be closed even when writing to it failed.
    EXPECT_EQ(testformat::storage().liveHandles(), 0);
}

TEST_F(PngInnerFile, FailingInnerCloseIsTheCloseResult)
{
    HMMIO h = openForWrite(&header);
    ASSERT_NE(h, nullptr);
    testformat::storage().closeResult = 7;
    // The inner result is returned as it is, and the PNG data was complete before that close was
    // attempted.
    EXPECT_EQ(mmioClose(h, 0), 7);
    Picture back;
    ASSERT_TRUE(zvtest::readPicture(testformat::storage().data, kPng, back));
}

TEST_F(PngInnerFile, UnknownMessagesReachInnerFileUnchanged)
{
    HMMIO h = openForWrite();
    ASSERT_NE(h, nullptr);
    testformat::storage().otherResult = 1234;
    EXPECT_EQ(mmioSendMessage(h, 0x0E50, 1, 2), 1234);
    testformat::storage().otherResult = 0;
    testformat::storage().otherError = 99;
    EXPECT_EQ(mmioSendMessage(h, 0x0E50, 1, 2), 0);
    EXPECT_EQ(mmioGetLastError(h), 0u); // the inner error code is not copied
    mmioClose(h, 0);
}

// ---- message rules ----

TEST(PngMessages, FormatNameAndInformationAreBuiltIn)
{
    PMMIOPROC proc = pngEntry();
    ASSERT_NE(proc, nullptr);
    char buffer[8];
    // The filler shows how far the procedure wrote; any byte beyond the returned count must still
    // be '#'.
    std::memset(buffer, '#', sizeof buffer);
    // The count includes the terminating zero. A shorter buffer gets a cut-off name without a
    // terminator, as the next call shows.
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<MMPARAM>(buffer), sizeof buffer), 4);
    EXPECT_EQ(0, std::memcmp(buffer, "PNG\0####", 8));
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<MMPARAM>(buffer), 2), 2);
    EXPECT_EQ(0, std::memcmp(buffer, "PN######", 8));
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<MMPARAM>(buffer), 0), 0);

    MMFORMATINFO fi{};
    ASSERT_EQ(proc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0), 0);
    EXPECT_EQ(fi.ulStructLen, 40u);
    // The four characters 'P', 'N', 'G', ' ' with the first in the lowest byte.
    EXPECT_EQ(fi.fccIOProc, 0x20474E50u);
    EXPECT_EQ(fi.ulIOProcType, MMIO_IOPROC_FILEFORMAT);
    EXPECT_EQ(fi.ulMediaType, MMIO_MEDIATYPE_IMAGE);
    EXPECT_EQ(fi.ulFlags, 0x43u);
    EXPECT_STREQ(fi.szDefaultFormatExt, "PNG");
    EXPECT_EQ(fi.ulCodePage, 437u);
    EXPECT_EQ(fi.ulLanguage, 9u);
    EXPECT_EQ(fi.lNameLength, 4);
}

TEST(PngMessages, IdentificationReadsEightBytesQuietly)
{
    PMMIOPROC proc = pngEntry();
    ASSERT_NE(proc, nullptr);
    Bytes good = pngtest::encodePng(fixture(kGrey, 8));
    Bytes seven(good.begin(), good.begin() + 7);
    Bytes damaged = good;
    // Byte 4 of the PNG signature is a carriage return; a line feed there is the kind of damage
    // that text conversion causes.
    damaged[4] = 0x0A;
    struct {
        const Bytes* file;
        MMRESULT result;
    } cases[] = {{&good, 0}, {&seven, -1}, {&damaged, -1}};
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        // FOURCC_MEM opens the raw bytes, so the PNG procedure sees an ordinary file and not one
        // already decoded.
        MMIOINFO info = zvtest::memReadInfo(*c.file, FOURCC_MEM);
        HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(proc(nullptr, MMIOM_IDENTIFYFILE, 0, reinterpret_cast<MMPARAM>(h)), c.result);
        if (c.result == 0) {
            // A match leaves the file just after the signature; it is not rewound to the start.
            EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 8);
        }
        mmioClose(h, 0);
    }
    EXPECT_EQ(proc(nullptr, MMIOM_IDENTIFYFILE, 0, 0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    FOURCC found = 0;
    MMIOINFO info = zvtest::memReadInfo(good, 0);
    EXPECT_EQ(mmioIdentifyFile(nullptr, &info, &found), 0u);
    EXPECT_EQ(found, kPng);
}

// Runs the same messages with no MMIOINFO and with one that was never opened. Both must be
// answered without touching any picture state.
TEST(PngMessages, WithoutInstanceNothingRuns)
{
    PMMIOPROC proc = pngEntry();
    ASSERT_NE(proc, nullptr);
    LONG count = 0;
    MMIOINFO empty{};
    for (PMMIOINFO info : {static_cast<PMMIOINFO>(nullptr), &empty}) {
        EXPECT_EQ(proc(info, MMIOM_READ, reinterpret_cast<MMPARAM>(&count), 4), -1);
        EXPECT_EQ(proc(info, MMIOM_SEEK, 0, SEEK_SET), -1);
        EXPECT_EQ(proc(info, MMIOM_WRITE, reinterpret_cast<MMPARAM>(&count), 4), -1);
        EXPECT_EQ(proc(info, MMIOM_CLOSE, 0, 0), -1);
        EXPECT_EQ(proc(info, MMIOM_SETHEADER, 0, 1116), 0);
        // GETHEADER answers 0 without an MMIOINFO, -1 with one but no instance.
        EXPECT_EQ(proc(info, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&count), 1116), info ? -1 : 0);
        EXPECT_EQ(proc(info, MMIOM_QUERYIMAGECOUNT, reinterpret_cast<MMPARAM>(&count), 0), -1);
        EXPECT_EQ(proc(info, 0x0E50, 0, 0), -1);
    }
    EXPECT_EQ(empty.ulErrorRet, static_cast<ULONG>(-2)); // from the unknown message
}

TEST(PngMessages, SetHeaderChecksInOrder)
{
    MemWriter w;
    ASSERT_NE(w.h, nullptr);
    // This is the open handle's own information block, so changing ulTranslate through it affects
    // the next message.
    PMMIOINFO info = mmioGetInfo(w.h);
    MMIMAGEHEADER good = headerWithPalette(4, 4, 8);
    auto withBits = [&](USHORT bits, USHORT planes, ULONG compression) {
        MMIMAGEHEADER h = good;
        h.mmXDIBHeader.BMPInfoHeader2.cBitCount = bits;
        h.mmXDIBHeader.BMPInfoHeader2.cPlanes = planes;
        h.mmXDIBHeader.BMPInfoHeader2.ulCompression = compression;
        return h;
    };
    EXPECT_EQ(mmioWrite(w.h, "x", 1), -1); // no header yet
    EXPECT_EQ(mmioSendMessage(w.h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&good), 1116), 0);

    // The cases fix the order of checks: missing data translation gives 0 without a code, then a
    // null header gives 6524 even if the length is wrong, and only then does a length other than
    // 1116 give 6510.
    struct {
        const char* what;
        ULONG translate;
        const MMIMAGEHEADER* header;
        MMPARAM length;
        MMRESULT result;
        ULONG error;
    } cases[] = {
        {"header translation is not what counts", MMIO_TRANSLATEDATA, &good, 1116, 1116, 0},
        {"no data translation", MMIO_TRANSLATEHEADER, &good, 1116, 0, 0},
        {"no header", kTranslateBoth, nullptr, 1116, 0, 6524},
        {"short length before the format", kTranslateBoth, nullptr, 1115, 0, 6524},
        {"length", kTranslateBoth, &good, 1115, 0, 6510},
        {"length first", kTranslateBoth, &good, 1117, 0, 6510},
    };
    for (const auto& c : cases) {
        info->ulTranslate = c.translate;
        // Cleared before each case so that a code left by the previous one cannot pass as the new
        // result.
        info->ulErrorRet = 0;
        EXPECT_EQ(mmioSendMessage(w.h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(c.header), c.length), c.result) << c.what;
        EXPECT_EQ(info->ulErrorRet, c.error) << c.what;
    }
    info->ulTranslate = kTranslateBoth;
    // Starting from an accepted 8-bit header, each entry breaks one rule: bit counts 16, 32 and 2,
    // two planes, and a nonzero compression.
    MMIMAGEHEADER rejected[] = {withBits(16, 1, 0), withBits(32, 1, 0), withBits(2, 1, 0), withBits(8, 2, 0),
                                withBits(8, 1, 1)};
    for (MMIMAGEHEADER& h : rejected) {
        info->ulErrorRet = 0;
        EXPECT_EQ(w.setHeader(h), 0);
        EXPECT_EQ(info->ulErrorRet, 6524u);
    }
    EXPECT_EQ(mmioSendMessage(w.h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&good), 1116), 0);
    EXPECT_EQ(info->ulErrorRet, 6524u); // unchanged: a write instance answers 0 without a code
}

// Writing messages fail on a read handle without harming it: the image count is still answered and
// the close succeeds.
TEST(PngMessages, ReadInstanceRefusesWriting)
{
    Bytes file = pngtest::encodePng(fixture(kGrey, 8));
    HMMIO h = zvtest::openMemRead(file, kPng);
    ASSERT_NE(h, nullptr);
    MMIMAGEHEADER header = headerWithPalette(4, 4, 8);
    LONG count = 0;
    EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header), 0);
    EXPECT_EQ(mmioWrite(h, "x", 1), -1);
    EXPECT_EQ(mmioSendMessage(h, MMIOM_QUERYIMAGECOUNT, reinterpret_cast<MMPARAM>(&count), 0), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(mmioSendMessage(h, 0x0E50, 0, 0), -1);
    EXPECT_EQ(mmioGetLastError(h), static_cast<ULONG>(-2));
    EXPECT_EQ(mmioClose(h, 0), 0);
}

// ---- fuzz seeds: small PNGs of each colour type ----

struct Seed {
    const char* name;
    PngFixture fixture;
};

// Nine pixels keep the seeds short while rows of 1, 2 and 4 bits still end inside a byte.
PngFixture small(PngFixture s)
{
    s.width = 9;
    s.height = 9;
    return s;
}

const Seed kSeeds[] = {
    {"png-palette1", small(fixture(kPal, 1))},
    {"png-palette2-interlaced", small(fixture(kPal, 2, false, true))},
    {"png-palette8", small(fixture(kPal, 8))},
    {"png-grey4", small(fixture(kGrey, 4))},
    {"png-grey16", small(fixture(kGrey, 16))},
    {"png-greyalpha8-bkgd", small(fixture(kGA, 8, true))},
    {"png-rgb8", small(fixture(kRgb, 8))},
    {"png-rgb16-interlaced", small(fixture(kRgb, 16, false, true))},
    {"png-rgba8-bkgd", small(fixture(kRgba, 8, true))},
    {"png-rgba16", small(fixture(kRgba, 16))},
};

// ZV_PNG_WRITE_SEEDS=1 (re)writes the corpus files from the fixtures; every
// run checks that each seed is there and opens.
TEST(PngFuzzSeeds, CorpusHoldsOneOpeningFilePerColourType)
{
    std::filesystem::path dir = std::filesystem::path(ZV_SOURCE_DIR) / "fuzz" / "corpus";
    // Only the presence of the variable counts; any value turns rewriting on.
    bool rewrite = std::getenv("ZV_PNG_WRITE_SEEDS") != nullptr;
    for (const Seed& seed : kSeeds) {
        Bytes made = pngtest::encodePng(seed.fixture);
        std::filesystem::path path = dir / seed.name;
        if (rewrite) {
            std::filesystem::create_directories(dir);
            // The temporary stream closes at the end of this statement, so the data is on disk
            // before the file is opened for reading below.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
        }
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. The stored
        // bytes only have to open; they are not compared with the freshly encoded ones.
        Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(stored.empty()) << path;
        Picture pic;
        EXPECT_TRUE(zvtest::readPicture(stored, kPng, pic)) << path;
    }
}

} // namespace
