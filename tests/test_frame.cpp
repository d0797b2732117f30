// The IOProc frame through MMIO, on the test format (tests/support/testformat*)
// over the "FLT " storage system, which counts its opens and fails on request.
#include "frame.h"
#include "mmio_helpers.h"
#include "testformat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

using namespace testformat;
using zvtest::makeHeader;

namespace {

// Both halves of the translation, header and bitmap data. Tests that need only one of them
// overwrite ulTranslate on the open handle or pass another value to the open.
constexpr ULONG kBoth = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
// Planted in ulErrorRet before a call: if it is still there afterwards, the call set no error
// code, which tells a plain refusal or a success from a reported error.
constexpr ULONG kSentinel = 77;
constexpr LONG kHeaderLength = sizeof(MMIMAGEHEADER);

// 5 x 4 pixels of 24 bits: 16-byte rows, 64 bytes.
constexpr ULONG kCx = 5, kCy = 4;
constexpr USHORT kBits = 24;
// 5 pixels x 3 bytes are 15, padded to a multiple of 4 as 16, times 4 rows.
constexpr LONG kImageSize = 64;

// Byte i holds i + 1, so the values run from 1 to 64. No two are equal, so a read from a wrong
// offset shows, and none is 0, so a byte filled with zero can't pass for a sample byte.
Bytes sampleBits()
{
    Bytes bits(kImageSize);
    std::iota(bits.begin(), bits.end(), BYTE{1});
    return bits;
}

// Stacks the format procedure on the fault storage as its child. The remaining fields are zero, so
// pExtraInfoStruct is null and the info stands for a file without an instance when it is passed
// straight to strictEntry.
MMIOINFO storageInfo(FOURCC fcc, ULONG translate)
{
    MMIOINFO info{};
    info.fccIOProc = fcc;
    info.fccChildIOProc = kFaultStorage;
    info.ulTranslate = translate;
    return info;
}

// Puts the file into the shared storage first, because the open already reads it. The round trip
// test passes storage().data itself, which makes this a self-assignment that leaves the bytes as
// they are. The info dies on return, so tests reach the open file's fields through mmioGetInfo.
HMMIO openRead(const Bytes& file, ULONG translate = kBoth, ULONG flags = MMIO_READ, FOURCC fcc = kStrict)
{
    storage().data = file;
    MMIOINFO info = storageInfo(fcc, translate);
    return mmioOpen("in.tst", &info, flags);
}

HMMIO openSample() { return openRead(makeFile(kCx, kCy, kBits, sampleBits())); }

HMMIO openWrite(FOURCC fcc = kStrict)
{
    MMIOINFO info = storageInfo(fcc, kBoth);
    return mmioOpen("out.tst", &info, MMIO_WRITE | MMIO_CREATE);
}

// Sends through an open handle. Tests that need a null MMIOINFO, or an info without an instance,
// call strictEntry directly instead.
MMRESULT send(HMMIO h, USHORT msg, MMPARAM l1 = 0, MMPARAM l2 = 0) { return mmioSendMessage(h, msg, l1, l2); }
template <typename T> MMPARAM ptr(T* p) { return reinterpret_cast<MMPARAM>(p); }
// Returns a reference into the handle's own info, so that a test can plant kSentinel through it as
// well as read the result. It must not be used after the close.
ULONG& errorOf(HMMIO h) { return mmioGetInfo(h)->ulErrorRet; }
// Reads the low 16 bits as signed, so a failure that arrives as 0xFFFF compares as -1, while 0 and
// 2 stay what they are.
LONG closeResult(HMMIO h) { return static_cast<SHORT>(mmioClose(h, 0)); }

// The header is a copy that lives only for this call, so the frame has to take what it needs while
// it handles the message. The length is separate to let tests send a wrong one.
MMRESULT setHeader(HMMIO h, MMIMAGEHEADER hdr, LONG length = kHeaderLength)
{
    return send(h, MMIOM_SETHEADER, ptr(&hdr), length);
}

// Reads from the current position with room for 74 bytes, 10 more than the picture, so a read that
// runs past the end gives a longer vector and fails the comparison. A failed read gives an empty
// one.
Bytes readAll(HMMIO h)
{
    Bytes out(kImageSize + 10);
    LONG n = mmioRead(h, out.data(), static_cast<LONG>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Makes a leak check part of each test: whatever the test did, including opens that failed half
// way, no instance and no inner handle may remain. A test must therefore close each handle it
// opened successfully.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { installAndReset(); }
    void TearDown() override
    {
        EXPECT_EQ(control().liveInstances, 0) << "an instance was not released";
        EXPECT_EQ(storage().liveHandles(), 0) << "an inner file was left open";
    }
};

TEST_F(FrameTest, ReadCopiesFromMemoryUpToTheEnd)
{
    HMMIO h = openSample();
    ASSERT_TRUE(h);
    EXPECT_EQ(storage().liveHandles(), 0) << "a read OPEN closes the inner file";
    Bytes bits = sampleBits();
    BYTE buf[100] = {};
    EXPECT_EQ(mmioRead(h, buf, 10), 10);
    EXPECT_TRUE(std::equal(buf, buf + 10, bits.begin()));
    EXPECT_EQ(mmioRead(h, buf, 100), kImageSize - 10);
    EXPECT_TRUE(std::equal(buf, buf + kImageSize - 10, bits.begin() + 10));
    EXPECT_EQ(mmioRead(h, buf, 100), 0);
    // Seeking by 0 from the current position moves nothing and reports where the handle is, here
    // at the end after 10 + 54 bytes.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), kImageSize);
    EXPECT_EQ(mmioSeek(h, -4, SEEK_END), kImageSize - 4);
    // The position is 60. Taken as unsigned, -1 is 4294967295, which is cut to the 64 - 60 = 4
    // bytes left; taken as signed it would be refused or read nothing.
    EXPECT_EQ(send(h, MMIOM_READ, ptr(buf), -1), 4) << "the count is taken as unsigned";
    EXPECT_EQ(closeResult(h), 0);
}

// The limits are not symmetric: a target before the start is refused with -1 and moves nothing,
// while a target past the end is moved back to the end and succeeds.
TEST_F(FrameTest, SeekOriginsAndLimits)
{
    HMMIO h = openSample();
    ASSERT_TRUE(h);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), kImageSize);
    EXPECT_EQ(mmioSeek(h, 10, SEEK_SET), 10);
    // From position 10 this asks for 10 - 11 = -1, which is before the start.
    EXPECT_EQ(mmioSeek(h, -11, SEEK_CUR), -1);
    EXPECT_EQ(mmioSeek(h, -1, SEEK_SET), -1);
    BYTE two[2];
    ASSERT_EQ(mmioRead(h, two, 2), 2) << "a refused SEEK keeps the position";
    // The position is still 10 after both refusals, so the byte is sample number 10, with the
    // value 11.
    EXPECT_EQ(two[0], sampleBits()[10]);
    EXPECT_EQ(mmioSeek(h, 1000, SEEK_SET), kImageSize);
    EXPECT_EQ(mmioSeek(h, 5, SEEK_END), kImageSize);
    // 3 is none of SEEK_SET, SEEK_CUR and SEEK_END, which are 0, 1 and 2.
    EXPECT_EQ(mmioSeek(h, 3, 3), -1);
    // If all 32 bits were compared, 0x10000 would be an unknown origin and the answer -1.
    EXPECT_EQ(send(h, MMIOM_SEEK, 7, 0x10000 | SEEK_SET), 7) << "the origin is the low 16 bits";
    EXPECT_EQ(closeResult(h), 0);
}

