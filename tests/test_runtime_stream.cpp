// The buffered MMIO stream over a storage IOProc that records every transfer
// and can be told to fail reads or writes.
#include <zarvel/bmmio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A file in memory with its own position. The stream under test reaches it only through probeProc,
// so the recorded sizes and the seek count show exactly when the buffer was used and when storage
// was.
struct ProbeFile {
    std::vector<BYTE> data;
    LONG pos = 0;
    std::vector<LONG> readSizes;
    std::vector<LONG> writeSizes;
    int seeks = 0;
    bool failReads = false;
    int writesBeforeFailure = -1; // -1: never fail
};

// The fixture's attach puts the address of its ProbeFile into pExtraInfoStruct, and each message
// finds the file through it.
ProbeFile* probeOf(PVOID info) { return static_cast<ProbeFile*>(static_cast<PMMIOINFO>(info)->pExtraInfoStruct); }

MMRESULT probeRead(ProbeFile* f, BYTE* dst, LONG n)
{
    // Recorded before the failure check, so refused reads are listed too; probeWrite does the
    // same.
    f->readSizes.push_back(n);
    if (f->failReads)
        return -1;
    // A seek may leave pos beyond the end. Clamping to 0 makes such a read return 0 bytes instead
    // of a negative count.
    LONG avail = std::max<LONG>(0, (LONG)f->data.size() - f->pos);
    LONG k = std::min(n, avail);
    if (k > 0)
        std::memcpy(dst, f->data.data() + f->pos, (size_t)k);
    f->pos += k;
    return k;
}

MMRESULT probeWrite(ProbeFile* f, const BYTE* src, LONG n)
{
    f->writeSizes.push_back(n);
    // The counter is the number of writes still allowed. With 1, the first write lowers it to 0
    // and the next one fails; -1 meets neither test and never fails. A failed write changes
    // neither data nor pos.
    if (f->writesBeforeFailure == 0)
        return -1;
    if (f->writesBeforeFailure > 0)
        --f->writesBeforeFailure;
    // Grows the file only when the write passes its end, so writing in the middle replaces bytes
    // and keeps the rest.
    if ((LONG)f->data.size() < f->pos + n)
        f->data.resize((size_t)(f->pos + n));
    std::memcpy(f->data.data() + f->pos, src, (size_t)n);
    f->pos += n;
    return n;
}

MMRESULT probeSeek(ProbeFile* f, LONG offset, LONG origin)
{
    ++f->seeks;
    LONG base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? f->pos : (LONG)f->data.size();
    // Checked before pos is set, so a refused seek leaves the position as it was.
    if (base + offset < 0)
        return -1;
    f->pos = base + offset;
    return f->pos;
}

