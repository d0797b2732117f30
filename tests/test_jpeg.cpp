// ZVJPEG through MMIO: reading grey and colour files made here with libjpeg,
// finding the data behind other bytes, damaged files, colour reduction from
// the settings, writing every bitmap depth with and without options, and the
// inner file's failures. libjpeg called directly is the reference both ways.
#include "mmio_helpers.h"

#include <zarvel/os2.h>
#include <zarvel/profile.h>
#include <zarvel/zvrt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <jpeglib.h>

namespace {

using zvtest::Bytes;
using zvtest::Picture;

// The tag packs its four letters with the first in the lowest byte: FormatDescription expects
// 0x4745504A, where 0x4A is 'J' and 0x47 is 'G'.
const FOURCC kJpeg = zvtest::fourcc("JPEG");
const FOURCC kFaultStorage = zvtest::fourcc("JFLT");
constexpr ULONG kTranslateBoth = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;

// ---- libjpeg as the reference ----

using CompressSetup = std::function<void(j_compress_ptr)>;
using DecompressSetup = std::function<void(j_decompress_ptr)>;

// A JPEG of top-down interleaved samples.
Bytes encodeReference(const Bytes& samples, JDIMENSION w, JDIMENSION h, int components, J_COLOR_SPACE space,
                      const CompressSetup& setup = {})
{
    // jpeg_std_error ends the process on a libjpeg error, so callers must pass samples and a setup
    // that libjpeg can encode. jpeg_create_compress needs the error manager in place, which is why
    // err is set first.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer itself and stores its final address and length in out
    // and size only when compression finishes. The buffer belongs to the caller, hence the copy
    // into file and the std::free below.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults depend on in_color_space, so it must be set before this call. They give quality
    // 75 and, for RGB input, a YCbCr file. The setup callback runs afterwards, because the
    // defaults would otherwise overwrite its choices.
    jpeg_set_defaults(&c);
    if (setup) setup(&c);
    jpeg_start_compress(&c, TRUE);
    for (JDIMENSION y = 0; y < h; ++y) {
        // libjpeg's row type is not const, although the compressor only reads the samples. The
        // offset is widened to size_t before multiplying so that a large picture does not overflow
        // 32 bits.
        JSAMPROW row = const_cast<BYTE*>(samples.data()) + static_cast<size_t>(y) * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

// The reference result in libjpeg's own layout: unpadded rows, top row first, red before blue.
// asBitmap turns it into the form the IOProc delivers.
struct Decoded {
    JDIMENSION width = 0, height = 0;
    int components = 0;
    J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
    bool progressive = false;
    Bytes samples; // top-down
    Bytes palette; // quantized: red, green, blue of each colour
};

// Decodes the way the IOProc does: grey stays grey, colour comes out RGB.
Decoded decodeReference(const Bytes& file, const DecompressSetup& setup = {})
{
    // As in encodeReference, an error from libjpeg ends the process here, so this function is
    // meant for files that decode. Damaged files are given to the IOProc only.
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    Decoded r;
    r.fileSpace = d.jpeg_color_space;
    r.progressive = d.progressive_mode;
    // jpeg_read_header fills in default output settings, so the output space and the changes made
    // by setup must come after it. They must also come before jpeg_start_decompress, which fixes
    // the output size and the component count read below.
    d.out_color_space = d.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    if (setup) setup(&d);
    jpeg_start_decompress(&d);
    r.width = d.output_width;
    r.height = d.output_height;
    r.components = d.output_components;
    // With quantization on, output_components is 1 because each sample is a colour index, so the
    // buffer holds one byte per pixel even for a colour file.
    r.samples.resize(static_cast<size_t>(r.width) * r.height * r.components);
    // jpeg_read_scanlines advances output_scanline itself, so the row address is computed anew
    // from it on each pass.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = r.samples.data() + static_cast<size_t>(d.output_scanline) * r.width * r.components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    // The colour map has one row per output colour component. A grey picture has only row 0, which
    // is repeated here for red, green and blue. The map lives in libjpeg's image pool, so it has
    // to be copied before jpeg_finish_decompress releases that pool.
    if (d.quantize_colors)
        for (int i = 0; i < d.actual_number_of_colors; ++i)
            for (int c = 0; c < 3; ++c) r.palette.push_back(d.colormap[c < d.out_color_components ? c : 0][i]);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return r;
}

// A smooth picture with some texture, so that every coder path has work.
Bytes photoSamples(JDIMENSION w, JDIMENSION h, int components, unsigned seed = 1)
{
    Bytes s(static_cast<size_t>(w) * h * components);
    unsigned noise = seed;
    for (JDIMENSION y = 0; y < h; ++y)
        for (JDIMENSION x = 0; x < w; ++x)
            for (int c = 0; c < components; ++c) {
                // A fixed linear congruential step makes the texture the same on each run. Its top
                // four bits, 0 to 15, are what gets added to the gradient below.
                noise = noise * 1103515245u + 12345u;
                // The weights c + 1 and 3 - c add up to 4 for each component, so the gradient
                // reaches (255 * 1 + 255 * 3) / 4 = 255 at the far corner. A width or height of 1
                // would divide by zero, so the divisor is then 1.
                unsigned v = (x * 255 / (w > 1 ? w - 1 : 1) * (c + 1) + y * 255 / (h > 1 ? h - 1 : 1) * (3 - c)) / 4;
                s[(static_cast<size_t>(y) * w + x) * components + c] = static_cast<BYTE>(v + (noise >> 28));
            }
    return s;
}

Bytes greyJpeg(JDIMENSION w, JDIMENSION h) { return encodeReference(photoSamples(w, h, 1), w, h, 1, JCS_GRAYSCALE); }
Bytes colourJpeg(JDIMENSION w, JDIMENSION h, const CompressSetup& setup = {})
{
    return encodeReference(photoSamples(w, h, 3), w, h, 3, JCS_RGB, setup);
}
Bytes rgbJpeg(JDIMENSION w, JDIMENSION h)
{
    // Naming RGB as the file's colour space makes libjpeg store the samples without converting
    // them to YCbCr.
    return colourJpeg(w, h, [](j_compress_ptr c) { jpeg_set_colorspace(c, JCS_RGB); });
}
Bytes cmykJpeg(JDIMENSION w, JDIMENSION h) { return encodeReference(photoSamples(w, h, 4), w, h, 4, JCS_CMYK); }

// The bitmap an IOProc delivers for top-down samples: bottom-up rows, blue
// first for colour, each row padded with zeros to 4 bytes.
Bytes asBitmap(const Decoded& d)
{
    // Components are bytes per pixel here: 3 for RGB, 1 for grey samples or palette indices.
    // Thirteen RGB pixels take 39 bytes in a row padded to 40. Single-component rows are copied as
    // they are, since there is no colour order to swap.
    size_t rowBytes = static_cast<size_t>(d.width) * d.components;
    size_t stride = ZarvelRowBytes(d.width, 8 * d.components);
    Bytes bits(stride * d.height, 0);
    for (JDIMENSION y = 0; y < d.height; ++y) {
        const BYTE* src = d.samples.data() + rowBytes * y;
        // Row 0 of the samples is the top of the picture and goes last: with 7 rows it lands at
        // row 6 of the bitmap.
        BYTE* dst = bits.data() + stride * (d.height - 1 - y);
        std::memcpy(dst, src, rowBytes);
        if (d.components == 3)
            for (size_t x = 0; x < rowBytes; x += 3) std::swap(dst[x], dst[x + 2]);
    }
    return bits;
}

const BITMAPINFOHEADER2& bmpOf(const MMIMAGEHEADER& h) { return h.mmXDIBHeader.BMPInfoHeader2; }

PMMIOPROC jpegEntry()
{
    PMMIOPROC proc = mmioFindIOProc(kJpeg);
    EXPECT_NE(proc, nullptr);
    return proc;
}

// IDENTIFYFILE on a handle over the bytes, as MMIO's identification asks.
MMRESULT identify(const Bytes& bytes)
{
    // Opening with FOURCC_MEM gives a handle over the raw bytes, not a JPEG instance. The entry
    // point is then called directly without an instance, with that handle as the second parameter.
    // The answer is 0 for a JPEG it can read and -1 otherwise.
    MMIOINFO info = zvtest::memReadInfo(bytes, FOURCC_MEM);
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    EXPECT_NE(h, nullptr);
    MMRESULT r = jpegEntry()(nullptr, MMIOM_IDENTIFYFILE, 0, reinterpret_cast<MMPARAM>(h));
    mmioClose(h, 0);
    return r;
}

class JpegTest : public ::testing::Test {
protected:
    // Both variables change what the IOProc does, so values inherited from the shell or left by a
    // test that stopped early are cleared. Derived fixtures that override SetUp must call this one
    // first.
    void SetUp() override
    {
        unsetenv("MMBASE");
        unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    }
};

// ---- reading ----

struct ReadCase {
    const char* name;
    Bytes file;
    USHORT bitCount;
    FOURCC pelFormat;
};

TEST_F(JpegTest, ReadsGreyYCbCrAndRgbFilesAsLibjpegDecodesThem)
{
    // The widths make row padding matter: 13 grey pixels pad from 13 to 16 bytes, 13 colour pixels
    // from 39 to 40, and 301 colour pixels from 903 to 904.
    const ReadCase cases[] = {
        {"grey", greyJpeg(13, 7), 8, FOURCC_PALB},
        {"YCbCr", colourJpeg(13, 7), 24, FOURCC_RGBB},
        {"RGB", rgbJpeg(30, 17), 24, FOURCC_RGBB},
        {"YCbCr wide", colourJpeg(301, 5), 24, FOURCC_RGBB},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded ref = decodeReference(c.file);
        EXPECT_EQ(identify(c.file), 0);
        Picture pic;
        ASSERT_TRUE(zvtest::readPicture(c.file, kJpeg, pic));
        const MMIMAGEHEADER& h = pic.header;
        // 1116 is the complete header including all 256 palette entries, and it is reported for
        // 24-bit pictures as well. Other tests show that a length of 1115 is refused.
        EXPECT_EQ(h.ulHeaderLength, 1116u);
        EXPECT_EQ(h.ulContentType, 4u);
        EXPECT_EQ(h.ulMediaType, 1u);
        EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, c.pelFormat);
        EXPECT_EQ(bmpOf(h).cbFix, 64u);
        EXPECT_EQ(bmpOf(h).cx, ref.width);
        EXPECT_EQ(bmpOf(h).cy, ref.height);
        EXPECT_EQ(bmpOf(h).cPlanes, 1);
        EXPECT_EQ(bmpOf(h).cBitCount, c.bitCount);
        EXPECT_EQ(bmpOf(h).cclrUsed, 0u);
        EXPECT_EQ(h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, zvtest::strideOf(ref.width, c.bitCount) * ref.height);
        EXPECT_EQ(bmpOf(h).cbImage, h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
        EXPECT_EQ(pic.bits, asBitmap(ref));
        // A grey picture carries the ramp 0 to 255 in its palette although cclrUsed stays 0. For
        // 24-bit pictures the same entries must be zero, so stale palette data would be noticed.
        for (int i = 0; i < 256; ++i) {
            BYTE grey = c.bitCount == 8 ? static_cast<BYTE>(i) : 0;
            const RGB2& e = h.bmiColors[i];
            ASSERT_TRUE(e.bRed == grey && e.bGreen == grey && e.bBlue == grey && e.fcOptions == 0) << "entry " << i;
        }
    }
}

TEST_F(JpegTest, CmykFileIsNeitherIdentifiedNorOpenedAndNothingIsPrinted)
{
    Bytes file = cmykJpeg(16, 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(identify(file), -1);
    EXPECT_EQ(zvtest::openMemRead(file, kJpeg), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(JpegTest, FindsTheStartOfImageWithinTheFirst256Bytes)
{
    const Bytes jpeg = colourJpeg(16, 8);
    const Decoded ref = decodeReference(jpeg);
    const struct {
        // The marker is two bytes long and both must lie in the first 256. At offset 254 they are
        // bytes 254 and 255, so the file is found; at 255 the second one is byte 256 and is out of
        // reach.
        size_t offset;
        bool found;
    } cases[] = {{0, true}, {100, true}, {254, true}, {255, false}, {300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes file(c.offset, 0x20);
        // The byte after it is 0x20, so a search that stops at the first 0xFF would miss the real
        // marker. With offset 0 there is no prefix to write into.
        if (c.offset > 10) file[10] = 0xFF; // a lone 0xFF before the marker is skipped
        file.insert(file.end(), jpeg.begin(), jpeg.end());
        EXPECT_EQ(identify(file), c.found ? 0 : -1);
        Picture pic;
        EXPECT_EQ(zvtest::readPicture(file, kJpeg, pic), c.found);
        if (c.found) {
            EXPECT_EQ(pic.bits, asBitmap(ref));
        }
    }
}

TEST_F(JpegTest, IdentificationThroughMmioChoosesJpeg)
{
    Bytes file(100, 0);
    Bytes jpeg = greyJpeg(8, 8);
    file.insert(file.end(), jpeg.begin(), jpeg.end());
    // The zero code names no format, which leaves the choice to MMIO. The 100 zero bytes in front
    // mean that JPEG must be recognised from data that does not begin with its marker.
    MMIOINFO info = zvtest::memReadInfo(file, 0);
    FOURCC found = 0;
    EXPECT_EQ(mmioIdentifyFile(nullptr, &info, &found), 0u);
    EXPECT_EQ(found, kJpeg);
}

// The file cut within its scan data, the given share of it kept.
Bytes cutInScan(Bytes file, double keep)
{
    // Finds the first start-of-scan marker, 0xFF 0xDA, and keeps that share of what follows,
    // counted from the marker itself. If it stands at byte 600 of 1000, keeping 0.5 leaves 800
    // bytes, while 0.0 leaves 600 and drops the marker too.
    size_t sos = 0;
    while (sos + 1 < file.size() && !(file[sos] == 0xFF && file[sos + 1] == 0xDA)) ++sos;
    file.resize(sos + static_cast<size_t>((file.size() - sos) * keep));
    return file;
}

// OPEN over a memory file of no bytes at all.
bool opensEmptyFile()
{
    // One static byte supplies a valid address that outlives the handle, while the length below
    // stays 0. The failure thus comes from the empty content and not from a null buffer.
    static BYTE nothing = 0;
    MMIOINFO info{};
    info.fccIOProc = kJpeg;
    info.pchBuffer = reinterpret_cast<CHAR*>(&nothing);
    info.cchBuffer = 0;
    info.ulTranslate = kTranslateBoth;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    if (h) mmioClose(h, 0);
    return h != nullptr;
}

TEST_F(JpegTest, EmptyFileFailsSilently)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(opensEmptyFile());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// libjpeg prints nothing: a warning is a note in its words (test_texts), an
// error the failure.
TEST_F(JpegTest, DamagedFilesFailButTruncatedOnesDecode)
{
    const Bytes small = colourJpeg(40, 40); // fits in the first 4096-byte read
    const Bytes large = colourJpeg(600, 400);
    // These two checks guard the premise of the cases: one file fits in a single read and the
    // other needs several. A change in photoSamples or libjpeg that broke this would show here
    // first.
    ASSERT_LT(small.size(), 4096u);
    ASSERT_GT(large.size(), 3 * 4096u);
    // Start of image, then a frame header whose length field says 1. A segment length counts its
    // own two bytes, so no valid segment can be shorter than 2.
    const Bytes badLength = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x01, 0x08, 0x00, 0x10};
    const struct {
        const char* name;
        Bytes file;
        bool opens;
    } cases[] = {
        {"bad marker length", badLength, false},
        {"small truncated", cutInScan(small, 0.5), true},
        {"large truncated", cutInScan(large, 0.5), true},
        {"cut before the scan", cutInScan(large, 0.0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        Picture pic;
        bool opened = zvtest::readPicture(c.file, kJpeg, pic);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(printed, "");
        if (opened) {
            // The file size tells which picture was cut. Half of the large file's scan still
            // leaves more than 6144 bytes, well above the small file's whole size, so the expected
            // width is 600 for one and 40 for the other.
            EXPECT_EQ(bmpOf(pic.header).cx, c.file.size() > small.size() ? 600u : 40u);
            EXPECT_EQ(pic.bits.size(), pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize);
        }
    }
}

// The SOF of a tiny file rewritten to claim a picture far beyond the limit.
Bytes withClaimedSize(Bytes file, unsigned width, unsigned height)
{
    // In the frame header the marker is followed by a two-byte length and one precision byte, so
    // height starts at i + 5 and width at i + 7, high byte first. 65000 becomes 0xFD 0xE8. The
    // loop bound keeps i + 8 inside the file.
    for (size_t i = 0; i + 8 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xC0) {
            file[i + 5] = static_cast<BYTE>(height >> 8);
            file[i + 6] = static_cast<BYTE>(height);
            file[i + 7] = static_cast<BYTE>(width >> 8);
            file[i + 8] = static_cast<BYTE>(width);
            return file;
        }
    ADD_FAILURE() << "no SOF0";
    return file;
}

TEST_F(JpegTest, PictureBeyondTheSizeLimitFailsOpenBeforeDecoding)
{
    Bytes file = colourJpeg(20, 10);
    // Twenty pixels take 60 bytes, a multiple of 4 already, so ten rows make 600. A limit of 599
    // must refuse the picture and a limit of exactly 600 must accept it.
    ULONG size = zvtest::strideOf(20, 24) * 10;
    Picture pic;
    setenv("ZARVEL_MAX_PICTURE_BYTES", std::to_string(size - 1).c_str(), 1);
    EXPECT_FALSE(zvtest::readPicture(file, kJpeg, pic));
    setenv("ZARVEL_MAX_PICTURE_BYTES", std::to_string(size).c_str(), 1);
    EXPECT_TRUE(zvtest::readPicture(file, kJpeg, pic));
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    testing::internal::CaptureStderr();
    // With the variable unset the built-in limit applies. The claimed bitmap would take 195000 *
    // 65000 = 12,675,000,000 bytes, more than 32 bits can hold, so a size computed in 32 bits
    // would wrap to a smaller number.
    EXPECT_FALSE(zvtest::readPicture(withClaimedSize(file, 65000, 65000), kJpeg, pic));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(JpegTest, ReadInstanceAnswersTheFrameMessages)
{
    Bytes file = colourJpeg(9, 4);
    MMIOINFO* info = nullptr;
    HMMIO h = zvtest::openMemRead(file, kJpeg);
    ASSERT_NE(h, nullptr);
    info = mmioGetInfo(h);
    MMIMAGEHEADER header{};
    // Cleared first so that the value read afterwards can only come from the short GETHEADER,
    // which returns 0 and reports its reason in ulErrorRet.
    info->ulErrorRet = 0;
    EXPECT_EQ(mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&header), 1115), 0);
    EXPECT_EQ(info->ulErrorRet, 6510u);
    EXPECT_EQ(mmioSendMessage(h, MMIOM_QUERYHEADERLENGTH, 0, 0), 1116);
    LONG count = 0;
    EXPECT_EQ(mmioSendMessage(h, MMIOM_QUERYIMAGECOUNT, reinterpret_cast<MMPARAM>(&count), 0), 0);
    EXPECT_EQ(count, 1);
    // A message the read instance does not know gives -2 both as the result and in ulErrorRet. For
    // a write instance, JpegInnerFile shows the message going on to the storage.
    EXPECT_EQ(mmioSendMessage(h, 0xE40, 0, 0), -2);
    EXPECT_EQ(info->ulErrorRet, static_cast<ULONG>(-2));
    BYTE bytes[200];
    EXPECT_EQ(mmioWrite(h, bytes, 4), -1);
    // Nine pixels take 27 bytes, padded to 28, and four rows give 112. Seeking to 104 leaves 8
    // bytes, so a request for 200 returns 8 and the next one returns 0 for end of data.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 112); // 4 rows of 28 bytes
    EXPECT_EQ(mmioSeek(h, 104, SEEK_SET), 104);
    EXPECT_EQ(mmioRead(h, bytes, sizeof bytes), 8);
    EXPECT_EQ(mmioRead(h, bytes, sizeof bytes), 0);
    EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(JpegTest, FormatDescription)
{
    MMFORMATINFO fi{};
    ASSERT_EQ(jpegEntry()(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<MMPARAM>(&fi), 0), 0);
    EXPECT_EQ(fi.ulStructLen, 40u);
    EXPECT_EQ(fi.fccIOProc, 0x4745504Au);
    EXPECT_EQ(fi.ulIOProcType, 2u);
    EXPECT_EQ(fi.ulMediaType, 1u);
    EXPECT_EQ(fi.ulFlags, 0x43u);
    EXPECT_STREQ(fi.szDefaultFormatExt, "JPG");
    EXPECT_EQ(fi.ulCodePage, 437u + 65536u * 1);
    EXPECT_EQ(fi.ulLanguage, 9u + 65536u * 1);
    EXPECT_EQ(fi.lNameLength, 10);
    char name[100];
    // The buffer is filled with '#' to show that exactly ten characters are written and no
    // terminator: the eleventh byte must still be '#'.
    std::memset(name, '#', sizeof name);
    EXPECT_EQ(jpegEntry()(nullptr, MMIOM_GETFORMATNAME, reinterpret_cast<MMPARAM>(name), sizeof name), 10);
    EXPECT_EQ(std::string(name, 11), "JPEG Image#");
}

// ---- options from the settings file ----

class JpegSettings : public JpegTest {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        // The base SetUp clears MMBASE, so it has to run before the variable is pointed at the new
        // directory.
        JpegTest::SetUp();
        // mkdtemp replaces the X characters in place, so this must be a writable array, and after
        // the call it holds the real path. Each test gets its own directory and thereby its own
        // settings.
        char tmpl[] = "/tmp/zvjpeg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("MMBASE", tmpl, 1);
    }
    void TearDown() override
    {
        unsetenv("MMBASE");
        std::filesystem::remove_all(dir);
    }

    // Writes integer options as decimal text under the "JPEG" section of zarvel.ini in the
    // directory MMBASE names. Tests that loop over cases write each key they vary on every pass,
    // so no case relies on what the one before it left. A failed ASSERT in here leaves only this
    // helper, not the calling test.
    void set(std::initializer_list<std::pair<const char*, int>> values)
    {
        HINI ini = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), (dir / "zarvel.ini").c_str());
        ASSERT_NE(ini, nullptr);
        for (const auto& [key, value] : values)
            EXPECT_NE(PrfWriteProfileString(ini, "JPEG", key, std::to_string(value).c_str()), 0u);
        PrfCloseProfile(ini);
    }
};

void useStandardPalette(j_decompress_ptr d)
{
    d->quantize_colors = TRUE;
    d->desired_number_of_colors = 256;
    d->actual_number_of_colors = 256;
    // A colour map present before decompression starts makes libjpeg map to these colours instead
    // of choosing its own. It is allocated from the image pool, so libjpeg frees it with the
    // picture. The map has three rows of 256 while ZarvelStdPalette holds red, green, blue
    // triples, hence the index 3 * i + c.
    d->colormap = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, 256, 3);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) d->colormap[c][i] = ZarvelStdPalette[3 * i + c];
}

TEST_F(JpegSettings, QuantizesToTheStandardPalette)
{
    set({{"UseQuantize", 1}});
    Bytes file = colourJpeg(37, 21);
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(file, kJpeg, pic));
    EXPECT_EQ(bmpOf(pic.header).cBitCount, 8);
    EXPECT_EQ(pic.header.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat, FOURCC_PALB);
    for (int i = 0; i < 256; ++i) {
        const RGB2& e = pic.header.bmiColors[i];
        ASSERT_EQ((Bytes{e.bRed, e.bGreen, e.bBlue}), Bytes(ZarvelStdPalette + 3 * i, ZarvelStdPalette + 3 * i + 3))
            << "entry " << i;
    }
    // The indices must match too, not just the palette: the reference keeps libjpeg's default
    // dithering and is given the same 256 colours.
    EXPECT_EQ(pic.bits, asBitmap(decodeReference(file, useStandardPalette)));
}

TEST_F(JpegSettings, QuantizesToOwnColoursWithTheChosenMethod)
{
    // The dither numbers are libjpeg's own J_DITHER_MODE values: 0 is none, 1 is ordered and 2 is
    // Floyd-Steinberg. That is why the setting can be cast directly for the reference.
    const struct {
        int twoPass;
        int dither;
    } cases[] = {{1, 2}, {0, 1}, {0, 0}, {1, 0}};
    Bytes file = colourJpeg(40, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "two-pass " << c.twoPass << " dither " << c.dither);
        set({{"UseQuantize", 1}, {"QuantizeUseSysPalette", 0}, {"QuantizeColorNumber", 16},
             {"QuantizeUseTwoPassMethod", c.twoPass}, {"QuantizeDitherMethod", c.dither}});
        Decoded ref = decodeReference(file, [&](j_decompress_ptr d) {
            d->quantize_colors = TRUE;
            d->desired_number_of_colors = 16;
            d->two_pass_quantize = c.twoPass;
            d->dither_mode = static_cast<J_DITHER_MODE>(c.dither);
        });
        Picture pic;
        ASSERT_TRUE(zvtest::readPicture(file, kJpeg, pic));
        EXPECT_EQ(bmpOf(pic.header).cBitCount, 8);
        // Sixteen colours of three bytes make 48, and libjpeg may settle for fewer than it was
        // asked for. Entries past the number it really chose must be black, which the loop below
        // checks up to 255.
        ASSERT_LE(ref.palette.size(), 48u);
        for (size_t i = 0; i < 256; ++i) {
            const RGB2& e = pic.header.bmiColors[i];
            Bytes want = 3 * i < ref.palette.size() ? Bytes(ref.palette.begin() + 3 * i, ref.palette.begin() + 3 * i + 3)
                                                    : Bytes{0, 0, 0};
            ASSERT_EQ((Bytes{e.bRed, e.bGreen, e.bBlue}), want) << "entry " << i;
        }
        EXPECT_EQ(pic.bits, asBitmap(ref));
    }
}

TEST_F(JpegSettings, QuantizedGreyPictureGetsGreyEntriesFromItsSingleMapRow)
{
    set({{"UseQuantize", 1}, {"QuantizeUseSysPalette", 0}, {"QuantizeColorNumber", 8}});
    Bytes file = greyJpeg(24, 9);
    Decoded ref = decodeReference(file, [](j_decompress_ptr d) {
        d->quantize_colors = TRUE;
        d->desired_number_of_colors = 8;
    });
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(file, kJpeg, pic));
    EXPECT_EQ(bmpOf(pic.header).cBitCount, 8);
    // Eight grey levels, each repeated three times by decodeReference, give 24 bytes.
    ASSERT_EQ(ref.palette.size(), 24u);
    for (size_t i = 0; i < 8; ++i) {
        const RGB2& e = pic.header.bmiColors[i];
        EXPECT_TRUE(e.bRed == ref.palette[3 * i] && e.bGreen == e.bRed && e.bBlue == e.bRed) << "entry " << i;
    }
    // The bytes are unsigned, so a sum of 0 means both are 0: the first entry past the eight
    // colours and the last of the table are black.
    EXPECT_EQ(pic.header.bmiColors[8].bRed + pic.header.bmiColors[255].bRed, 0);
    EXPECT_EQ(pic.bits, asBitmap(ref));
}

