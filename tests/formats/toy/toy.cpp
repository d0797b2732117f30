// A trivial format that only the tests load: "ZVTOY1", the width and the
// height in one byte each, then one grey level per pixel, rows from the
// top. Read as an 8-bit picture with a grey palette; written from 8-bit
// bitmaps, their indices as the levels.
#include "frame.h"
#include "zv_format.h"

#include <cstring>

namespace {

constexpr char kMagic[] = "ZVTOY1";
// The array also holds a terminating zero, which the file does not; only these six bytes are
// compared and written.
constexpr LONG kMagicSize = 6;

// Callers go on without checking a result, so a short read has to leave through unwind.
void readExactly(zv::FrameContext* ctx, void* out, LONG n)
{
    if (mmioRead(ctx->file, out, n) != n) zv::unwind(ctx);
}

// Returns false for a short or different file instead of unwinding, and on a match leaves the
// position just past the magic, where readHead goes on.
bool identify(zv::FrameContext* ctx)
{
    char magic[kMagicSize];
    return mmioRead(ctx->file, magic, kMagicSize) == kMagicSize && std::memcmp(magic, kMagic, kMagicSize) == 0;
}

// Answers the header peek by itself and is also decode's first step, so it stops before the pixels
// and allocates no bitmap.
void readHead(zv::FrameContext* ctx)
{
    if (!identify(ctx)) zv::unwind(ctx);
    BYTE size[2];
    readExactly(ctx, size, 2);
    if (!size[0] || !size[1]) zv::unwind(ctx);
    MMIMAGEHEADER& h = ctx->header;
    h.ulHeaderLength = sizeof(MMIMAGEHEADER);
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = FOURCC_PALB;
    BITMAPINFOHEADER2& b = h.mmXDIBHeader.BMPInfoHeader2;
    b.cbFix = sizeof(BITMAPINFOHEADER2);
    b.cx = size[0];
    b.cy = size[1];
    b.cPlanes = 1;
    b.cBitCount = 8;
    b.cclrUsed = 256;
    // Rows in memory are padded to four bytes: width 3 gives 4 and width 5 gives 8, so 3 x 2
    // pixels take 8 bytes.
    ULONG stride = (b.cx + 3) / 4 * 4;
    ctx->imageSize = b.cbImage = h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = stride * b.cy;
    // Each index equals its grey level, which lets decode copy the file's bytes without converting
    // them.
    for (int i = 0; i < 256; ++i) h.bmiColors[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
}

void decode(zv::FrameContext* ctx)
{
    readHead(ctx);
    const BITMAPINFOHEADER2& b = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    ULONG stride = zv::allocImageOrUnwind(ctx, b.cx, b.cy, 8);
    // The file runs top down and the bitmap bottom up: with two rows, y = 0 fills row 1. Only cx
    // bytes are read, as the file has no padding.
    for (ULONG y = 0; y < b.cy; ++y) readExactly(ctx, ctx->image + (b.cy - 1 - y) * stride, LONG(b.cx));
}

void acceptHeader(zv::FrameContext* ctx, const MMIMAGEHEADER* hdr)
{
    const BITMAPINFOHEADER2& b = hdr->mmXDIBHeader.BMPInfoHeader2;
    // Encode narrows both sizes to one byte without checking, so larger ones must be turned away
    // here.
    if (!b.cx || !b.cy || b.cx > ZV_FORMAT_MAX_WIDTH || b.cy > ZV_FORMAT_MAX_HEIGHT) zv::unwind(ctx);
    zv::allocImageOrUnwind(ctx, b.cx, b.cy, 8, false);
}

void encode(zv::FrameContext* ctx)
{
    const BITMAPINFOHEADER2& b = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    BYTE head[kMagicSize + 2];
    std::memcpy(head, kMagic, kMagicSize);
    head[kMagicSize] = BYTE(b.cx);
    head[kMagicSize + 1] = BYTE(b.cy);
    if (mmioWrite(ctx->file, head, sizeof head) != LONG(sizeof head)) zv::unwind(ctx);
    ULONG stride = (b.cx + 3) / 4 * 4;
    for (ULONG y = 0; y < b.cy; ++y)
        if (mmioWrite(ctx->file, ctx->image + (b.cy - 1 - y) * stride, LONG(b.cx)) != LONG(b.cx)) zv::unwind(ctx);
}

const zv::FormatOps toyOps = {
    .fourcc = ZV_FORMAT_FOURCC,
    .formatFlags = MMIO_CANREADTRANSLATED | MMIO_CANWRITETRANSLATED | MMIO_CANSEEKTRANSLATED,
    .extension = ZV_FORMAT_EXTENSION,
    .contextSize = sizeof(zv::FrameContext),
    .writeBitCounts = zv::bitCountMask(8),
    .getHeaderWhileWriting = false,
    .closeWithoutHeaderOk = false,
    .init = nullptr,
    .identify = identify,
    .decode = decode,
    .writeSetup = nullptr,
    .acceptHeader = acceptHeader,
    .encode = encode,
    .release = nullptr,
    .peek = readHead,
    .peekFlags = 0,
    .storedSize = nullptr,
    .recover = nullptr,
    .rules = 0,
    .describe = nullptr,
};

} // namespace

ZV_IOPROC_MODULE(toyOps)
ZV_FORMAT_RESOURCES(ZV_FORMAT_FOURCC_TEXT, "Toy Image", 437, 1, 9, 1)
