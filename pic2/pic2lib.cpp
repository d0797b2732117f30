// PIC2 coder, shared parts and the reader: stream access, header location
// and reading, the block walk, the block working storage, the row routines
// of uncompressed blocks and the placement of rows into the bitmap.
#include "pic2lib.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvpic2 {

const char kBlockTags[kBlockKinds][5] = {"P2SS", "P2SF", "P2BM", "P2BI"};

namespace {

constexpr LONG kScanBytes = 256;   // the magic is looked for in this many first bytes
constexpr uint64_t kMaxBitmapBytes = 0x7FFFFFFF;
constexpr size_t kCacheEntries = 16384;
constexpr size_t kCacheHeads = 512;
constexpr size_t kModelBytes = 32768;
constexpr LONG kMargin = 4;        // columns addressable on each side of a row

ULONG be32(const BYTE* p) { return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3]; }
USHORT be16(const BYTE* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }

template <typename T>
void freeOwned(T*& p)
{
    std::free(p);
    p = nullptr;
}

} // namespace

int pic2_block_kind(const char* tag)
{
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
    int64_t target = int64_t(ctx->base) + offset;
    if (offset < 0 || target > INT32_MAX) pic2_fail(ctx);
    LONG at = static_cast<LONG>(target);
    LONG result = (ctx->stream->mode & BMMIO_READ) ? bmmioAdjust(ctx->stream, at) : bmmioSeek(ctx->stream, at, SEEK_SET);
    if (result != 0) pic2_fail(ctx);
}