TEST_F(JpegSettings, WriterKeysDoNotChangeReading)
{
    set({{"CompressionColorSpace", 1}, {"UseProgressiveCompression", 1}, {"UseQuantize", 0}});
    Bytes file = colourJpeg(10, 10);
    Picture pic;
    ASSERT_TRUE(zvtest::readPicture(file, kJpeg, pic));
    EXPECT_EQ(pic.bits, asBitmap(decodeReference(file)));
}

TEST_F(JpegSettings, ExportsTheOptionKeys)
{
    HMODULE mod = DosQueryModuleByFourCC(kJpeg);
    ASSERT_NE(mod, 0u);
    EXPECT_STREQ(static_cast<const char*>(DosQueryProcAddr(mod, "JPEGApplicationKey")), "JPEG");
    const auto* n = static_cast<const LONG*>(DosQueryProcAddr(mod, "JPEGNKeys"));
    auto** keys = static_cast<ProfileKey**>(DosQueryProcAddr(mod, "JPEGKeyList"));
    ASSERT_TRUE(n && keys);
    ASSERT_EQ(*n, 8);
    const struct {
        const char* exportName;
        const char* keyName;
        intptr_t defaultValue;
    } want[] = {
        {"JPEGCompressionQualityKey", "CompressionQuality", 75},
        {"JPEGCompressionColorSpaceKey", "CompressionColorSpace", 0},
        {"JPEGProgressiveCompressionKey", "UseProgressiveCompression", 0},
        {"JPEGQuantizeDecompressKey", "UseQuantize", 0},
        {"JPEGQuantizeUseSysPaletteKey", "QuantizeUseSysPalette", 1},
        {"JPEGQuantizeColorNumberKey", "QuantizeColorNumber", 256},
        {"JPEGQuantizeUseTwoPassMethodKey", "QuantizeUseTwoPassMethod", 1},
        {"JPEGQuantizeDitherMethodKey", "QuantizeDitherMethod", 2},
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(want[i].keyName);
        // The addresses are compared, so the list must point at the very objects exported by name
        // and keep this order. A program may reach an option by either route and change the same
        // key.
        EXPECT_EQ(keys[i], DosQueryProcAddr(mod, want[i].exportName));
        EXPECT_STREQ(keys[i]->keyName, want[i].keyName);
        EXPECT_EQ(keys[i]->keyType, PROFILE_KEY_INTEGER);
        // The offsets advance by 4 bytes and start at 4, not 0: the first key is at 4 and the
        // eighth at 32.
        EXPECT_EQ(keys[i]->valueOffset, 4u * (i + 1));
        EXPECT_EQ(keys[i]->defaultValue, want[i].defaultValue);
    }
}

