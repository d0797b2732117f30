// The picture library: header first (peek, or OPEN where a library does not
// answer it), limits before the decoding OPEN, one decode per picture,
// texts, fitting to a writer, errors that carry the reason.
#include "mmio_helpers.h"
#include "peekformat.h"

#include <zarvel/picture.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zvtest::Bytes;

using peekformat::counts;
using peekformat::kPeek;
using peekformat::makeFile;

// Each test gets the counting format installed under kPeek and loses it again afterwards, because
// the IOProc table belongs to the process and not to the fixture. The handler and the tests meet
// in the global counts, so SetUp clears that too. ZARVEL_MAX_PICTURE_BYTES is removed so that a
// value set in the caller's shell cannot change the limits under test.
class PictureLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        mmioInstallIOProc(kPeek, peekformat::entry, MMIO_INSTALLPROC);
        counts = peekformat::Counts{};
        unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    }
    void TearDown() override { mmioInstallIOProc(kPeek, nullptr, MMIO_REMOVEPROC); }
    static zarvel::Bytes bytesOf(const Bytes& b) { return {b.data(), b.size()}; }
};

TEST_F(PictureLibrary, HeaderFirstAndOneDecode)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "library answers peek" : "OPEN fallback");
        // The reset replaces the whole struct, answersPeek included, so the switch for this pass
        // has to be set after it.
        counts = peekformat::Counts{};
        counts.answersPeek = answers;
        // Five 8-bit pixels take 5 bytes, padded to 8, and three rows of 8 make the 24 bytes
        // expected as bitmapBytes below.
        Bytes file = makeFile(5, 3, 8, 8 * 3);
        zarvel::Reader r = zarvel::Reader::open(bytesOf(file));
        EXPECT_EQ(r.info().format, kPeek);
        EXPECT_EQ(r.info().width, 5u);
        EXPECT_EQ(r.info().height, 3u);
        EXPECT_EQ(r.info().bitmapBytes, 24u);
        EXPECT_EQ(r.info().palette.size(), 256u);
        // With peek answered, the header costs no OPEN. In the fallback the OPEN that supplies the
        // header has already happened here, while no pixel has been read in either case.
        EXPECT_EQ(counts.opens, answers ? 0 : 1);
        EXPECT_EQ(counts.reads, 0);
        if (answers) {
            ASSERT_EQ(r.info().texts.size(), 1u);
            EXPECT_EQ(r.info().texts[0].value, "peeked");
        }
        zarvel::Picture pic = r.read();
        // Both ways end at one OPEN: the peeking reader makes its first one now, and the fallback
        // reader goes on with the one it made for the header.
        EXPECT_EQ(counts.opens, 1);
        // 15 is 5 x 3, so the three padding bytes of each stored row are gone from the picture.
        EXPECT_EQ(pic.pixels.size(), 15u);
        EXPECT_EQ(pic.pixels[0], 0x11);
        EXPECT_FALSE(pic.damaged());
        // A Reader gives its picture once; a caller who wants it again has to open a new Reader.
        EXPECT_THROW(r.read(), zarvel::Error);
        EXPECT_EQ(counts.openFlags & MMIO_ZV_SALVAGE, 0u);
    }
    zarvel::ReadOptions salvage;
    salvage.salvage = true;
    // The picture itself is not looked at. What counts is that the option reaches the handler as a
    // flag of OPEN, which the loop above showed to be absent by default.
    zarvel::read(bytesOf(makeFile(2, 2, 24, 16)), salvage);
    EXPECT_NE(counts.openFlags & MMIO_ZV_SALVAGE, 0u);
}

TEST_F(PictureLibrary, LimitRefusedBeforeTheDecodingOpen)
{
    // A row is 18000 x 3 = 54000 bytes, already a multiple of 4, and 18000 rows make 972000000
    // bytes. Divided by 1048576 that is 926.97, told as 927 MiB.
    Bytes bomb = makeFile(18000, 18000, 24, 0);
    zarvel::ReadOptions options;
    options.limits = zarvel::Limits::forViewer();
    try {
        zarvel::Reader::open(bytesOf(bomb), options);
        FAIL() << "opened";
    } catch (const zarvel::Error& e) {
        EXPECT_STREQ(e.what(), "18000 x 18000 needs 927 MiB, above the limit of 256 MiB "
                               "(ZARVEL_MAX_PICTURE_BYTES)");
    }
    // The refusal has to come from the peeked header alone, since a decoding OPEN may already
    // allocate for the full bitmap.
    EXPECT_EQ(counts.opens, 0);
    // Peeking has no limit: the size of a picture over it can still be shown.
    EXPECT_EQ(zarvel::peek(bytesOf(bomb)).bitmapBytes, 972000000u);
    EXPECT_EQ(counts.opens, 0);
}