// The flags are looked at when each message arrives, not just at the open: taking the data flag
// away from an open handle stops READ and SEEK, yet the close still succeeds.
TEST_F(FrameTest, ReadAndSeekNeedDataTranslation)
{
    HMMIO h = openSample();
    ASSERT_TRUE(h);
    mmioGetInfo(h)->ulTranslate = MMIO_TRANSLATEHEADER;
    BYTE buf[4];
    EXPECT_EQ(mmioRead(h, buf, 4), -1);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), -1);
    EXPECT_EQ(closeResult(h), 0);
}

TEST_F(FrameTest, GetHeaderLengthsAndCodes)
{
    // A buffer may be longer than the header but not shorter. The last row breaks three rules at
    // once, with no header translation, a short length and a null buffer, and still expects
    // MMIOERR_INVALID_STRUCTURE, so the length can't be the first thing checked.
    struct Case {
        ULONG translate;
        LONG length;
        bool nullBuffer;
        MMRESULT result;
        ULONG error;
    } cases[] = {
        {kBoth, kHeaderLength - 1, false, 0, MMIOERR_INVALID_BUFFER_LENGTH},
        {kBoth, kHeaderLength, false, kHeaderLength, kSentinel},
        {kBoth, kHeaderLength + 100, false, kHeaderLength, kSentinel},
        {kBoth, kHeaderLength, true, 0, MMIOERR_INVALID_STRUCTURE},
        {MMIO_TRANSLATEDATA, kHeaderLength, false, 0, MMIOERR_INVALID_STRUCTURE},
        {MMIO_TRANSLATEDATA, 10, true, 0, MMIOERR_INVALID_STRUCTURE},
    };
    // One handle serves all rows, so each refusal must also leave the instance able to answer the
    // next row.
    HMMIO h = openSample();
    ASSERT_TRUE(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "translate " << c.translate << " length " << c.length);
        // The extra 100 bytes keep the longest case inside the buffer, and the 0xEE filling makes
        // any write behind the header visible.
        Bytes buf(kHeaderLength + 100, 0xEE);
        mmioGetInfo(h)->ulTranslate = c.translate;
        errorOf(h) = kSentinel;
        EXPECT_EQ(send(h, MMIOM_GETHEADER, c.nullBuffer ? 0 : ptr(buf.data()), c.length), c.result);
        EXPECT_EQ(errorOf(h), c.error);
        if (c.result) {
            MMIMAGEHEADER got;
            std::memcpy(&got, buf.data(), sizeof got);
            EXPECT_EQ(got.mmXDIBHeader.BMPInfoHeader2.cx, kCx);
            EXPECT_EQ(got.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize, static_cast<ULONG>(kImageSize));
            EXPECT_EQ(buf[kHeaderLength], 0xEE) << "bytes past the header stay untouched";
        }
    }
    EXPECT_EQ(closeResult(h), 0);
}

