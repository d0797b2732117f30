// PIC2 coder, the parts reading and writing share: the block kinds, the
// instance, stream access, the block working storage and the row hand-over.
#include "pic2lib.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvpic2 {

// Gives the coders their block tags, big-endian stream access and per-block working storage. The
// stream helpers count offsets from the picture's base and unwind on failure, so callers have no
// error codes to check. A block's life runs from pic2_alloc_buffer through repeated pic2_get_row
// calls, which go to the row routine set in the instance. When that routine answers -2, a written
// block gets its header and the storage is released. Row routines work on buffers in the instance,
// which pic2_rotate exchanges by pointer.
const char kBlockTags[kBlockKinds][5] = {"P2SS", "P2SF", "P2BM", "P2BI"};

namespace {

constexpr size_t kCacheEntries = 16384;
constexpr size_t kCacheHeads = 512;
constexpr size_t kModelBytes = 32768;
// Row and column pointers start this far into their slices, so indexes -4 to width + 3 stay inside
// the allocation.
constexpr LONG kMargin = 4;        // columns addressable on each side of a row

template <typename T>
void freeOwned(T*& p)
{
    // free accepts null, and clearing the pointer makes a second call on the same field do
    // nothing.
    std::free(p);
    p = nullptr;
}

} // namespace

int pic2_block_kind(const char* tag)
{
    // Compares exactly four bytes, because the tag in a block header has no terminating NUL.
    for (int k = 0; k < kBlockKinds; ++k)
        if (std::memcmp(tag, kBlockTags[k], 4) == 0) return k;
    return -1;
}

// ---- instance ----

void pic2_init_info(IOProcContext* ctx)
{
    ctx->fileHeader = static_cast<PIC2Header*>(zv::allocOrUnwind(ctx, sizeof(PIC2Header)));
    ctx->blockHeader = static_cast<PIC2BlockHeader*>(zv::allocOrUnwind(ctx, sizeof(PIC2BlockHeader)));
}

// Detaching a write stream writes what it still buffers, so it goes before
// the frame closes the inner file.
void pic2_release(IOProcContext* ctx)
{
    pic2_free_buffer(ctx);
    freeOwned(ctx->fileHeader);
    freeOwned(ctx->blockHeader);
    freeOwned(ctx->comment);
    if (ctx->stream) {
        bmmioDetach(ctx->stream);
        ctx->stream = nullptr;
    }
    freeOwned(ctx->fileName);
    if (ctx->profile) {
        ZarvelCloseProfile(ctx->profile);
        ctx->profile = nullptr;
    }
}

// ---- stream access ----

void pic2_read_bytes(IOProcContext* ctx, void* dst, ULONG n)
{
    if (n && bmmioRead(dst, n, ctx->stream) != static_cast<LONG>(n)) pic2_fail(ctx);
}

ULONG pic2_read_u32(IOProcContext* ctx)
{
    BYTE b[4];
    pic2_read_bytes(ctx, b, 4);
    return be32(b);
}

USHORT pic2_read_u16(IOProcContext* ctx)
{
    BYTE b[2];
    pic2_read_bytes(ctx, b, 2);
    return be16(b);
}

void pic2_seek(IOProcContext* ctx, LONG offset)
{
    // Added in 64 bits, since base plus offset can exceed a LONG: 2147483000 + 1000 fails here
    // instead of wrapping.
    int64_t target = int64_t(ctx->base) + offset;
    if (offset < 0 || target > INT32_MAX) pic2_fail(ctx);
    LONG at = static_cast<LONG>(target);
    LONG result = (ctx->stream->mode & BMMIO_READ) ? bmmioAdjust(ctx->stream, at) : bmmioSeek(ctx->stream, at, SEEK_SET);
    if (result != 0) pic2_fail(ctx);
}

LONG pic2_tell(IOProcContext* ctx)
{
    LONG at = bmmioTell(ctx->stream);
    // Guarantees that the offset returned is never negative.
    if (at < ctx->base) pic2_fail(ctx);
    return at - ctx->base;
}

void pic2_write_bytes(IOProcContext* ctx, const void* src, ULONG n)
{
    if (n && bmmioWrite(src, n, ctx->stream) != static_cast<LONG>(n)) pic2_fail(ctx);
}

void pic2_write_u32(IOProcContext* ctx, ULONG v)
{
    BYTE b[4] = {BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)};
    pic2_write_bytes(ctx, b, 4);
}

void pic2_write_u16(IOProcContext* ctx, USHORT v)
{
    BYTE b[2] = {BYTE(v >> 8), BYTE(v)};
    pic2_write_bytes(ctx, b, 2);
}

// ---- block working storage ----

