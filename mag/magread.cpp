// MAG reader: a MAG file into a bottom-up palette bitmap.
#include "magcoder.h"

#include <zarvel/zvrt.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zvmag {

namespace {

using zv::unwind;

const BYTE kMagic[kMagicLength] = {'M', 'A', 'K', 'I', '0', '2', ' ', ' '};

SHORT readLE16(const BYTE* p) { return static_cast<SHORT>(p[0] | (p[1] << 8)); }
ULONG readLE32(const BYTE* p)
{
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}

// Bytes up to n; fewer only where the file ends or a read fails.
uint64_t readAvailable(IOProcContext* ctx, void* dst, uint64_t n)
{
    BYTE* out = static_cast<BYTE*>(dst);
    uint64_t done = 0;
    while (done < n) {
        ULONG chunk = static_cast<ULONG>(std::min<uint64_t>(n - done, 0x40000000));
        LONG got = bmmioRead(out + done, chunk, ctx->stream);
        if (got > 0) done += static_cast<ULONG>(got);
        if (got != static_cast<LONG>(chunk)) break;
    }
    return done;
}

void readExactly(IOProcContext* ctx, void* dst, uint64_t n)
{
    if (readAvailable(ctx, dst, n) != n) unwind(ctx);
}

// Stored bytes the picture never uses still have to be there, unless the
// picture is being salvaged.
void skipStored(IOProcContext* ctx, uint64_t n, bool toTheEnd)
{
    BYTE scratch[4096];
    while (n > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<uint64_t>(n, sizeof(scratch)));
        if (toTheEnd && readAvailable(ctx, scratch, chunk) != chunk) return;
        if (!toTheEnd) readExactly(ctx, scratch, chunk);
        n -= chunk;
    }
}

// Skips the free text up to its 0x1A, keeping its first kMaxIdText bytes.
void skipIdentificationText(IOProcContext* ctx)
{
    ctx->idText = allocArray<BYTE>(ctx, kMaxIdText);
    for (;;) {
        LONG c = bmmioGetc(ctx->stream);
        if (c < 0) unwind(ctx);
        if (c == kBlockEnd) return;
        if (ctx->idTextLength < kMaxIdText) ctx->idText[ctx->idTextLength++] = static_cast<BYTE>(c);
    }
}

void readHeaderRecord(IOProcContext* ctx)
{
    BYTE b[kHeaderRecordSize];
    readExactly(ctx, b, sizeof(b));
    MAGHeader& h = ctx->magHeader;
    h.headerStart = b[0];
    h.machineCode = b[1];
    h.machineFlags = b[2];
    h.screenMode = b[3];
    h.startX = readLE16(b + 4);
    h.startY = readLE16(b + 6);
    h.endX = readLE16(b + 8);
    h.endY = readLE16(b + 10);
    h.flagAOffset = readLE32(b + 12);
    h.flagBOffset = readLE32(b + 16);
    h.flagBSize = readLE32(b + 20);
    h.pixelOffset = readLE32(b + 24);
    h.pixelSize = readLE32(b + 28);
}

void readPalette(IOProcContext* ctx)
{
    BYTE entries[256 * 3];
    readExactly(ctx, entries, static_cast<size_t>(ctx->colours) * 3);
    for (LONG i = 0; i < ctx->colours; ++i) {
        RGB2& c = ctx->header.bmiColors[i];
        c.bGreen = entries[i * 3];
        c.bRed = entries[i * 3 + 1];
        c.bBlue = entries[i * 3 + 2];
        c.fcOptions = 0;
    }
}

bool validCoordinate(SHORT v) { return v >= 0 && v <= kMaxCoordinate; }

void setReadGeometry(IOProcContext* ctx)
{
    const MAGHeader& h = ctx->magHeader;
    if (!validCoordinate(h.startX) || !validCoordinate(h.startY) || !validCoordinate(h.endX) ||
        !validCoordinate(h.endY) || h.endX < h.startX || h.endY < h.startY)
        unwind(ctx);
    const LONG unit = lineUnit(ctx->colours);
    const LONG mask = 0xFFF & ~(unit - 1);
    const LONG bits = ctx->colours == 256 ? 8 : 4;
    ctx->width = h.endX - h.startX + 1;
    ctx->height = h.endY - h.startY + 1;
    ctx->alignedWidth = (h.endX & mask) - (h.startX & mask) + unit;
    ctx->firstColumn = h.startX & (unit - 1);
    ctx->stride = static_cast<LONG>(ZarvelRowBytes(static_cast<ULONG>(ctx->width), bits));
}