TEST_F(FrameTest, HeaderLengthAndImageCount)
{
    HMMIO h = openSample();
    ASSERT_TRUE(h);
    EXPECT_EQ(send(h, MMIOM_QUERYHEADERLENGTH), kHeaderLength);
    mmioGetInfo(h)->ulTranslate = MMIO_TRANSLATEDATA;
    EXPECT_EQ(send(h, MMIOM_QUERYHEADERLENGTH), 0);
    // Starts at a value no count can have, so the 1 below must have been written. The result 0
    // means success here, and it comes although header translation is now off.
    LONG count = -5;
    EXPECT_EQ(send(h, MMIOM_QUERYIMAGECOUNT, ptr(&count)), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(closeResult(h), 0);
}

TEST_F(FrameTest, HeaderPeekOfALibraryWithoutItIsUnsupported)
{
    ZVPEEKINFO record{};
    record.cbSize = sizeof record;
    record.pszFileName = "any";
    EXPECT_EQ(strictEntry(nullptr, MMIOM_ZV_PEEKHEADER, ptr(&record), 0), MMIOERR_UNSUPPORTED_MESSAGE);
}

// Goes through the entry point without MMIO in between. With a null info the two header queries
// answer 0, the image count still works, and the others answer -1.
TEST_F(FrameTest, MessagesWithoutInfoOrInstance)
{
    BYTE buf[kHeaderLength];
    EXPECT_EQ(strictEntry(nullptr, MMIOM_GETHEADER, ptr(buf), kHeaderLength), 0);
    EXPECT_EQ(strictEntry(nullptr, MMIOM_QUERYHEADERLENGTH, 0, 0), 0);
    // The casts give the list one element type, which the loop needs to deduce it.
    for (USHORT msg : {USHORT(MMIOM_OPEN), USHORT(MMIOM_CLOSE), USHORT(MMIOM_READ), USHORT(MMIOM_SEEK), USHORT(MMIOM_WRITE),
                       USHORT(MMIOM_SETHEADER), USHORT(0xE50)})
        EXPECT_EQ(strictEntry(nullptr, msg, ptr(buf), 4), -1) << "message " << msg;
    LONG count = 0;
    EXPECT_EQ(strictEntry(nullptr, MMIOM_QUERYIMAGECOUNT, ptr(&count), 0), 0);
    EXPECT_EQ(count, 1);

    // Now there is an info but no instance in it. Messages that need an instance still fail, but
    // an unknown message gets its proper code, since there is a ulErrorRet to put it in; with the
    // null info above, the same 0xE50 gave -1.
    MMIOINFO info = storageInfo(kStrict, kBoth);
    EXPECT_EQ(strictEntry(&info, MMIOM_READ, ptr(buf), 4), -1);
    EXPECT_EQ(strictEntry(&info, MMIOM_GETHEADER, ptr(buf), kHeaderLength), 0);
    EXPECT_EQ(strictEntry(&info, MMIOM_CLOSE, 0, 0), -1);
    EXPECT_EQ(strictEntry(&info, 0xE50, 0, 0), MMIOERR_UNSUPPORTED_MESSAGE);
    EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE));
}

// A read open has already closed its inner file, so there is nobody to pass an unknown message to.
// A write instance forwards it instead, see OtherMessagesGoToTheInnerFileWhileWriting.
TEST_F(FrameTest, UnknownMessageAfterReadOpen)
{
    HMMIO h = openSample();
    ASSERT_TRUE(h);
    errorOf(h) = kSentinel;
    EXPECT_EQ(send(h, 0xE50, 1, 2), MMIOERR_UNSUPPORTED_MESSAGE);
    EXPECT_EQ(errorOf(h), static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE));
    EXPECT_EQ(closeResult(h), 0);
}