void pic2_alloc_buffer(IOProcContext* ctx, LONG width)
{
    pic2_free_buffer(ctx);
    size_t w = static_cast<size_t>(width) + 2 * kMargin;
    // Must equal the sum of the slices carved below. For width 100, w is 108: 1296 bytes of rows,
    // 65536 of cache, 1024 of heads, 32768 of model and 1080 of columns, 101704 in all.
    size_t bytes = 3 * w * sizeof(ULONG) + kCacheEntries * sizeof(ULONG) + kCacheHeads * sizeof(USHORT) + kModelBytes +
                   5 * w * sizeof(SHORT);
    BYTE* p = static_cast<BYTE*>(zv::allocLargeZeroedOrUnwind(ctx, bytes));
    ctx->blockStorage = p;
    ULONG** rows[3] = {&ctx->prevRow, &ctx->curRow, &ctx->nextRow};
    for (ULONG** row : rows) {
        *row = reinterpret_cast<ULONG*>(p) + kMargin;
        p += w * sizeof(ULONG);
    }
    ctx->cache = reinterpret_cast<ULONG*>(p);
    p += kCacheEntries * sizeof(ULONG);
    ctx->cacheHead = reinterpret_cast<USHORT*>(p);
    p += kCacheHeads * sizeof(USHORT);
    ctx->model = p;
    p += kModelBytes;
    SHORT** columns[5] = {&ctx->marks, &ctx->nextMarks, &ctx->counts, &ctx->nextCounts, &ctx->afterCounts};
    for (SHORT** column : columns) {
        *column = reinterpret_cast<SHORT*>(p) + kMargin;
        p += w * sizeof(SHORT);
    }
}

void pic2_free_buffer(IOProcContext* ctx)
{
    zv::freeLarge(ctx->blockStorage);
    // These all point into the single block allocation, so they are cleared, not freed one by one.
    ctx->prevRow = ctx->curRow = ctx->nextRow = nullptr;
    ctx->marks = ctx->nextMarks = ctx->counts = ctx->nextCounts = ctx->afterCounts = nullptr;
    ctx->cache = nullptr;
    ctx->cacheHead = nullptr;
    ctx->model = nullptr;
}

// Moves no pixels and clears nothing: the new nextRow still holds the oldest row until it is
// overwritten. A row handed out as curRow before the call is prevRow afterwards.
void pic2_rotate(IOProcContext* ctx)
{
    ULONG* formerPrev = ctx->prevRow;
    ctx->prevRow = ctx->curRow;
    ctx->curRow = ctx->nextRow;
    ctx->nextRow = formerPrev;
    std::swap(ctx->marks, ctx->nextMarks);
    SHORT* formerCounts = ctx->counts;
    ctx->counts = ctx->nextCounts;
    ctx->nextCounts = ctx->afterCounts;
    ctx->afterCounts = formerCounts;
}

namespace {

// Writing: the block header goes in front of the block data now that its
// size is known.
void finishWrittenBlock(IOProcContext* ctx)
{
    PIC2BlockHeader* b = ctx->blockHeader;
    LONG end = pic2_tell(ctx);
    // The size counts from the block's start, header included: start 124 and end 1150 give 1026.
    b->size = static_cast<ULONG>(end - ctx->nextBlock);
    pic2_seek(ctx, ctx->nextBlock);
    BYTE raw[kBlockHeaderSize];
    std::memcpy(raw, b->tag, 4);
    const ULONG words[2] = {b->transparentValue, b->reserved};
    const USHORT halves[5] = {b->flags, USHORT(b->width), USHORT(b->height), USHORT(b->x), USHORT(b->y)};
    BYTE* p = raw + 4;
    for (int i = 0; i < 4; ++i) *p++ = BYTE(b->size >> (24 - 8 * i));
    for (USHORT h : halves) *p++ = BYTE(h >> 8), *p++ = BYTE(h);
    for (ULONG w : words)
        for (int i = 0; i < 4; ++i) *p++ = BYTE(w >> (24 - 8 * i));
    pic2_write_bytes(ctx, raw, sizeof raw);
    // The stream now stands just behind the header, so whatever follows must seek to this offset
    // first.
    ctx->nextBlock = end;
}

} // namespace

// After -2 the row buffers are gone, so pointers from earlier calls must not be used any more.
LONG pic2_get_row(IOProcContext* ctx, ULONG** row)
{
    LONG answer = ctx->rowProc(ctx, row);
    if (answer == -2) {
        if (ctx->writing) finishWrittenBlock(ctx);
        pic2_free_buffer(ctx);
    }
    return answer;
}

void pic2_compute_next_marks(IOProcContext* ctx, LONG width)
{
    const ULONG* row = ctx->nextRow;
    SHORT* marks = ctx->nextMarks;
    // Column 0 reads the left margin. With 0 there, pixels 0, 7, 7, 3 give marks 0, 1, 0, 1.
    ULONG previous = row[-1];
    for (LONG i = 0; i < width; ++i) {
        marks[i] = row[i] != previous;
        previous = row[i];
    }
}

} // namespace zvpic2