// ---- writing ----

// A bitmap of the given depth with a palette of distinct colours and a
// pattern that uses all of them; expectedRgb is what libjpeg must be handed.
struct Bitmap {
    MMIMAGEHEADER header;
    Bytes bits;
};

Bitmap patternBitmap(ULONG cx, ULONG cy, USHORT bitCount)
{
    Bitmap b{zvtest::makeHeader(cx, cy, bitCount), {}};
    ULONG stride = zvtest::strideOf(cx, bitCount);
    b.bits.assign(static_cast<size_t>(stride) * cy, 0);
    // Green is 255 - i, so no two of the 256 entries are equal and a wrong index changes the
    // colour. The other two products wrap modulo 256.
    for (int i = 0; i < 256; ++i)
        b.header.bmiColors[i] = RGB2{static_cast<BYTE>(i * 7), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 13 + 5), 0};
    unsigned seed = 7;
    // The fill covers the padding at the end of each row too. expectedRgb reads only the real
    // pixels, so a writer that let padding into the picture would not match. The high byte of the
    // seed is used because the low bits of such a generator repeat quickly.
    for (BYTE& v : b.bits) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<BYTE>(seed >> 24);
    }
    return b;
}

// The RGB rows, top first, that the bitmap stands for.
Bytes expectedRgb(const MMIMAGEHEADER& h, const Bytes& bits)
{
    const BITMAPINFOHEADER2& b = bmpOf(h);
    ULONG stride = zvtest::strideOf(b.cx, b.cBitCount);
    Bytes rgb;
    for (ULONG y = 0; y < b.cy; ++y) {
        const BYTE* row = bits.data() + static_cast<size_t>(stride) * (b.cy - 1 - y);
        for (ULONG x = 0; x < b.cx; ++x) {
            if (b.cBitCount == 24) {
                rgb.insert(rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
                continue;
            }
            // Pixels are packed from the high bits down. At 4 bits, pixel 3 starts at bit 12: byte
            // 1, shift 8 - 4 - 4 = 0, the low half. At 1 bit, pixel 10 is in byte 1 with shift 8 -
            // 1 - 2 = 5.
            size_t bit = static_cast<size_t>(x) * b.cBitCount;
            unsigned index = (row[bit / 8] >> (8 - b.cBitCount - bit % 8)) & ((1u << b.cBitCount) - 1);
            // One-bit pictures do not use their palette: 0 stands for white and 1 for black,
            // whatever colours patternBitmap put in the header.
            if (b.cBitCount == 1) {
                BYTE v = index ? 0 : 255;
                rgb.insert(rgb.end(), {v, v, v});
            } else {
                const RGB2& e = h.bmiColors[index];
                rgb.insert(rgb.end(), {e.bRed, e.bGreen, e.bBlue});
            }
        }
    }
    return rgb;
}

Bytes expectedJpeg(const Bitmap& b, const CompressSetup& setup = {})
{
    // Each depth is expanded to three RGB components first, so even a black and white bitmap is
    // expected as a colour file unless setup changes the file's colour space.
    const BITMAPINFOHEADER2& bmp = bmpOf(b.header);
    return encodeReference(expectedRgb(b.header, b.bits), bmp.cx, bmp.cy, 3, JCS_RGB, setup);
}

struct WriteCase {
    ULONG cx, cy;
    USHORT bitCount;
};
// Each depth below 24 has one width that fills its rows exactly and one that needs padding: 40
// pixels at 4 bits take 20 bytes, while 5 pixels take 3 and pad to 4. The single pixel is the
// smallest picture.
const WriteCase kWriteCases[] = {
    {33, 17, 24}, {16, 16, 8}, {31, 9, 8}, {5, 6, 4}, {40, 3, 4}, {13, 11, 1}, {64, 8, 1}, {1, 1, 1},
};

TEST_F(JpegTest, WritesEveryDepthAsBaselineYCbCrAtQuality75)
{
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << " " << c.bitCount << " bits");
        Bitmap b = patternBitmap(c.cx, c.cy, c.bitCount);
        // The start value is none of the results expected from a close, so it shows whether
        // writePicture stored one at all.
        LONG closed = -9;
        Bytes file = zvtest::writePicture(kJpeg, b.header, b.bits, &closed);
        EXPECT_EQ(closed, 0);
        // The files are compared byte by byte, which works because the reference and the IOProc
        // both encode with libjpeg. A change in tables, sampling or markers would show here even
        // if the picture looked the same.
        EXPECT_EQ(file, expectedJpeg(b));
        Decoded back = decodeReference(file);
        EXPECT_EQ(back.fileSpace, JCS_YCbCr);
        EXPECT_FALSE(back.progressive);
        EXPECT_EQ(back.width, c.cx);
        EXPECT_EQ(back.height, c.cy);
    }
}