// Without READ or WRITE the open is refused before it touches the storage. With only half of the
// translation the inner file has been opened by then, so the refusal must also close it.
TEST_F(FrameTest, OpenRefusesWrongModes)
{
    struct Case {
        ULONG flags, translate;
        int innerOpens; // the writing library checks translation after the inner open
    } cases[] = {
        {0, kBoth, 0},
        {MMIO_CREATE, kBoth, 0},
        {MMIO_READ, MMIO_TRANSLATEDATA, 1},
        {MMIO_READ, MMIO_TRANSLATEHEADER, 1},
        {MMIO_WRITE | MMIO_CREATE, MMIO_TRANSLATEDATA, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " translate " << c.translate);
        // Sets the open count back to 0 for this row. It has to come before openRead, which puts
        // the file into the storage.
        storage() = Storage{};
        EXPECT_FALSE(openRead(makeFile(kCx, kCy, kBits, sampleBits()), c.translate, c.flags));
        EXPECT_EQ(storage().opens, c.innerOpens);
        EXPECT_EQ(storage().liveHandles(), 0);
    }
}

// Each check tells the two kinds of instance apart: a write instance would take the header, and
// its close would return 2 with a bitmap not yet written.
TEST_F(FrameTest, ReadTakesPrecedenceOverWrite)
{
    HMMIO h = openRead(makeFile(kCx, kCy, kBits, sampleBits()), kBoth, MMIO_READ | MMIO_WRITE);
    ASSERT_TRUE(h);
    EXPECT_EQ(readAll(h), sampleBits());
    EXPECT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), 0) << "no header on a read instance";
    EXPECT_EQ(closeResult(h), 0) << "closed as a read instance";
}

// Fails at three depths: the data is one byte short, the decoder fails on good data, and the inner
// open itself fails. That nothing is left behind is checked by TearDown.
TEST_F(FrameTest, FailedOpenReleasesEverything)
{
    Bytes truncated = makeFile(kCx, kCy, kBits, sampleBits());
    truncated.pop_back();
    EXPECT_FALSE(openRead(truncated));
    control().failDecode = true;
    EXPECT_FALSE(openSample());
    storage().failOpen = true;
    // Switched off so that the last open can fail only because of the storage.
    control().failDecode = false;
    EXPECT_FALSE(openSample());
}

// The picture is encoded at the close, so the storage is compared only after it.
TEST_F(FrameTest, WriteRoundTrip)
{
    HMMIO h = openWrite();
    ASSERT_TRUE(h);
    EXPECT_EQ(control().writeSetupName, "out.tst");
    EXPECT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), kHeaderLength);
    Bytes bits = sampleBits();
    EXPECT_EQ(mmioWrite(h, bits.data(), kImageSize), kImageSize);
    errorOf(h) = kSentinel;
    // The second header is valid in itself, so the refusal sets no error code, and the bytes
    // compared below show that the 5 x 4 header stayed in force.
    EXPECT_EQ(setHeader(h, makeHeader(2, 2, 8)), 0) << "a header is accepted once";
    EXPECT_EQ(errorOf(h), kSentinel);
    EXPECT_EQ(closeResult(h), 0);
    EXPECT_EQ(storage().data, makeFile(kCx, kCy, kBits, bits));

    h = openRead(storage().data);
    ASSERT_TRUE(h);
    EXPECT_EQ(readAll(h), bits);
    EXPECT_EQ(closeResult(h), 0);
}

