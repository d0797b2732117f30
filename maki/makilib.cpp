// MAKI decoder: signature, header, flag maps and pixel data, rebuilt into a
// 640 x 400 4-bit bottom-up bitmap. Every failure unwinds.
#include "maki.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSignatureSize = 8;
constexpr size_t kSkippedHeaderBytes = 24;
constexpr int kHeaderWords = 8;
constexpr int kPaletteEntries = 16;
constexpr int kBands = kMakiHeight / 4;
constexpr int kFlagABytesPerBand = kMakiWidth / 64;
constexpr ULONG kStride = kMakiWidth / 2;

ULONG readWord(IOProcContext* ctx)
{
    BYTE b[2];
    MAKIReadBytes(ctx, b, sizeof b);
    return static_cast<ULONG>(b[0] << 8 | b[1]);
}

// The next flag B byte; a file whose flag A asks for more than flag B holds fails.
BYTE nextFlagB(IOProcContext* ctx, size_t& next)
{
    if (next >= ctx->flagBSize) zv::unwind(ctx);
    return ctx->flagB[next++];
}

// A pair of pixels is one byte of the 4-bit bitmap, so the decoder works in
// the bitmap itself: pair q (raster order, 320 a row) has bit 7 - q % 8 of
// pairMarks[q / 8], and is byte q % 320 of picture row q / 320.
BYTE* pictureRow(IOProcContext* ctx, int row) { return ctx->image + static_cast<size_t>(kMakiHeight - 1 - row) * kStride; }

// Marks the pairs flag B flags in the block at band b, left pixel x0: one
// nibble a row, four pairs starting on a multiple of 4.
void markBlock(BYTE* marks, int band, int x0, BYTE f1, BYTE f2)
{
    const BYTE rowNibble[4] = {BYTE(f1 >> 4), BYTE(f1 & 15), BYTE(f2 >> 4), BYTE(f2 & 15)};
    for (int r = 0; r < 4; ++r) {
        const size_t pair = static_cast<size_t>(4 * band + r) * kStride + static_cast<size_t>(x0 / 2);
        marks[pair / 8] |= static_cast<BYTE>(pair % 8 ? rowNibble[r] : rowNibble[r] << 4);
    }
}

void markPairs(IOProcContext* ctx)
{
    size_t next = 0;
    for (int band = 0; band < kBands; ++band) {
        for (int k = 0; k < kFlagABytesPerBand; ++k) {
            BYTE a = ctx->flagA[kFlagABytesPerBand * band + k];
            for (int i = 7; i >= 0; --i) {
                if (!(a & (1 << i))) continue;
                BYTE f1 = nextFlagB(ctx, next);
                BYTE f2 = nextFlagB(ctx, next);
                markBlock(ctx->pairMarks, band, 64 * k + 8 * (7 - i), f1, f2);
            }
        }
    }
}

// Every marked pair takes the next pixel byte, its left pixel in the high
// nibble as in the bitmap; a file with too few fails. Unmarked pairs stay 0.
// Pointers and bounds live in locals: stores into the bitmap could otherwise
// alias ctx.
void fillPairs(IOProcContext* ctx)
{
    const BYTE* const pixels = ctx->pixels;
    const BYTE* marks = ctx->pairMarks;
    const size_t available = static_cast<size_t>(ctx->pixelASize) + ctx->pixelBSize;
    size_t next = 0;
    for (int r = 0; r < kMakiHeight; ++r) {
        BYTE* const row = pictureRow(ctx, r);
        for (ULONG m = 0; m < kStride / 8; ++m) {
            const unsigned bits = *marks++;
            if (!bits) continue;
            for (ULONG j = 0; j < 8; ++j) {
                if (!(bits & (0x80u >> j))) continue;
                if (next >= available) zv::unwind(ctx);
                row[8 * m + j] = pixels[next++];
            }
        }
    }
}

// Row by row, top down: each row takes the finished row distance above it.
// The two rows never overlap, which lets the compiler XOR many bytes at a time.
void xorRow(BYTE* __restrict row, const BYTE* __restrict above)
{
    for (ULONG x = 0; x < kStride; ++x) row[x] ^= above[x];
}

void xorRows(IOProcContext* ctx, int distance)
{
    for (int r = distance; r < kMakiHeight; ++r) xorRow(pictureRow(ctx, r), pictureRow(ctx, r - distance));
}

} // namespace

