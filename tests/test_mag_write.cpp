// MAG pictures through MMIO: pictures written and read back, header
// acceptance, write failures, and the identification block from the settings.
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

// ---- writing ----

MMIMAGEHEADER headerWithPalette(ULONG cx, ULONG cy, USHORT bits)
{
    // The 256 entries are filled whatever the bit depth. Blue runs through i * 5 + 3 modulo 256,
    // which repeats no value because 5 is odd, so a shifted or swapped entry shows up. fcOptions
    // is i | 1 and so never zero, which lets the round trip prove that this byte comes back as 0.
    // Entry 0 is blue 3, green 255, red 0x5A, options 1.
    MMIMAGEHEADER h = zvtest::makeHeader(cx, cy, bits);
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i * 5 + 3), BYTE(255 - i), BYTE(i ^ 0x5A), BYTE(i | 1)};
    return h;
}

Bytes sixteenByTwoFile()
{
    // The block is 32 bytes: 13 for the fixed start, 18 for the name field (4 bytes of name and 14
    // spaces) and the closing 0x1A.
    Bytes f = text("MAKI02  OS/2 \x3E\x93\xE4\x3C              \x1A");
    // Offsets in this header count from its own first byte, not from the start of the file. The
    // last column 15 and last row 1 are inclusive. Flag A starts at 80, which is 32 header bytes
    // plus 16 * 3 palette bytes; its 2 bytes put flag B at 82, and flag B's 4 bytes put the 2
    // pixel bytes at 86.
    const Bytes header{0, 0, 0, 0, 0, 0, 0, 0, 15, 0, 1, 0, 80, 0, 0, 0, 82, 0, 0, 0, 4, 0, 0, 0, 86, 0, 0, 0, 2, 0, 0, 0};
    append(f, header);
    const MMIMAGEHEADER h = headerWithPalette(16, 2, 4);
    for (int i = 0; i < 16; ++i) {
        // The file holds green, red, blue, while RGB2 in memory is blue, green, red, so the
        // components are pushed one by one instead of copying the entry.
        f.push_back(h.bmiColors[i].bGreen);
        f.push_back(h.bmiColors[i].bRed);
        f.push_back(h.bmiColors[i].bBlue);
    }
    append(f, sixteenByTwoBody());
    return f;
}

TEST_F(MagTest, WritesTheSixteenByTwoExampleByteForByte)
{
    // 99 is not a result the tests expect from a close, so a helper that never stored one cannot
    // pass for success.
    LONG closed = 99;
    // 16 pixels of 4 bits make an 8-byte row, so 16 bytes are the complete two rows, with index 5
    // in each pixel.
    const Bytes file = zvtest::writePicture(kMag, headerWithPalette(16, 2, 4), Bytes(16, 0x55), &closed);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(file, sixteenByTwoFile());
}

// Noise gives the encoder little to repeat, Stripes repeat along a line with some disturbed rows,
// and Blocks repeat both along and down the picture.
enum class Content { Noise, Stripes, Blocks };

struct RoundTripCase {
    // For the parameterised cases this becomes part of the test name, where GoogleTest accepts
    // only letters, digits and underscores and wants each name once. The seed cases further down
    // use it as a file name and may have hyphens.
    const char* name;
    ULONG cx, cy;
    USHORT bits;
    Content content;
};

// The seed moves on with each call, even where the content ignores the noise, so a pixel's value
// depends on the order of the calls as well as on x and y.
BYTE contentAt(Content c, ULONG x, ULONG y, unsigned colours, uint32_t& seed)
{
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each platform.
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, so the upper half is used.
    const unsigned noise = seed >> 16;
    switch (c) {
    case Content::Noise: return static_cast<BYTE>(noise % colours);
    // Stripes are three pixels wide: x = 7 gives 7 / 3 = 2. On rows 0, 5, 10 and so on, noise adds
    // 0 or 1 to single pixels and breaks the repetition.
    case Content::Stripes: return static_cast<BYTE>((x / 3 + (y % 5 == 0 ? noise % 2 : 0)) % colours);
    // Tiles of 16 x 8 pixels: x = 20, y = 9 gives 1 * 3 + 1 * 5 = 8. About one pixel in 97 is one
    // higher, so long runs are interrupted now and then.
    default: return static_cast<BYTE>(((x / 16) * 3 + (y / 8) * 5 + (noise % 97 == 0 ? 1 : 0)) % colours);
    }
}