// Rows that break two rules show the order: a null header wins over missing translation, missing
// translation wins over the length 5, and the compression wins over that length too. The length is
// checked last and must match exactly, unlike in GETHEADER, which accepts a longer buffer.
TEST_F(FrameTest, SetHeaderChecksInOrder)
{
    // Starts from a valid header and changes one field, so a refusal can come only from that
    // field.
    auto with = [](auto change) {
        MMIMAGEHEADER hdr = makeHeader(kCx, kCy, kBits);
        change(hdr.mmXDIBHeader.BMPInfoHeader2);
        return hdr;
    };
    auto same = [](BITMAPINFOHEADER2&) {};
    struct Case {
        const char* what;
        MMIMAGEHEADER header;
        bool nullHeader;
        LONG length;
        ULONG translate;
        ULONG error;
    } cases[] = {
        {"null header", with(same), true, kHeaderLength, MMIO_TRANSLATEDATA, MMIOERR_INVALID_STRUCTURE},
        {"no header translation", with(same), false, 5, MMIO_TRANSLATEDATA, kSentinel},
        {"compressed", with([](BITMAPINFOHEADER2& b) { b.ulCompression = 1; }), false, 5, kBoth, MMIOERR_INVALID_STRUCTURE},
        {"two planes", with([](BITMAPINFOHEADER2& b) { b.cPlanes = 2; }), false, kHeaderLength, kBoth, MMIOERR_INVALID_STRUCTURE},
        {"16 bits", with([](BITMAPINFOHEADER2& b) { b.cBitCount = 16; }), false, kHeaderLength, kBoth, MMIOERR_INVALID_STRUCTURE},
        {"32 bits", with([](BITMAPINFOHEADER2& b) { b.cBitCount = 32; }), false, kHeaderLength, kBoth, MMIOERR_INVALID_STRUCTURE},
        {"short length", with(same), false, kHeaderLength - 1, kBoth, MMIOERR_INVALID_BUFFER_LENGTH},
        {"long length", with(same), false, kHeaderLength + 1, kBoth, MMIOERR_INVALID_BUFFER_LENGTH},
    };
    HMMIO h = openWrite();
    ASSERT_TRUE(h);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        mmioGetInfo(h)->ulTranslate = c.translate;
        errorOf(h) = kSentinel;
        EXPECT_EQ(send(h, MMIOM_SETHEADER, c.nullHeader ? 0 : ptr(&c.header), c.length), 0);
        EXPECT_EQ(errorOf(h), c.error);
    }
    mmioGetInfo(h)->ulTranslate = kBoth;
    EXPECT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), kHeaderLength) << "refused headers leave the instance waiting";
    // A header was accepted but none of its 64 bytes were written, so the close completes the
    // picture and reports 2.
    EXPECT_EQ(closeResult(h), 2);
}

// A write needs the header, since that gives the bitmap its size, and data translation at the time
// of the message. Past the end it is shortened and not refused: 60 bytes, then 4 of 40, then 0.
TEST_F(FrameTest, WriteNeedsAHeaderAndTakesWhatFits)
{
    HMMIO h = openWrite();
    ASSERT_TRUE(h);
    Bytes bits = sampleBits();
    EXPECT_EQ(mmioWrite(h, bits.data(), 4), -1);
    ASSERT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), kHeaderLength);
    mmioGetInfo(h)->ulTranslate = MMIO_TRANSLATEHEADER;
    EXPECT_EQ(mmioWrite(h, bits.data(), 4), -1);
    mmioGetInfo(h)->ulTranslate = kBoth;
    EXPECT_EQ(mmioWrite(h, bits.data(), 60), 60);
    EXPECT_EQ(mmioWrite(h, bits.data() + 60, 40), 4);
    EXPECT_EQ(mmioWrite(h, bits.data(), 4), 0);
    EXPECT_EQ(closeResult(h), 0);
    EXPECT_EQ(storage().data, makeFile(kCx, kCy, kBits, bits));
}

TEST_F(FrameTest, ShortWriteIsCompletedWithZeros)
{
    // The close returns 2 when the furthest byte written lies before 64, and 0 otherwise. Writing
    // 8 bytes at 56 reaches 64 and gives 0 although bytes 8 to 55 were never written; 16 bytes and
    // then 8 at 40 reach only 48 and give 2.
    struct Case {
        const char* what;
        LONG firstWrite, seekTo, secondWrite;
        LONG result;
        LONG kept; // bytes of the sample kept up to the gap; the rest is 0
        LONG gapEnd; // sample bytes again from the SEEK on, up to gapEnd
    } cases[] = {
        {"short write", 40, -1, 0, 2, 40, 0},
        {"full write, then SEEK back", kImageSize, 0, 0, 0, kImageSize, 0},
        {"rewrite inside what was written", 40, 8, 8, 2, 40, 0},
        {"SEEK past what was written leaves zeros", 16, 40, 8, 2, 16, 48},
        {"SEEK past, then to the end", 8, 56, 8, 0, 8, kImageSize},
    };
    Bytes bits = sampleBits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HMMIO h = openWrite();
        ASSERT_TRUE(h);
        ASSERT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), kHeaderLength);
        EXPECT_EQ(mmioWrite(h, bits.data(), c.firstWrite), c.firstWrite);
        // -1 marks the row that neither seeks nor writes again.
        if (c.seekTo >= 0) {
            EXPECT_EQ(mmioSeek(h, c.seekTo, SEEK_SET), c.seekTo);
            EXPECT_EQ(mmioWrite(h, bits.data() + c.seekTo, c.secondWrite), c.secondWrite);
        }
        // For the row 16, 40, 8 this gives sample bytes 0 to 15, zeros 16 to 39, sample bytes 40
        // to 47 and zeros 48 to 63.
        Bytes expected(kImageSize, 0);
        std::copy(bits.begin(), bits.begin() + c.kept, expected.begin());
        if (c.gapEnd) std::copy(bits.begin() + c.seekTo, bits.begin() + c.gapEnd, expected.begin() + c.seekTo);
        // This read leaves the position at the end, and the close still returns 2 for the
        // incomplete rows, so completeness follows from what was written and not from the
        // position.
        EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
        EXPECT_EQ(readAll(h), expected) << "READ of a write instance sees the zeros it will encode";
        EXPECT_EQ(closeResult(h), c.result);
        EXPECT_EQ(storage().data, makeFile(kCx, kCy, kBits, expected));
    }
}

