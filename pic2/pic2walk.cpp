// PIC2 reader, the file: the header's location and fields, and the walk
// over the chain of blocks, as the format's rules have it and as salvage
// mends it.
#include "pic2lib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zvpic2 {

namespace {

constexpr LONG kScanBytes = 256; // the magic is looked for in this many first bytes

} // namespace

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

// Bytes from the base offset to the end of the file, leaving the read
// position where it was.
void pic2_measure_file(IOProcContext* ctx)
{
    BmmioStream* s = ctx->stream;
    LONG here = bmmioTell(s);
    if (bmmioSeek(s, 0, SEEK_END) != 0) pic2_fail(ctx);
    LONG end = bmmioTell(s);
    if (bmmioSeek(s, here, SEEK_SET) != 0 || end < ctx->base + 4) pic2_fail(ctx);
    ctx->fileLength = int64_t(end) - ctx->base;
}

namespace {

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

namespace {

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

// The walk goes on at the next block mark from offset from, or ends with
// the file (none says why no block follows the damaged one).
void goOnAtNextMark(IOProcContext* ctx, LONG from, const char* none)
{
    const LONG mark = findBlockMark(ctx, from);
    if (mark < 0) {
        noteChainLostAtBlock(ctx, none);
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
} // namespace

void pic2_resynchronise(IOProcContext* ctx, bool decodedWhole)
{
    constexpr LONG kReadAhead = 8;
    const LONG dataStart = ctx->blockStart + kBlockHeaderSize;
    if (ctx->ranToEnd) return;
    const LONG end = pic2_tell(ctx);
    // A picture block shorter than its header ends where its coder stopped,
    // less what the bit readers fetch ahead.
    if (ctx->sizeUnknown) {
        ctx->sizeUnknown = 0;
        return goOnAtNextMark(ctx, std::max(dataStart, end - kReadAhead),
                              "has a damaged size and no block mark follows its data");
    }
    if (decodedWhole && end <= ctx->nextBlock) return;
    if (plainStepAt(ctx, ctx->nextBlock)) return;
    // The file ends inside the next block's head: it was cut there, and the
    // walk ends with it.
    if (ctx->nextBlock <= ctx->fileLength && ctx->nextBlock > ctx->fileLength - 8) return;
    if (!(decodedWhole && end > ctx->nextBlock + kReadAhead) && blockTagAt(ctx, ctx->nextBlock)) return;
    goOnAtNextMark(ctx, dataStart, "has a damaged size and no block mark follows it");
}

// Block data that cannot be in the file fails before the bitmap exists: the
// uncompressed pixels, the probability values and first code bits of P2SS,
// the first run length of P2SF.
void pic2_check_block(IOProcContext* ctx)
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

} // namespace zvpic2
