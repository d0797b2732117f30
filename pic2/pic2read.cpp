// PIC2 reader, the pixels: the row routines of uncompressed blocks, the
// placement of rows into the bitmap, and the two halves of OPEN.
#include "pic2lib.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zvpic2 {

namespace {

constexpr uint64_t kMaxBitmapBytes = 0x7FFFFFFF;

} // namespace

// ---- uncompressed blocks ----

namespace {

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
    uint64_t stride = ZarvelRowBytes(uint64_t(w), 24);
    uint64_t limit = std::min<uint64_t>(maxBitmapBytes, kMaxBitmapBytes);
    if (stride > limit / uint64_t(h)) pic2_fail(ctx);
    ctx->outWidth = static_cast<LONG>(w);
    ctx->outHeight = static_cast<LONG>(h);
    ctx->imageSize = static_cast<ULONG>(stride * uint64_t(h));
}

void fillImageHeader(IOProcContext* ctx)
{
    std::memset(&ctx->header, 0, sizeof ctx->header);
    ZarvelImageHeader(&ctx->header, static_cast<ULONG>(ctx->outWidth), static_cast<ULONG>(ctx->outHeight), 24,
                      ULONG(1) << ctx->fileHeader->depth, ctx->imageSize);
}

} // namespace

// The bitmap starts cleared, so pixels no block writes are black; row
// padding is never written and stays 0.
void pic2_read_head(IOProcContext* ctx, uint64_t maxBitmapBytes, bool peeking)
{
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    if (!ctx->stream || !pic2_find_signature(ctx)) pic2_fail(ctx);
    pic2_measure_file(ctx);
    pic2_read_header(ctx);
    checkHeader(ctx);
    sizePicture(ctx, maxBitmapBytes);
    fillImageHeader(ctx);
    // The walk reads every block's header (a resolution block's values land
    // in the image header) and none of their data. A salvaged picture's walk
    // is the decoding one, which mends damage this one could not know of.
    if (zv::salvageRequested(ctx)) return;
    if (!peeking) return pic2_walk_blocks(ctx, [ctx] { pic2_check_block(ctx); });
    try {
        pic2_walk_blocks(ctx, [ctx] { pic2_check_block(ctx); });
    } catch (const zv::Unwind&) {
    }
}

void pic2_read_pixels(IOProcContext* ctx)
{
    ctx->stride = static_cast<LONG>(zv::allocImageOrUnwind(ctx, ctx->outWidth, ctx->outHeight, 24));
    PixelFormat format(ctx->fileHeader->depth);
    if (zv::salvageRequested(ctx)) {
        LONG number = 0;
        pic2_walk_blocks(ctx, [ctx, &format, &number] { pic2_resynchronise(ctx, decodeBlockSalvaged(ctx, format, ++number)); });
    } else {
        pic2_walk_blocks(ctx, [ctx, &format] { decodeBlock(ctx, format); });
    }
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
}

} // namespace zvpic2