// The same frame serves libraries that differ in two answers: whether a write instance gives its
// header back, and whether a close without any header is an error. Either way a missing bitmap
// part is reported as 2.
TEST_F(FrameTest, LibraryDifferencesOnWriteInstances)
{
    struct Case {
        FOURCC fcc;
        MMRESULT getHeader;
        LONG closeWithoutHeader;
    } cases[] = {{kStrict, 0, -1}, {kLenient, kHeaderLength, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fcc == kStrict ? "strict" : "lenient");
        HMMIO h = openWrite(c.fcc);
        ASSERT_TRUE(h);
        ASSERT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), kHeaderLength);
        MMIMAGEHEADER got{};
        EXPECT_EQ(send(h, MMIOM_GETHEADER, ptr(&got), kHeaderLength), c.getHeader);
        if (c.getHeader) {
            EXPECT_EQ(got.mmXDIBHeader.BMPInfoHeader2.cx, kCx);
        }
        EXPECT_EQ(closeResult(h), 2);

        h = openWrite(c.fcc);
        ASSERT_TRUE(h);
        EXPECT_EQ(closeResult(h), c.closeWithoutHeader);
        EXPECT_TRUE(storage().data.empty()) << "nothing is encoded without a header";
    }
}

TEST_F(FrameTest, FailuresInWriteHooksReleaseTheInstance)
{
    control().failWriteSetup = true;
    EXPECT_FALSE(openWrite());
    EXPECT_EQ(storage().liveHandles(), 0);
    control().failWriteSetup = false;

    HMMIO h = openWrite();
    ASSERT_TRUE(h);
    // 65536 x 3 bytes x 65536 rows are 12 GiB, exactly three times 2^32, so a size computed in 32
    // bits would wrap to 0 and look acceptable.
    EXPECT_EQ(setHeader(h, makeHeader(0x10000, 0x10000, 24)), 0) << "a bitmap beyond 2 GiB is refused";
    // Other refused headers leave the instance waiting for a better one. This failure ends the
    // instance, so the write and the close that follow both answer -1.
    EXPECT_EQ(mmioGetInfo(h)->pExtraInfoStruct, nullptr);
    EXPECT_EQ(storage().liveHandles(), 0);
    BYTE b = 0;
    EXPECT_EQ(mmioWrite(h, &b, 1), -1);
    EXPECT_EQ(closeResult(h), -1);

    struct Case {
        const char* what;
        void (*arrange)();
    } cases[] = {
        {"encoder unwinds", [] { control().failEncode = true; }},
        {"inner write fails", [] { storage().failWrites = true; }},
        {"inner close fails", [] { storage().closeResult = 5; }},
    };
    Bytes bits = sampleBits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the fault that the previous row switched on. The handle of that row is closed by
        // then.
        installAndReset();
        h = openWrite();
        ASSERT_TRUE(h);
        ASSERT_EQ(setHeader(h, makeHeader(kCx, kCy, kBits)), kHeaderLength);
        ASSERT_EQ(mmioWrite(h, bits.data(), kImageSize), kImageSize);
        // Set only after header and data are in place, because encoding, the inner writes and the
        // inner close happen within the close of the handle.
        c.arrange();
        EXPECT_EQ(closeResult(h), -1);
        EXPECT_EQ(storage().liveHandles(), 0);
    }
}

// The inner file's answer is passed back as it is. Only a 0 makes the frame fetch the inner error
// code; any other answer leaves ulErrorRet alone, as the sentinel shows.
TEST_F(FrameTest, OtherMessagesGoToTheInnerFileWhileWriting)
{
    HMMIO h = openWrite();
    ASSERT_TRUE(h);
    storage().otherResult = 0;
    storage().otherError = 5555;
    EXPECT_EQ(send(h, 0xE50, 1, 2), 0);
    EXPECT_EQ(errorOf(h), 5555u) << "a 0 answer brings the inner file's last error";
    storage().otherResult = 7;
    errorOf(h) = kSentinel;
    EXPECT_EQ(send(h, 0xE50, 1, 2), 7);
    EXPECT_EQ(errorOf(h), kSentinel);
    EXPECT_EQ(closeResult(h), -1);
}

