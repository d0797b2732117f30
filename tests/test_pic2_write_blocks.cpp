// PIC2 writing through MMIO: the coded block data against the reference
// coding, refused headers, failing storage and the exported settings keys.
#include "pic2_write_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

using namespace pic2write;

// ---- block data ----

Bytes blockData(const Bytes& file)
{
    // The long at offset 106 is the position of the first block. The size at its byte 4 is
    // measured from the start of the block, so it includes the 26 header bytes and the data ends
    // at at + size, not at + 26 + size.
    size_t at = be32(file, 106);
    ULONG size = be32(file, at + 4);
    return Bytes(file.begin() + long(at + 26), file.begin() + long(at + size));
}

// In these lengths k ones, a 0 and k more bits stand for 2^k - 1 plus the value of those bits, so
// run 4 is 110 01, that is 3 + 1. The codes of 21 and 19 bits are filled up to three bytes with
// zero bits, while exactly 32 bits are still followed by a whole zero byte.
TEST(Pic2Write, P2sfRunLengthsAndPadding)
{
    Settings settings;
    settings.put(keys().compression, 1);
    // 1023 plain pixels are stored as 1024: ten 1s, 0, then 1 in ten bits
    EXPECT_EQ(blockData(write24(std::vector<ULONG>(1023, 0), 1023, 1)), (Bytes{0xFF, 0xC0, 0x08}));
    // 1022 as it is: nine 1s, 0, then 511 in nine bits
    EXPECT_EQ(blockData(write24(std::vector<ULONG>(1022, 0), 1022, 1)), (Bytes{0xFF, 0xBF, 0xE0}));
    // run 0, literal red (swapped), chain none, run 4: 32 bits and a 0 byte
    EXPECT_EQ(blockData(write24(std::vector<ULONG>(5, 0xFF0000), 5, 1)), (Bytes{0x00, 0x3F, 0xC0, 0x19, 0x00}));
}

TEST(Pic2Write, P2sfRowOfMoreThan1022ChainedPixelsUsesTheLongRunEscape)
{
    // The settings have to be in place before write24 runs, since the coding is chosen there and
    // is not a parameter of the call.
    Settings settings;
    settings.put(keys().compression, 1);
    const ULONG w = 1100, h = 3;
    std::vector<ULONG> pixels;
    for (ULONG y = 0; y < h; ++y)
        for (ULONG x = 0; x < w; ++x) pixels.push_back(x % 2 ? 0x00FF00 : 0xFF0000);
    // Each column keeps its colour from row to row, so this is the one pixel that breaks with the
    // row above. It forces a new colour to be coded after 1099 unchanged pixels in the last row,
    // which is past the 1022 that a plain run length can hold.
    pixels[2 * w + 1099] = 0x0000FF;
    Bytes file = write24(pixels, w, h);
    zvtest::Picture back;
    ASSERT_TRUE(zvtest::readPicture(file, kPic2, back));
    EXPECT_EQ(back.bits, pic2test::bitmap24(pixels, w, h));
}

// Chain priorities, the cache order, probabilities and carries are choices
// of the writer that a round trip cannot see: the block data must be the
// reference coding's, byte for byte.
TEST(Pic2Write, CodedBlocksMatchTheReferenceCoding)
{
    std::vector<Pattern> pictures = patterns();
    pictures.push_back({"blobs of four colours", 40, 30, [](ULONG x, ULONG y) {
                            static const ULONG palette[4] = {0x000000, 0xFF0000, 0x00FF00, 0x123456};
                            // The integer divisions give cells of 3 by 2 pixels overlaid with
                            // cells of 5 by 3, so equal colours form irregular areas instead of
                            // single dots.
                            return palette[(noise(x / 3, y / 2) ^ noise(x / 5 + 1, y / 3)) % 4];
                        }});
    pictures.push_back({"shifting diagonals", 23, 40, [](ULONG x, ULONG y) {
                            // The first stripe moves one pixel left per row and jumps back every
                            // fifth row; the second moves two pixels left per row. Edges therefore
                            // run on for a few rows and then break off.
                            return (x + (y % 5)) % 4 == 0 || (x + 2 * y) % 9 == 0 ? 0xFFFFFFu : 0u;
                        }});
    pictures.push_back({"long chained rows", 1100, 3, [](ULONG x, ULONG y) {
                            // The same pixels as in the long run test above, but here both codings
                            // have to match their reference on them.
                            return y == 2 && x == 1099 ? 0x0000FFu : x % 2 ? 0x00FF00u : 0xFF0000u;
                        }});
    // 31 colours of one P2SS bucket (every component below 32), then black:
    // entry 31 of the list is never searched
    pictures.push_back({"full bucket", 40, 2, [](ULONG x, ULONG) { return x < 31 ? (x + 1) * 0x010101u : 0u; }});
    Settings settings;
    // Kind 0 is compared with the P2SS reference and kind 1 with the P2SF one, so the numbers must
    // stay in step with the choice of the reference function below.
    for (int kind : {0, 1}) {
        settings.put(keys().compression, kind);
        for (const Pattern& p : pictures) {
            std::vector<ULONG> pixels;
            for (ULONG y = 0; y < p.height; ++y)
                for (ULONG x = 0; x < p.width; ++x) pixels.push_back(p.colour(x, y));
            Bytes expected = kind ? pic2test::referenceP2sf(pixels, int(p.width), int(p.height))
                                  : pic2test::referenceP2ss(pixels, int(p.width), int(p.height));
            EXPECT_EQ(blockData(write24(pixels, p.width, p.height)), expected) << p.name << " kind " << kind;
        }
    }
}