MMRESULT probeProc(PVOID info, USHORT msg, MMPARAM p1, MMPARAM p2)
{
    ProbeFile* f = probeOf(info);
    switch (msg) {
    case MMIOM_OPEN:
    case MMIOM_CLOSE:
        return 0;
    case MMIOM_READ:
        return probeRead(f, reinterpret_cast<BYTE*>(p1), (LONG)p2);
    case MMIOM_WRITE:
        return probeWrite(f, reinterpret_cast<const BYTE*>(p1), (LONG)p2);
    case MMIOM_SEEK:
        return probeSeek(f, (LONG)p1, (LONG)(p2 & 0xFFFF));
    default:
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

// i * 7 alone repeats every 256 bytes, so equal places in two buffers would look the same. The i /
// 251 term tells them apart: byte 0 is 0, while byte 8192 is 8192 / 251 = 32.
std::vector<BYTE> pattern(size_t n)
{
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (BYTE)(i * 7 + i / 251);
    return v;
}

class StreamTest : public ::testing::Test {
protected:
    // The stream goes first because detaching still writes or seeks through the handle. stream is
    // null here after detach() or a refused attach.
    void TearDown() override
    {
        bmmioDetach(stream);
        if (handle)
            mmioClose(handle, 0);
    }

    // handle is kept even when bmmioAttach returns null, so a test can attach again to the same
    // open file and TearDown still closes it.
    BmmioStream* attach(ULONG mode)
    {
        MMIOINFO info{};
        info.pIOProc = probeProc;
        info.pExtraInfoStruct = &file;
        handle = mmioOpen("probe", &info, MMIO_READWRITE);
        EXPECT_NE(handle, nullptr);
        stream = bmmioAttach(handle, mode);
        return stream;
    }

    BmmioStream* attachReader(size_t size)
    {
        file.data = pattern(size);
        return attach(BMMIO_READ);
    }

    // Lets a test check what detaching did to the file. Clearing the member keeps TearDown from
    // detaching twice.
    void detach()
    {
        bmmioDetach(stream);
        stream = nullptr;
    }

    ProbeFile file;
    HMMIO handle = nullptr;
    BmmioStream* stream = nullptr;
};

TEST_F(StreamTest, AttachModes)
{
    // A refused mode leaves the handle usable. Mode 0 then gives a writing stream, whose count is
    // the free room, at first a whole buffer.
    ASSERT_EQ(attach(3), nullptr);
    stream = bmmioAttach(handle, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->count, BMMIO_BUFSIZE);
    // A successful put returns the number of bytes, 1, and not the character.
    EXPECT_EQ(bmmioPutc('x', stream), 1);
    EXPECT_EQ(bmmioTell(stream), 1);
    detach();
    EXPECT_EQ(file.data, std::vector<BYTE>{'x'});
}

TEST_F(StreamTest, EmptyFileReadsNothing)
{
    attachReader(0);
    BYTE buf[16];
    // At the end of the file the byte readers and bmmioFill answer -1, but bmmioRead answers 0, a
    // count of bytes.
    EXPECT_EQ(bmmioFGetc(stream), -1);
    EXPECT_EQ(bmmioGetc(stream), -1);
    EXPECT_EQ(bmmioRead(buf, sizeof(buf), stream), 0);
    EXPECT_EQ(bmmioFill(stream), -1);
    EXPECT_EQ(bmmioTell(stream), 0);
}

TEST_F(StreamTest, ReadsWholeBlocksAndMixesOperations)
{
    const size_t size = 3 * BMMIO_BUFSIZE + 123;
    attachReader(size);
    std::vector<BYTE> got;
    for (int i = 0; i < 10; ++i)
        got.push_back((BYTE)bmmioGetc(stream));
    // Larger than a buffer on purpose: after the 10 single bytes, this read uses up the first
    // block and ends inside the second.
    std::vector<BYTE> chunk(BMMIO_BUFSIZE + 5000);
    ASSERT_EQ(bmmioRead(chunk.data(), (ULONG)chunk.size(), stream), (LONG)chunk.size());
    got.insert(got.end(), chunk.begin(), chunk.end());
    for (LONG c; (c = bmmioFGetc(stream)) != -1;)
        got.push_back((BYTE)c);
    EXPECT_EQ(got, file.data);
    // Storage is asked for whole blocks only, even for the big bmmioRead and for the last 123
    // bytes.
    for (LONG n : file.readSizes)
        EXPECT_EQ(n, BMMIO_BUFSIZE);
    EXPECT_EQ(bmmioRead(chunk.data(), 1, stream), 0);
}

TEST_F(StreamTest, ShortReadAtEndOfFile)
{
    attachReader(100);
    std::vector<BYTE> buf(200);
    EXPECT_EQ(bmmioRead(buf.data(), 200, stream), 100);
    buf.resize(100);
    EXPECT_EQ(buf, file.data);
}

TEST_F(StreamTest, PushBackInFrontOfFreshBuffer)
{
    attachReader(20);
    // Filling without reading leaves no used byte in front of the cursor to write over. The
    // push-backs are therefore held aside, where there is room for four, and the fifth is refused.
    ASSERT_EQ(bmmioFill(stream), 0);
    for (LONG c : {'a', 'b', 'c', 'd'})
        EXPECT_EQ(bmmioUnGetc(stream, c), c);
    EXPECT_EQ(bmmioUnGetc(stream, 'e'), -1);
    for (LONG c : {'d', 'c', 'b', 'a'})
        EXPECT_EQ(bmmioFGetc(stream), c);
    // After the four pushed bytes come out, last in first out, the file goes on at its first byte,
    // so the refused 'e' left no trace.
    EXPECT_EQ(bmmioFGetc(stream), file.data[0]);
    EXPECT_EQ(bmmioGetc(stream), file.data[1]);
}

TEST_F(StreamTest, PushBackAfterConsumingGoesIntoBuffer)
{
    attachReader(20);
    ASSERT_EQ(bmmioGetc(stream), file.data[0]);
    // Only the low byte is kept: 0x1FF becomes 0xFF. It overwrites the byte just read, so nothing
    // is held aside and the position steps back to 0.
    EXPECT_EQ(bmmioUnGetc(stream, 0x1FF), 0xFF);
    EXPECT_EQ(stream->pushCount, 0);
    EXPECT_EQ(bmmioTell(stream), 0);
    // Only one byte lies before the cursor; the next push-backs are held aside.
    EXPECT_EQ(bmmioUnGetc(stream, 'z'), 'z');
    EXPECT_EQ(stream->pushCount, 1);
    BYTE buf[3];
    ASSERT_EQ(bmmioRead(buf, 3, stream), 3);
    // The byte held aside comes first, then the changed buffer byte in place of data[0], then the
    // file as it was.
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], file.data[1]);
}