LONG pic2_tell(IOProcContext* ctx)
{
    LONG at = bmmioTell(ctx->stream);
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

// ---- header ----

bool pic2_find_signature(IOProcContext* ctx)
{
    BmmioStream* s = ctx->stream;
    if (bmmioFill(s) != 0) return false;
    LONG n = std::min<LONG>(s->count, kScanBytes);
    const BYTE* p = s->cursor;
    for (LONG k = 0; k + 3 < n; ++k) {
        if (p[k] == 'P' && std::memcmp(p + k + 1, "2DT", 3) == 0) {
            ctx->base = k;
            s->cursor += k + 4;
            s->count -= k + 4;
            return true;
        }
    }
    return false;
}

namespace {

// Bytes from the base offset to the end of the file, leaving the read
// position where it was.
void measureFile(IOProcContext* ctx)
{
    BmmioStream* s = ctx->stream;
    LONG here = bmmioTell(s);
    if (bmmioSeek(s, 0, SEEK_END) != 0) pic2_fail(ctx);
    LONG end = bmmioTell(s);
    if (bmmioSeek(s, here, SEEK_SET) != 0 || end < ctx->base + 4) pic2_fail(ctx);
    ctx->fileLength = int64_t(end) - ctx->base;
}

void copyText(char* field, const BYTE*& p, size_t n)
{
    std::memcpy(field, p, n);
    p += n;
}

// The 120 bytes behind the magic, field by field.
void parseHeader(PIC2Header* h, const BYTE* p)
{
    std::memcpy(h->magic, "P2DT", 4);
    copyText(h->author, p, sizeof h->author);
    copyText(h->name, p, sizeof h->name);
    copyText(h->crlf1, p, 2);
    copyText(h->title, p, sizeof h->title);
    copyText(h->crlf2, p, 2);
    copyText(h->saver, p, sizeof h->saver);
    copyText(h->crlf3, p, 2);
    h->endOfText = *p++;
    h->zero = *p++;
    h->flags = be16(p), p += 2;
    h->sequenceNumber = be16(p), p += 2;
    h->time = be32(p), p += 4;
    h->dataOffset = be32(p), p += 4;
    h->depth = static_cast<SHORT>(be16(p)), p += 2;
    h->aspectX = static_cast<SHORT>(be16(p)), p += 2;
    h->aspectY = static_cast<SHORT>(be16(p)), p += 2;
    h->width = static_cast<SHORT>(be16(p)), p += 2;
    h->height = static_cast<SHORT>(be16(p)), p += 2;
    h->reserved = be32(p);
}

void readPalette(IOProcContext* ctx)
{
    LONG kind = bmmioGetc(ctx->stream);
    if (kind < 0) pic2_fail(ctx);
    ctx->paletteKind = static_cast<ULONG>(kind);
    LONG count = static_cast<SHORT>(pic2_read_u16(ctx));
    if (count < 0 || count > 256) pic2_fail(ctx);
    ctx->paletteCount = count;
    pic2_read_bytes(ctx, ctx->palette, static_cast<ULONG>(3 * count));
}

// The bytes up to dataOffset, kept with a NUL behind them.
void readComment(IOProcContext* ctx)
{
    int64_t from = pic2_tell(ctx);
    int64_t to = ctx->fileHeader->dataOffset;
    if (to < from || to > ctx->fileLength) pic2_fail(ctx);
    ULONG n = static_cast<ULONG>(to - from);
    ctx->comment = static_cast<char*>(zv::allocOrUnwind(ctx, size_t(n) + 1));
    pic2_read_bytes(ctx, ctx->comment, n);
}

} // namespace

void pic2_read_header(IOProcContext* ctx)
{
    BYTE raw[kHeaderSize - 4];
    pic2_read_bytes(ctx, raw, sizeof raw);
    parseHeader(ctx->fileHeader, raw);
    if (ctx->fileHeader->flags & kHeaderHasPalette) readPalette(ctx);
    readComment(ctx);
}

// ---- block walk ----

namespace {

// Resolution in pixels per metre from a dots-per-inch value.
ULONG perMetre(int64_t dpi) { return static_cast<ULONG>(static_cast<int64_t>(static_cast<double>(dpi) * 39.37)); }

void readResolution(IOProcContext* ctx)
{
    int64_t d = static_cast<SHORT>(pic2_read_u16(ctx));
    int64_t q = d * ctx->aspectY / ctx->aspectX;
    BITMAPINFOHEADER2& bmp = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    bmp.cxResolution = perMetre(d);
    bmp.cyResolution = perMetre(q);
}

constexpr ULONG kBlockHeaderRest = kBlockHeaderSize - 8;

// The rest of a picture block's header from its raw bytes; false when its
// rectangle does not lie inside the picture.
// Whether the rectangle of a picture block's header (raw: the bytes after
// its size) lies inside the picture.
bool rectangleFits(const IOProcContext* ctx, const BYTE* raw)
{
    const LONG width = static_cast<SHORT>(be16(raw + 2)), height = static_cast<SHORT>(be16(raw + 4));
    const LONG x = static_cast<SHORT>(be16(raw + 6)), y = static_cast<SHORT>(be16(raw + 8));
    if (x < 0 || y < 0 || width < 0 || height < 0) return false;
    return x + width <= ctx->width && y + height <= ctx->height;
}

bool parseBlockHeader(IOProcContext* ctx, const BYTE* raw)
{
    PIC2BlockHeader* b = ctx->blockHeader;
    b->flags = be16(raw);
    b->width = static_cast<SHORT>(be16(raw + 2));
    b->height = static_cast<SHORT>(be16(raw + 4));
    b->x = static_cast<SHORT>(be16(raw + 6));
    b->y = static_cast<SHORT>(be16(raw + 8));
    b->transparentValue = be32(raw + 10);
    b->reserved = be32(raw + 14);
    if (!rectangleFits(ctx, raw)) return false;
    LONG right = LONG(b->x) + b->width, bottom = LONG(b->y) + b->height;
    ctx->extentX = std::max(ctx->extentX, right);
    ctx->extentY = std::max(ctx->extentY, bottom);
    return true;
}

// The rest of a picture block's header; its rectangle must lie inside the picture.
void readBlockHeader(IOProcContext* ctx)
{
    BYTE raw[kBlockHeaderRest];
    pic2_read_bytes(ctx, raw, sizeof raw);
    if (!parseBlockHeader(ctx, raw)) pic2_fail(ctx);
}

// ---- the block walk of a salvaged picture ----

bool readAll(IOProcContext* ctx, void* dst, ULONG n) { return bmmioRead(dst, n, ctx->stream) == static_cast<LONG>(n); }

// Offset of the first picture block tag at or after from, or -1. Reads
// forward only, so it ends with the file.
LONG findBlockMark(IOProcContext* ctx, LONG from)
{
    constexpr LONG kChunk = 4096;
    BYTE window[kChunk + 3];
    LONG at = from, kept = 0;
    pic2_seek(ctx, from);
    for (;;) {
        LONG got = bmmioRead(window + kept, kChunk, ctx->stream);
        if (got <= 0) return -1;
        LONG n = kept + got;
        for (LONG k = 0; k + 4 <= n; ++k)
            if (pic2_block_kind(reinterpret_cast<const char*>(window) + k) >= 0) return at + k;
        kept = std::min<LONG>(n, 3);
        std::memmove(window, window + n - kept, static_cast<size_t>(kept));
        at += n - kept;
    }
}

// The walk ends before the chain's end mark, what says where: blocks after
// that may be lost. Such a block could lie anywhere in the picture, so the
// rows the notes name are those of the blocks the file still holds.
void noteChainLost(IOProcContext* ctx, const char* what)
{
    zv::frameNotef(ctx, "%s; blocks after it, if any, are lost", what);
}

// The same for the block at blockStart, whose damage is given.
void noteChainLostAtBlock(IOProcContext* ctx, const char* damage)
{
    char what[128];
    std::snprintf(what, sizeof what, "the block at byte %ld %s", long(ctx->base + ctx->blockStart), damage);
    noteChainLost(ctx, what);
}

// Where a block whose size cannot be right ends. A size that runs past the
// end of the file is a cut as likely as damage: whatever followed the block
// is lost, and the block runs to the end. A picture block shorter than its
// header ends where its coder stops (resynchronise); another block at the
// next block mark, or with the file.
LONG salvagedBlockEnd(IOProcContext* ctx, bool pictureBlock)
{
    if (ctx->blockHeader->size >= 8) {
        noteChainLostAtBlock(ctx, "runs past the end of the file (cut short, or its size is damaged)");
        ctx->ranToEnd = 1;
        return static_cast<LONG>(ctx->fileLength);
    }
    if (pictureBlock) {
        ctx->sizeUnknown = 1;
        return static_cast<LONG>(ctx->fileLength);
    }
    LONG mark = findBlockMark(ctx, ctx->blockStart + 8);
    if (mark < 0) {
        noteChainLostAtBlock(ctx, "has a damaged size and no block mark follows it");
        ctx->ranToEnd = 1;
        return static_cast<LONG>(ctx->fileLength);
    }
    zv::frameNotef(ctx, "the block at byte %ld has a damaged size; it was taken to end at byte %ld",
                   long(ctx->base + ctx->blockStart), long(ctx->base + mark));
    return mark;
}

LONG chainCut(IOProcContext* ctx)
{
    char what[80];
    std::snprintf(what, sizeof what, "the file ends inside the block chain, at byte %ld", long(ctx->base + ctx->fileLength));
    noteChainLost(ctx, what);
    return 0;
}

// Like pic2_next_block, but damage ends or mends the walk instead of
// failing: a cut chain ends, a bad size ends the block at the next block
// mark, a block header that is cut or places its rectangle outside the
// picture is skipped up to the next block mark. Every step moves forward.
LONG nextBlockSalvaged(IOProcContext* ctx)
{
    PIC2BlockHeader* b = ctx->blockHeader;
    for (;;) {
        // A block of unknown size ends the walk over the block headers; the
        // decoding walk learns its end from its coder.
        if (ctx->sizeUnknown || (ctx->nextBlock >= ctx->fileLength && ctx->ranToEnd)) return 0;
        if (ctx->nextBlock > ctx->fileLength - 8) return chainCut(ctx);
        pic2_seek(ctx, ctx->nextBlock);
        BYTE raw[8];
        if (!readAll(ctx, raw, sizeof raw)) return chainCut(ctx);
        std::memcpy(b->tag, raw, 4);
        b->size = be32(raw + 4);
        if (b->tag[0] == 0) return 0;
        ctx->blockStart = ctx->nextBlock;
        int64_t next = int64_t(ctx->nextBlock) + b->size;
        bool sized = b->size >= 8 && next <= ctx->fileLength;
        if (pic2_block_kind(b->tag) >= 0) {
            BYTE rest[kBlockHeaderRest];
            if (readAll(ctx, rest, sizeof rest) && parseBlockHeader(ctx, rest)) {
                ctx->nextBlock = sized ? static_cast<LONG>(next) : salvagedBlockEnd(ctx, true);
                return 1;
            }
            LONG mark = findBlockMark(ctx, ctx->blockStart + 4);
            if (mark < 0) {
                noteChainLostAtBlock(ctx, "has a damaged header and no block mark follows it");
                return 0;
            }
            zv::frameNotef(ctx, "the block at byte %ld has a damaged header; it was skipped", long(ctx->base + ctx->blockStart));
            ctx->nextBlock = mark;
            continue;
        }
        ctx->nextBlock = sized ? static_cast<LONG>(next) : salvagedBlockEnd(ctx, false);
        if (std::memcmp(b->tag, "PDPI", 4) != 0) return 2;
        if (ctx->blockStart + 10 <= ctx->fileLength) {
            pic2_seek(ctx, ctx->blockStart + 8);
            readResolution(ctx);
        }
    }
}

} // namespace

LONG pic2_first_block(IOProcContext* ctx)
{
    ctx->nextBlock = static_cast<LONG>(ctx->fileHeader->dataOffset);
    ctx->ranToEnd = 0;
    ctx->sizeUnknown = 0;
    return pic2_next_block(ctx);
}

// Every block is at least 8 bytes long and lies inside the file, so the walk
// always advances and ends.
LONG pic2_next_block(IOProcContext* ctx)
{
    if (ctx->writing) return -1;
    if (zv::salvageRequested(ctx)) return nextBlockSalvaged(ctx);
    for (;;) {
        pic2_seek(ctx, ctx->nextBlock);
        PIC2BlockHeader* b = ctx->blockHeader;
        pic2_read_bytes(ctx, b->tag, 4);
        b->size = pic2_read_u32(ctx);
        if (b->tag[0] == 0) return 0;
        int64_t next = int64_t(ctx->nextBlock) + b->size;
        if (b->size < 8 || next > ctx->fileLength) pic2_fail(ctx);
        ctx->blockStart = ctx->nextBlock;
        ctx->nextBlock = static_cast<LONG>(next);
        if (pic2_block_kind(b->tag) >= 0) {
            readBlockHeader(ctx);
            return 1;
        }
        if (std::memcmp(b->tag, "PDPI", 4) != 0) return 2;
        readResolution(ctx);
    }
}

// ---- block working storage ----

void pic2_alloc_buffer(IOProcContext* ctx, LONG width)
{
    pic2_free_buffer(ctx);
    size_t w = static_cast<size_t>(width) + 2 * kMargin;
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
    ctx->prevRow = ctx->curRow = ctx->nextRow = nullptr;
    ctx->marks = ctx->nextMarks = ctx->counts = ctx->nextCounts = ctx->afterCounts = nullptr;
    ctx->cache = nullptr;
    ctx->cacheHead = nullptr;
    ctx->model = nullptr;
}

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
    ctx->nextBlock = end;
}

} // namespace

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
    ULONG previous = row[-1];
    for (LONG i = 0; i < width; ++i) {
        marks[i] = row[i] != previous;
        previous = row[i];
    }
}