// Bitmap rows with the given content; 4-bit rows get random pad nibbles,
// which the format stores as pixels of the line.
Bytes makeBitmap(const RoundTripCase& c)
{
    const ULONG stride = zvtest::strideOf(c.cx, c.bits);
    // The rows must start as zeros because the 4-bit and 1-bit pixels are ORed in below.
    Bytes bits(stride * c.cy, 0);
    // Seeded from the size alone, so a case produces the same bitmap on each run.
    uint32_t seed = c.cx * 31 + c.cy;
    const unsigned colours = 1u << c.bits;
    for (ULONG row = 0; row < c.cy; ++row) {
        BYTE* r = bits.data() + row * stride;
        // At 4 bits the loop runs to the end of the stride: 10 pixels need 5 bytes, the row has 8,
        // so 16 nibbles are filled. At 1 and 8 bits it stops at cx and the padding stays zero.
        const ULONG pixels = c.bits == 4 ? stride * 2 : c.cx;
        for (ULONG x = 0; x < pixels; ++x) {
            // Row 0 of the bitmap is the bottom of the picture, so y is counted from the other
            // end; with cy = 3, row 0 gets the content of y = 2.
            const unsigned v = contentAt(c.content, x, c.cy - 1 - row, colours, seed);
            if (c.bits == 8) r[x] = static_cast<BYTE>(v);
            // The left pixel of a pair sits in the high nibble; likewise at 1 bit the leftmost
            // pixel is bit 7.
            if (c.bits == 4) r[x / 2] |= static_cast<BYTE>(v << (x % 2 ? 0 : 4));
            if (c.bits == 1) r[x / 8] |= static_cast<BYTE>(v << (7 - x % 8));
        }
    }
    return bits;
}

class MagRoundTrip : public MagTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(MagRoundTrip, ReadsBackThePixelsAndPalette)
{
    const RoundTripCase& c = GetParam();
    const MMIMAGEHEADER header = headerWithPalette(c.cx, c.cy, c.bits);
    const Bytes bitmap = makeBitmap(c);
    LONG closed = 99;
    const Bytes file = zvtest::writePicture(kMag, header, bitmap, &closed);
    ASSERT_EQ(closed, 0);
    ASSERT_FALSE(file.empty());

    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(file, kMag, pic));
    const BITMAPINFOHEADER2& b = bmpOf(pic);
    ASSERT_EQ(b.cx, c.cx);
    ASSERT_EQ(b.cy, c.cy);
    // The format has 16 or 256 colours, so a 1-bit picture is stored with 16 and comes back with 4
    // bits per pixel.
    ASSERT_EQ(b.cBitCount, c.bits == 8 ? 8 : 4);

    const int colours = c.bits == 8 ? 256 : 16;
    for (int i = 0; i < colours; ++i) {
        RGB2 expected = header.bmiColors[i];
        // The file has three bytes per colour and no place for fcOptions, which therefore reads
        // back as 0 although the header written had it set.
        expected.fcOptions = 0;
        // For a 1-bit picture the writer ignores the caller's first two entries and stores white
        // for index 0 and black for index 1. Entries 2 to 15 are still the caller's.
        if (c.bits == 1 && i < 2) expected = i == 0 ? RGB2{255, 255, 255, 0} : RGB2{0, 0, 0, 0};
        const RGB2& got = pic.header.bmiColors[i];
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof(RGB2)), 0) << "entry " << i;
    }

    if (c.bits == 4) {
        EXPECT_EQ(pic.bits, bitmap) << "whole rows, pad nibbles included";
        return;
    }
    // The bitmap is wrapped as a Picture so that pixelAt can unpack both sides by their own depth;
    // a 1-bit original and its 4-bit copy differ as bytes but must agree in pixel values.
    Picture original;
    original.header = header;
    original.bits = bitmap;
    for (ULONG row = 0; row < c.cy; ++row)
        for (ULONG x = 0; x < c.cx; ++x)
            ASSERT_EQ(pixelAt(pic, row, x), pixelAt(original, row, x)) << "row " << row << " x " << x;
    // Padding of 8-bit rows must come back as zero: a row 5 pixels wide takes 8 bytes, and bytes 5
    // to 7 are checked here.
    if (c.bits == 8) {
        const ULONG stride = zvtest::strideOf(c.cx, 8);
        for (ULONG row = 0; row < c.cy; ++row)
            for (ULONG x = c.cx; x < stride; ++x) ASSERT_EQ(pic.bits[row * stride + x], 0);
    }
}