TEST_F(JpegSettings, WriterFollowsQualityColourSpaceAndProgressiveKeys)
{
    // Quality is brought into the range 1 to 100, so 0 is expected to equal 1 and 150 to equal
    // 100. The colour space is chosen by its low 8 bits: 0x300 has none set and therefore means
    // the default, YCbCr.
    const struct {
        const char* name;
        int quality, space, progressive;
        CompressSetup setup;
        J_COLOR_SPACE fileSpace;
    } cases[] = {
        {"defaults", 75, 0, 0, {}, JCS_YCbCr},
        {"progressive", 75, 0, 1, [](j_compress_ptr c) { jpeg_simple_progression(c); }, JCS_YCbCr},
        {"grey", 75, 1, 0, [](j_compress_ptr c) { jpeg_set_colorspace(c, JCS_GRAYSCALE); }, JCS_GRAYSCALE},
        {"RGB at quality 90", 90, 2, 0,
         [](j_compress_ptr c) {
             jpeg_set_quality(c, 90, TRUE);
             jpeg_set_colorspace(c, JCS_RGB);
         },
         JCS_RGB},
        {"quality 0", 0, 0, 0, [](j_compress_ptr c) { jpeg_set_quality(c, 1, TRUE); }, JCS_YCbCr},
        {"quality 150", 150, 0, 0, [](j_compress_ptr c) { jpeg_set_quality(c, 100, TRUE); }, JCS_YCbCr},
        {"colour space in the high bits only", 75, 0x300, 0, {}, JCS_YCbCr},
    };
    Bitmap b = patternBitmap(29, 14, 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set({{"CompressionQuality", c.quality},
             {"CompressionColorSpace", c.space},
             {"UseProgressiveCompression", c.progressive}});
        LONG closed = -9;
        Bytes file = zvtest::writePicture(kJpeg, b.header, b.bits, &closed);
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(file, expectedJpeg(b, c.setup));
        Decoded back = decodeReference(file);
        EXPECT_EQ(back.fileSpace, c.fileSpace);
        EXPECT_EQ(back.progressive, c.progressive != 0);
    }
}