// ---- uncompressed blocks ----

namespace {

LONG bytesPerPixel(LONG depth) { return (depth + 7) / 8; }

template <bool BigEndian>
void unpack16(ULONG* out, const BYTE* in, LONG width, int b)
{
    for (LONG i = 0; i < width; ++i, in += 2) {
        ULONG number = BigEndian ? ULONG((in[0] << 8) | in[1]) : ULONG((in[1] << 8) | in[0]);
        out[i] = b == 5 ? pic2_swap(number >> 1, 5) : number;
    }
}

void unpackRow(IOProcContext* ctx, ULONG* out, const BYTE* in, LONG width)
{
    LONG depth = ctx->fileHeader->depth;
    switch (bytesPerPixel(depth)) {
    case 3:
        for (LONG i = 0; i < width; ++i, in += 3) out[i] = (ULONG(in[0]) << 16) | (ULONG(in[1]) << 8) | in[2];
        break;
    case 2:
        if (ctx->blockHeader->tag[3] == 'M')
            unpack16<true>(out, in, width, componentBits(depth));
        else
            unpack16<false>(out, in, width, componentBits(depth));
        break;
    default:
        for (LONG i = 0; i < width; ++i) out[i] = in[i];
        break;
    }
}

LONG rawReadRow(IOProcContext* ctx, ULONG** row)
{
    const PIC2BlockHeader* b = ctx->blockHeader;
    if (ctx->rowIndex > b->height - 1) return -2;
    ULONG bytes = static_cast<ULONG>(b->width * bytesPerPixel(ctx->fileHeader->depth));
    BYTE* raw = reinterpret_cast<BYTE*>(ctx->prevRow);
    pic2_read_bytes(ctx, raw, bytes);
    unpackRow(ctx, ctx->curRow, raw, b->width);
    *row = ctx->curRow;
    pic2_rotate(ctx);
    return ctx->rowIndex++;
}

} // namespace