void MAKICheckSignature(IOProcContext* ctx)
{
    char signature[kSignatureSize];
    if (mmioRead(ctx->file, signature, kSignatureSize) < static_cast<LONG>(kSignatureSize)) zv::unwind(ctx);
    if (std::memcmp(signature, "MAKI01A", 7) == 0)
        ctx->variantB = 0;
    else if (std::memcmp(signature, "MAKI01B", 7) == 0)
        ctx->variantB = 1;
    else
        zv::unwind(ctx);
}

void MAKIReadBytes(IOProcContext* ctx, void* destination, size_t n)
{
    auto* out = static_cast<BYTE*>(destination);
    while (n > 0) {
        if (ctx->readCount <= 0) {
            LONG got = mmioRead(ctx->file, ctx->readBuffer, kMakiReadBufferSize);
            if (got <= 0 || got > static_cast<LONG>(kMakiReadBufferSize)) zv::unwind(ctx);
            ctx->readCursor = ctx->readBuffer;
            ctx->readCount = got;
        }
        size_t take = n < static_cast<size_t>(ctx->readCount) ? n : static_cast<size_t>(ctx->readCount);
        std::memcpy(out, ctx->readCursor, take);
        out += take;
        n -= take;
        ctx->readCursor += take;
        ctx->readCount -= static_cast<LONG>(take);
    }
}

void MAKIReadHeader(IOProcContext* ctx)
{
    BYTE skipped[kSkippedHeaderBytes];
    MAKIReadBytes(ctx, skipped, sizeof skipped);
    ULONG words[kHeaderWords];
    for (ULONG& word : words) word = readWord(ctx);
    ctx->flagBSize = words[0];
    ctx->pixelASize = words[1];
    ctx->pixelBSize = words[2];
    for (int i = 0; i < kPaletteEntries; ++i) {
        BYTE grb[3];
        MAKIReadBytes(ctx, grb, sizeof grb);
        RGB2& entry = ctx->header.bmiColors[i];
        entry.bBlue = grb[2];
        entry.bGreen = grb[0];
        entry.bRed = grb[1];
        entry.fcOptions = 0;
    }
    MAKIReadBytes(ctx, ctx->flagA, sizeof ctx->flagA);
}

void MAKISetHeaderValues(IOProcContext* ctx)
{
    MMIMAGEHEADER& h = ctx->header;
    h.ulHeaderLength = sizeof(MMIMAGEHEADER);
    h.ulContentType = 0;
    h.ulMediaType = MMIO_MEDIATYPE_IMAGE;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulMemSize = kMakiImageSize;
    h.mmXDIBHeader.XDIBHeaderPrefix.ulPelFormat = FOURCC_PALB;
    BITMAPINFOHEADER2& bmp = h.mmXDIBHeader.BMPInfoHeader2;
    bmp.cbFix = sizeof(BITMAPINFOHEADER2);
    bmp.cx = kMakiWidth;
    bmp.cy = kMakiHeight;
    bmp.cPlanes = 1;
    bmp.cBitCount = 4;
    bmp.ulCompression = 0;
    bmp.cbImage = kMakiImageSize;
    bmp.cclrUsed = kPaletteEntries;
    bmp.cclrImportant = 0;
    ctx->imageSize = kMakiImageSize;
}

void MAKIReadData(IOProcContext* ctx)
{
    ctx->flagB = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, ctx->flagBSize));
    MAKIReadBytes(ctx, ctx->flagB, ctx->flagBSize);
    size_t pixelBytes = static_cast<size_t>(ctx->pixelASize) + ctx->pixelBSize;
    ctx->pixels = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, pixelBytes));
    MAKIReadBytes(ctx, ctx->pixels, pixelBytes);
}

void MAKIDecode(IOProcContext* ctx)
{
    // Zeroed: unmarked pairs stay 0 before the row XOR.
    ctx->image = static_cast<BYTE*>(zv::allocLargeZeroedOrUnwind(ctx, kMakiImageSize));
    markPairs(ctx);
    fillPairs(ctx);
    xorRows(ctx, ctx->variantB ? 4 : 2);
}

void MAKIRelease(IOProcContext* ctx)
{
    zv::freeLarge(ctx->flagB);
    zv::freeLarge(ctx->pixels);
}