// The whole value goes to libjpeg once its low 8 bits are set: libjpeg
// refuses an unknown space at SETHEADER and an impossible conversion at CLOSE.
TEST_F(JpegSettings, ColourSpacesLibjpegRefusesFail)
{
    const struct {
        int space;
        // Only selects the failure text. Both cases end with -1, one because encoding fails at the
        // close and the other because the header already ended the instance.
        bool headerTaken;
    } cases[] = {
        {4, true},      // CMYK from RGB input: "Unsupported color conversion request"
        {0x102, false}, // "Bogus JPEG colorspace"
    };
    Bitmap b = patternBitmap(8, 8, 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        set({{"CompressionColorSpace", c.space}});
        LONG closed = 0;
        testing::internal::CaptureStderr();
        zvtest::writePicture(kJpeg, b.header, b.bits, &closed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(closed, -1) << (c.headerTaken ? "encoding failed" : "no instance left to close");
    }
}

TEST_F(JpegTest, ShortWriteEncodesTheMissingTopAsZeroBytesAndGives2)
{
    for (USHORT bitCount : {24, 8, 4, 1}) {
        SCOPED_TRACE(bitCount);
        Bitmap b = patternBitmap(21, 10, bitCount);
        // Rows are stored from the bottom up, so the first half of the data is the lower half of
        // the picture. At 24 bits a row is 64 bytes and the whole 640, so 320 bytes are exactly
        // the bottom five rows.
        Bytes half(b.bits.begin(), b.bits.begin() + b.bits.size() / 2);
        LONG closed = -9;
        Bytes file = zvtest::writePicture(kJpeg, b.header, half, &closed);
        EXPECT_EQ(closed, 2);
        // Zero bytes mean a different colour at each depth: black at 24 bits, white at 1 bit, and
        // palette entry 0 at 4 and 8 bits. The reference therefore zeroes the bitmap data and not
        // the RGB samples.
        std::fill(b.bits.begin() + half.size(), b.bits.end(), 0);
        EXPECT_EQ(file, expectedJpeg(b));
    }
}

// A write instance over "MEM " kept by the test, for the message checks.
class JpegWriteInstance : public JpegTest {
protected:
    // The JPEG data ends up in this structure, so it must outlive the handle. The tests read it
    // after closing, and TearDown frees its data.
    MMMEMFILE mem{};
    HMMIO h = nullptr;
    MMIOINFO* info = nullptr;

    void SetUp() override
    {
        JpegTest::SetUp();
        MMIOINFO open{};
        open.fccIOProc = kJpeg;
        // With MMIO_MEMFILE as the length, pchBuffer carries the address of the MMMEMFILE instead
        // of a plain buffer.
        open.cchBuffer = MMIO_MEMFILE;
        open.pchBuffer = reinterpret_cast<CHAR*>(&mem);
        open.ulTranslate = kTranslateBoth;
        h = mmioOpen(nullptr, &open, MMIO_WRITE | MMIO_CREATE);
        ASSERT_NE(h, nullptr);
        info = mmioGetInfo(h);
    }
    void TearDown() override
    {
        // Tests that close the handle themselves set h to null so that it is not closed twice. The
        // close must come before the free, since closing is what writes the encoded data.
        if (h) mmioClose(h, 0);
        std::free(mem.data);
    }
    // The header is taken by value, so the caller's copy cannot change through the pointer in the
    // message. Clearing ulErrorRet first ties any error found afterwards to this call.
    MMRESULT setHeader(MMIMAGEHEADER header, MMPARAM length = sizeof(MMIMAGEHEADER))
    {
        info->ulErrorRet = 0;
        return mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), length);
    }
};