// Set bits of 8 bytes at once (std::popcount is a library call on plain x86-64).
unsigned setBitsOfWord(uint64_t v)
{
    v -= (v >> 1) & 0x5555555555555555u;
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((v * 0x0101010101010101u) >> 56);
}

uint64_t setBitsAmong(const BYTE* bytes, uint64_t bitCount)
{
    uint64_t set = 0;
    const uint64_t whole = bitCount / 8;
    uint64_t i = 0;
    for (; i + 8 <= whole; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        set += setBitsOfWord(word);
    }
    for (; i < whole; ++i) set += static_cast<unsigned>(std::popcount(bytes[i]));
    if (unsigned rest = bitCount % 8) set += static_cast<unsigned>(std::popcount(static_cast<BYTE>(bytes[whole] & (0xFF00u >> rest))));
    return set;
}

// Bytes from the read position to the end of the file.
uint64_t bytesLeft(IOProcContext* ctx)
{
    BmmioStream* s = ctx->stream;
    LONG here = bmmioTell(s);
    if (bmmioSeek(s, 0, SEEK_END) != 0) unwind(ctx);
    LONG end = bmmioTell(s);
    if (bmmioSeek(s, here, SEEK_SET) != 0) unwind(ctx);
    return end > here ? static_cast<uint64_t>(end - here) : 0;
}

// Bytes a flag stream takes in the file by the offsets. Offsets that leave
// it fewer than the used bytes fail; a salvaged picture reads the shorter
// stream it has. A salvaged stream whose offsets are out of order is read
// where it stands, as the picture needs it; so is one whose span reaches past
// the end of a file that holds its used bytes when the offset after it (next)
// is out of order. In order, such a span is a file that was cut: its unused
// bytes are skipped to the end, so that no later stream is read from them.
uint64_t storedSpan(IOProcContext* ctx, ULONG from, ULONG to, uint64_t used, ULONG next)
{
    if (!zv::salvageRequested(ctx)) {
        if (to < from || to - from < used) unwind(ctx);
        return to - from;
    }
    const uint64_t left = bytesLeft(ctx);
    if (to >= from && (to - from <= left || used > left || next >= to)) return to - from;
    zv::frameAddNote(ctx, "the flag offsets are damaged; the flags were read where they stand");
    return used;
}

// The used bytes of a flag stream, then its unused rest skipped. Salvage
// keeps what the stream and the file hold (the buffer is zeroed): the count
// read.
uint64_t readFlagStream(IOProcContext* ctx, BYTE* dst, uint64_t used, uint64_t stored)
{
    if (!zv::salvageRequested(ctx)) {
        readExactly(ctx, dst, used);
        skipStored(ctx, stored - used, false);
        return used;
    }
    const uint64_t take = std::min(used, stored);
    const uint64_t got = readAvailable(ctx, dst, take);
    if (got == take) skipStored(ctx, stored - take, true);
    return got;
}

// Flag A must hold a bit for every flag byte of the picture and flag B a
// byte for every set bit among them; only what the picture uses is kept.
void readFlags(IOProcContext* ctx)
{
    const MAGHeader& h = ctx->magHeader;
    const bool salvage = zv::salvageRequested(ctx);
    if (!salvage && (h.flagBOffset < h.flagAOffset || h.pixelOffset < h.flagBOffset)) unwind(ctx);
    const uint64_t flagBits = static_cast<uint64_t>(flagsPerLine(ctx)) * static_cast<uint64_t>(ctx->height);
    const uint64_t usedA = (flagBits + 7) / 8;
    const uint64_t storedA = storedSpan(ctx, h.flagAOffset, h.flagBOffset, usedA, h.pixelOffset);
    ctx->flagA = allocArray<BYTE>(ctx, usedA, salvage);
    ctx->flagARead = readFlagStream(ctx, ctx->flagA, usedA, storedA);

    const uint64_t usedB = setBitsAmong(ctx->flagA, flagBits);
    const uint64_t storedB = storedSpan(ctx, h.flagBOffset, h.pixelOffset, usedB, h.pixelOffset);
    ctx->flagB = allocArray<BYTE>(ctx, usedB, salvage);
    ctx->flagBRead = readFlagStream(ctx, ctx->flagB, usedB, storedB);
}