// The sizes include single pixels, widths that leave a partly used last byte or pixel unit, and
// 4096 in each direction, the largest side the writer accepts.
INSTANTIATE_TEST_SUITE_P(Cases, MagRoundTrip,
                         ::testing::Values(RoundTripCase{"mono1x1", 1, 1, 1, Content::Noise},
                                           RoundTripCase{"mono7x3", 7, 3, 1, Content::Noise},
                                           RoundTripCase{"mono33x17", 33, 17, 1, Content::Stripes},
                                           RoundTripCase{"c16_1x1", 1, 1, 4, Content::Noise},
                                           RoundTripCase{"c16_10x3", 10, 3, 4, Content::Noise},
                                           RoundTripCase{"c16_17x5", 17, 5, 4, Content::Stripes},
                                           RoundTripCase{"c16_64x40", 64, 40, 4, Content::Blocks},
                                           RoundTripCase{"c16_4096x3", 4096, 3, 4, Content::Stripes},
                                           RoundTripCase{"c16_3x300", 3, 300, 4, Content::Blocks},
                                           RoundTripCase{"c256_1x1", 1, 1, 8, Content::Noise},
                                           RoundTripCase{"c256_5x2", 5, 2, 8, Content::Noise},
                                           RoundTripCase{"c256_17x9", 17, 9, 8, Content::Stripes},
                                           RoundTripCase{"c256_100x7", 100, 7, 8, Content::Blocks},
                                           RoundTripCase{"c256_37x33", 37, 33, 8, Content::Noise},
                                           RoundTripCase{"c256_4096x2", 4096, 2, 8, Content::Stripes},
                                           RoundTripCase{"c256_150x4096", 150, 4096, 8, Content::Blocks}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offsets of a written file's header fields, behind its identification block.
ULONG readLE32At(const Bytes& f, size_t at)
{
    // Low byte first. The top byte is widened to ULONG before the shift, since an int would be
    // shifted into its sign bit by values from 0x80 up. The caller must make sure that at + 3 lies
    // inside the file.
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (ULONG(f[at + 3]) << 24);
}

TEST_F(MagTest, WritesWideLinesInFourPixelUnits)
{
    // 256 colours, 100 x 1: 25 flag bytes per line, all of them literal but
    // the flag A bits: 25 bits in 4 bytes.
    Bytes bitmap(100);
    // The hundred values are all different, so no pixel unit can be taken from an earlier one and
    // the pixel data stays at its full 100 bytes.
    for (int i = 0; i < 100; ++i) bitmap[i] = static_cast<BYTE>(i);
    const Bytes file = zvtest::writePicture(kMag, headerWithPalette(100, 1, 8), bitmap);
    // Identification block and header take 32 bytes each; below 64 the reads that follow would run
    // past the end.
    ASSERT_GE(file.size(), 64u);
    const size_t header = 32;
    // 0x80 here goes with 256 colours; the 16-colour example has 0 in the same place.
    EXPECT_EQ(file[header + 3], 0x80);
    EXPECT_EQ(file[header + 8] | (file[header + 9] << 8), 99);
    // Flag A follows 32 header bytes and 256 * 3 palette bytes: 32 + 768 = 800. Its 25 bits round
    // up to 4 bytes, which puts flag B at 804.
    EXPECT_EQ(readLE32At(file, header + 12), 800u);
    EXPECT_EQ(readLE32At(file, header + 16), 804u);
    // No flag A bit is set, so flag B is empty and the pixel data follows flag A directly.
    EXPECT_EQ(readLE32At(file, header + 20), 0u);
    EXPECT_EQ(readLE32At(file, header + 28), 100u);
    EXPECT_EQ(file.size(), header + 800 + 4 + 100);
}

TEST_F(MagTest, ShortWriteFillsTheTopWithZeroAndReturnsTwo)
{
    const MMIMAGEHEADER header = headerWithPalette(8, 4, 8);
    LONG closed = 0;
    // The picture needs 4 rows of 8 bytes and gets only 16 bytes. Rows arrive bottom first, so
    // these are the two lowest rows and the upper two were never supplied.
    const Bytes file = zvtest::writePicture(kMag, header, Bytes(16, 7), &closed);
    EXPECT_EQ(closed, 2);
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(file, kMag, pic));
    Bytes expected(32, 0);
    std::fill(expected.begin(), expected.begin() + 16, 7);
    EXPECT_EQ(pic.bits, expected);
}

// An open for writing through "MEM " into a growable memory file.
struct MemWrite {
    // The handle works on this struct through the pointer in info, so it has to stay in place and
    // outlive the handle. A copy of MemWrite would close the same handle and free the same memory
    // twice.
    MMMEMFILE mem{};
    MMIOINFO info{};
    HMMIO h = nullptr;
    MemWrite()
    {
        info.fccIOProc = kMag;
        // With this buffer size, pchBuffer is taken as the address of an MMMEMFILE, not of file
        // bytes.
        info.cchBuffer = MMIO_MEMFILE;
        info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
        info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
        h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    }
    ~MemWrite()
    {
        // The handle goes first because closing can still store into mem.data. After close() h is
        // null, so a handle is not closed twice.
        if (h) mmioClose(h, 0);
        std::free(mem.data);
    }
    MMRESULT setHeader(MMIMAGEHEADER hdr, MMPARAM length = sizeof(MMIMAGEHEADER))
    {
        // hdr is a by-value parameter, so the message gets the address of a private copy and the
        // caller may pass a temporary. A length other than the default lets a test claim a header
        // that is too short.
        return mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&hdr), length);
    }
    // A reference into the open handle's info: tests preset it and then look whether a call
    // changed it. It must not be used after close().
    ULONG& error() { return mmioGetInfo(h)->ulErrorRet; }
    LONG close()
    {
        // The result is read as a signed 16-bit number, so 0xFFFF in the low word becomes -1.
        LONG r = static_cast<SHORT>(mmioClose(h, 0));
        h = nullptr;
        return r;
    }
};