TEST_F(JpegWriteInstance, SetHeaderRefusesWhatTheWriterCannotTake)
{
    const MMIMAGEHEADER good = zvtest::makeHeader(8, 4, 24);
    // Copies the good header and changes one field, so that each refusal has a single cause. The
    // lambdas capture nothing, which lets them convert to plain function pointers.
    auto with = [&](void (*change)(BITMAPINFOHEADER2&)) {
        MMIMAGEHEADER h = good;
        change(h.mmXDIBHeader.BMPInfoHeader2);
        return h;
    };
    const struct {
        const char* name;
        MMIMAGEHEADER header;
        MMPARAM length;
        ULONG error;
    } cases[] = {
        {"16 bits", with([](BITMAPINFOHEADER2& b) { b.cBitCount = 16; }), 1116, 6524},
        {"32 bits", with([](BITMAPINFOHEADER2& b) { b.cBitCount = 32; }), 1116, 6524},
        {"compressed", with([](BITMAPINFOHEADER2& b) { b.ulCompression = 1; }), 1116, 6524},
        {"two planes", with([](BITMAPINFOHEADER2& b) { b.cPlanes = 2; }), 1116, 6524},
        {"1115 bytes", good, 1115, 6510},
        {"1117 bytes", good, 1117, 6510},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setHeader(c.header, c.length), 0);
        EXPECT_EQ(info->ulErrorRet, c.error);
    }
    info->ulErrorRet = 0;
    // A null header with the right length counts as an unacceptable format, 6524, and not as a
    // wrong length, 6510.
    EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, 0, 1116), 0);
    EXPECT_EQ(info->ulErrorRet, 6524u);
    BYTE byte = 0;
    EXPECT_EQ(mmioWrite(h, &byte, 1), -1) << "no header accepted yet";
    // After all these refusals the same instance still takes a good header: a refused format or
    // length does not end it.
    EXPECT_EQ(setHeader(good), 1116);
}