// A delete is carried out within the open. It returns a usable handle but leaves no instance
// behind, so the later close has nothing to work on and answers -1.
TEST_F(FrameTest, DeleteRequestClosesTheInnerHandle)
{
    MMIOINFO info = storageInfo(kStrict, kBoth);
    HMMIO h = mmioOpen("gone.tst", &info, MMIO_WRITE | MMIO_DELETE);
    ASSERT_TRUE(h) << "the delete request succeeds";
    EXPECT_EQ(storage().opens, 1);
    EXPECT_EQ(storage().liveHandles(), 0);
    EXPECT_EQ(mmioGetInfo(h)->pExtraInfoStruct, nullptr);
    EXPECT_EQ(closeResult(h), -1) << "no instance to close";

    storage().failOpen = true;
    // Built anew so that nothing the first open may have left in the info reaches the second.
    // After the failure the error code is read from this info, as there is no handle to ask.
    info = storageInfo(kStrict, kBoth);
    EXPECT_FALSE(mmioOpen("gone.tst", &info, MMIO_WRITE | MMIO_DELETE));
    EXPECT_EQ(info.ulErrorRet, static_cast<ULONG>(MMIOERR_DELETE_FAILED));
}

TEST_F(FrameTest, IdentifyWithAHandle)
{
    // Neither a name nor a handle is given, so there is nothing to identify.
    EXPECT_EQ(strictEntry(nullptr, MMIOM_IDENTIFYFILE, 0, 0), -1);
    struct Case {
        Bytes file;
        MMRESULT result;
    } cases[] = {
        {makeFile(kCx, kCy, kBits, sampleBits()), 0},
        {Bytes{'Z', 'V', 'T', 'X', 0, 0, 0, 0}, -1},
        {Bytes{'Z', 'V'}, -1},
    };
    for (const Case& c : cases) {
        MMIOINFO mem = zvtest::memReadInfo(c.file, 0);
        // MMIO_NOIDENTIFY opens the bytes as they are, without MMIO looking for a format that
        // claims them.
        HMMIO h = mmioOpen(nullptr, &mem, MMIO_READ | MMIO_NOIDENTIFY);
        ASSERT_TRUE(h);
        EXPECT_EQ(strictEntry(nullptr, MMIOM_IDENTIFYFILE, 0, ptr(h)), c.result);
        // Four bytes are read from position 0, or just two from the two-byte file. The caller has
        // to seek back before using the handle further.
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), static_cast<LONG>(std::min<size_t>(4, c.file.size())))
            << "the handle is read from where it was and left there";
        EXPECT_EQ(mmioClose(h, 0), 0) << "the given handle stays open";
    }
}

// Uses a real file, because with a null info there is no child procedure that would lead to the
// test storage. The same path then holds the right content, the wrong content and no file at all.
TEST_F(FrameTest, IdentifyByName)
{
    char path[] = "/tmp/zvframe-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    Bytes file = makeFile(kCx, kCy, kBits, sampleBits());
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    EXPECT_EQ(strictEntry(nullptr, MMIOM_IDENTIFYFILE, ptr(path), 0), 0);
    std::FILE* f = std::fopen(path, "wb");
    std::fputs("not a test picture", f);
    std::fclose(f);
    EXPECT_EQ(strictEntry(nullptr, MMIOM_IDENTIFYFILE, ptr(path), 0), -1);
    std::remove(path);
    EXPECT_EQ(strictEntry(nullptr, MMIOM_IDENTIFYFILE, ptr(path), 0), -1);
}

TEST_F(FrameTest, FormatDescriptionNeedsTheResources)
{
    // The test format lives in the test program, which carries no resources.
    char name[16];
    MMFORMATINFO fi{};
    EXPECT_EQ(strictEntry(nullptr, MMIOM_GETFORMATNAME, ptr(name), sizeof name), -1);
    EXPECT_EQ(strictEntry(nullptr, MMIOM_GETFORMATINFO, ptr(&fi), 0), -1);
}

TEST(FramePictureLimit, ComesFromTheEnvironmentWithinBounds)
{
    // Only a whole positive number counts. Zero, negative values, an empty string and digits
    // followed by other characters fall back to 1 GiB, while a number that is too large is cut to
    // 0x7FFFFFFF.
    struct Case {
        const char* value; // null: unset
        unsigned long long limit;
    } cases[] = {
        {nullptr, 1ULL << 30}, {"1000", 1000},        {"0", 1ULL << 30},          {"abc", 1ULL << 30},
        {"12x", 1ULL << 30},   {"-5", 1ULL << 30},    {"99999999999", 0x7FFFFFFF}, {"", 1ULL << 30},
    };
    // The variable is changed between calls in one process, so the function must read it on each
    // call and not keep the first answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("ZARVEL_MAX_PICTURE_BYTES", c.value, 1);
        else
            unsetenv("ZARVEL_MAX_PICTURE_BYTES");
        EXPECT_EQ(zv::framePictureByteLimit(), c.limit);
    }
    // The environment belongs to the whole process, so the default is restored for the tests that
    // run after this one.
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