void pic2_setup_raw_read(IOProcContext* ctx)
{
    ctx->rowIndex = 0;
    ctx->rowProc = rawReadRow;
    pic2_seek(ctx, ctx->blockStart + kBlockHeaderSize);
}

// ---- placement ----

namespace {

// Pixel values of one depth to bitmap bytes.
struct PixelFormat {
    int b;
    ULONG m;
    bool direct; // depth 24: the bytes are the components
    BYTE widen[256];

    explicit PixelFormat(LONG depth) : b(componentBits(depth)), m((ULONG(1) << b) - 1), direct(b == 8)
    {
        for (ULONG q = 0; q < 256; ++q) widen[q] = widenComponent(q & m);
    }
    // The b-bit pattern repeated from the top of the byte.
    BYTE widenComponent(ULONG q) const
    {
        if (b == 0) return 0;
        ULONG out = 0;
        for (int pos = 8 - b;; pos -= b) {
            out |= pos >= 0 ? q << pos : q >> -pos;
            if (pos <= 0) break;
        }
        return static_cast<BYTE>(out);
    }
    void put(BYTE* d, ULONG v) const
    {
        if (direct) {
            d[0] = BYTE(v), d[1] = BYTE(v >> 8), d[2] = BYTE(v >> 16);
        } else {
            d[0] = widen[v & m], d[1] = widen[(v >> b) & m], d[2] = widen[(v >> (2 * b)) & m];
        }
    }
};

struct Placement {
    const PixelFormat& format;
    bool transparent;
    ULONG transparentValue;

