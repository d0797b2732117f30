// MAKI decoder: signature, header, flag maps and pixel data, rebuilt into a
// 640 x 400 4-bit bottom-up bitmap. Every failure unwinds.
#include "maki.h"

#include <zarvel/zvrt.h>

#include <algorithm>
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

// Returns the first band that flag A does not hold whole or that asks for
// more than flag B holds, or kBands.
int markPairs(IOProcContext* ctx)
{
    const BYTE* const flagB = ctx->flagB;
    const size_t available = ctx->flagBRead;
    const int bandsHeld = static_cast<int>(ctx->flagARead / kFlagABytesPerBand);
    size_t next = 0;
    for (int band = 0; band < kBands; ++band) {
        if (band >= bandsHeld) return band;
        for (int k = 0; k < kFlagABytesPerBand; ++k) {
            BYTE a = ctx->flagA[kFlagABytesPerBand * band + k];
            for (int i = 7; i >= 0; --i) {
                if (!(a & (1 << i))) continue;
                if (available - next < 2) return band;
                markBlock(ctx->pairMarks, band, 64 * k + 8 * (7 - i), flagB[next], flagB[next + 1]);
                next += 2;
            }
        }
    }
    return kBands;
}

// Every marked pair takes the next pixel byte, its left pixel in the high
// nibble as in the bitmap. Unmarked pairs stay 0. Returns the row where the
// pixel data runs out, or kMakiHeight.
// Pointers and bounds live in locals: stores into the bitmap could otherwise
// alias ctx.
int fillPairs(IOProcContext* ctx)
{
    const BYTE* const pixels = ctx->pixels;
    const BYTE* marks = ctx->pairMarks;
    const size_t available = ctx->pixelsRead;
    size_t next = 0;
    for (int r = 0; r < kMakiHeight; ++r) {
        BYTE* const row = pictureRow(ctx, r);
        for (ULONG m = 0; m < kStride / 8; ++m) {
            const unsigned bits = *marks++;
            if (!bits) continue;
            for (ULONG j = 0; j < 8; ++j) {
                if (!(bits & (0x80u >> j))) continue;
                if (next >= available) return r;
                row[8 * m + j] = pixels[next++];
            }
        }
    }
    return kMakiHeight;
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

// Bytes up to n into destination, fewer only where the file ends or fails.
size_t readAvailable(IOProcContext* ctx, BYTE* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (ctx->readCount <= 0) {
            LONG got = mmioRead(ctx->file, ctx->readBuffer, kMakiReadBufferSize);
            if (got <= 0) break;
            if (got > static_cast<LONG>(kMakiReadBufferSize)) zv::unwind(ctx);
            ctx->readCursor = ctx->readBuffer;
            ctx->readCount = got;
        }
        size_t take = std::min(n - done, static_cast<size_t>(ctx->readCount));
        std::memcpy(out + done, ctx->readCursor, take);
        done += take;
        ctx->readCursor += take;
        ctx->readCount -= static_cast<LONG>(take);
    }
    return done;
}

// The part of the data a salvaged picture has: every byte, or as many as
// the file holds when salvage was asked for.
ULONG readData(IOProcContext* ctx, BYTE* out, size_t n)
{
    size_t got = readAvailable(ctx, out, n);
    if (got < n && !zv::salvageRequested(ctx)) zv::unwind(ctx);
    return static_cast<ULONG>(got);
}

void clearRowsFrom(IOProcContext* ctx, int first)
{
    for (int r = first; r < kMakiHeight; ++r) std::memset(pictureRow(ctx, r), 0, kStride);
}

} // namespace

bool MAKIHasSignature(IOProcContext* ctx)
{
    char signature[kSignatureSize];
    if (mmioRead(ctx->file, signature, kSignatureSize) < static_cast<LONG>(kSignatureSize)) return false;
    if (std::memcmp(signature, "MAKI01A", 7) == 0)
        ctx->variantB = 0;
    else if (std::memcmp(signature, "MAKI01B", 7) == 0)
        ctx->variantB = 1;
    else
        return false;
    return true;
}

void MAKICheckSignature(IOProcContext* ctx)
{
    if (!MAKIHasSignature(ctx)) zv::unwind(ctx);
}

void MAKIReadBytes(IOProcContext* ctx, void* destination, size_t n)
{
    if (readAvailable(ctx, static_cast<BYTE*>(destination), n) != n) zv::unwind(ctx);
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
}

void MAKISetHeaderValues(IOProcContext* ctx)
{
    ZarvelImageHeader(&ctx->header, kMakiWidth, kMakiHeight, 4, kPaletteEntries, kMakiImageSize);
    ctx->header.mmXDIBHeader.BMPInfoHeader2.cclrImportant = 0;
    ctx->imageSize = kMakiImageSize;
}

void MAKIReadData(IOProcContext* ctx)
{
    ctx->flagARead = readData(ctx, ctx->flagA, sizeof ctx->flagA);
    ctx->flagB = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, ctx->flagBSize));
    ctx->flagBRead = readData(ctx, ctx->flagB, ctx->flagBSize);
    size_t pixelBytes = static_cast<size_t>(ctx->pixelASize) + ctx->pixelBSize;
    ctx->pixels = static_cast<BYTE*>(zv::allocLargeOrUnwind(ctx, pixelBytes));
    ctx->pixelsRead = readData(ctx, ctx->pixels, pixelBytes);
}

void MAKIDecode(IOProcContext* ctx)
{
    // Zeroed: unmarked pairs stay 0 before the row XOR.
    zv::allocImageOrUnwind(ctx, kMakiWidth, kMakiHeight, 4);
    const int markedRows = 4 * markPairs(ctx);
    const int filledRows = fillPairs(ctx);
    const int goodRows = std::min(markedRows, filledRows);
    if (goodRows < kMakiHeight && !zv::salvageRequested(ctx)) zv::unwind(ctx);
    xorRows(ctx, ctx->variantB ? 4 : 2);
    if (goodRows == kMakiHeight) return;
    // Each row depends only on the rows above it: those before the damage
    // are whole, the rest shows as colour 0.
    clearRowsFrom(ctx, goodRows);
    const bool flagsShort = ctx->flagARead < kMakiFlagASize || markedRows < filledRows;
    zv::frameNoteMissingRows(ctx, flagsShort ? "the flag data ends early" : "the pixel data ends early",
                             static_cast<ULONG>(goodRows), kMakiHeight - 1);
}

void MAKIRelease(IOProcContext* ctx)
{
    zv::freeLarge(ctx->flagB);
    zv::freeLarge(ctx->pixels);
}