TEST_F(MagTest, CloseWithoutHeaderLeavesTheFileEmpty)
{
    MemWrite w;
    ASSERT_NE(w.h, nullptr);
    // A missing header is no error at close: the result is 0 and not a single byte, not even the
    // identification block, is stored.
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(w.mem.size, 0u);
}

TEST_F(MagTest, SetHeaderAcceptsWhatTheReaderCanReadBack)
{
    // An accepted header returns its full 1116 bytes with the error left at 0; a refused one
    // returns 0. Depths other than 1, 4 and 8 and sides outside 1 to 4096 give 6524, while a
    // length one byte short gives 6510.
    const struct {
        ULONG cx, cy;
        USHORT bits;
        MMPARAM length;
        MMRESULT result;
        ULONG error;
    } cases[] = {
        {10, 3, 8, 1116, 1116, 0},   {10, 3, 4, 1116, 1116, 0},      {10, 3, 1, 1116, 1116, 0},
        {10, 3, 24, 1116, 0, 6524},  {10, 3, 2, 1116, 0, 6524},      {10, 3, 4, 1115, 0, 6510},
        {0, 3, 4, 1116, 0, 6524},    {10, 0, 8, 1116, 0, 6524},      {4097, 3, 8, 1116, 0, 6524},
        {10, 4097, 1, 1116, 0, 6524}, {4096, 4096, 8, 1116, 1116, 0},
    };
    for (const auto& c : cases) {
        // Each case needs its own handle, since a handle accepts a header only once.
        MemWrite w;
        ASSERT_NE(w.h, nullptr);
        w.error() = 0;
        EXPECT_EQ(w.setHeader(headerWithPalette(c.cx, c.cy, c.bits), c.length), c.result)
            << c.cx << "x" << c.cy << "x" << c.bits;
        EXPECT_EQ(w.error(), c.error) << c.cx << "x" << c.cy << "x" << c.bits;
    }
}