    void row(BYTE* dst, const ULONG* src, LONG count) const
    {
        if (!transparent) {
            if (format.direct) {
                for (LONG i = 0; i < count; ++i, dst += 3) {
                    ULONG v = src[i];
                    dst[0] = BYTE(v), dst[1] = BYTE(v >> 8), dst[2] = BYTE(v >> 16);
                }
            } else {
                for (LONG i = 0; i < count; ++i, dst += 3) format.put(dst, src[i]);
            }
            return;
        }
        for (LONG i = 0; i < count; ++i, dst += 3)
            if (src[i] != transparentValue) format.put(dst, src[i]);
    }
    // Output pixel k of the stretched row takes source value k * num / den.
    void stretchedRow(BYTE* dst, const ULONG* src, LONG count, LONG num, LONG den) const
    {
        for (LONG k = 0; k < count; ++k, dst += 3) {
            ULONG v = src[int64_t(k) * num / den];
            if (!transparent || v != transparentValue) format.put(dst, v);
        }
    }
};

BYTE* bitmapAt(IOProcContext* ctx, LONG pictureRow, LONG column)
{
    if (pictureRow < 0 || pictureRow >= ctx->outHeight || column < 0 || column > ctx->outWidth) pic2_fail(ctx);
    return ctx->image + size_t(ctx->stride) * size_t(ctx->outHeight - 1 - pictureRow) + 3 * size_t(column);
}

void placeRows(IOProcContext* ctx, const Placement& place)
{
    const PIC2BlockHeader b = *ctx->blockHeader;
    bool wide = ctx->aspectX > ctx->aspectY;
    LONG column = wide ? static_cast<LONG>(int64_t(b.x) * ctx->aspectX / ctx->aspectY) : b.x;
    LONG count = wide ? static_cast<LONG>(int64_t(b.width) * ctx->aspectX / ctx->aspectY) : b.width;
    count = std::min(count, ctx->outWidth - column);
    ULONG* row;
    LONG r;
    while ((r = pic2_get_row(ctx, &row)) != -2) {
        BYTE* dst = bitmapAt(ctx, b.y + r, column);
        if (wide)
            place.stretchedRow(dst, row, count, ctx->aspectY, ctx->aspectX);
        else
            place.row(dst, row, count);
        ctx->rowsPlaced = r + 1;
    }
}

struct RowSpan {
    LONG top;
    LONG rows;
};

// The bitmap rows of the open block (0 at the top of the picture).
RowSpan blockRows(const IOProcContext* ctx)
{
    const PIC2BlockHeader& b = *ctx->blockHeader;
    if (ctx->aspectY <= ctx->aspectX) return {b.y, b.height};
    LONG top = static_cast<LONG>(int64_t(b.y) * ctx->aspectY / ctx->aspectX);
    LONG rows = static_cast<LONG>(int64_t(b.height) * ctx->aspectY / ctx->aspectX);
    return {top, std::min(rows, ctx->outHeight - top)};
}

// aspectY > aspectX: output row i takes source row i * aspectX / aspectY;
// a source row used twice is copied from the output row above.
void placeTallRows(IOProcContext* ctx, const Placement& place)
{
    const PIC2BlockHeader b = *ctx->blockHeader;
    const auto [top, rows] = blockRows(ctx);
    LONG placed = -1;
    for (LONG i = 0; i < rows; ++i) {
        LONG source = static_cast<LONG>(int64_t(i) * ctx->aspectX / ctx->aspectY);
        BYTE* dst = bitmapAt(ctx, top + i, b.x);
        if (source == placed) {
            std::memcpy(dst, bitmapAt(ctx, top + i - 1, b.x), 3 * size_t(b.width));
            ctx->rowsPlaced = i + 1;
            continue;
        }
        ULONG* row;
        if (pic2_get_row(ctx, &row) == -2) pic2_fail(ctx);
        place.row(dst, row, b.width);
        placed = source;
        ctx->rowsPlaced = i + 1;
    }
    pic2_free_buffer(ctx);
}

void setUpBlock(IOProcContext* ctx)
{
    pic2_alloc_buffer(ctx, ctx->blockHeader->width);
    switch (pic2_block_kind(ctx->blockHeader->tag)) {
    case kP2SS: pic2_setup_p2ss_read(ctx); break;
    case kP2SF: pic2_setup_p2sf_read(ctx); break;
    default: pic2_setup_raw_read(ctx); break;
    }
}

void decodeBlock(IOProcContext* ctx, const PixelFormat& format)
{
    ctx->rowsPlaced = 0;
    setUpBlock(ctx);
    const PIC2BlockHeader* b = ctx->blockHeader;
    Placement place{format, (b->flags & kBlockTransparent) != 0, b->transparentValue};
    if (ctx->aspectY > ctx->aspectX)
        placeTallRows(ctx, place);
    else
        placeRows(ctx, place);
}

// A salvaged block keeps the rows its coder produced before the data ended
// or went wrong; the rest of its rectangle stays as the bitmap was. True
// when the block decoded whole.
bool decodeBlockSalvaged(IOProcContext* ctx, const PixelFormat& format, LONG number)
{
    try {
        decodeBlock(ctx, format);
        return true;
    } catch (const zv::Unwind&) {
        pic2_free_buffer(ctx);
    }
    const PIC2BlockHeader& b = *ctx->blockHeader;
    char what[96];
    std::snprintf(what, sizeof what, "block %ld (%.4s, %dx%d at %d,%d) ends early", long(number), b.tag, b.width,
                  b.height, b.x, b.y);
    const RowSpan span = blockRows(ctx);
    if (ctx->rowsPlaced >= span.rows)
        zv::frameNotef(ctx, "%s after its last row", what);
    else
        zv::frameNoteMissingRows(ctx, what, static_cast<ULONG>(span.top + ctx->rowsPlaced),
                                 static_cast<ULONG>(span.top + span.rows - 1));
    return false;
}

// Whether a block's tag can stand at offset at: a picture block, the end of
// the chain, or another block of four printable characters.
bool blockTagAt(IOProcContext* ctx, LONG at)
{
    char tag[4];
    if (at == ctx->fileLength) return true;
    if (at > ctx->fileLength - 4) return false;
    pic2_seek(ctx, at);
    if (!readAll(ctx, tag, sizeof tag)) return false;
    if (tag[0] == 0 || pic2_block_kind(tag) >= 0) return true;
    return std::all_of(tag, tag + 4, [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Whether the plain walk goes on at offset at: the end mark, or a block
// whose size keeps it inside the file and whose header reads (a picture
// block's rectangle inside the picture, a resolution block's value).
bool plainStepAt(IOProcContext* ctx, LONG at)
{
    BYTE raw[kBlockHeaderSize];
    if (at > ctx->fileLength - 8) return false;
    pic2_seek(ctx, at);
    if (!readAll(ctx, raw, 8)) return false;
    if (raw[0] == 0) return true;
    const int64_t size = be32(raw + 4);
    if (size < 8 || at + size > ctx->fileLength) return false;
    if (pic2_block_kind(reinterpret_cast<const char*>(raw)) >= 0)
        return readAll(ctx, raw + 8, kBlockHeaderRest) && rectangleFits(ctx, raw + 8);
    return std::memcmp(raw, "PDPI", 4) != 0 || at + 10 <= ctx->fileLength;
}

// A picture block shorter than its header: the next block mark from where
// its coder stopped (less what the bit readers fetch ahead), or the end.
void findEndOfUnsizedBlock(IOProcContext* ctx, LONG from)
{
    ctx->sizeUnknown = 0;
    const LONG mark = findBlockMark(ctx, from);
    if (mark < 0) {
        noteChainLostAtBlock(ctx, "has a damaged size and no block mark follows its data");
        ctx->nextBlock = static_cast<LONG>(ctx->fileLength);
        ctx->ranToEnd = 1;
        return;
    }
    zv::frameNotef(ctx, "the block at byte %ld has a damaged size; the next block was found at byte %ld",
                   long(ctx->base + ctx->blockStart), long(ctx->base + mark));
    ctx->nextBlock = mark;
}

// Where the plain walk goes on after a block, salvage goes on too, so that
// a file the format's rules read whole reads to the same picture. Otherwise
// a block whose coder read well past the end its size gives has a damaged
// size; so has one that ended early, or read a little past its end (the bit
// readers fetch a few bytes ahead), when no block starts where its size
// points. The walk then goes on at the next block mark after the start of
// the block's data, or ends. Always forward of the damaged block.
void resynchronise(IOProcContext* ctx, bool decodedWhole)
{
    constexpr LONG kReadAhead = 8;
    const LONG dataStart = ctx->blockStart + kBlockHeaderSize;
    if (ctx->ranToEnd) return;
    const LONG end = pic2_tell(ctx);
    if (ctx->sizeUnknown) return findEndOfUnsizedBlock(ctx, std::max(dataStart, end - kReadAhead));
    if (decodedWhole && end <= ctx->nextBlock) return;
    if (plainStepAt(ctx, ctx->nextBlock)) return;
    if (!(decodedWhole && end > ctx->nextBlock + kReadAhead) && blockTagAt(ctx, ctx->nextBlock)) return;
    const LONG mark = findBlockMark(ctx, dataStart);
    if (mark < 0) {
        noteChainLostAtBlock(ctx, "has a damaged size and no block mark follows it");
        ctx->nextBlock = static_cast<LONG>(ctx->fileLength);
        ctx->ranToEnd = 1;
        return;
    }
    zv::frameNotef(ctx, "the block at byte %ld has a damaged size; the next block was found at byte %ld",
                   long(ctx->base + ctx->blockStart), long(ctx->base + mark));
    ctx->nextBlock = mark;
}

// Block data that cannot be in the file fails before the bitmap exists: the
// uncompressed pixels, the probability values and first code bits of P2SS,
// the first run length of P2SF.
void checkBlock(IOProcContext* ctx)
{
    const PIC2BlockHeader* b = ctx->blockHeader;
    LONG depth = ctx->fileHeader->depth;
    int kind = pic2_block_kind(b->tag);
    if ((kind == kP2SS || kind == kP2SF) && depth % 3 != 0) pic2_fail(ctx);
    int64_t needed;
    switch (kind) {
    case kP2SS: needed = 256 + 2; break;
    case kP2SF: needed = b->height > 0 ? 1 : 0; break;
    default: needed = int64_t(b->width) * b->height * bytesPerPixel(depth); break;
    }
    if (ctx->blockStart + kBlockHeaderSize + needed > ctx->fileLength) pic2_fail(ctx);
}

template <typename Visit>
void walkBlocks(IOProcContext* ctx, Visit visit)
{
    for (LONG answer = pic2_first_block(ctx); answer == 1 || answer == 2; answer = pic2_next_block(ctx))
        if (answer == 1) visit();
}

void checkHeader(IOProcContext* ctx)
{
    const PIC2Header* h = ctx->fileHeader;
    if (h->width <= 0 || h->height <= 0 || h->depth < 1 || h->depth > 24 || h->aspectX <= 0 || h->aspectY <= 0)
        pic2_fail(ctx);
    ctx->width = h->width;
    ctx->height = h->height;
    ctx->aspectX = h->aspectX;
    ctx->aspectY = h->aspectY;
    ctx->extentX = h->width;
    ctx->extentY = h->height;
}

// Size of the aspect-corrected picture and of its bitmap, within the limit.
void sizePicture(IOProcContext* ctx, uint64_t maxBitmapBytes)
{
    int64_t w = ctx->width, h = ctx->height;
    if (ctx->aspectX > ctx->aspectY) w = w * ctx->aspectX / ctx->aspectY;
    if (ctx->aspectY > ctx->aspectX) h = h * ctx->aspectY / ctx->aspectX;
    uint64_t stride = (uint64_t(w) * 3 + 3) / 4 * 4;
    uint64_t limit = std::min<uint64_t>(maxBitmapBytes, kMaxBitmapBytes);
    if (stride > limit / uint64_t(h)) pic2_fail(ctx);
    ctx->outWidth = static_cast<LONG>(w);
    ctx->outHeight = static_cast<LONG>(h);
    ctx->imageSize = static_cast<ULONG>(stride * uint64_t(h));
}

void fillImageHeader(IOProcContext* ctx)
{
    MMIMAGEHEADER& hdr = ctx->header;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.ulHeaderLength = sizeof(MMIMAGEHEADER);
    hdr.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    hdr.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = ctx->imageSize;
    hdr.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = FOURCC_RGBB;
    BITMAPINFOHEADER2& bmp = hdr.mmXDIBHeader.BMPInfoHeader2;
    bmp.cbFix = sizeof(BITMAPINFOHEADER2);
    bmp.cx = static_cast<ULONG>(ctx->outWidth);
    bmp.cy = static_cast<ULONG>(ctx->outHeight);
    bmp.cPlanes = 1;
    bmp.cBitCount = 24;
    bmp.cbImage = ctx->imageSize;
    bmp.cclrUsed = ULONG(1) << ctx->fileHeader->depth;
}

} // namespace

// The bitmap starts cleared, so pixels no block writes are black; row
// padding is never written and stays 0.
void pic2_read_head(IOProcContext* ctx, uint64_t maxBitmapBytes, bool peeking)
{
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    if (!ctx->stream || !pic2_find_signature(ctx)) pic2_fail(ctx);
    measureFile(ctx);
    pic2_read_header(ctx);
    checkHeader(ctx);
    sizePicture(ctx, maxBitmapBytes);
    fillImageHeader(ctx);
    // The walk reads every block's header (a resolution block's values land
    // in the image header) and none of their data. A salvaged picture's walk
    // is the decoding one, which mends damage this one could not know of.
    if (zv::salvageRequested(ctx)) return;
    if (!peeking) return walkBlocks(ctx, [ctx] { checkBlock(ctx); });
    try {
        walkBlocks(ctx, [ctx] { checkBlock(ctx); });
    } catch (const zv::Unwind&) {
    }
}

void pic2_read_pixels(IOProcContext* ctx)
{
    ctx->stride = static_cast<LONG>(zv::allocImageOrUnwind(ctx, ctx->outWidth, ctx->outHeight, 24));
    PixelFormat format(ctx->fileHeader->depth);
    if (zv::salvageRequested(ctx)) {
        LONG number = 0;
        walkBlocks(ctx, [ctx, &format, &number] { resynchronise(ctx, decodeBlockSalvaged(ctx, format, ++number)); });
    } else {
        walkBlocks(ctx, [ctx, &format] { decodeBlock(ctx, format); });
    }
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
}

} // namespace zvpic2
