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

// Marks with 1 the left pixel of every pair flag B flags in the block at
// band b, left pixel x0.
void markBlock(BYTE* w, int band, int x0, BYTE f1, BYTE f2)
{
    const int rowNibble[4] = {f1 >> 4, f1 & 15, f2 >> 4, f2 & 15};
    for (int r = 0; r < 4; ++r) {
        BYTE* row = w + static_cast<size_t>(4 * band + r) * kMakiWidth + x0;
        for (int j = 0; j < 4; ++j)
            if (rowNibble[r] & (1 << (3 - j))) row[2 * j] = 1;
    }
}

void markPairs(IOProcContext* ctx, BYTE* w)
{
    size_t next = 0;
    for (int band = 0; band < kBands; ++band) {
        for (int k = 0; k < kFlagABytesPerBand; ++k) {
            BYTE a = ctx->flagA[kFlagABytesPerBand * band + k];
            for (int i = 7; i >= 0; --i) {
                if (!(a & (1 << i))) continue;
                BYTE f1 = nextFlagB(ctx, next);
                BYTE f2 = nextFlagB(ctx, next);
                markBlock(w, band, 64 * k + 8 * (7 - i), f1, f2);
            }
        }
    }
}

// Every marked pair takes the next pixel byte; a file with too few fails.
// The bounds live in locals: stores into w could otherwise alias ctx.
void fillPairs(IOProcContext* ctx, BYTE* w)
{
    const BYTE* const pixels = ctx->pixels;
    const size_t available = static_cast<size_t>(ctx->pixelASize) + ctx->pixelBSize;
    size_t next = 0;
    for (size_t at = 0; at < kMakiWorkSize; at += 2) {
        if (!w[at]) continue;
        if (next >= available) zv::unwind(ctx);
        const BYTE p = pixels[next++];
        w[at] = p >> 4;
        w[at + 1] = p & 15;
    }
}

// Row by row, top down: each row takes the finished row distance above it.
// The two rows never overlap, which lets the compiler XOR many bytes at a time.
void xorRow(BYTE* __restrict row, const BYTE* __restrict above)
{
    for (int x = 0; x < kMakiWidth; ++x) row[x] ^= above[x];
}

void xorRows(BYTE* w, int distance)
{
    for (int r = distance; r < kMakiHeight; ++r)
        xorRow(w + static_cast<size_t>(r) * kMakiWidth, w + static_cast<size_t>(r - distance) * kMakiWidth);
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
    ctx->flagB = static_cast<BYTE*>(zv::allocOrUnwind(ctx, ctx->flagBSize));
    MAKIReadBytes(ctx, ctx->flagB, ctx->flagBSize);
    size_t pixelBytes = static_cast<size_t>(ctx->pixelASize) + ctx->pixelBSize;
    ctx->pixels = static_cast<BYTE*>(zv::allocOrUnwind(ctx, pixelBytes));
    MAKIReadBytes(ctx, ctx->pixels, pixelBytes);
}

void MAKIDecode(IOProcContext* ctx)
{
    BYTE* w = ctx->work;
    std::memset(w, 0, kMakiWorkSize);
    markPairs(ctx, w);
    fillPairs(ctx, w);
    xorRows(w, ctx->variantB ? 4 : 2);
}

namespace {

void packRow(BYTE* __restrict dst, const BYTE* __restrict src)
{
    for (ULONG m = 0; m < kStride; ++m) dst[m] = static_cast<BYTE>(src[2 * m] << 4 | src[2 * m + 1]);
}

} // namespace

void MAKIBuildImage(IOProcContext* ctx)
{
    ctx->image = static_cast<BYTE*>(zv::allocOrUnwind(ctx, kMakiImageSize));
    for (int r = 0; r < kMakiHeight; ++r)
        packRow(ctx->image + static_cast<size_t>(r) * kStride, ctx->work + static_cast<size_t>(kMakiHeight - 1 - r) * kMakiWidth);
    std::free(ctx->work);
    ctx->work = nullptr;
}

void MAKIRelease(IOProcContext* ctx)
{
    std::free(ctx->flagB);
    ctx->flagB = nullptr;
    std::free(ctx->pixels);
    ctx->pixels = nullptr;
    std::free(ctx->work);
    ctx->work = nullptr;
}
