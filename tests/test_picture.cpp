// The picture library: header first (peek, or OPEN where a library does not
// answer it), limits before the decoding OPEN, one decode per picture,
// texts, fitting to a writer, errors that carry the reason.
#include "mmio_helpers.h"
#include "peekformat.h"

#include <zarvel/picture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zvtest::Bytes;

using peekformat::counts;
using peekformat::kPeek;
using peekformat::makeFile;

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
        counts = peekformat::Counts{};
        counts.answersPeek = answers;
        Bytes file = makeFile(5, 3, 8, 8 * 3);
        zarvel::Reader r = zarvel::Reader::open(bytesOf(file));
        EXPECT_EQ(r.info().format, kPeek);
        EXPECT_EQ(r.info().width, 5u);
        EXPECT_EQ(r.info().height, 3u);
        EXPECT_EQ(r.info().bitmapBytes, 24u);
        EXPECT_EQ(r.info().palette.size(), 256u);
        EXPECT_EQ(counts.opens, answers ? 0 : 1);
        EXPECT_EQ(counts.reads, 0);
        if (answers) {
            ASSERT_EQ(r.info().texts.size(), 1u);
            EXPECT_EQ(r.info().texts[0].value, "peeked");
        }
        zarvel::Picture pic = r.read();
        EXPECT_EQ(counts.opens, 1);
        EXPECT_EQ(pic.pixels.size(), 15u);
        EXPECT_EQ(pic.pixels[0], 0x11);
        EXPECT_FALSE(pic.damaged);
        EXPECT_THROW(r.read(), zarvel::Error);
        EXPECT_EQ(counts.openFlags & MMIO_ZV_SALVAGE, 0u);
    }
    zarvel::ReadOptions salvage;
    salvage.salvage = true;
    zarvel::read(bytesOf(makeFile(2, 2, 24, 16)), salvage);
    EXPECT_NE(counts.openFlags & MMIO_ZV_SALVAGE, 0u);
}

TEST_F(PictureLibrary, LimitRefusedBeforeTheDecodingOpen)
{
    Bytes bomb = makeFile(18000, 18000, 24, 0);
    zarvel::ReadOptions options;
    options.limits = zarvel::Limits::forViewer();
    try {
        zarvel::Reader::open(bytesOf(bomb), options);
        FAIL() << "opened";
    } catch (const zarvel::Error& e) {
        EXPECT_STREQ(e.what(), "18000 x 18000 needs 972000000 bytes, above the limit of 268435456 "
                               "(ZARVEL_MAX_PICTURE_BYTES)");
    }
    EXPECT_EQ(counts.opens, 0);
    // Peeking has no limit: the size of a picture over it can still be shown.
    EXPECT_EQ(zarvel::peek(bytesOf(bomb)).bitmapBytes, 972000000u);
    EXPECT_EQ(counts.opens, 0);
}

TEST_F(PictureLibrary, LimitsFromTheEnvironment)
{
    struct Case {
        const char* value;
        uint64_t converter, viewer;
    } cases[] = {
        {nullptr, 1ULL << 30, 256ULL << 20},
        {"1000", 1000, 1000},
        {"0", 1ULL << 30, 256ULL << 20},
        {"12x", 1ULL << 30, 256ULL << 20},
        {"99999999999", 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("ZARVEL_MAX_PICTURE_BYTES", c.value, 1);
        else unsetenv("ZARVEL_MAX_PICTURE_BYTES");
        EXPECT_EQ(zarvel::Limits::forConverter().maxBitmapBytes, c.converter) << (c.value ? c.value : "unset");
        EXPECT_EQ(zarvel::Limits::forViewer().maxBitmapBytes, c.viewer) << (c.value ? c.value : "unset");
    }
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

TEST_F(PictureLibrary, FailuresCarryTheirReason)
{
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
        EXPECT_EQ(e.systemError(), ENOENT);
    }
}

// A 24-bit picture for a palette-only writer needs the reducer; without one
// the error says so, and a picture the writer takes passes untouched.
TEST_F(PictureLibrary, FittingWithoutAReducer)
{
    FOURCC mag = zarvel::formatByName("mag");
    ASSERT_NE(mag, 0u);
    zarvel::Picture rgb;
    rgb.info = {};
    rgb.info.width = rgb.info.height = 2;
    rgb.info.bitCount = 24;
    rgb.pixels.assign(12, 200);
    try {
        zarvel::fitForWriting(mag, rgb);
        ADD_FAILURE() << "fitted without a reducer";
    } catch (const zarvel::Error& e) {
        EXPECT_NE(std::string(e.what()).find("built without colour reduction"), std::string::npos) << e.what();
    }
    zarvel::Picture indexed = rgb;
    indexed.info.bitCount = 8;
    indexed.palette = {{1, 2, 3}, {4, 5, 6}};
    indexed.pixels = {0, 1, 1, 0};
    EXPECT_EQ(zarvel::fitForWriting(mag, indexed).pixels, indexed.pixels);
}

} // namespace