TEST_F(MagTest, SetHeaderOncePerOpenAndSizesTheBitmap)
{
    MemWrite w;
    ASSERT_EQ(w.setHeader(headerWithPalette(10, 3, 4)), 1116);
    // 77 is an arbitrary marker: the second header is refused with 0, and the error field must
    // keep what it held before.
    w.error() = 77;
    EXPECT_EQ(w.setHeader(headerWithPalette(20, 20, 8)), 0);
    EXPECT_EQ(w.error(), 77u);
    Bytes bits(100, 0x12);
    // 10 pixels of 4 bits take 5 bytes, padded to 8. The bitmap is therefore 24 bytes, and the
    // write takes just those out of the 100 offered.
    EXPECT_EQ(mmioWrite(w.h, bits.data(), 100), 24) << "stride 8, 3 rows";
    MMIMAGEHEADER back{};
    ASSERT_EQ(mmioSendMessage(w.h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&back), sizeof(back)), 1116);
    // The width is still 10, so the refused 20 x 20 header left no trace.
    EXPECT_EQ(back.mmXDIBHeader.BMPInfoHeader2.cx, 10u);
    EXPECT_EQ(w.close(), 0);
}

// A fixed memory buffer of n bytes stands for a full disk.
LONG closeIntoFixedBuffer(const MMIMAGEHEADER& header, const Bytes& bits, Bytes& buffer)
{
    MMIOINFO info{};
    info.fccIOProc = kMag;
    // A positive size makes this a plain buffer of that many bytes that cannot grow, unlike the
    // memory file in MemWrite.
    info.cchBuffer = static_cast<LONG>(buffer.size());
    info.pchBuffer = reinterpret_cast<CHAR*>(buffer.data());
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    // 99 cannot be mistaken for the 0, 2 or -1 that the tests see from a close.
    if (!h) return 99;
    MMIMAGEHEADER copy = header;
    mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof(copy));
    // The results of the header and the write are not looked at, because what is tested is that
    // the close reports the failure.
    mmioWrite(h, bits.data(), static_cast<LONG>(bits.size()));
    return static_cast<SHORT>(mmioClose(h, 0));
}

TEST_F(MagTest, FullDiskMakesCloseFail)
{
    const RoundTripCase big{"noise", 200, 200, 8, Content::Noise};
    const RoundTripCase small{"noise", 16, 4, 8, Content::Noise};
    for (const RoundTripCase& c : {big, small}) {
        const MMIMAGEHEADER header = headerWithPalette(c.cx, c.cy, c.bits);
        const Bytes bitmap = makeBitmap(c);
        const Bytes whole = zvtest::writePicture(kMag, header, bitmap);
        // 832 is 32 identification bytes, 32 header bytes and 768 palette bytes, so this makes
        // sure that picture data follows.
        ASSERT_GT(whole.size(), 832u);
        // 100 bytes end inside the palette, size - 1 loses only the last byte, and 9000 cuts the
        // big picture in the middle. The small file is shorter than 9000 bytes, so that room is
        // skipped for it.
        for (size_t room : {size_t(100), whole.size() - 1, size_t(9000)}) {
            if (room >= whole.size()) continue;
            Bytes buffer(room, 0xEE);
            EXPECT_EQ(closeIntoFixedBuffer(header, bitmap, buffer), -1) << c.cx << " room " << room;
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), whole.begin())) << "what fits was written";
        }
        // The other side of the size - 1 case: a buffer with exactly enough room must succeed.
        Bytes exact(whole.size(), 0xEE);
        EXPECT_EQ(closeIntoFixedBuffer(header, bitmap, exact), 0);
        EXPECT_EQ(exact, whole);
    }
}

// ---- the identification block from the settings ----