// The data begins with a table of 16-bit probabilities, and p(x) reads entry x of it. With a
// single pixel, a context that was never used or saw only 0 bits holds 0xFFFF, and one that saw
// only 1 bits holds 0.
TEST(Pic2Write, P2ssProbabilitiesOfUnusedAndOneSidedContexts)
{
    Settings settings;
    Bytes data = blockData(write24({0x010203}, 1, 1));
    // The highest entry read is 127, which lies in bytes 254 and 255, so fewer than 256 bytes
    // would make the reads below run past the end.
    ASSERT_GE(data.size(), 256u);
    auto p = [&](int x) { return be16(data, size_t(2 * x)); };
    for (int x : {9, 14, 17, 47, 80, 127}) EXPECT_EQ(p(x), 0xFFFF) << x;
    EXPECT_EQ(p(0), 0) << "new-colour flag, only ever 1";
    EXPECT_EQ(p(16), 0) << "hit flag: a literal";
    // middle component 2 around 0: class 1 (0 then 1), extra bit 1
    EXPECT_EQ(p(32), 0xFFFF);
    EXPECT_EQ(p(33), 0);
    EXPECT_EQ(p(40), 0);
}

// ---- refused headers and failures ----

struct GeometryCase {
    ULONG cx, cy;
    bool accepted;
};

class Pic2Geometry : public testing::TestWithParam<GeometryCase> {};

// Only the header is sent, no pixels: the sides must be refused at SETHEADER already, before a
// file with a wrong size field could come about.
TEST_P(Pic2Geometry, SidesTheSigned16BitHeaderCannotHoldAreRefused)
{
    MMMEMFILE mem{};
    MMIOINFO info{};
    info.fccIOProc = kPic2;
    info.cchBuffer = MMIO_MEMFILE;
    // With MMIO_MEMFILE as the length, the buffer pointer carries the address of the description,
    // not of data. So mem has to live until the handle is closed, and its data is freed only after
    // that.
    info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(h, nullptr);
    MMIMAGEHEADER header = zvtest::makeHeader(GetParam().cx, GetParam().cy, 1);
    MMRESULT set = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
    if (GetParam().accepted) {
        // SETHEADER answers with the number of header bytes taken, so here 0 means refusal and not
        // success.
        EXPECT_EQ(set, 1116);
    } else {
        EXPECT_EQ(set, 0);
        EXPECT_EQ(mmioGetInfo(h)->ulErrorRet, ULONG(MMIOERR_INVALID_STRUCTURE));
        MMIMAGEHEADER good = zvtest::makeHeader(2, 2, 1);
        EXPECT_EQ(mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&good), sizeof good), 1116)
            << "the instance still takes a valid header";
    }
    mmioClose(h, 0);
    std::free(mem.data);
}

// Each side is tested just at its limits: 0 is too small, 32767 still fits, and 32768 and 40000
// would turn negative in a signed 16-bit field.
INSTANTIATE_TEST_SUITE_P(Sides, Pic2Geometry,
                         testing::Values(GeometryCase{0, 5, false}, GeometryCase{5, 0, false},
                                         GeometryCase{32768, 1, false}, GeometryCase{1, 40000, false},
                                         GeometryCase{32767, 1, true}, GeometryCase{1, 32767, true}));

struct FaultCase {
    // A negative value leaves writes working; from 0 upwards it sets the point at which they start
    // to fail.
    long failAfter;
    bool failSeeks;
};

class Pic2FailingStorage : public testing::TestWithParam<FaultCase> {};