TEST_F(JpegWriteInstance, FirstHeaderStaysAndGetHeaderAnswersNothing)
{
    Bitmap first = patternBitmap(12, 5, 8);
    ASSERT_EQ(setHeader(first.header), 1116);
    // The second header is turned away with 0 but without an error code, and the first one stays
    // in force for the rest of the test.
    EXPECT_EQ(setHeader(zvtest::makeHeader(3, 3, 24)), 0);
    EXPECT_EQ(info->ulErrorRet, 0u);
    MMIMAGEHEADER got{};
    EXPECT_EQ(mmioSendMessage(h, MMIOM_GETHEADER, reinterpret_cast<MMPARAM>(&got), sizeof got), 0);
    EXPECT_EQ(info->ulErrorRet, 0u);
    Bytes more = first.bits;
    // The bitmap is 12 * 5 = 60 bytes and 110 are offered. The write takes 60 and reports that
    // number, and the surplus 0xAB bytes must not reach the file.
    more.resize(more.size() + 50, 0xAB);
    EXPECT_EQ(mmioWrite(h, more.data(), static_cast<LONG>(more.size())), static_cast<LONG>(first.bits.size()));
    EXPECT_EQ(mmioClose(h, 0), 0);
    h = nullptr;
    EXPECT_EQ(Bytes(mem.data, mem.data + mem.size), expectedJpeg(first));
}

TEST_F(JpegWriteInstance, SeekingBackDoesNotMakeWrittenDataShort)
{
    Bitmap b = patternBitmap(10, 10, 24);
    ASSERT_EQ(setHeader(b.header), 1116);
    ASSERT_EQ(mmioWrite(h, b.bits.data(), static_cast<LONG>(b.bits.size())), static_cast<LONG>(b.bits.size()));
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    // Leaves the position at 30 of 320 bytes. A close that judged completeness by the current
    // position would answer 2 for a short write. The bytes are the ones already there, so the
    // expected file is unchanged.
    EXPECT_EQ(mmioWrite(h, b.bits.data(), 30), 30);
    EXPECT_EQ(static_cast<SHORT>(mmioClose(h, 0)), 0);
    h = nullptr;
    EXPECT_EQ(Bytes(mem.data, mem.data + mem.size), expectedJpeg(b));
}

TEST_F(JpegWriteInstance, CloseWithoutHeaderWritesNothingAndFails)
{
    // The cast reads the low 16 bits as a signed number, so 0xFFFF compares equal to -1.
    EXPECT_EQ(static_cast<SHORT>(mmioClose(h, 0)), -1);
    h = nullptr;
    EXPECT_EQ(mem.size, 0u);
}

TEST_F(JpegWriteInstance, OversizedBitmapEndsTheInstance)
{
    setenv("ZARVEL_MAX_PICTURE_BYTES", "1000", 1);
    // Twenty pixels take 60 bytes and twenty rows 1200, above the limit of 1000. Unlike a refused
    // format, this clears pExtraInfoStruct, so the instance cannot be given another header.
    EXPECT_EQ(setHeader(zvtest::makeHeader(20, 20, 24)), 0);
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
    EXPECT_EQ(info->pExtraInfoStruct, nullptr);
}

// ---- the inner file: keep-open, failing writes and close, delete ----

struct FaultFile {
    // What the storage holds and how it should misbehave. Tests change the budget or the close
    // result after the picture is handed over, since the encoding happens only at the close.
    Bytes data;
    LONG writeBudget = -1; // bytes writes may still take; -1 without limit
    USHORT closeResult = 0;
    int opens = 0, closes = 0;
    // Recorded at OPEN because the outer handle does not give access to the inner one. KeepOpen
    // uses it to go on writing after the outer close.
    HMMIO lastInner = nullptr;
};
// Global because faultStorage is a plain function that MMIO calls without any test object.
// JpegInnerFile::SetUp resets it, so counts and settings do not carry over between tests.
FaultFile g_fault;

