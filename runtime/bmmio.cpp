// Buffered byte stream over an MMIO handle. A stream is a read stream or a
// write stream for its whole life; every MMIO transfer moves a whole
// 8192-byte block except the last read at end of file and the final flush.
#include <zarvel/bmmio.h>
#include <zarvel/zvrt.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool isReadStream(const BmmioStream* s) { return (s->mode & BMMIO_READ) != 0; }

// Sizes are 32-bit results; a larger request is served up to LONG_MAX bytes.
ULONG clampRequest(ULONG n) { return n > (ULONG)LONG_MAX ? (ULONG)LONG_MAX : n; }

LONG takePushBack(BmmioStream* s)
{
    --s->pushCount;
    return s->pushBack[s->pushCount];
}

// Writes out a full buffer; 0, or -1 when MMIO took less than the block.
LONG writeFullBuffer(BmmioStream* s)
{
    if (mmioWrite(s->handle, s->buffer, BMMIO_BUFSIZE) != BMMIO_BUFSIZE)
        return -1;
    s->cursor = s->buffer;
    s->count = BMMIO_BUFSIZE;
    return 0;
}

LONG flushRead(BmmioStream* s)
{
    LONG back = -(s->pushCount + s->count);
    if (mmioSeek(s->handle, back, SEEK_CUR) == -1)
        return -1;
    s->total += back;
    s->lastFill = 0;
    s->count = 0;
    s->pushCount = 0;
    s->cursor = s->buffer;
    return 0;
}

LONG flushWrite(BmmioStream* s)
{
    LONG pending = BMMIO_BUFSIZE - s->count;
    if (pending > 0 && mmioWrite(s->handle, s->buffer, pending) != pending)
        return -1;
    s->cursor = s->buffer;
    s->count = BMMIO_BUFSIZE;
    return 0;
}

} // namespace

extern "C" {

BmmioStream* bmmioAttach(HMMIO handle, ULONG mode)
{
    if ((mode & (BMMIO_READ | BMMIO_WRITE)) == (BMMIO_READ | BMMIO_WRITE))
        return nullptr;
    // A block of the runtime's, which keeps a freed one for the next stream,
    // and not cleared: the buffer is filled before it is read and written
    // before it is flushed, and clearing it would cost more than a small
    // picture's decode.
    auto* s = static_cast<BmmioStream*>(ZarvelLargeAlloc(sizeof(BmmioStream), 0));
    if (!s)
        return nullptr;
    s->handle = handle;
    s->mode = mode;
    s->cursor = s->buffer;
    s->total = 0;
    s->lastFill = 0;
    s->pushCount = 0;
    std::memset(s->pushBack, 0, sizeof s->pushBack);
    s->count = isReadStream(s) ? 0 : BMMIO_BUFSIZE;
    return s;
}

void bmmioDetach(BmmioStream* s)
{
    if (!s)
        return;
    bmmioFlush(s);
    ZarvelLargeFree(s);
}

LONG bmmioFill(BmmioStream* s)
{
    if (s->count > 0)
        return 0;
    LONG got = mmioRead(s->handle, s->buffer, BMMIO_BUFSIZE);
    if (got <= 0) {
        // A read error must not leave a negative count: the logical
        // position and the flush's seek back are computed from it.
        s->count = 0;
        return -1;
    }
    s->count = got;
    s->lastFill = got;
    s->total += got;
    s->cursor = s->buffer;
    return 0;
}

LONG bmmioAdjust(BmmioStream* s, LONG offset)
{
    if (isReadStream(s)) {
        LONG fillStart = s->total - s->lastFill;
        if (s->lastFill > 0 && offset >= fillStart && offset < s->total) {
            s->cursor = s->buffer + (offset - fillStart);
            s->count = s->total - offset;
            s->pushCount = 0;
            return 0;
        }
    }
    return bmmioSeek(s, offset, SEEK_SET);
}

LONG bmmioRead(void* dst, ULONG n, BmmioStream* s)
{
    n = clampRequest(n);
    auto* out = static_cast<BYTE*>(dst);
    ULONG done = 0;
    while (done < n && s->pushCount > 0)
        out[done++] = (BYTE)takePushBack(s);
    while (done < n) {
        if (bmmioFill(s) != 0)
            break;
        ULONG chunk = n - done;
        if (chunk > (ULONG)s->count)
            chunk = (ULONG)s->count;
        std::memcpy(out + done, s->cursor, chunk);
        s->cursor += chunk;
        s->count -= (LONG)chunk;
        done += chunk;
    }
    return (LONG)done;
}

LONG bmmioFGetc(BmmioStream* s)
{
    // Pushed-back bytes come first; delivering them before filling keeps
    // them readable at end of file.
    if (s->pushCount > 0)
        return takePushBack(s);
    if (bmmioFill(s) != 0)
        return -1;
    --s->count;
    return *s->cursor++;
}

LONG bmmioSeek(BmmioStream* s, LONG offset, LONG origin)
{
    if (bmmioFlush(s) != 0)
        return -1;
    LONG pos = mmioSeek(s->handle, offset, origin);
    if (pos == -1)
        return -1;
    if (isReadStream(s))
        s->total = pos;
    return 0;
}

LONG bmmioTell(BmmioStream* s)
{
    LONG pos = mmioSeek(s->handle, 0, SEEK_CUR);
    if (pos == -1)
        return -1;
    if (isReadStream(s))
        return pos - s->count - s->pushCount;
    return pos + (BMMIO_BUFSIZE - s->count);
}

LONG bmmioFlush(BmmioStream* s)
{
    return isReadStream(s) ? flushRead(s) : flushWrite(s);
}

LONG bmmioWrite(const void* src, ULONG n, BmmioStream* s)
{
    n = clampRequest(n);
    const auto* in = static_cast<const BYTE*>(src);
    ULONG taken = 0;
    ULONG lastChunk = 0;
    while (taken < n) {
        if (s->count <= 0 && writeFullBuffer(s) != 0)
            return (LONG)(taken - lastChunk);
        ULONG chunk = n - taken;
        if (chunk > (ULONG)s->count)
            chunk = (ULONG)s->count;
        std::memcpy(s->cursor, in + taken, chunk);
        s->cursor += chunk;
        s->count -= (LONG)chunk;
        taken += chunk;
        lastChunk = chunk;
    }
    return (LONG)n;
}

LONG bmmioFPutc(LONG c, BmmioStream* s)
{
    if (s->count <= 0 && writeFullBuffer(s) != 0)
        return -1;
    *s->cursor++ = (BYTE)c;
    --s->count;
    return 1;
}

LONG bmmioUnGetc(BmmioStream* s, LONG c)
{
    // Pushing back end of file is no byte; it leaves the stream as it is.
    if (c == -1)
        return -1;
    BYTE b = (BYTE)c;
    if (s->cursor > s->buffer) {
        *--s->cursor = b;
        ++s->count;
        return b;
    }
    if (s->pushCount < 4) {
        s->pushBack[s->pushCount++] = b;
        return b;
    }
    return -1;
}

} // extern "C"