// A write or seek that fails anywhere, the last flush included, fails CLOSE.
TEST_P(Pic2FailingStorage, CloseFailsWhenTheFileDoesNotReachStorage)
{
    Settings settings;
    settings.put(keys().compression, 2);
    // The failing storage must be installed before mmioOpen, because the open refers to it only by
    // its code in fccChildIOProc.
    pic2test::installFailingStorage();
    pic2test::failingStorage().failAfter = GetParam().failAfter;
    pic2test::failingStorage().failSeeks = GetParam().failSeeks;
    const ULONG w = 64, h = 64; // 12288 bytes of pixels: one full stream buffer and a rest
    std::vector<ULONG> pixels;
    for (ULONG i = 0; i < w * h; ++i) pixels.push_back(noise(i, 1));
    Bytes bits = pic2test::bitmap24(pixels, w, h);
    MMIOINFO info{};
    info.fccIOProc = kPic2;
    info.fccChildIOProc = pic2test::kFailingStorage;
    info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
    HMMIO handle = mmioOpen(const_cast<char*>("faulty.p2"), &info, MMIO_WRITE | MMIO_CREATE);
    ASSERT_NE(handle, nullptr);
    MMIMAGEHEADER header = zvtest::makeHeader(w, h, 24);
    ASSERT_EQ(mmioSendMessage(handle, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header), 1116);
    // The write has to report its full length even in the cases where storage fails. The fault may
    // only come out at the close.
    ASSERT_EQ(mmioWrite(handle, bits.data(), LONG(bits.size())), LONG(bits.size()));
    // Only the low 16 bits of the result count: a failure that arrives as 0xFFFF becomes -1
    // through the cast, just like a plain -1.
    LONG close = static_cast<SHORT>(mmioClose(handle, 0));
    bool fails = GetParam().failSeeks || GetParam().failAfter >= 0;
    EXPECT_EQ(close, fails ? -1 : 0);
    if (!fails) {
        zvtest::Picture back;
        ASSERT_TRUE(zvtest::readPicture(pic2test::failingStorage().data, kPic2, back));
        EXPECT_EQ(back.bits, bits);
    }
}

// Only the first case has no fault and is read back. The others stop at the very start, inside the
// file's head, around 8192, at 12288, and at 124 + 1 + 26 + 12288 + 7 = 12446, which is behind the
// pixels and so reaches the last writes.
INSTANTIATE_TEST_SUITE_P(Faults, Pic2FailingStorage,
                         testing::Values(FaultCase{-1, false}, FaultCase{0, false}, FaultCase{125, false},
                                         FaultCase{8191, false}, FaultCase{8192, false}, FaultCase{12288, false},
                                         FaultCase{124 + 1 + 26 + 12288 + 7, false}, FaultCase{-1, true}));

TEST(Pic2Keys, ExportedKeysDescribeThePic2Settings)
{
    const Pic2Keys& k = keys();
    ASSERT_NE(k.list, nullptr);
    ASSERT_NE(k.application, nullptr);
    EXPECT_STREQ(k.application, "PIC2");
    ASSERT_EQ(k.count, 5);
    ProfileKey* order[5] = {k.author, k.title, k.sequenceNumber, k.comment, k.compression};
    const char* names[5] = {"Author", "Title", "SequenceNumber", "Comment", "CompressionFormat"};
    // Type 1 goes with the three text keys and type 0 with the two numbers.
    const BYTE types[5] = {1, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(k.list[i], order[i]) << i;
        EXPECT_STREQ(order[i]->keyName, names[i]);
        EXPECT_EQ(order[i]->keyType, types[i]) << names[i];
        // The offsets run 4, 8, 12, 16, 20 in list order, so no key claims offset 0 and a new key
        // in the middle would move the ones after it.
        EXPECT_EQ(order[i]->valueOffset, ULONG(4 * (i + 1))) << names[i];
    }
    // For text keys defaultValue holds the address of the string, hence the cast; for number keys
    // it is the value itself.
    EXPECT_STREQ(reinterpret_cast<const char*>(k.author->defaultValue), "\x28\x8D\xEC\x8E\xD2\x95\x73\x96\xBE\x29");
    EXPECT_STREQ(reinterpret_cast<const char*>(k.title->defaultValue), "");
    EXPECT_STREQ(reinterpret_cast<const char*>(k.comment->defaultValue), "");
    EXPECT_EQ(k.sequenceNumber->defaultValue, 0);
    EXPECT_EQ(k.compression->defaultValue, 0);
}

} // namespace