MMRESULT faultWrite(PMMIOINFO info, const BYTE* src, LONG n)
{
    if (g_fault.writeBudget >= 0) {
        // A write that does not fit in the budget fails as a whole and stores nothing. With 8192
        // bytes allowed and blocks of 4096, two succeed and the third fails, leaving exactly 8192
        // bytes.
        if (n > g_fault.writeBudget) return MMIO_ERROR;
        g_fault.writeBudget -= n;
    }
    size_t pos = static_cast<size_t>(info->lDiskOffset);
    if (g_fault.data.size() < pos + n) g_fault.data.resize(pos + n);
    std::memcpy(g_fault.data.data() + pos, src, static_cast<size_t>(n));
    info->lDiskOffset += n;
    return n;
}

MMRESULT faultStorage(PVOID p, USHORT msg, MMPARAM l1, MMPARAM l2)
{
    auto* info = static_cast<PMMIOINFO>(p);
    // Answered before the null check below, because a question about the format may come without
    // an open file.
    if (msg == MMIOM_GETFORMATINFO) {
        auto* fi = reinterpret_cast<PMMFORMATINFO>(l1);
        *fi = MMFORMATINFO{};
        fi->ulStructLen = sizeof(MMFORMATINFO);
        fi->fccIOProc = kFaultStorage;
        fi->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return 0;
    }
    if (!info) return MMIO_ERROR;
    switch (msg) {
    case MMIOM_OPEN:
        ++g_fault.opens;
        g_fault.lastInner = info->hmmio;
        info->lDiskOffset = 0;
        // A create request starts with an empty file, but not when it also asks for deletion.
        if ((info->ulFlags & MMIO_CREATE) && !(info->ulFlags & MMIO_DELETE)) g_fault.data.clear();
        return 0;
    // The close is counted even when it reports a failure, so the tests can compare opens with
    // closes in both cases.
    case MMIOM_CLOSE: ++g_fault.closes; return g_fault.closeResult;
    case MMIOM_WRITE: return faultWrite(info, reinterpret_cast<const BYTE*>(l1), static_cast<LONG>(l2));
    default: return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

class JpegInnerFile : public JpegTest {
protected:
    void SetUp() override
    {
        JpegTest::SetUp();
        g_fault = FaultFile{};
        mmioInstallIOProc(kFaultStorage, faultStorage, MMIO_INSTALLPROC);
    }
    void TearDown() override { mmioInstallIOProc(kFaultStorage, nullptr, MMIO_REMOVEPROC); }

    static HMMIO openFault(ULONG flags)
    {
        MMIOINFO info{};
        info.fccIOProc = kJpeg;
        // Puts faultStorage underneath the JPEG instance, so the encoded bytes pass through
        // faultWrite. The storage does not look at the file name, and nothing is created on disk.
        info.fccChildIOProc = kFaultStorage;
        info.ulTranslate = kTranslateBoth;
        return mmioOpen(const_cast<char*>("picture.jpg"), &info, flags);
    }
    // A write instance with a whole picture handed over.
    static HMMIO openWithPicture(const Bitmap& b)
    {
        HMMIO h = openFault(MMIO_WRITE | MMIO_CREATE);
        EXPECT_NE(h, nullptr);
        if (!h) return h;
        MMIMAGEHEADER copy = b.header;
        EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&copy), sizeof copy), 1116);
        EXPECT_EQ(mmioWrite(h, b.bits.data(), static_cast<LONG>(b.bits.size())), static_cast<LONG>(b.bits.size()));
        return h;
    }
};

TEST_F(JpegInnerFile, KeepOpenLeavesTheInnerFileOpenAfterTheJpegData)
{
    Bitmap b = patternBitmap(19, 7, 4);
    HMMIO h = openWithPicture(b);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioClose(h, MMIO_FHOPEN), 0);
    // One open without a matching close means the inner file survived the outer close. The test
    // then owns it and has to close it itself.
    EXPECT_EQ(g_fault.opens - g_fault.closes, 1);
    ASSERT_NE(g_fault.lastInner, nullptr);
    // The inner position must stand right behind the JPEG data: these four bytes have to follow it
    // directly, neither overwriting it nor leaving a gap.
    EXPECT_EQ(mmioWrite(g_fault.lastInner, "tail", 4), 4);
    Bytes jpeg = expectedJpeg(b);
    jpeg.insert(jpeg.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(g_fault.data, jpeg);
    mmioClose(g_fault.lastInner, 0);
    EXPECT_EQ(g_fault.opens, g_fault.closes);
}

TEST_F(JpegInnerFile, WriteErrorMidDataFailsCloseSilently)
{
    Bitmap b = patternBitmap(200, 100, 24);
    // Makes sure the output needs more than three blocks, so that a budget of two runs out in the
    // middle of the data and not at its end.
    ASSERT_GT(expectedJpeg(b).size(), 3 * 4096u);
    HMMIO h = openWithPicture(b);
    ASSERT_NE(h, nullptr);
    g_fault.writeBudget = 2 * 4096;
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<SHORT>(mmioClose(h, 0)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_fault.data.size(), 2 * 4096u) << "what was written stays";
    EXPECT_EQ(g_fault.opens, g_fault.closes);
}

TEST_F(JpegInnerFile, FailingCloseOfTheInnerFileFailsClose)
{
    HMMIO h = openWithPicture(patternBitmap(8, 8, 1));
    ASSERT_NE(h, nullptr);
    // The storage's own result, 5, is not passed on: the outer close turns any such failure into
    // -1, although the picture itself was encoded.
    g_fault.closeResult = 5;
    EXPECT_EQ(static_cast<SHORT>(mmioClose(h, 0)), -1);
    EXPECT_EQ(g_fault.opens, g_fault.closes);
}

TEST_F(JpegInnerFile, ForwardsUnknownMessagesOfAWriteInstance)
{
    HMMIO h = openFault(MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioSendMessage(h, 0xE40, 0, 0), -2) << "the storage's own answer";
    mmioClose(h, 0);
}

TEST_F(JpegInnerFile, DeleteRequestClosesTheInnerFile)
{
    HMMIO h = openFault(MMIO_WRITE | MMIO_DELETE);
    // The open may or may not yield a handle. What matters is that the inner file was opened once
    // and closed once either way.
    if (h) mmioClose(h, 0);
    EXPECT_EQ(g_fault.opens, 1);
    EXPECT_EQ(g_fault.closes, 1);
}

} // namespace