// Stored lines from the top whose flag A bits and the flag B bytes they call
// for are all in the file.
LONG linesWithFlags(const IOProcContext* ctx)
{
    const uint64_t F = static_cast<uint64_t>(flagsPerLine(ctx));
    uint64_t bit = 0, bytesOfB = 0;
    for (LONG y = 0; y < ctx->height; ++y) {
        if ((bit + F + 7) / 8 > ctx->flagARead) return y;
        for (const uint64_t end = bit + F; bit < end; ++bit) bytesOfB += (ctx->flagA[bit / 8] >> (7 - bit % 8)) & 1;
        if (bytesOfB > ctx->flagBRead) return y;
    }
    return ctx->height;
}

// True when a byte came from past the end of the file.
template <int U>
inline bool literalUnit(BmmioStream* s, BYTE* p)
{
    // A byte past the end of the file reads as 0xFF.
    const LONG c1 = bmmioGetc(s);
    const LONG c2 = bmmioGetc(s);
    const BYTE b1 = static_cast<BYTE>(c1);
    const BYTE b2 = static_cast<BYTE>(c2);
    if constexpr (U == 4) {
        p[0] = b1 >> 4;
        p[1] = b1 & 0x0F;
        p[2] = b2 >> 4;
        p[3] = b2 & 0x0F;
    } else {
        p[0] = b1;
        p[1] = b2;
    }
    return (c1 | c2) < 0;
}

// A unit whose flag copies pixels from before the first stored line: a
// damaged file. Salvage takes those pixels as colour 0 and goes on.
template <int U>
[[gnu::noinline, gnu::cold]] void referAboveTop(IOProcContext* ctx, BYTE* unit, LONG line)
{
    if (!zv::salvageRequested(ctx)) unwind(ctx);
    std::memset(unit, 0, U);
    if (ctx->refersAbove) return;
    ctx->refersAbove = 1;
    ctx->aboveFromLine = line;
}

template <int U>
void decodeUnits(IOProcContext* ctx, BYTE* work)
{
    const LONG W = ctx->alignedWidth;
    const LONG F = W / (2 * U);
    ptrdiff_t distance[16];
    for (int k = 0; k < 16; ++k) distance[k] = static_cast<ptrdiff_t>(kDy[k]) * W + kDx[k] * U;

    BmmioStream* const s = ctx->stream;
    BYTE* const flagLine = ctx->flagLine;
    std::memset(flagLine, 0, static_cast<size_t>(W));
    const BYTE* fa = ctx->flagA;
    const BYTE* fb = ctx->flagB;
    unsigned mask = 0x80;
    ptrdiff_t pos = 0;

    auto unit = [&](unsigned k) {
        if (k == 0) {
            if (literalUnit<U>(s, work + pos) && !ctx->pixelsShort) {
                ctx->pixelsShort = 1;
                ctx->shortFromLine = static_cast<LONG>(pos / W);
            }
        } else {
            if (pos < distance[k])
                referAboveTop<U>(ctx, work + pos, static_cast<LONG>(pos / W));
            else
                std::memcpy(work + pos, work + pos - distance[k], U);
        }
        pos += U;
    };

    for (LONG y = 0; y < ctx->flagLines; ++y) {
        for (LONG j = 0; j < F; ++j) {
            if (*fa & mask) flagLine[j] ^= *fb++;
            mask >>= 1;
            if (!mask) {
                mask = 0x80;
                ++fa;
            }
            const unsigned flags = flagLine[j];
            unit(flags >> 4);
            unit(flags & 0x0F);
        }
    }
}

// A salvaged picture shows colour 0 from the first line whose flags or
// pixels the file no longer holds; without salvage, pixels past the end of
// the file stay as they decoded (the last colour, and the shapes the flags
// copy of it).
void clearMissingLines(IOProcContext* ctx)
{
    ctx->missingFrom = ctx->pixelsShort ? std::min(ctx->flagLines, ctx->shortFromLine) : ctx->flagLines;
    const size_t W = static_cast<size_t>(ctx->alignedWidth);
    const size_t from = static_cast<size_t>(ctx->missingFrom) * W;
    std::memset(ctx->workPixels + from, 0, static_cast<size_t>(ctx->height) * W - from);
}