TEST_F(PictureLibrary, LimitsFromTheEnvironment)
{
    // Unset, the two presets differ: 1 GiB for a converter and 256 MiB for a viewer. A value that
    // is set replaces both, and one above 0x7FFFFFFF is lowered to it.
    struct Case {
        const char* value;
        uint64_t converter, viewer;
    } cases[] = {
        {nullptr, 1ULL << 30, 256ULL << 20},
        {"1000", 1000, 1000},
        {"99999999999", 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("ZARVEL_MAX_PICTURE_BYTES", c.value, 1);
        else unsetenv("ZARVEL_MAX_PICTURE_BYTES");
        EXPECT_EQ(zarvel::Limits::forConverter().maxBitmapBytes, c.converter) << (c.value ? c.value : "unset");
        EXPECT_EQ(zarvel::Limits::forViewer().maxBitmapBytes, c.viewer) << (c.value ? c.value : "unset");
    }
    // A value that is no byte count is refused, naming the variable and
    // what it takes, never taken as no limit or the default.
    for (const char* bad : {"0", "-1", "1e99", "garbage", "", "5x", "0x10", "18446744073709551616", " 5", "+5"}) {
        // Several of these would pass a plain strtoull: it skips the space in " 5", takes the sign
        // in "+5" and "-1", and stops quietly at the x of "5x". 18446744073709551616 is 2 to the
        // 64th, one more than a uint64_t holds.
        setenv("ZARVEL_MAX_PICTURE_BYTES", bad, 1);
        // The presets are called through pointers so that both meet each bad value; neither may
        // fall back to its own default.
        for (auto limits : {&zarvel::Limits::forConverter, &zarvel::Limits::forViewer}) {
            try {
                limits();
                ADD_FAILURE() << "accepted '" << bad << "'";
            } catch (const zarvel::Error& e) {
                EXPECT_EQ(e.what(), "ZARVEL_MAX_PICTURE_BYTES is '" + std::string(bad) +
                                        "': it takes a whole number of bytes, 1 or more (above 2147483647 counts "
                                        "as 2147483647)");
            }
        }
    }
    // Tests outside this fixture run in the same process and do not clear the variable themselves.
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

TEST(PictureSizes, AreToldInBinaryUnitsForPeople)
{
    // One decimal is kept and a zero one dropped: 4300 / 1024 = 4.199 gives 4.2 KiB. 1073741823 is
    // one byte short of 1 GiB and would round to 1024 MiB, so it moves up a unit. TiB is the last
    // unit, which leaves 2 to the 50th as 1024 TiB.
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},           {1, "1 byte"},         {1023, "1023 bytes"},     {1024, "1 KiB"},
        {4300, "4.2 KiB"},        {268435456, "256 MiB"}, {972000000, "927 MiB"},  {1073741823, "1 GiB"},
        {1200000000, "1.1 GiB"},  {0x7FFFFFFF, "2 GiB"},  {1ULL << 50, "1024 TiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(zarvel::humanBytes(c.bytes), c.text) << c.bytes;
}

TEST_F(PictureLibrary, FailuresCarryTheirReason)
{
    // The three files fail at different points: no format recognises the first, the second has a
    // width of zero, and the third needs 210000 bytes a row x 70000 rows, about 14.7 billion,
    // which is past what the bitmap size can express. That last one is told as such and not as a
    // limit the user could raise.
    struct Case {
        Bytes file;
        const char* reason;
    } cases[] = {
        {Bytes{'n', 'o', 'p', 'e'}, "not a picture in any installed format"},
        {makeFile(0, 3, 8, 0), "picture of 0x3 pixels"},
        {makeFile(70000, 70000, 24, 0), "bitmap larger than 2 GiB"},
    };
    for (const Case& c : cases) {
        try {
            zarvel::Reader::open(bytesOf(c.file));
            ADD_FAILURE() << "opened: " << c.reason;
        } catch (const zarvel::Error& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
    try {
        zarvel::readFile("/nonexistent/x.mag");
        ADD_FAILURE() << "read a missing file";
    } catch (const zarvel::Error& e) {
        // The system's error number is kept beside the message, so a host can tell a missing file
        // from a bad one without parsing text.
        EXPECT_EQ(e.systemError(), ENOENT);
    }
}

// Without a reducer a palette-only writer gets the picture's own colours in
// order of first use from the top row (4 bits for 16 or fewer), or, when it
// has more than asked, an error that says so; a picture the writer takes
// passes untouched.
TEST_F(PictureLibrary, FittingWithoutAReducer)
{
    FOURCC mag = zarvel::formatByName("mag");
    ASSERT_NE(mag, 0u);
    // Takes pixels as R, G, B bytes from the top row down. The text is there so that fitting can
    // be seen to carry texts over to the new picture.
    auto rgbPicture = [](uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels) {
        zarvel::Picture pic;
        pic.info.width = w;
        pic.info.height = h;
        pic.info.bitCount = 24;
        pic.layout = zarvel::Layout::Rgb;
        pic.pixels.assign(pixels.begin(), pixels.end());
        pic.info.texts = {{"Comment", "kept", ZVTEXT_CP_SJIS}};
        return pic;
    };
    std::vector<uint8_t> grey(17 * 3); // 17 distinct colours on one row, the last one first
    // Pixel i is the grey 16 - i, so the row runs 16, 15, down to 0. First-use order is then the
    // reverse of sorted order, and a palette built by sorting would not match. 17 is also the
    // smallest number of colours that 4 bits cannot index.
    for (size_t i = 0; i < 17; ++i) grey[3 * i] = grey[3 * i + 1] = grey[3 * i + 2] = uint8_t(16 - i);
    struct Case {
        const char* name;
        zarvel::Picture pic;
        unsigned colours;
        unsigned bits;                      // 0: refused
        std::vector<zarvel::Colour> palette; // its first entries
        std::vector<uint8_t> pixels;         // its first pixels
    };
    // In "top row first" the colour 9,9,9 fills rows 0 and 2 and 1,2,3 row 1, so the indices are
    // 0, 1, 0. A scan from the bottom row would agree there, but the 17 greys also fix the order
    // along a row.
    const Case cases[] = {
        {"one colour", rgbPicture(2, 2, std::vector<uint8_t>(12, 200)), 256, 4, {{200, 200, 200}}, {0, 0, 0, 0}},
        {"top row first", rgbPicture(1, 3, {9, 9, 9, 1, 2, 3, 9, 9, 9}), 256, 4, {{9, 9, 9}, {1, 2, 3}}, {0, 1, 0}},
        {"17 colours, 8 bits", rgbPicture(17, 1, grey), 256, 8, {{16, 16, 16}, {15, 15, 15}}, {0, 1, 2}},
        {"more than asked", rgbPicture(17, 1, grey), 16, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zarvel::FitOptions options;
        options.reduce.colours = c.colours;
        if (!c.bits) {
            try {
                zarvel::fit(mag, c.pic, options);
                ADD_FAILURE() << "fitted more colours than asked without a reducer";
            } catch (const zarvel::Error& e) {
                // The message must tell both how many colours were allowed and why nothing was
                // done about it, as the user can change the first but not the build.
                EXPECT_NE(std::string(e.what()).find("at most 16 colours"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("built without colour reduction"), std::string::npos) << e.what();
            }
            continue;
        }
        zarvel::Picture fitted = zarvel::fit(mag, c.pic, options);
        EXPECT_EQ(fitted.layout, zarvel::Layout::Indexed);
        EXPECT_EQ(fitted.info.bitCount, c.bits);
        EXPECT_EQ(fitted.info.colours, fitted.info.palette.size());
        // The case lists the first entries alone, so the size is asserted first; otherwise
        // std::equal could run past the end of the fitted palette.
        ASSERT_GE(fitted.info.palette.size(), c.palette.size());
        EXPECT_TRUE(std::equal(c.palette.begin(), c.palette.end(), fitted.info.palette.begin()));
        // Indexed pixels take one byte each, also when bitCount is 4; packing two into a byte is
        // left to the stored bitmap.
        ASSERT_EQ(fitted.pixels.size(), size_t(c.pic.info.width) * c.pic.info.height);
        EXPECT_TRUE(std::equal(c.pixels.begin(), c.pixels.end(), fitted.pixels.begin()));
        ASSERT_EQ(fitted.info.texts.size(), 1u);
        EXPECT_EQ(fitted.info.texts[0].value, "kept");
        std::vector<uint8_t> file = zarvel::write(mag, fitted);
        zarvel::Picture back = zarvel::read(zarvel::Bytes{file.data(), file.size()}, mag);
        // Fitting must lose nothing here: after a write and a read in the palette format,
        // expanding the indices has to give back the original RGB bytes.
        EXPECT_EQ(zarvel::convert(back, zarvel::Layout::Rgb).pixels, c.pic.pixels);
    }
    // The four values are indices this time. The helper fills in the common fields, and the depth,
    // layout and palette are then replaced to make a picture the writer accepts as it is.
    zarvel::Picture indexed = rgbPicture(2, 2, {0, 1, 1, 0});
    indexed.info.bitCount = 8;
    indexed.layout = zarvel::Layout::Indexed;
    indexed.info.palette = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(zarvel::fit(mag, indexed).pixels, indexed.pixels);
}

// RGBA straight from READ's bitmap: rows bottom-up and padded to 4 bytes,
// packed indices most significant bits first, B, G, R triplets; an index
// past a short palette shows its last entry; a caller's stride is kept.
TEST(PictureRgba, FromEachBitmapKind)
{
    // Builds what READ would deliver, with the rows given in stored order. Palette entry i is B =
    // 10i, G = 10i + 1, R = 10i + 2, cut to a byte, so swapped channels or a wrong index show up.
    // The rows are taken at whatever length they come, which the failing cases at the end rely on.
    auto bitmapOf = [](unsigned bits, unsigned colours, std::vector<BYTE> rows, ULONG width = 3, ULONG height = 2) {
        zarvel::Picture bmp;
        bmp.layout = zarvel::Layout::Mmio;
        BITMAPINFOHEADER2& b = bmp.header.mmXDIBHeader.BMPInfoHeader2;
        b.cx = width;
        b.cy = height;
        b.cBitCount = static_cast<USHORT>(bits);
        b.cclrUsed = colours;
        for (unsigned i = 0; i < colours; ++i) bmp.header.bmiColors[i] = {BYTE(10 * i), BYTE(10 * i + 1), BYTE(10 * i + 2), 0};
        bmp.info = zarvel::headerInfo(bmp.header, 0);
        bmp.pixels.assign(rows.begin(), rows.end());
        return bmp;
    };
    auto px = [](BYTE r, BYTE g, BYTE b) { return std::vector<uint8_t>{r, g, b, 255}; };
    // The same entry as the converter should output it, in R, G, B order and opaque. The casts
    // wrap as those in bitmapOf do: for i = 26, 260 becomes 4.
    auto entry = [&](unsigned i) { return px(BYTE(10 * i + 2), BYTE(10 * i + 1), BYTE(10 * i)); };
    struct Case {
        const char* name;
        zarvel::Picture bmp;
        std::vector<std::vector<uint8_t>> top, bottom; // pixels of the top and the bottom row
    };
    // The second stored row is the top one. In 1-bit, 0xA0 is 1010 0000 and gives 1, 0, 1. In
    // 4-bit, 0x9F 0x20 gives 9, 15, 2 against three colours, so the first two fall back to entry 2
    // and the whole row looks alike.
    const Case cases[] = {
        {"1-bit", bitmapOf(1, 2, {0x40, 0, 0, 0, 0xA0, 0, 0, 0}), {entry(1), entry(0), entry(1)}, {entry(0), entry(1), entry(0)}},
        {"4-bit, index past the palette", bitmapOf(4, 3, {0x12, 0x00, 0, 0, 0x9F, 0x20, 0, 0}),
         {entry(2), entry(2), entry(2)}, {entry(1), entry(2), entry(0)}},
        {"8-bit", bitmapOf(8, 256, {7, 8, 9, 0, 1, 2, 3, 0}), {entry(1), entry(2), entry(3)}, {entry(7), entry(8), entry(9)}},
        {"24-bit", bitmapOf(24, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0}),
         {px(13, 12, 11), px(16, 15, 14), px(19, 18, 17)}, {px(3, 2, 1), px(6, 5, 4), px(9, 8, 7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t stride = 3 * 4 + 5; // a host's padded rows, the padding left alone
        std::vector<uint8_t> out(2 * stride, 0xEE);
        zarvel::convertInto(c.bmp, zarvel::Layout::Rgba, out.data(), stride);
        for (int row = 0; row < 2; ++row) {
            std::vector<uint8_t> want;
            for (const auto& p : row ? c.bottom : c.top) want.insert(want.end(), p.begin(), p.end());
            // The 5 bytes after the 12 of pixels must still hold the fill value: they belong to
            // the host.
            want.insert(want.end(), 5, 0xEE);
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + row * stride, out.begin() + (row + 1) * stride), want) << row;
        }
    }
    std::vector<uint8_t> out(64);
    for (unsigned bits : {8u, 4u}) { // rows longer than the pixels a step takes, and their tails
        SCOPED_TRACE(bits);
        const unsigned width = 19;
        // 7 and 16 share no factor, so sixteen neighbouring pixels use all sixteen indices, and a
        // step that mixes up its lanes cannot pass by chance.
        auto index = [](unsigned x) { return BYTE((x * 7 + 3) % 16); };
        std::vector<BYTE> row(zvtest::strideOf(width, USHORT(bits)), 0);
        // Two 4-bit pixels share byte x / 2, the even one in the high half, hence the shift by 4
        // and the |=. With 8 bits the byte is x itself and the shift is 0.
        for (unsigned x = 0; x < width; ++x)
            row[x * bits / 8] |= BYTE(index(x) << (bits == 8 ? 0 : x % 2 ? 0 : 4));
        std::vector<uint8_t> wide(width * 4);
        zarvel::convertInto(bitmapOf(bits, 1u << bits, row, width, 1), zarvel::Layout::Rgba, wide.data(), wide.size());
        for (unsigned x = 0; x < width; ++x)
            EXPECT_EQ(std::vector<uint8_t>(wide.begin() + 4 * x, wide.begin() + 4 * x + 4), entry(index(x))) << x;
    }
    // Two padded rows of 4 bytes need 8, and 5 are there. Conversion has to refuse this before it
    // reads past the end of the pixels.
    zarvel::Picture shortBits = bitmapOf(8, 256, {1, 2, 3, 0, 4});
    EXPECT_THROW(zarvel::convertInto(shortBits, zarvel::Layout::Rgba, out.data(), 12), zarvel::Error);
    // The bitmap is complete, but a stride of 11 is one byte below the 3 x 4 that a row of RGBA
    // takes, so rows would overlap.
    zarvel::Picture eight = bitmapOf(8, 256, std::vector<BYTE>(8));
    EXPECT_THROW(zarvel::convertInto(eight, zarvel::Layout::Rgba, out.data(), 11), zarvel::Error);
    // 16 bytes are two full rows of 16-bit pixels (6 padded to 8) and the stride fits, so the
    // depth is the one thing left to refuse.
    zarvel::Picture sixteen = bitmapOf(16, 0, std::vector<BYTE>(16));
    EXPECT_THROW(zarvel::convertInto(sixteen, zarvel::Layout::Rgba, out.data(), 12), zarvel::Error);
}

} // namespace

namespace {

// Each layout read from a file whose bitmap READ delivers in several slices
// (1000 x 300 24-bit, 880 kB) equals the Mmio read converted, and readInto
// fills a host's padded rows with the same pixels.
TEST(PictureLayouts, EveryLayoutReadsTheSamePixels)
{
    FOURCC png = zarvel::formatByName("png");
    ASSERT_NE(png, 0u);
    zarvel::Picture made;
    made.layout = zarvel::Layout::Rgb;
    made.info.width = 1000;
    made.info.height = 300;
    made.info.bitCount = 24;
    made.pixels.resize(1000 * 300 * 3);
    // Neighbouring bytes differ by 2 or 3, so a slice put back a few bytes off, or two swapped
    // channels, changes the result.
    for (size_t i = 0; i < made.pixels.size(); ++i) made.pixels[i] = static_cast<uint8_t>(i * 7 / 3);
    std::vector<uint8_t> file = zarvel::write(png, made);
    auto readAs = [&](zarvel::Layout layout) {
        zarvel::ReadOptions options;
        options.layout = layout;
        return zarvel::read(zarvel::Bytes{file.data(), file.size()}, options);
    };
    // The reference for the other layouts: converting this bitmap in one go must match what
    // reading straight into a layout produces.
    zarvel::Picture bitmap = readAs(zarvel::Layout::Mmio);
    EXPECT_EQ(readAs(zarvel::Layout::Indexed).layout, zarvel::Layout::Rgb); // direct colour has no indices
    EXPECT_EQ(readAs(zarvel::Layout::Rgb).pixels, made.pixels);
    for (zarvel::Layout layout : {zarvel::Layout::Rgb, zarvel::Layout::Rgba}) {
        zarvel::Picture read = readAs(layout);
        EXPECT_EQ(read.pixels, zarvel::convert(bitmap, layout).pixels);
        // Strides of 3009 and 4009 are no multiple of 4, so code that assumes aligned rows in the
        // host's buffer would go wrong.
        const size_t row = 1000 * (layout == zarvel::Layout::Rgba ? 4 : 3), stride = row + 9;
        std::vector<uint8_t> host(stride * 300, 0xEE);
        // A new Reader is opened for each layout, as one Reader decodes once.
        zarvel::Reader::open(zarvel::Bytes{file.data(), file.size()}).readInto(layout, host.data(), stride);
        for (size_t y = 0; y < 300; ++y) {
            ASSERT_TRUE(std::equal(host.begin() + y * stride, host.begin() + y * stride + row, read.pixels.begin() + y * row)) << y;
            EXPECT_EQ(host[y * stride + row], 0xEE) << y;
        }
    }
    // The way back: rows flipped, channels swapped to B, G, R, and byte for byte what READ
    // delivered.
    EXPECT_EQ(zarvel::convert(readAs(zarvel::Layout::Rgb), zarvel::Layout::Mmio).pixels, bitmap.pixels);
    // The destination is null and the stride of 10 is far below the 3000 bytes of a row; such a
    // call has to throw and not write.
    EXPECT_THROW(zarvel::Reader::open(zarvel::Bytes{file.data(), file.size()}).readInto(zarvel::Layout::Rgb, nullptr, 10),
                 zarvel::Error);
}

} // namespace

namespace {

// Read system calls of this process so far (/proc/self/io); -1 without it.
long readCalls()
{
    // Reading this file takes read calls of its own, which later calls count too, so callers must
    // subtract the cost of one measurement.
    std::FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char key[32];
    long value = -1, calls = -1;
    // The width 31 leaves room for the terminator in key. The loop runs until a pair no longer
    // parses, normally at the end, and calls stays -1 if no syscr line appears.
    while (std::fscanf(f, "%31s %ld", key, &value) == 2)
        if (std::strcmp(key, "syscr:") == 0) calls = value;
    std::fclose(f);
    return calls;
}

// A small file named by path is read in one read system call, which
// identification, the header peek and the decode then share.
TEST(PictureByName, ASmallFileIsReadOnce)
{
    FOURCC png = zarvel::formatByName("png");
    ASSERT_NE(png, 0u);
    // A writable array and not a pointer to a literal, because mkstemp replaces the X characters
    // in place.
    char path[] = "/tmp/zvpictureXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    zarvel::Picture made;
    made.layout = zarvel::Layout::Rgb;
    made.info.width = made.info.height = 16;
    made.info.bitCount = 24;
    made.pixels.assign(16 * 16 * 3, 0x5A);
    zarvel::writeFile(path, png, made);
    zarvel::readFile(path); // the modules loaded and their settings read
    // Two measurements with nothing between them: their difference is what one measurement costs.
    long before = readCalls(), calibrated = readCalls();
    if (before < 0) GTEST_SKIP() << "no /proc/self/io to count reads with";
    zarvel::Picture back = zarvel::readFile(path);
    // Takes off the cost of the measurement itself. With before = 100 and calibrated = 103 a
    // measurement costs 3; if the count then reads 107, 107 - 103 - 3 leaves 1 read for the file.
    long reads = readCalls() - calibrated - (calibrated - before);
    ::unlink(path);
    EXPECT_EQ(back.pixels, made.pixels);
    EXPECT_EQ(reads, 1);
}

} // namespace