TEST_F(StreamTest, PushBackSurvivesEndOfFile)
{
    attachReader(0);
    // Pushing back the end-of-file value is refused and stores nothing.
    EXPECT_EQ(bmmioUnGetc(stream, -1), -1);
    EXPECT_EQ(stream->pushCount, 0);
    EXPECT_EQ(bmmioUnGetc(stream, 'q'), 'q');
    EXPECT_EQ(bmmioFGetc(stream), 'q');
    EXPECT_EQ(bmmioFGetc(stream), -1);
}

TEST_F(StreamTest, TellOfReadAndWriteStreams)
{
    attachReader(BMMIO_BUFSIZE * 2);
    BYTE buf[10];
    ASSERT_EQ(bmmioRead(buf, 10, stream), 10);
    // The stream counts what the caller has taken, though a whole block has been read from the
    // file. Detaching must then seek the file back to 10.
    EXPECT_EQ(bmmioTell(stream), 10);
    detach();
    EXPECT_EQ(file.pos, 10) << "detach gives back the unread bytes";

    // The same handle is used again, so the probe is emptied and rewound by hand before a writing
    // stream is attached.
    file.data.clear();
    file.pos = 0;
    stream = bmmioAttach(handle, BMMIO_WRITE);
    ASSERT_EQ(bmmioWrite(buf, 10, stream), 10);
    // Bytes that wait in the buffer count towards the position even though nothing has been
    // written yet.
    EXPECT_EQ(bmmioTell(stream), 10);
    EXPECT_TRUE(file.writeSizes.empty());
}