void buildBitmap16(IOProcContext* ctx, const BYTE* work)
{
    const LONG W = ctx->alignedWidth;
    const size_t stride = static_cast<size_t>(ctx->stride);
    const LONG pixels = std::min<LONG>(ctx->stride * 2, W - ctx->firstColumn);
    BYTE* row = ctx->image;
    for (LONG y = ctx->height - 1; y >= 0; --y) {
        const BYTE* src = work + static_cast<size_t>(y) * W + ctx->firstColumn;
        LONG i = 0;
        for (; i + 1 < pixels; i += 2) row[i / 2] = static_cast<BYTE>((src[i] << 4) | src[i + 1]);
        if (i < pixels) row[i / 2] = static_cast<BYTE>(src[i] << 4);
        if (ctx->line200) {
            std::memcpy(row + stride, row, stride);
            row += stride;
        }
        row += stride;
    }
}

void buildBitmap256(IOProcContext* ctx, const BYTE* work)
{
    const LONG W = ctx->alignedWidth;
    const size_t stride = static_cast<size_t>(ctx->stride);
    const size_t pixels = static_cast<size_t>(std::min<LONG>(ctx->stride, W - ctx->firstColumn));
    BYTE* row = ctx->image;
    for (LONG y = ctx->height - 1; y >= 0; --y, row += stride)
        std::memcpy(row, work + static_cast<size_t>(y) * W + ctx->firstColumn, pixels);
}

void fillImageHeader(IOProcContext* ctx)
{
    ZarvelImageHeader(&ctx->header, static_cast<ULONG>(ctx->width),
                      static_cast<ULONG>(ctx->line200 ? 2 * ctx->height : ctx->height), ctx->colours == 256 ? 8 : 4,
                      static_cast<ULONG>(ctx->colours), ctx->imageSize);
}

} // namespace

bool MAGHasMagic(IOProcContext* ctx)
{
    BYTE magic[kMagicLength];
    return mmioRead(ctx->file, magic, sizeof(magic)) == static_cast<LONG>(sizeof(magic)) &&
           std::memcmp(magic, kMagic, sizeof(magic)) == 0;
}

void MAGCheckMagic(IOProcContext* ctx)
{
    if (!MAGHasMagic(ctx)) unwind(ctx);
}

void MAGReadHeader(IOProcContext* ctx)
{
    ctx->stream = bmmioAttach(ctx->file, BMMIO_READ);
    if (!ctx->stream) unwind(ctx);
    skipIdentificationText(ctx);
    readHeaderRecord(ctx);
    const BYTE mode = ctx->magHeader.screenMode;
    ctx->colours = (mode & kScreen256Colours) ? 256 : 16;
    ctx->line200 = ctx->colours == 16 && (mode & kScreen200Lines);
    readPalette(ctx);
    setReadGeometry(ctx);
}

void MAGDecode16(IOProcContext* ctx, BYTE* workPixels) { decodeUnits<4>(ctx, workPixels); }
void MAGDecode256(IOProcContext* ctx, BYTE* workPixels) { decodeUnits<2>(ctx, workPixels); }

void MAGReadHead(IOProcContext* ctx)
{
    MAGCheckMagic(ctx);
    MAGReadHeader(ctx);
    const uint64_t rows = static_cast<uint64_t>(ctx->height) * (ctx->line200 ? 2 : 1);
    ctx->imageSize = static_cast<ULONG>(static_cast<uint64_t>(ctx->stride) * rows);
    fillImageHeader(ctx);
}

void MAGReadPixels(IOProcContext* ctx)
{
    // The bitmap first: the frame refuses one beyond the picture limit
    // before any work buffer is made.
    const BITMAPINFOHEADER2& bmp = ctx->header.mmXDIBHeader.BMPInfoHeader2;
    zv::allocImageOrUnwind(ctx, bmp.cx, bmp.cy, bmp.cBitCount);
    readFlags(ctx);
    // Salvage decodes the lines whose flags are there; the rest are colour 0.
    const bool salvage = zv::salvageRequested(ctx);
    ctx->flagLines = salvage ? linesWithFlags(ctx) : ctx->height;
    allocWorkPixels(ctx, salvage);
    ctx->flagLine = allocArray<BYTE>(ctx, static_cast<uint64_t>(ctx->alignedWidth));
    if (ctx->colours == 256)
        MAGDecode256(ctx, ctx->workPixels);
    else
        MAGDecode16(ctx, ctx->workPixels);

    if (salvage) clearMissingLines(ctx);
    if (ctx->colours == 256)
        buildBitmap256(ctx, ctx->workPixels);
    else
        buildBitmap16(ctx, ctx->workPixels);

    zv::freeLarge(ctx->workPixels);
    bmmioDetach(ctx->stream);
    ctx->stream = nullptr;
}

} // namespace zvmag