// The limit is the frame's, where every bitmap is allocated: a write
// instance's too, in every writing format.
TEST(FramePictureLimit, HoldsForTheBitmapOfEveryWriter)
{
    const MMIMAGEHEADER header = zvtest::makeHeader(32, 24, 8); // 768 bitmap bytes
    for (const char* format : {"MAG ", "PIC2", "JPEG", "PNG "}) {
        // One byte below the need and exactly the need: the limit itself is still allowed.
        for (const char* limit : {"767", "768"}) {
            SCOPED_TRACE(std::string(format) + " " + limit);
            setenv("ZARVEL_MAX_PICTURE_BYTES", limit, 1);
            MMMEMFILE mem{};
            MMIOINFO info{};
            info.fccIOProc = zvtest::fourcc(format);
            info.cchBuffer = MMIO_MEMFILE;
            info.pchBuffer = reinterpret_cast<CHAR*>(&mem);
            info.ulTranslate = MMIO_TRANSLATEDATA | MMIO_TRANSLATEHEADER;
            HMMIO h = mmioOpen(nullptr, &info, MMIO_WRITE | MMIO_CREATE);
            // The open succeeds under either limit, since the size is known only when the header
            // arrives.
            ASSERT_NE(h, nullptr);
            MMRESULT taken = mmioSendMessage(h, MMIOM_SETHEADER, reinterpret_cast<MMPARAM>(&header), sizeof header);
            // Compares two truth values: the header must be taken in full with 768 and refused
            // with 767.
            EXPECT_EQ(taken == static_cast<MMRESULT>(sizeof header), std::string(limit) == "768") << taken;
            mmioClose(h, 0);
            // The close leaves the memory file's data to the caller, who frees it after the handle
            // is gone.
            std::free(mem.data);
        }
    }
    unsetenv("ZARVEL_MAX_PICTURE_BYTES");
}

// Damage notes: a repeated text is kept once; past the bound every note is
// counted (repeats too: they are not kept to compare with), and the last note says how many were left out, whatever was
// added after the count began.
TEST(FrameNotes, AreBoundedAndTheLastNoteCountsTheRest)
{
    zv::FrameContext ctx{};
    // Collects the values under the key Note in stored order and skips other keys, such as the
    // Comment added below.
    auto notes = [&] {
        std::vector<std::string> values;
        for (ULONG i = 0; i < ctx.texts.count; ++i)
            if (std::string(ctx.texts.items[i].key) == "Note")
                values.emplace_back(reinterpret_cast<const char*>(ctx.texts.items[i].value));
        return values;
    };
    // Starts the count before any note exists, so the counting note has to give way to the notes
    // added later and still end up last.
    ASSERT_TRUE(zv::frameDropNote(&ctx));
    EXPECT_EQ(notes(), std::vector<std::string>{"1 more note was left out"});
    for (ULONG i = 0; i < zv::kMaxNotes + 4; ++i) {
        std::string text = "note " + std::to_string(i);
        ASSERT_TRUE(zv::frameAddNote(&ctx, text.c_str()));
        ASSERT_TRUE(zv::frameAddNote(&ctx, text.c_str())); // kept notes: a repeat is not counted
    }
    ASSERT_TRUE(zv::frameAddText(&ctx, "Comment", "c", 1, ZVTEXT_CP_ASCII));
    ASSERT_TRUE(zv::frameDropNote(&ctx));
    std::vector<std::string> got = notes();
    // The counting note is extra and takes none of the kMaxNotes places.
    ASSERT_EQ(got.size(), zv::kMaxNotes + 1);
    EXPECT_EQ(got.front(), "note 0");
    EXPECT_EQ(got[zv::kMaxNotes - 1], "note " + std::to_string(zv::kMaxNotes - 1));
    EXPECT_EQ(got.back(), "10 more notes were left out"); // 1 + 2 x 4 past the bound + 1
    // The Comment was added after the count began, so the counting note must have been moved
    // behind it.
    EXPECT_EQ(std::string(ctx.texts.items[ctx.texts.count - 1].key), "Note");
    zv::frameReleaseTexts(&ctx);
    EXPECT_TRUE(notes().empty());
    // After a release the count starts afresh too: the new note is kept and no counting note comes
    // with it.
    ASSERT_TRUE(zv::frameAddNote(&ctx, "again"));
    EXPECT_EQ(notes(), std::vector<std::string>{"again"});
    zv::frameReleaseTexts(&ctx);
}

} // namespace