TEST_F(StreamTest, AdjustUsesBufferOnlyInsideLastFill)
{
    attachReader(3 * BMMIO_BUFSIZE);
    ASSERT_EQ(bmmioGetc(stream), file.data[0]);
    ASSERT_EQ(stream->total, BMMIO_BUFSIZE);

    const int seeks = file.seeks;
    ASSERT_EQ(bmmioAdjust(stream, 5000), 0);
    EXPECT_EQ(file.seeks, seeks) << "inside the buffer: no file access";
    EXPECT_EQ(file.readSizes.size(), 1u);
    EXPECT_EQ(bmmioGetc(stream), file.data[5000]);
    ASSERT_EQ(bmmioAdjust(stream, BMMIO_BUFSIZE - 1), 0);
    EXPECT_EQ(file.seeks, seeks);
    EXPECT_EQ(bmmioGetc(stream), file.data[BMMIO_BUFSIZE - 1]);

    // The buffer covers total bytes from the start of the last fill, so offset 8192 is already one
    // past it. The order matters: each case is measured against the block loaded by the one
    // before, and 3 lies in front of that block.
    struct Case {
        LONG offset;
        const char* what;
    } outside[] = {{BMMIO_BUFSIZE, "at total"}, {2 * BMMIO_BUFSIZE + 17, "past the fill"}, {3, "before the fill"}};
    for (const Case& c : outside) {
        const int before = file.seeks;
        ASSERT_EQ(bmmioAdjust(stream, c.offset), 0) << c.what;
        EXPECT_GT(file.seeks, before) << c.what;
        EXPECT_EQ(bmmioGetc(stream), file.data[(size_t)c.offset]) << c.what;
        EXPECT_EQ(bmmioTell(stream), c.offset + 1) << c.what;
    }
}

TEST_F(StreamTest, AdjustDropsPushBack)
{
    attachReader(100);
    ASSERT_EQ(bmmioFill(stream), 0);
    ASSERT_EQ(bmmioUnGetc(stream, 'p'), 'p');
    // Offset 40 lies inside the buffer, so no refill would clear the pushed byte; bmmioAdjust has
    // to drop it itself or 'p' would come out first.
    ASSERT_EQ(bmmioAdjust(stream, 40), 0);
    EXPECT_EQ(bmmioGetc(stream), file.data[40]);
}

TEST_F(StreamTest, SeekReturnsZeroAndMovesLogicalPosition)
{
    attachReader(20000);
    ASSERT_EQ(bmmioGetc(stream), file.data[0]);
    // Success is 0, not the new position that the storage seek returns.
    EXPECT_EQ(bmmioSeek(stream, 15000, SEEK_SET), 0);
    EXPECT_EQ(bmmioGetc(stream), file.data[15000]);
    EXPECT_EQ(bmmioSeek(stream, -10, SEEK_END), 0);
    EXPECT_EQ(bmmioGetc(stream), file.data[19990]);
    // Counts from the caller's position, 19991 after the last read, and so lands on 19996. The
    // storage position is ahead by the unread bytes, and the stream must allow for them.
    EXPECT_EQ(bmmioSeek(stream, 5, SEEK_CUR), 0);
    EXPECT_EQ(bmmioTell(stream), 19996);
    EXPECT_EQ(bmmioGetc(stream), file.data[19996]);
    EXPECT_EQ(bmmioSeek(stream, -1, SEEK_SET), -1);
}

TEST_F(StreamTest, ReadErrorKeepsPositionSound)
{
    attachReader(BMMIO_BUFSIZE + 10);
    std::vector<BYTE> buf(BMMIO_BUFSIZE);
    // Uses up exactly one block, so the next read needs the storage, which is then made to fail.
    ASSERT_EQ(bmmioRead(buf.data(), BMMIO_BUFSIZE, stream), BMMIO_BUFSIZE);
    file.failReads = true;
    EXPECT_EQ(bmmioGetc(stream), -1);
    EXPECT_EQ(bmmioFGetc(stream), -1);
    // A failed read shows here as 0 bytes, the same as the end of the file; the byte readers give
    // -1.
    EXPECT_EQ(bmmioRead(buf.data(), 4, stream), 0);
    EXPECT_EQ(bmmioTell(stream), BMMIO_BUFSIZE);
    detach();
    EXPECT_EQ(file.pos, BMMIO_BUFSIZE);
}