class MagSettings : public MagTest {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/zvmag-XXXXXX";
        // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and
        // holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // MMBASE leads the library to zarvel.ini in this directory, so each test starts without
        // stored settings. setenv copies the string, so tmpl may go out of scope.
        setenv("MMBASE", tmpl, 1);
    }
    void TearDown() override
    {
        // The variable is removed, not put back to an earlier value, so tests that run later in
        // the process find no MMBASE.
        unsetenv("MMBASE");
        std::filesystem::remove_all(dir);
    }

    // The option keys as a settings program finds them in the library.
    static ProfileKey** keyList()
    {
        // Null when the library or the export is not found; callers check before they index the
        // list.
        HMODULE mod = DosQueryModuleByFourCC(kMag);
        return mod ? static_cast<ProfileKey**>(DosQueryProcAddr(mod, "MAGKeyList")) : nullptr;
    }

    static void store(const char* author, const char* comment)
    {
        ProfileKey** keys = keyList();
        // A failed ASSERT leaves only store(), not the test that called it.
        ASSERT_NE(keys, nullptr);
        ProfileHandle* h = ZarvelOpenProfile("MAG", keys, 2);
        ASSERT_NE(h, nullptr);
        // String values travel as a pointer cast to an integer; a result other than zero means
        // success.
        EXPECT_NE(ZarvelProfPutValue(h, keys[0], reinterpret_cast<intptr_t>(author)), 0);
        EXPECT_NE(ZarvelProfPutValue(h, keys[1], reinterpret_cast<intptr_t>(comment)), 0);
        ZarvelCloseProfile(h);
    }
};