TEST_F(StreamTest, BlockSizedWrites)
{
    attach(BMMIO_WRITE);
    const std::vector<BYTE> src = pattern(10000);
    ASSERT_EQ(bmmioWrite(src.data(), (ULONG)src.size(), stream), 10000);
    // Of 10000 bytes one block of 8192 goes out and 1808 stay in the buffer. For a writing stream
    // count is the free room, so the pending bytes are the buffer size less count.
    EXPECT_EQ(file.writeSizes, std::vector<LONG>{BMMIO_BUFSIZE});
    EXPECT_EQ(BMMIO_BUFSIZE - stream->count, 1808);
    EXPECT_EQ(bmmioTell(stream), 10000);
    for (int i = 0; i < 8000; ++i)
        ASSERT_EQ(bmmioPutc(i, stream), 1);
    // 1808 + 8000 = 9808 fills one more block and leaves 18000 - 16384 = 1616 bytes, which
    // detaching writes.
    EXPECT_EQ(file.writeSizes, (std::vector<LONG>{BMMIO_BUFSIZE, BMMIO_BUFSIZE}));
    detach();
    EXPECT_EQ(file.writeSizes, (std::vector<LONG>{BMMIO_BUFSIZE, BMMIO_BUFSIZE, 18000 - 2 * BMMIO_BUFSIZE}));
    ASSERT_EQ(file.data.size(), 18000u);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), file.data.begin()));
    for (int i = 0; i < 8000; ++i)
        ASSERT_EQ(file.data[10000 + (size_t)i], (BYTE)i);
}

TEST_F(StreamTest, DetachWritesExactlyPendingBytes)
{
    attach(BMMIO_WRITE);
    const std::vector<BYTE> src = pattern(100);
    ASSERT_EQ(bmmioWrite(src.data(), 100, stream), 100);
    EXPECT_TRUE(file.writeSizes.empty());
    detach();
    EXPECT_EQ(file.writeSizes, std::vector<LONG>{100});
    EXPECT_EQ(file.data, src);
}

TEST_F(StreamTest, FlushOfEmptyWriteStreamWritesNothing)
{
    attach(BMMIO_WRITE);
    // Success without a storage call, not even one for zero bytes.
    EXPECT_EQ(bmmioFlush(stream), 0);
    detach();
    EXPECT_TRUE(file.writeSizes.empty());
}

TEST_F(StreamTest, FailedWritesAreReported)
{
    attach(BMMIO_WRITE);
    const std::vector<BYTE> src = pattern(3 * BMMIO_BUFSIZE);
    file.writesBeforeFailure = 1;
    // The first block goes out, the second cannot: only the first counts.
    EXPECT_EQ(bmmioWrite(src.data(), (ULONG)src.size(), stream), BMMIO_BUFSIZE);
    EXPECT_EQ(bmmioPutc('x', stream), -1);
    EXPECT_EQ(bmmioFPutc('x', stream), -1);
    EXPECT_EQ(bmmioWrite(src.data(), 1, stream), 0);
    EXPECT_EQ(stream->count, 0) << "the full buffer is kept";
    // The kept buffer holds the second block, which bmmioWrite did not count. Once writes work
    // again the flush sends it, and neither the refused 'x' bytes nor the third block may be in
    // the file.
    file.writesBeforeFailure = -1;
    ASSERT_EQ(bmmioFlush(stream), 0);
    ASSERT_EQ(file.data.size(), 2u * BMMIO_BUFSIZE);
    EXPECT_TRUE(std::equal(file.data.begin(), file.data.end(), src.begin()));
}

TEST_F(StreamTest, FailedFlushKeepsPendingBytes)
{
    attach(BMMIO_WRITE);
    const std::vector<BYTE> src = pattern(300);
    ASSERT_EQ(bmmioWrite(src.data(), 300, stream), 300);
    file.writesBeforeFailure = 0;
    EXPECT_EQ(bmmioFlush(stream), -1);
    // A failed flush leaves the position and the pending bytes alone, so the second flush can
    // write the same 300 bytes, with none lost or doubled.
    EXPECT_EQ(bmmioTell(stream), 300);
    file.writesBeforeFailure = -1;
    EXPECT_EQ(bmmioFlush(stream), 0);
    EXPECT_EQ(file.data, src);
}

} // namespace