TEST_F(MagSettings, ExportsTheOptionKeys)
{
    HMODULE mod = DosQueryModuleByFourCC(kMag);
    ASSERT_NE(mod, 0u);
    EXPECT_STREQ(static_cast<const char*>(DosQueryProcAddr(mod, "MAGApplicationKey")), "MAG");
    const auto* n = static_cast<const LONG*>(DosQueryProcAddr(mod, "MAGNKeys"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n, 2);
    ProfileKey** keys = keyList();
    ASSERT_NE(keys, nullptr);
    // The list must point at the exported key objects themselves, not at copies with equal
    // contents.
    EXPECT_EQ(keys[0], DosQueryProcAddr(mod, "MAGAuthorKey"));
    EXPECT_EQ(keys[1], DosQueryProcAddr(mod, "MAGCommentKey"));
    EXPECT_STREQ(keys[0]->keyName, "Author");
    EXPECT_EQ(keys[0]->keyType, PROFILE_KEY_STRING);
    EXPECT_EQ(keys[0]->valueOffset, 4u);
    // The same four bytes stand in the identification block of a file written without any
    // settings.
    EXPECT_STREQ(reinterpret_cast<const char*>(keys[0]->defaultValue), "\x3E\x93\xE4\x3C");
    EXPECT_STREQ(keys[1]->keyName, "Comment");
    EXPECT_EQ(keys[1]->keyType, PROFILE_KEY_STRING);
    EXPECT_EQ(keys[1]->valueOffset, 8u);
    EXPECT_STREQ(reinterpret_cast<const char*>(keys[1]->defaultValue), "");
}

std::string identificationOf(const Bytes& file)
{
    // The first 0x1A in the file counts as the end of the block, which works because the writer
    // drops that byte from author and comment. A file without one gives an empty string.
    auto end = std::find(file.begin(), file.end(), BYTE(0x1A));
    return end == file.end() ? std::string() : std::string(file.begin(), end + 1);
}

// 8 pixels of 4 bits make a 4-byte row, so the 8 bytes fill both rows.
Bytes smallPicture() { return zvtest::writePicture(kMag, headerWithPalette(8, 2, 4), Bytes(8, 0x12)); }

TEST_F(MagSettings, IdentificationBlockCarriesAuthorAndComment)
{
    // Ten double-byte characters, each a lead byte 0x88 and a second byte 0xA4. The 18-byte field
    // holds nine of them, or one single byte and eight of them plus a space.
    const std::string twentyBytes = "\x88\xA4\x88\xA4\x88\xA4\x88\xA4\x88\xA4\x88\xA4\x88\xA4\x88\xA4\x88\xA4\x88\xA4";
    const std::string spaces(18, ' ');
    // The name is cut or padded to 18 bytes. A comment follows after one space, and if nothing is
    // left of it once 0x1A is removed, the space goes too. Literals are split after \x1A because a
    // following hex digit would become part of the escape.
    const struct {
        const char* name;
        std::string author, comment;
        std::string userName; // the 18 bytes behind "MAKI02  OS/2 "
        std::string tail;     // what follows it up to the 0x1A
    } cases[] = {
        {"short", "ABC", "", "ABC" + spaces.substr(0, 15), ""}, // 32 bytes in all
        {"exact18", "ABCDEFGHIJKLMNOPQR", "", "ABCDEFGHIJKLMNOPQR", ""},
        {"long", "ABCDEFGHIJKLMNOPQRSTUV", "", "ABCDEFGHIJKLMNOPQR", ""},
        {"doubleByte", twentyBytes, "", twentyBytes.substr(0, 18), ""},
        // Cut a byte short rather than leave a lead byte without its second byte.
        {"doubleByteAcrossTheEnd", "A" + twentyBytes, "", "A" + twentyBytes.substr(0, 16) + " ", ""},
        {"comment", "ABC", "hello \x93\xE4", "ABC" + spaces.substr(0, 15), " hello \x93\xE4"},
        {"commentWithBlockEnd", "ABC", "a\x1A" "b\x1A", "ABC" + spaces.substr(0, 15), " ab"},
        {"commentOnlyBlockEnd", "ABC", "\x1A", "ABC" + spaces.substr(0, 15), ""},
        {"authorWithBlockEnd", "A\x1A" "B", "", "AB" + spaces.substr(0, 16), ""},
    };
    for (const auto& c : cases) {
        store(c.author.c_str(), c.comment.c_str());
        const Bytes file = smallPicture();
        EXPECT_EQ(identificationOf(file), "MAKI02  OS/2 " + c.userName + c.tail + "\x1A") << c.name;
        Picture pic;
        // A comment makes the block longer than 32 bytes, so this also checks that the reader
        // finds the header behind a block of any of these lengths.
        EXPECT_TRUE(zvtest::readPicture(file, kMag, pic)) << c.name;
    }
}

TEST_F(MagSettings, ChangedAuthorAppliesToTheNextFile)
{
    store("first", "");
    // The name starts at offset 13, behind "MAKI02  OS/2 ". Both pictures are written in one
    // process, so the author must not be kept from the first one.
    EXPECT_EQ(identificationOf(smallPicture()).substr(13, 5), "first");
    store("second", "");
    EXPECT_EQ(identificationOf(smallPicture()).substr(13, 6), "second");
}

TEST_F(MagSettings, UnreadableSettingsGiveTheDefaults)
{
    // A directory under the settings file's name cannot be read as a file. It has to be removed
    // before the stream below can create a real file there.
    std::filesystem::create_directory(dir / "zarvel.ini");
    EXPECT_EQ(identificationOf(smallPicture()), std::string("MAKI02  OS/2 \x3E\x93\xE4\x3C              \x1A"));
    std::filesystem::remove(dir / "zarvel.ini");
    // An unclosed section, a key without a value and a line with no key. The temporary stream
    // closes at the end of the statement, so the text is on disk before the picture is written.
    std::ofstream(dir / "zarvel.ini") << "garbage\n[MAG\nAuthor\n=\n\x01\x02\n";
    EXPECT_EQ(identificationOf(smallPicture()), std::string("MAKI02  OS/2 \x3E\x93\xE4\x3C              \x1A"));
}

TEST_F(MagTest, WithoutSettingsTheAuthorIsTheBuiltInOne)
{
    EXPECT_EQ(identificationOf(smallPicture()), std::string("MAKI02  OS/2 \x3E\x93\xE4\x3C              \x1A"));
}

// Small valid files for the fuzz corpus: ZV_MAG_SEED_DIR=<dir> writes them.
TEST_F(MagTest, SeedCorpus)
{
    const char* out = std::getenv("ZV_MAG_SEED_DIR");
    if (!out) GTEST_SKIP() << "set ZV_MAG_SEED_DIR to write the seed files";
    const RoundTripCase seeds[] = {{"mag-16-stripes", 24, 10, 4, Content::Stripes},
                                   {"mag-16-mono", 19, 7, 1, Content::Noise},
                                   {"mag-256-blocks", 40, 20, 8, Content::Blocks},
                                   {"mag-256-noise", 13, 6, 8, Content::Noise}};
    // The directory must already exist, because ofstream does not create one.
    auto save = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream f(std::filesystem::path(out) / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    for (const RoundTripCase& s : seeds) save(s.name, zvtest::writePicture(kMag, headerWithPalette(s.cx, s.cy, s.bits), makeBitmap(s)));
    save("mag-16-worked", sixteenByTwoFile());
    save("mag-16-offset-200line", literalMag({0x01, 3, 2, 12, 4, {}, {}, {}}, 16, storedPattern(16, 3, 16)));
}

} // namespace
